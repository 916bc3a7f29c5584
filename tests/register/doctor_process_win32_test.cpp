// fenu-bridge-doctor.exe as a process on real Win32 pipes: registrations made by fenu-bridge-register.exe below a
// root key of this test's own, keys stored in the Credential Manager by fenu-bridge-provision.exe, and a stand-in
// host (doctor-test-host.exe) that answers, never answers, crashes or fails at start. Wine 8's WinSCard has no
// service behind it, so every report carries the PC/SC failure. One row per situation, the whole report compared
// line by line, and the exit code.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/record_support.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kRoot = "Software\\FenuDoctorProcessTest";

// Goes through fs::path's narrow string conversion. SetUp uses it to turn the wide temp path into
// the std::string form that every path in this test is built from.
std::string utf8(const std::wstring& text) {
  return fs::path(text).string();
}

// Opens in binary mode so that line endings come back exactly as written. A file that does not
// exist yields an empty string, which is what a row expects when the host never ran.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on '\n' only, so a final newline adds no empty last line. A '\r' would stay at the end of
// its line, and the test checks for that separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs fenu-bridge-provision with the record text on its standard input. No root override is
// passed, so the keys land in the user's real Credential Manager. That is why clear_keys runs
// before and after every case.
ProcessResult provision(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {program_path("fenu-bridge-provision")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.input = input;
  return run_process(argv, options);
}

// Deletes each record the rows can create: signing fallback, bootstrap current and envelope env1.
// Exit statuses are ignored because deleting an absent record is expected here.
void clear_keys() {
  provision({"delete", "signing", "fallback"});
  provision({"delete", "bootstrap", "current"});
  provision({"delete", "envelope", "env1"});
}

class DoctorProcessWindows : public ::testing::Test {
 public:
  std::string dir_, host_;

  // The folder name ends in this process's id, so concurrent runs do not share it. Any leftover
  // folder from an earlier run is removed before it is recreated.
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW returns a path ending in a backslash, which lets the folder name be appended
    // directly.
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    dir_ = utf8(temp) + "fenu-doctor-process-" + std::to_string(GetCurrentProcessId());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A copy of its own, so the manifests the registration writes beside it stay in this test's folder.
    host_ = dir_ + "\\host.exe";
    fs::copy_file(program_path("doctor-test-host"), host_);
    remove_keys();
    clear_keys();
  }
  void TearDown() override {
    remove_keys();
    clear_keys();
    fs::remove_all(dir_);
  }
  // Return codes are ignored, so a root that is already gone is not an error. HKEY_CURRENT_USER is
  // used because the registrations and the doctor both read below kRoot in it.
  static void remove_keys() {
    RegDeleteTreeW(HKEY_CURRENT_USER, fs::path(kRoot).wstring().c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, fs::path(kRoot).wstring().c_str());
  }

  // The usual machine: the stand-in host registered for chromium, a signing fallback key and envelope key env1.
  void standard() {
    // An ASSERT failing here returns from standard() only. The calling row then carries on with an
    // incomplete machine, and its expectations report the failure.
    ASSERT_EQ(provision({"put"}, signing_record("fallback")).status, 0);
    ASSERT_EQ(provision({"put"}, envelope_record("env1")).status, 0);
    ASSERT_EQ(register_host({"--browser", "chromium", "--extension-id", kId}).status, 0);
  }

  // Adds "install" before the caller's arguments and always appends --host with this test's copy
  // of the host. FENU_REGISTER_ROOT points the registration at kRoot, the same root the doctor is
  // later given.
  ProcessResult register_host(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_path("fenu-bridge-register"), "install"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--host", host_});
    ProcessOptions options;
    options.env = {"FENU_REGISTER_ROOT=" + kRoot};
    return run_process(argv, options);
  }

  // Replaces {DIR} with dir_ and {ROOT} with kRoot in a copy of the line. Each search resumes
  // after the inserted text, so a replacement that contains the token is not expanded again. For
  // example, "{DIR}\\host.exe" becomes dir_ followed by "\\host.exe".
  std::string expand(std::string line) const {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{DIR}", dir_}, {"{ROOT}", kRoot}}) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
      }
    }
    return line;
  }
};

// Keeps the {ROOT} token, so every line built from it must go through expand before comparison.
const std::string kChromiumKey = "HKCU\\{ROOT}\\Software\\Chromium\\NativeMessagingHosts\\org.fenu.bridge";
const std::string kRegistered = "ok   registration chromium: user valid " + kChromiumKey +
                                " manifest={DIR}\\org.fenu.bridge.chromium.user.json host={DIR}\\host.exe ids=" + kId;
const std::string kRegisterFix = " -- fenu-bridge-register install --browser chromium --extension-id ID";
const std::string kNoRegistration =
    "FAIL registration: no browser has a valid registration of the host -- fenu-bridge-register install "
    "--extension-id ID (or --firefox-id ID)";
const std::string kHostOk = "ok   host start: {DIR}\\host.exe (chromium) answered version 1.0.0 and exited 0";
// Wine 8's WinSCard is a stub without a service.
const std::string kPcscFail =
    "FAIL pcsc service: no PC/SC service answers (establish_context: 0x80100001) -- start the PC/SC service (the Smart "
    "Card service, SCardSvr)";
const std::string kSecret = "ok   credential manager: reachable";
const std::string kSigningOk =
    "ok   signing key fallback: id fallback, active, activated 2023-11-14T22:13:20Z, expires never";
const std::string kBootstrapAbsent = "ok   bootstrap record current: absent (connections use the signing fallback key)";
const std::string kEnv1Ok = "ok   envelope key env1: id env1, active, activated 1970-01-01T00:00:00Z, expires never";
// Holds the record the host writes when started as chromium starts it: the origin argument, the
// parent-window argument, then its working directory. The doctor is expected to start the host in
// the host's own folder.
const std::string kChromiumStart = "chrome-extension://" + kId + "/\n--parent-window=0\ncwd={DIR}\n";

// One situation per row. setup prepares registrations and keys, args go to the doctor after
// expansion, mode selects the host's behaviour, lines is the whole expected report, and status is
// the doctor's exit code.
struct Row {
  const char* name;
  std::function<void(DoctorProcessWindows*)> setup;
  std::vector<std::string> args;
  std::string mode;  // the stand-in host's
  std::vector<std::string> lines;
  int status;
  std::string started_with;  // the host's arguments and folder, when it ran
};

// Every row expects exit status 1, because each report contains at least the PC/SC failure line.
TEST_F(DoctorProcessWindows, EachSituationHasItsReport) {
  const Row rows[] = {
      {"answers, started as chromium starts it; every browser looked at",
       [](DoctorProcessWindows* t) { t->standard(); },
       {},
       "answer",
       {"warn registration chrome: user absent HKCU\\{ROOT}\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
        "org.fenu.bridge -- fenu-bridge-register install --browser chrome --extension-id ID",
        kRegistered,
        "warn registration edge: user absent HKCU\\{ROOT}\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\"
        "org.fenu.bridge -- fenu-bridge-register install --browser edge --extension-id ID",
        "warn registration firefox: user absent HKCU\\{ROOT}\\Software\\Mozilla\\NativeMessagingHosts\\"
        "org.fenu.bridge -- fenu-bridge-register install --browser firefox --firefox-id ID",
        kHostOk, kPcscFail, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       kChromiumStart},
      {"registered for firefox only: the host starts as firefox starts it",
       [](DoctorProcessWindows* t) {
         // Registers for firefox only. The expected record therefore holds the manifest path and
         // the firefox id instead of a chrome-extension origin.
         ASSERT_EQ(provision({"put"}, signing_record("fallback")).status, 0);
         ASSERT_EQ(provision({"put"}, envelope_record("env1")).status, 0);
         ASSERT_EQ(t->register_host({"--browser", "firefox", "--firefox-id", "bridge@fenu.example"}).status, 0);
       },
       {"--browser", "firefox"},
       "answer",
       {"ok   registration firefox: user valid HKCU\\{ROOT}\\Software\\Mozilla\\NativeMessagingHosts\\org.fenu.bridge "
        "manifest={DIR}\\org.fenu.bridge.firefox.user.json host={DIR}\\host.exe ids=bridge@fenu.example",
        "ok   host start: {DIR}\\host.exe (firefox) answered version 1.0.0 and exited 0", kPcscFail, kSecret,
        kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       "{DIR}\\org.fenu.bridge.firefox.user.json\nbridge@fenu.example\ncwd={DIR}\n"},
      {"nothing registered",
       [](DoctorProcessWindows*) {
         // Keys are provisioned but nothing is registered. The doctor is given --host directly and
         // still starts the host, reporting "(no id registered)" with the origin shown in this
         // row's expected record.
         ASSERT_EQ(provision({"put"}, signing_record("fallback")).status, 0);
         ASSERT_EQ(provision({"put"}, envelope_record("env1")).status, 0);
       },
       {"--browser", "chromium", "--host", "{DIR}\\host.exe"},
       "answer",
       {"warn registration chromium: user absent " + kChromiumKey + kRegisterFix, kNoRegistration,
        "ok   host start: {DIR}\\host.exe (no id registered) answered version 1.0.0 and exited 0", kPcscFail, kSecret,
        kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\n--parent-window=0\ncwd={DIR}\n"},
      {"host never answers, and what it started is killed with it",
       [](DoctorProcessWindows* t) { t->standard(); },
       {"--browser", "chromium"},
       "silent",
       {kRegistered,
        "FAIL host start: {DIR}\\host.exe (chromium) wrote nothing and did not exit within 5000 ms; killed -- the host "
        "hangs: check its log (standard error) and the PC/SC service",
        kPcscFail, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       kChromiumStart},
      {"host crashes",
       [](DoctorProcessWindows* t) { t->standard(); },
       {"--browser", "chromium"},
       "crash",
       {kRegistered,
        "FAIL host start: {DIR}\\host.exe (chromium) ended by exception 0xC0000005 -- the host crashes: reinstall it, "
        "or report the crash",
        kPcscFail, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       kChromiumStart},
      {"host stops at start without a PC/SC service",
       [](DoctorProcessWindows* t) { t->standard(); },
       {"--browser", "chromium"},
       "stderr",
       {kRegistered,
        "FAIL host start: {DIR}\\host.exe (chromium) exited 3, wrote nothing, log: fatal_pcsc_unavailable -- the host "
        "needs a PC/SC service at start: start the Smart Card service, SCardSvr",
        kPcscFail, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       kChromiumStart},
      {"host is no program",
       [](DoctorProcessWindows* t) {
         // Writes a text file beside the host, which the row then passes as --host. The expected
         // record is empty, since nothing was started.
         t->standard();
         std::ofstream(t->dir_ + "\\host.txt") << "text";
       },
       {"--browser", "chromium", "--host", "{DIR}\\host.txt"},
       "answer",
       {kRegistered,
        "FAIL host start: {DIR}\\host.txt is not an executable file -- install fenu-bridge there, or give --host PATH "
        "and register it again",
        kPcscFail, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       ""},
      {"no keys in the Credential Manager",
       [](DoctorProcessWindows* t) {
         // Registration only, with no keys put. The report keeps the bootstrap line as "absent"
         // but fails both the signing and envelope checks.
         ASSERT_EQ(t->register_host({"--browser", "chromium", "--extension-id", kId}).status, 0);
       },
       {"--browser", "chromium"},
       "answer",
       {kRegistered, kHostOk, kPcscFail, kSecret,
        "FAIL signing key fallback: absent -- provision one: fenu-bridge-issue keygen signing --out PREFIX && "
        "fenu-bridge-provision put < PREFIX.json",
        kBootstrapAbsent,
        "FAIL envelope keys: none provisioned -- provision one: fenu-bridge-issue keygen envelope --id ID --out PREFIX "
        "&& fenu-bridge-provision put < PREFIX.json"},
       1,
       kChromiumStart},
  };
  // Rows share one fixture, so each iteration clears the registry root and the credentials first.
  // Otherwise state from the previous row's setup would leak into the next report.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    remove_keys();
    clear_keys();
    row.setup(this);
    const std::string record = dir_ + "\\started";
    const std::string child = dir_ + "\\child";
    // Removes the record and child files left by the previous row. Without this, a host that never
    // starts would still match an old record.
    fs::remove(record);
    fs::remove(child);
    std::vector<std::string> argv = {program_path("fenu-bridge-doctor")};
    for (const auto& arg : row.args) argv.push_back(expand(arg));
    ProcessOptions options;
    // The FENU_TEST_HOST_* variables reach the host through the doctor's environment. They tell it
    // how to behave and where to write its record and its child's process id.
    options.env = {"FENU_REGISTER_ROOT=" + kRoot, "FENU_TEST_HOST_MODE=" + row.mode, "FENU_TEST_HOST_RECORD=" + record,
                   "FENU_TEST_HOST_CHILD=" + child};
    // The 30 s limit only protects the test run. The silent row checks separately that the doctor
    // finished well inside it.
    options.timeout_ms = 30000;
    auto began = std::chrono::steady_clock::now();
    ProcessResult r = run_process(argv, options);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // A report goes entirely to standard output; any text on standard error fails the row.
    EXPECT_EQ(r.err, "");
    std::vector<std::string> want;
    for (const auto& line : row.lines) want.push_back(expand(line));
    EXPECT_EQ(lines_of(r.out), want) << r.out;
    // Needed because lines_of would keep a '\r' inside a line rather than reject it. This makes
    // CRLF output fail explicitly.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(read_file(record), expand(row.started_with));
    if (row.mode == "silent") {
      // Killed at the bound, not left to the test's own time-out.
      EXPECT_LT(took, std::chrono::milliseconds(10000));
      const std::string pid = read_file(child);
      ASSERT_FALSE(pid.empty()) << "the host's child never ran";
      // If the child has already ended, OpenProcess may fail and the check is skipped. Otherwise
      // the child must be gone within 2 s of the doctor exiting.
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
      if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 2000), WAIT_OBJECT_0) << "the host's child outlived the doctor";
        CloseHandle(process);
      }
    }
  }
}

// A WinSCard that never comes back (doctor-stuck-winscard, loaded from the doctor's own folder): the check is
// given up at its bound, the rest of the report follows, and the process ends although the thread is stuck. Wine
// prefers its own WinSCard unless told otherwise for the program's name: a copy of the doctor under a name of its
// own gets that override, removed afterwards (Windows looks in the program's folder first anyway).
TEST_F(DoctorProcessWindows, PcscCheckIsBounded) {
  standard();
  // The override applies only under this program name. That is why the doctor is copied and run as
  // fenu-doctor-stuck.exe below.
  const std::wstring overrides = L"Software\\Wine\\AppDefaults\\fenu-doctor-stuck.exe\\DllOverrides";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t native[] = L"native";
  // sizeof native counts the terminating null: 7 wchar_t make 14 bytes, which is what REG_SZ data
  // should include.
  RegSetValueExW(key, L"winscard", 0, REG_SZ, reinterpret_cast<const BYTE*>(native), sizeof native);
  RegCloseKey(key);
  struct Undo {
    // The destructor removes the override on every exit from the test, including a failed ASSERT
    // after this point.
    ~Undo() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\fenu-doctor-stuck.exe"); }
  } undo;
  const fs::path bin = fs::path(program_path("fenu-bridge-doctor")).parent_path();
  const std::string stuck = dir_ + "\\stuck";
  fs::create_directories(stuck);
  fs::copy_file(program_path("fenu-bridge-doctor"), stuck + "\\fenu-doctor-stuck.exe");
  // The WinSCard build that never returns is placed beside the copied doctor, so it is loaded from
  // the program's folder.
  fs::copy_file(bin / "stuck-winscard" / "winscard.dll", stuck + "\\winscard.dll");
  ProcessOptions options;
  // No record or child paths are set here; this test checks only the report and the timing.
  options.env = {"FENU_REGISTER_ROOT=" + kRoot, "FENU_TEST_HOST_MODE=answer"};
  options.timeout_ms = 30000;
  auto began = std::chrono::steady_clock::now();
  ProcessResult r = run_process({stuck + "\\fenu-doctor-stuck.exe", "--browser", "chromium"}, options);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the PC/SC line differs from a standard chromium report: a timeout message replaces the
  // missing-service failure.
  const std::vector<std::string> want = {expand(kRegistered),
                                         expand(kHostOk),
                                         "FAIL pcsc service: the PC/SC service does not answer within 5 s -- restart "
                                         "the PC/SC service (the Smart Card service, SCardSvr)",
                                         kSecret,
                                         kSigningOk,
                                         kBootstrapAbsent,
                                         kEnv1Ok};
  EXPECT_EQ(lines_of(r.out), want) << r.out;
  // At least 4900 ms shows the doctor really waited out its 5 s PC/SC bound. Under 10 s shows the
  // stuck thread did not keep the process alive.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(10000));
}

TEST_F(DoctorProcessWindows, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // "/bin/fenu-bridge" counts as not absolute on Windows because it has no drive. "x" fails the
  // 32-letter a-p rule that kId meets, since kId is "abcdefghijklmnop" twice.
  const Case cases[] = {
      {{"--host", "host.exe"}, "fenu-bridge-doctor: --host must be an absolute path: host.exe"},
      {{"--host", "/bin/fenu-bridge"}, "fenu-bridge-doctor: --host must be an absolute path: /bin/fenu-bridge"},
      {{"--browser", "chromium", "--extension-id", "x"},
       "fenu-bridge-doctor: malformed extension id (32 letters a-p): x"},
      {{"--browser", "brave"},
       "fenu-bridge-doctor: this browser has no registry key we can register on Windows: brave"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program_path("fenu-bridge-doctor")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv);
    // Usage errors exit with 2 and print nothing on standard output, unlike the status 1 of a
    // failing report.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the first line of standard error is compared, so any usage text that follows may change
    // freely. When there is no newline, find returns npos and the whole text is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
  }
}

}  // namespace
