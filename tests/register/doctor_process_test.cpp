// fenu-bridge-doctor as a process beside a private pcscd with a virtual card and a private Secret Service
// (tests/support/with-pcscd-and-keyring.sh), keys made by fenu-bridge-issue and stored by fenu-bridge-provision,
// the registration written by fenu-bridge-register: one row per situation, the whole report compared line by
// line, the exit code, the JSON form, and no key material anywhere in either.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec.h"
#include "support/hex.h"
#include "support/json_text.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories, and sets the mode after writing, so the result does not depend
// on the umask.
void write_file(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Replaces only the first occurrence; a needle that is not found fails the test and returns the
// text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The string value of a member in a one-line record text.
std::string member(const std::string& record, const std::string& name) {
  size_t at = record.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return record.substr(at, record.find('"', at) - at);
}

// Stores through the tool with the test's own environment, so the record lands in the rig's Secret
// Service.
ProcessResult provision(const std::string& record) {
  ProcessOptions options;
  options.input = record;
  return run_process({program_path("fenu-bridge-provision"), "put"}, options);
}

// Stores text under a record's four names with the administrator's tool, bypassing every check of ours.
void plant(const std::string& kind, const std::string& slot, const std::string& text) {
  ProcessOptions options;
  options.input = text;
  const std::string service = "org.fenu.bridge." + kind;
  // service is org.fenu.bridge.<kind>, target <service>/user/<slot> and account user/<slot>, so a
  // planted text sits where a provisioned record of that kind and slot would.
  ASSERT_EQ(run_process({"/usr/bin/secret-tool", "store", "--label=planted", "xdg:schema", "org.fenu.bridge", "service",
                         service, "target", service + "/user/" + slot, "account", "user/" + slot},
                        options)
                .status,
            0);
}

class DoctorProcess : public ::testing::Test {
 public:
  inline static std::string keys_;  // sig.json, env.json (fenu-bridge-issue keygen)
  // One card for the whole suite, inserted once; the readers line expects it in the first of the
  // two readers.
  inline static std::unique_ptr<VirtualCard> card_;
  // The per-test temporary directory and the HOME inside it; each row empties and recreates home_.
  std::string dir_, home_;

  // Keys are generated once per suite; --out PREFIX yields PREFIX.json, which signing() and
  // envelope() read back.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/fenu-doctor-keys.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    keys_ = pattern;
    const std::string issue = program_path("fenu-bridge-issue");
    ASSERT_EQ(run_process({issue, "keygen", "signing", "--out", keys_ + "/sig"}).status, 0);
    ASSERT_EQ(run_process({issue, "keygen", "envelope", "--id", "env1", "--out", keys_ + "/env"}).status, 0);
    card_ = std::make_unique<VirtualCard>(0);
    ASSERT_TRUE(card_->insert());
  }
  static void TearDownTestSuite() {
    card_.reset();
    fs::remove_all(keys_);
  }

  // Fails early unless the wrapper script has started pcscd and a session bus, as every row needs
  // both.
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd-and-keyring.sh";
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/support/with-pcscd-and-keyring.sh";
    char pattern[] = "/tmp/fenu-doctor.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ + "/home";
    fs::create_directories(home_);
  }
  // Records are deleted first because the Secret Service outlives the test's directory.
  void TearDown() override {
    clear_keys();
    fs::remove_all(dir_);
  }

  static std::string signing() { return read_file(keys_ + "/sig.json"); }
  static std::string envelope() { return read_file(keys_ + "/env.json"); }

  // Deletes every target that any row stores or plants; exit codes are ignored because most of
  // them are absent (4).
  static void clear_keys() {
    const std::string tool = program_path("fenu-bridge-provision");
    run_process({tool, "delete", "signing", "fallback"});
    run_process({tool, "delete", "bootstrap", "current"});
    for (const char* id : {"env1", "env2", "bad"}) run_process({tool, "delete", "envelope", id});
  }

  // The usual machine: the host registered for chromium, a signing fallback key and envelope key env1.
  void standard() {
    ASSERT_EQ(provision(signing()).status, 0);
    ASSERT_EQ(provision(envelope()).status, 0);
    ASSERT_EQ(register_host(program_path("fenu-bridge")).status, 0);
  }

  // Registers with kId under this test's HOME; host is the path written into the manifest.
  ProcessResult register_host(const std::string& host) {
    ProcessOptions options;
    options.env = {"HOME=" + home_};
    return run_process({program_path("fenu-bridge-register"), "install", "--browser", "chromium", "--extension-id", kId,
                        "--host", host},
                       options);
  }

  // Writes a /bin/sh script into dir_ with the given body; mode 0644 gives the row a host that is
  // not executable.
  std::string script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    const std::string path = dir_ + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }

  // Replaces every occurrence of each placeholder; the search resumes after the inserted text, so
  // a replacement is not scanned again. {BIN} is the directory that holds fenu-bridge.
  std::string expand(std::string line) {
    const std::string bin = fs::path(program_path("fenu-bridge")).parent_path().string();
    for (auto [from, to] : {std::pair<std::string, std::string>{"{HOME}", home_}, {"{BIN}", bin}, {"{DIR}", dir_}}) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
      }
    }
    return line;
  }
};

const std::string kChromiumFile = "{HOME}/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json";
const std::string kRegistered =
    "ok   registration chromium: user valid " + kChromiumFile + " host={BIN}/fenu-bridge ids=" + kId;
const std::string kRegisterFix = " -- fenu-bridge-register install --browser chromium --extension-id ID";
const std::string kNoRegistration =
    "FAIL registration: no browser has a valid registration of the host -- fenu-bridge-register install "
    "--extension-id ID (or --firefox-id ID)";
const std::string kHostOk = "ok   host start: {BIN}/fenu-bridge (chromium) answered version 1.0.0 and exited 0";
const std::string kPcsc = "ok   pcsc service: the PC/SC service answers";
const std::string kReaders =
    "ok   pcsc readers: 2 readers, 1 with a card: Virtual PCD 00 00 (card), Virtual PCD 00 01 (empty)";
const std::string kSecret = "ok   secret service: reachable, default collection unlocked";
const std::string kSecretFail =
    "FAIL secret service: the Secret Service does not answer, or its default collection is locked -- start the "
    "Secret Service (gnome-keyring) in this session and unlock its default collection";
const std::string kSigningOk =
    "ok   signing key fallback: id fallback, active, activated 1970-01-01T00:00:00Z, expires never";
const std::string kSigningFix =
    " -- provision one: fenu-bridge-issue keygen signing --out PREFIX && fenu-bridge-provision put < PREFIX.json";
const std::string kBootstrapAbsent = "ok   bootstrap record current: absent (connections use the signing fallback key)";
const std::string kBootstrapFix =
    " -- provision a current record, or delete it: fenu-bridge-provision delete bootstrap current";
const std::string kEnv1Ok = "ok   envelope key env1: id env1, active, activated 1970-01-01T00:00:00Z, expires never";
const std::string kEnvelopeFix =
    " -- provision one: fenu-bridge-issue keygen envelope --id ID --out PREFIX && fenu-bridge-provision put < "
    "PREFIX.json";
// A version 1 record written inline and stored through provision; the doctor reports it in key
// form, standing in for the signing key.
const std::string kKeyBootstrap =
    R"({"v":1,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,"expiresAt":0,)"
    R"("apdus":["00A4040007A0000000031010","80ca9f7f00","0084000008"],"generation":"g-1"})";
// Version 2, revoked and with a non-zero expiresAt; the doctor reports it in identity form and
// ignores it.
const std::string kIdentityBootstrapRevoked =
    R"({"v":2,"kind":"bootstrap","id":"current","state":"revoked","activatedAt":0,"expiresAt":4102444800000,)"
    R"("apdus":["00A4040007A0000000031010","80ca9f7f00","0084000008"],"generation":"g-7"})";

struct Row {
  const char* name;
  // Runs after the records and HOME are cleared; its ASSERTs return only from the lambda, so the
  // loop checks for a fatal failure afterwards.
  std::function<void(DoctorProcess*)> setup;
  // Doctor arguments; placeholders in them are expanded before the run.
  std::vector<std::string> args;
  // Extra NAME=value entries, placeholders expanded, added after HOME.
  std::vector<std::string> env;
  std::vector<std::string> unset;
  // Expected report lines; each gets a newline, and the JSON form must hold one check per line.
  std::vector<std::string> lines;
  int status;
  // Placed before the doctor's path, so a shell wrapper receives the doctor command as "$@".
  std::vector<std::string> wrapper = {};  // runs the doctor through this command
};

// Locks the default collection of the keyring it runs beside, then runs the command with HOME from
// FENU_DOCTOR_HOME (the keyring's rig sets a HOME of its own).
constexpr const char kLockThenRun[] =
    "c=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets "
    "org.freedesktop.Secret.Service.ReadAlias string:default | tr -d ' ') && "
    "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
    "org.freedesktop.Secret.Service.Lock array:objpath:$c >/dev/null && HOME=$FENU_DOCTOR_HOME exec \"$@\"";

// Stops the rig's pcscd for the command's run and lets it go on afterwards.
constexpr const char kFreezePcscdThenRun[] =
    "p=$(cat \"$FENU_PCSC_RIG_DIR/pcscd.pid\") && kill -STOP $p && \"$@\"; s=$?; kill -CONT $p; exit $s";

TEST_F(DoctorProcess, EachSituationHasItsReport) {
  // The lock row runs inside a second keyring started by this script, so locking its collection
  // leaves the outer keyring open for the rows that follow.
  const std::string with_keyring = std::string(FENU_SUPPORT_DIR) + "/with-keyring.sh";
  // Rows with a warning but no FAIL exit 0; any FAIL gives 1. When the Secret Service is gone, the
  // report ends at its FAIL line, with no key lines.
  const Row rows[] = {
      {"all good, every browser looked at",
       [](DoctorProcess* t) { t->standard(); },
       {},
       {},
       {},
       {"warn registration chrome: user absent {HOME}/.config/google-chrome/NativeMessagingHosts/org.fenu.bridge.json"
        " -- fenu-bridge-register install --browser chrome --extension-id ID",
        kRegistered,
        "warn registration edge: user absent {HOME}/.config/microsoft-edge/NativeMessagingHosts/org.fenu.bridge.json"
        " -- fenu-bridge-register install --browser edge --extension-id ID",
        "warn registration brave: user absent "
        "{HOME}/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/org.fenu.bridge.json"
        " -- fenu-bridge-register install --browser brave --extension-id ID",
        "warn registration firefox: user absent {HOME}/.mozilla/native-messaging-hosts/org.fenu.bridge.json"
        " -- fenu-bridge-register install --browser firefox --firefox-id ID",
        kHostOk, kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       0},
      {"nothing registered",
       [](DoctorProcess*) {
         // Keys but no registration: the host is still started, with no id registered, and the
         // registration alone makes the exit 1.
         ASSERT_EQ(provision(signing()).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {"warn registration chromium: user absent " + kChromiumFile + kRegisterFix, kNoRegistration,
        "ok   host start: {BIN}/fenu-bridge (no id registered) answered version 1.0.0 and exited 0", kPcsc, kReaders,
        kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"registered for every user below a packaging root",
       [](DoctorProcess* t) {
         ASSERT_EQ(provision(signing()).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
         ProcessOptions options;
         options.env = {"FENU_REGISTER_ROOT=" + t->dir_ + "/root"};
         // --system under FENU_REGISTER_ROOT writes below DIR/root; the doctor gets the same root
         // through the row's env.
         ASSERT_EQ(run_process({program_path("fenu-bridge-register"), "install", "--system", "--browser", "chromium",
                                "--extension-id", kId},
                               options)
                       .status,
                   0);
       },
       {"--system", "--browser", "chromium"},
       {"FENU_REGISTER_ROOT={DIR}/root"},
       {},
       {"ok   registration chromium: system valid {DIR}/root/etc/chromium/native-messaging-hosts/org.fenu.bridge.json "
        "host={BIN}/fenu-bridge ids=" +
            kId,
        kHostOk, kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       0},
      {"registered for firefox only: the host starts as firefox starts it",
       [](DoctorProcess* t) {
         ASSERT_EQ(provision(signing()).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
         ProcessOptions options;
         options.env = {"HOME=" + t->home_};
         // Registered by add-on id only; the row's --host then points at a script that records its
         // arguments and runs the real host.
         ASSERT_EQ(run_process({program_path("fenu-bridge-register"), "install", "--firefox-id", "bridge@fenu.example"},
                               options)
                       .status,
                   0);
         // The host records the arguments it was started with; the real host runs after that.
         t->script("host",
                   "printf '%s\\n' \"$@\" > " + t->dir_ + "/argv; exec " + program_path("fenu-bridge") + " \"$@\"");
       },
       {"--browser", "chromium", "firefox", "--host", "{DIR}/host"},
       {},
       {},
       {"warn registration chromium: user absent " + kChromiumFile + kRegisterFix,
        "ok   registration firefox: user valid {HOME}/.mozilla/native-messaging-hosts/org.fenu.bridge.json "
        "host={BIN}/fenu-bridge ids=bridge@fenu.example",
        "ok   host start: {DIR}/host (firefox) answered version 1.0.0 and exited 0", kPcsc, kReaders, kSecret,
        kSigningOk, kBootstrapAbsent, kEnv1Ok},
       0},
      {"registered host is missing",
       [](DoctorProcess* t) {
         t->standard();
         // Registering /bin/true creates the manifest, and the write below swaps that path for one
         // that does not exist.
         ASSERT_EQ(t->register_host("/bin/true").status, 0);
         write_file(t->home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json",
                    replaced(read_file(t->home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json"),
                             "/bin/true", t->dir_ + "/missing"));
       },
       {"--browser", "chromium"},
       {},
       {},
       {"FAIL registration chromium: user host_unusable " + kChromiumFile +
            " host={DIR}/missing (not an executable file) -- install fenu-bridge at that path, or run "
            "fenu-bridge-register install --browser chromium --extension-id ID --host PATH",
        kNoRegistration, "ok   host start: {BIN}/fenu-bridge (no id registered) answered version 1.0.0 and exited 0",
        kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"host is not executable",
       [](DoctorProcess* t) {
         t->standard();
         // Mode 0644 leaves the script without the execute bit.
         t->script("host", "exit 0", fs::perms(0644));
       },
       {"--browser", "chromium", "--host", "{DIR}/host"},
       {},
       {},
       {kRegistered,
        "FAIL host start: {DIR}/host is not an executable file -- install fenu-bridge there, or give --host PATH and "
        "register it again",
        kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"host crashes",
       [](DoctorProcess* t) {
         t->standard();
         // The shell sends SIGSEGV to itself, so the doctor sees a death by signal 11.
         t->script("host", "kill -SEGV $$");
       },
       {"--browser", "chromium", "--host", "{DIR}/host"},
       {},
       {},
       {kRegistered,
        "FAIL host start: {DIR}/host (chromium) ended by SIGSEGV (11) -- the host crashes: reinstall it, or report "
        "the crash",
        kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"host never answers",
       [](DoctorProcess* t) {
         t->standard();
         // exec replaces the shell, so the process the doctor kills at 5000 ms is the sleep
         // itself.
         t->script("host", "exec sleep 60");
       },
       {"--browser", "chromium", "--host", "{DIR}/host"},
       {},
       {},
       {kRegistered,
        "FAIL host start: {DIR}/host (chromium) wrote nothing and did not exit within 5000 ms; killed -- the host "
        "hangs: check its log (standard error) and the PC/SC service",
        kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"host answers something else",
       [](DoctorProcess* t) {
         t->standard();
         // Writes a framed reply whose body [1,2] is an array rather than an object, puts a log
         // line on standard error and exits 3; the report quotes the event value from that line.
         t->script("host", "printf '\\005\\000\\000\\000[1,2]'; echo 'event=oops severity=error' >&2; exit 3");
       },
       {"--browser", "chromium", "--host", "{DIR}/host", "--extension-id", "ponmlkjihgfedcbaponmlkjihgfedcba"},
       {},
       {},
       {kRegistered,
        "FAIL host start: {DIR}/host (the given id) exited 3, answered something that is not a JSON object, log: "
        "oops -- run the host by hand (fenu-bridge-client) and read its log",
        kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      {"no PC/SC service",
       [](DoctorProcess* t) { t->standard(); },
       {"--browser", "chromium"},
       {"PCSCLITE_CSOCK_NAME={DIR}/no-such-socket"},
       {},
       {kRegistered,
        "FAIL host start: {BIN}/fenu-bridge (chromium) exited 1, wrote nothing, log: fatal_pcsc_unavailable -- the "
        "host needs a PC/SC service at start: start pcscd",
        "FAIL pcsc service: no PC/SC service answers (establish_context: 0x8010001D) -- start the PC/SC service "
        "(pcscd)",
        kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1},
      // A stopped pcscd accepts connections and never answers: both the host and the listing must be given up.
      {"frozen PC/SC service",
       [](DoctorProcess* t) { t->standard(); },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered,
        "FAIL host start: {BIN}/fenu-bridge (chromium) wrote nothing and did not exit within 5000 ms; killed -- the "
        "host hangs: check its log (standard error) and the PC/SC service",
        "FAIL pcsc service: the PC/SC service does not answer within 5 s -- restart the PC/SC service (pcscd)",
        kSecret, kSigningOk, kBootstrapAbsent, kEnv1Ok},
       1,
       {"/bin/sh", "-c", kFreezePcscdThenRun, "freeze"}},
      {"no Secret Service",
       [](DoctorProcess* t) { t->standard(); },
       {"--browser", "chromium"},
       {},
       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecretFail},
       1},
      {"keyring locked",
       [](DoctorProcess* t) { t->standard(); },
       {"--browser", "chromium"},
       {"FENU_DOCTOR_HOME={HOME}"},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecretFail},
       1,
       {with_keyring, "sh", "-c", kLockThenRun, "lock"}},
      {"revoked signing key",
       [](DoctorProcess* t) {
         // Only the state is changed to revoked; provision still accepts the record.
         ASSERT_EQ(provision(replaced(signing(), "\"active\"", "\"revoked\"")).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, "FAIL signing key fallback: revoked" + kSigningFix,
        kBootstrapAbsent, kEnv1Ok},
       1},
      {"expired envelope key",
       [](DoctorProcess* t) {
         ASSERT_EQ(provision(signing()).status, 0);
         // An expiresAt of 1000 lies in the past, so the only envelope key is expired and the exit
         // is 1.
         ASSERT_EQ(provision(replaced(envelope(), "\"expiresAt\":0", "\"expiresAt\":1000")).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent,
        "FAIL envelope key env1: id env1, active, activated 1970-01-01T00:00:00Z, expires 1970-01-01T00:00:01Z: "
        "expired" +
            kEnvelopeFix},
       1},
      {"expired envelope key beside a good one, and a malformed one",
       [](DoctorProcess* t) {
         t->standard();
         // env2 is env1 under a new id with the same past expiry; beside the good env1 its expiry
         // is only a warning, so the row exits 0.
         std::string env2 =
             replaced(replaced(envelope(), "\"env1\"", "\"env2\""), "\"expiresAt\":0", "\"expiresAt\":1000");
         ASSERT_EQ(provision(env2).status, 0);
         // Planted directly because provision gives 2 for a record with only a version member.
         plant("envelope", "bad", "{\"v\":1}");
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent,
        "warn envelope key bad: malformed record" + kEnvelopeFix, kEnv1Ok,
        "warn envelope key env2: id env2, active, activated 1970-01-01T00:00:00Z, expires 1970-01-01T00:00:01Z: "
        "expired" +
            kEnvelopeFix},
       0},
      {"no envelope key",
       [](DoctorProcess* t) {
         ASSERT_EQ(provision(signing()).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, kSigningOk, kBootstrapAbsent,
        "FAIL envelope keys: none provisioned" + kEnvelopeFix},
       1},
      {"malformed signing record",
       [](DoctorProcess* t) {
         ASSERT_EQ(provision(envelope()).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
         // Plain text is planted where the signing record lives, so the doctor reads it as
         // malformed.
         plant("signing", "fallback", "not a record");
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, "FAIL signing key fallback: malformed record" + kSigningFix,
        kBootstrapAbsent, kEnv1Ok},
       1},
      {"a key-form bootstrap record stands in for the signing key",
       [](DoctorProcess* t) {
         // A key-form bootstrap record turns the absent signing key into a warning.
         ASSERT_EQ(provision(kKeyBootstrap).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret,
        "warn signing key fallback: absent (the bootstrap record reads the card's key instead)" + kSigningFix,
        "ok   bootstrap record current: id current, active, key form (reads the card's signing key), generation g-1, "
        "activated 1970-01-01T00:00:00Z, expires never",
        kEnv1Ok},
       0},
      {"no signing key at all, and a revoked identity bootstrap record",
       [](DoctorProcess* t) {
         // An identity-form revoked bootstrap record does not stand in for the signing key, so its
         // absence is a FAIL.
         ASSERT_EQ(provision(kIdentityBootstrapRevoked).status, 0);
         ASSERT_EQ(provision(envelope()).status, 0);
         ASSERT_EQ(t->register_host(program_path("fenu-bridge")).status, 0);
       },
       {"--browser", "chromium"},
       {},
       {},
       {kRegistered, kHostOk, kPcsc, kReaders, kSecret, "FAIL signing key fallback: absent" + kSigningFix,
        "warn bootstrap record current: id current, revoked, identity form, generation g-7, activated "
        "1970-01-01T00:00:00Z, expires 2100-01-01T00:00:00Z: revoked (the host ignores it)" +
            kBootstrapFix,
        kEnv1Ok},
       1},
  };
  // Key material that must never show: the envelope key (base64 and hex) and the signing key's public key.
  const std::string envelope_key = member(envelope(), "key");
  const std::string spki = member(signing(), "spki");
  ASSERT_FALSE(envelope_key.empty());
  ASSERT_FALSE(spki.empty());
  uint8_t raw[32];
  size_t raw_length = 0;
  // The envelope key must decode to at most 32 bytes, so both hex forms can be searched for.
  ASSERT_EQ(we_base64_decode_exact(envelope_key.data(), envelope_key.size(), raw, sizeof raw, &raw_length), 0);
  // The base64 key, its hex in both cases, and 40 characters of spki from offset 40.
  const std::vector<std::string> secrets = {envelope_key, hex_of(raw, raw_length, HexCase::lower),
                                            hex_of(raw, raw_length, HexCase::upper), spki.substr(40, 40)};

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts with no records and an empty HOME, whatever the row before it left.
    clear_keys();
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Removed so that only this row's host script can create the argv file.
    fs::remove(dir_ + "/argv");
    row.setup(this);
    // Stops the test instead of running the doctor on a machine that setup left half built.
    if (HasFatalFailure()) return;
    std::string expected;
    for (const auto& line : row.lines) expected += expand(line) + "\n";
    // The plain run checks the whole text and the recorded arguments; the JSON run checks only ok
    // and the number of checks.
    for (bool json : {false, true}) {
      // With a wrapper such as /bin/sh -c SCRIPT freeze, "freeze" becomes $0 and the doctor
      // command follows as "$@".
      std::vector<std::string> argv = row.wrapper;
      argv.push_back(program_path("fenu-bridge-doctor"));
      for (const auto& arg : row.args) argv.push_back(expand(arg));
      if (json) argv.push_back("--json");
      ProcessOptions options;
      options.env = {"HOME=" + home_};
      for (const auto& e : row.env) options.env.push_back(expand(e));
      options.unset = row.unset;
      // The 30 s timeout kills a stuck doctor, while the check below requires an end within 20 s,
      // so the doctor's own 5 s waits must hold.
      options.timeout_ms = 30000;
      auto started = std::chrono::steady_clock::now();
      ProcessResult r = run_process(argv, options);
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_LT(took, std::chrono::seconds(20));
      EXPECT_EQ(r.status, row.status) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      // Applies to both forms, so no key material may reach standard output.
      for (const auto& secret : secrets) EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      if (!json) {
        EXPECT_EQ(r.out, expected);
        // Only the Firefox row's host records its arguments: the manifest's path, then the add-on id.
        if (fs::exists(dir_ + "/argv")) {
          EXPECT_EQ(read_file(dir_ + "/argv"),
                    expand("{HOME}/.mozilla/native-messaging-hosts/org.fenu.bridge.json\nbridge@fenu.example\n"));
          fs::remove(dir_ + "/argv");
        }
        // The plain run ends here; only the JSON run is parsed.
        continue;
      }
      JsonPtr document = parse_json(r.out);
      ASSERT_TRUE(document && document->kind == JSON_OBJECT) << r.out;
      JsonValue ok, checks;
      ASSERT_TRUE(JsonObject_getValue(document->object, &ok, "ok"));
      // ok is true exactly when the expected exit status is 0, so warnings alone leave it true.
      EXPECT_EQ(ok.kind, row.status == 0 ? JSON_TRUE : JSON_FALSE);
      ASSERT_TRUE(JsonObject_getValue(document->object, &checks, "checks") && checks.kind == JSON_ARRAY);
      EXPECT_EQ(checks.array->count, row.lines.size());
    }
  }
}

TEST_F(DoctorProcess, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--browser", "safari"}, "fenu-bridge-doctor: unknown browser: safari"},
      {{"--host", "fenu-bridge"}, "fenu-bridge-doctor: --host must be an absolute path: fenu-bridge"},
      {{"--extension-id", "abc"}, "fenu-bridge-doctor: malformed extension id (32 letters a-p): abc"},
      {{"--user", "--system"}, "fenu-bridge-doctor: --user and --system exclude each other"},
      {{"status"}, "fenu-bridge-doctor: unexpected argument: status"},
      {{"--browser"}, "fenu-bridge-doctor: option needs a value: --browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> argv = {program_path("fenu-bridge-doctor")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv);
    // Usage errors give 2 with nothing on standard output; only the first line of standard error
    // is compared, and the rest must contain the exit-status summary.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("Exit status: 0 when nothing failed"), std::string::npos);
  }
}

}  // namespace
