// fenu-bridge-provision as a process, against a private Secret Service (tests/support/with-keyring.sh starts it):
// exit codes, the exact standard output, and an empty standard error, row by row in order.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/record_support.h"
#include "provision/provision_main.h"
#include "support/process.h"

namespace {

// Runs the built fenu-bridge-provision as a child process against a private Secret Service and
// checks exit status, exact standard output and an empty standard error for each row. The rows of
// the first table share one store and run in order, so later rows depend on earlier ones: each
// delete succeeds only because a put above stored that record, and a repeated delete gives 4. A
// row may add environment entries (env) or remove variables (unset) before the child starts.
// Removing the session bus address, or pointing it at a disabled transport, makes the store
// unreachable (3), while malformed input and usage errors keep their own codes without a bus. The
// other tests run the tool on a fresh bus with no Secret Service, and with the bus or keyring
// daemon stopped by SIGSTOP.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  // NAME=value entries added to the child's environment.
  std::vector<std::string> env = {};
  // Names of variables removed from the child's environment.
  std::vector<std::string> unset = {};
};

// Pads with newlines; n must be at least record.size(), because the count is unsigned.
std::string padded(const std::string& record, size_t n) {
  return record + std::string(n - record.size(), '\n');
}

TEST(ProvisionProcess, ExitCodesAndMessages) {
  // Checked here only as proof that the wrapper script started the run, so the tool reaches the
  // private store.
  ASSERT_NE(std::getenv("FENU_BARE_BUS_CONFIG"), nullptr) << "run this test through with-keyring.sh";
  const std::string envelope = envelope_record("k1");
  const std::string malformed = "record: malformed\n";
  const std::string unavailable = "store: unavailable\n";
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS"};
  // "delete big" relies on "put exactly the limit" above; "malformed without a bus" gives 2 and
  // "usage without a bus" gives 1, so input and arguments are judged without contacting the store.
  const Row rows[] = {
      {"put envelope", {"put"}, envelope, 0, "stored envelope k1\n"},
      {"put envelope again", {"put"}, envelope, 0, "stored envelope k1\n"},
      {"put signing", {"put"}, signing_record("fallback"), 0, "stored signing fallback\n"},
      {"put bootstrap", {"put"}, bootstrap_record("current"), 0, "stored bootstrap current\n"},
      {"put exactly the limit",
       {"put"},
       padded(envelope_record("big"), WE_PROVISION_INPUT_MAX),
       0,
       "stored envelope big\n"},
      {"put one byte over", {"put"}, padded(envelope_record("big"), WE_PROVISION_INPUT_MAX + 1), 2, malformed},
      {"put empty", {"put"}, "", 2, malformed},
      {"put kind in other case", {"put"}, R"({"kind":"Signing"})", 2, malformed},
      {"put invalid record", {"put"}, envelope_record("k 1"), 2, malformed},
      {"delete envelope", {"delete", "envelope", "k1"}, "", 0, ""},
      {"delete envelope again", {"delete", "envelope", "k1"}, "", 4, ""},
      {"delete signing", {"delete", "signing", "fallback"}, "", 0, ""},
      {"delete missing signing", {"delete", "signing", "fallback"}, "", 4, ""},
      {"delete bootstrap", {"delete", "bootstrap", "current"}, "", 0, ""},
      {"delete big", {"delete", "envelope", "big"}, "", 0, ""},
      {"delete id of 65", {"delete", "envelope", std::string(65, 'a')}, "", 1, ""},
      {"delete three arguments", {"delete", "envelope"}, "", 1, ""},
      {"delete unknown kind", {"delete", "key", "k1"}, "", 1, ""},
      {"no arguments", {}, "", 1, ""},
      {"unknown verb", {"list"}, "", 1, ""},
      {"put without a bus", {"put"}, envelope, 3, unavailable, {}, no_bus},
      {"delete without a bus", {"delete", "envelope", "k1"}, "", 3, "", {}, no_bus},
      {"put on a disabled bus", {"put"}, envelope, 3, unavailable, {"DBUS_SESSION_BUS_ADDRESS=disabled:"}},
      {"malformed without a bus", {"put"}, "{}", 2, malformed, {}, no_bus},
      {"usage without a bus", {"delete"}, "", 1, "", {}, no_bus},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {program_path("fenu-bridge-provision")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions options;
    options.input = row.input;
    options.env = row.env;
    options.unset = row.unset;
    // A row that hangs is killed after 5 s and fails, rather than blocking the suite.
    options.timeout_ms = 5000;
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
}

// On a bus where nothing provides the Secret Service, the store is unreachable and the tool says so at once.
TEST(ProvisionProcess, BusWithoutSecretServiceIsUnavailable) {
  const char* bare = std::getenv("FENU_BARE_BUS_CONFIG");
  ASSERT_NE(bare, nullptr) << "run this test through with-keyring.sh";
  const std::string tool = program_path("fenu-bridge-provision");
  struct BareRow {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const BareRow rows[] = {
      {{"put"}, envelope_record("k1"), 3, "store: unavailable\n"},
      {{"delete", "signing", "fallback"}, "", 3, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    // dbus-run-session starts a new session bus from the bare configuration and runs the tool
    // inside it, with the tool's arguments after "--".
    std::vector<std::string> argv = {"/usr/bin/dbus-run-session", std::string("--config-file=") + bare, "--", tool};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions options;
    options.input = row.input;
    // The outer address is removed, so the only bus in the child's environment is the one
    // dbus-run-session starts.
    options.unset = {"DBUS_SESSION_BUS_ADDRESS"};
    options.timeout_ms = 5000;
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
}

// A session bus or keyring daemon that stops answering is the store being unavailable: the tool says so within
// seconds (it is killed, failing its row, if it waits longer). Whatever was stopped is continued on every path.
TEST(ProvisionProcess, StoppedServiceIsUnavailableWithinSeconds) {
  ASSERT_NE(std::getenv("FENU_BARE_BUS_CONFIG"), nullptr) << "run this test through with-keyring.sh";
  const std::string tool = program_path("fenu-bridge-provision");
  ProcessOptions stored;
  stored.input = envelope_record("k1");
  // k1 is stored before any daemon is stopped, so the final deletes can show that it survived the
  // stopped runs.
  ASSERT_EQ(run_process({tool, "put"}, stored).status, 0);

  struct StoppedRow {
    const char* pid_variable;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const StoppedRow rows[] = {
      {"FENU_BUS_PID", {"put"}, envelope_record("k2"), 3, "store: unavailable\n"},
      {"FENU_BUS_PID", {"delete", "envelope", "k1"}, "", 3, ""},
      {"FENU_KEYRING_PID", {"put"}, envelope_record("k2"), 3, "store: unavailable\n"},
      {"FENU_KEYRING_PID", {"delete", "envelope", "k1"}, "", 3, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pid_variable) + " " + row.args[0]);
    const char* pid = std::getenv(row.pid_variable);
    ASSERT_NE(pid, nullptr);
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions options;
    options.input = row.input;
    options.timeout_ms = 10000;  // generous: the tool gives up after about three seconds
    // A stopped process keeps its sockets open, so the tool can connect but gets no reply and must
    // give up by itself; the 10 s timeout kills it if it does not.
    ASSERT_EQ(kill(std::atoi(pid), SIGSTOP), 0);
    ProcessResult r = run_process(argv, options);
    // Reached once run_process returns, before any expectation of the row is checked, and EXPECT
    // failures do not return early.
    ASSERT_EQ(kill(std::atoi(pid), SIGCONT), 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
  // Continued, the store serves again: the record is still there, and nothing arrived while it was stopped.
  EXPECT_EQ(run_process({tool, "delete", "envelope", "k2"}).status, 4);
  EXPECT_EQ(run_process({tool, "delete", "envelope", "k1"}).status, 0);
}

}  // namespace
