// fenu-bridge-register.exe as a process on real Win32 pipes: the whole output bytes (no text-mode line ends) and
// the exit codes of each verb, against the registry below a root key of this test's own, removed afterwards.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";
// Passed to the tool as FENU_REGISTER_ROOT, so every key it writes lands below
// HKCU\Software\FenuRegisterProcessTest, the one tree remove_keys deletes before and after each
// test.
const std::string kRoot = "Software\\FenuRegisterProcessTest";

std::string utf8(const std::wstring& text) {
  // Narrows a wide path through std::filesystem::path; used only for the temporary folder that
  // GetTempPathW returns.
  return fs::path(text).string();
}

class RegisterProcessWindows : public ::testing::Test {
 protected:
  std::string dir_, host_;

  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id in the folder name keeps concurrent test processes apart; remove_all first
    // clears a folder left by an earlier run with the same id.
    dir_ = utf8(temp) + "fenu-register-process-" + std::to_string(GetCurrentProcessId());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    host_ = dir_ + "\\fenu-bridge.exe";
    // The install rows expect exit 0 with this two-byte .exe file as host, while the row that
    // passes the folder itself expects 2.
    std::ofstream(host_, std::ios::binary) << "MZ";
    // Clearing keys first keeps a registration left by an interrupted run from turning the first
    // install's "installed" into "unchanged".
    remove_keys();
  }
  void TearDown() override {
    remove_keys();
    fs::remove_all(dir_);
  }
  static void remove_keys() {
    // RegDeleteTreeW empties the key of subkeys and values but leaves the key itself, so
    // RegDeleteKeyW removes it next; both results are ignored, so an absent root is no error.
    RegDeleteTreeW(HKEY_CURRENT_USER, fs::path(kRoot).wstring().c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, fs::path(kRoot).wstring().c_str());
  }

  ProcessResult reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_path("fenu-bridge-register")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"FENU_REGISTER_ROOT=" + kRoot};
    // Each child run gets FENU_REGISTER_ROOT set to kRoot and 20 seconds to finish.
    options.timeout_ms = 20000;
    return run_process(argv, options);
  }
};

TEST_F(RegisterProcessWindows, VerbsPrintTheirLinesAndExitCodes) {
  const std::string key = "HKCU\\" + kRoot + "\\Software\\Chromium\\NativeMessagingHosts\\org.fenu.bridge";
  const std::string file = dir_ + "\\org.fenu.bridge.chromium.user.json";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The rows share one registry and run in order: the second install finds the first's key and
  // reports "unchanged", status reads what the installs left, and after uninstall it reports
  // "absent"; brave is a usage error (1) and a folder as host is refused (2), both with empty
  // output.
  const Row rows[] = {
      {{"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_},
       0,
       "installed chromium " + key + " manifest=" + file + "\n"},
      {{"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_},
       0,
       "unchanged chromium " + key + " manifest=" + file + "\n"},
      {{"status", "--browser", "chromium"},
       0,
       "chromium user valid " + key + " manifest=" + file + " host=" + host_ + " ids=" + kChromeId + "\n"},
      {{"uninstall", "--browser", "chromium"}, 0, "removed chromium " + key + "\nremoved manifest " + file + "\n"},
      {{"status", "--browser", "chromium"}, 0, "chromium user absent " + key + "\n"},
      {{"install", "--browser", "brave", "--extension-id", kChromeId, "--host", host_}, 1, ""},
      {{"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", dir_}, 2, ""},
  };
  for (const Row& row : rows) {
    // args[2] is the browser name in every row, since args[1] is --browser throughout.
    SCOPED_TRACE(row.args[0] + " " + row.args[2]);
    ProcessResult r = reg(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    // Output is compared as raw pipe bytes, so a "\r\n" line end would fail the out check; on
    // failure only stderr's line ends are checked, not its wording.
    if (row.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.find('\r'), std::string::npos);
    }
  }
}

}  // namespace
