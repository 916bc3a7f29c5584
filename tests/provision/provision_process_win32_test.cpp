// fenu-bridge-provision.exe as a process, storing in the Credential Manager: exit codes, the exact standard output
// and an empty standard error, row by row in order. The Credential Manager holds at most 2,560 bytes per record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/record_support.h"
#include "provision/provision_main.h"
#include "support/process.h"

namespace {

// Runs the built tool on Windows against the Credential Manager, row by row in order on one shared
// store, checking exit status, exact standard output and an empty standard error. Rows depend on
// those before them: "delete big" succeeds because an earlier row stored that record. The
// 2,561-byte put is followed by a delete of the same id, which gives 4 to show that nothing of the
// refused record stayed.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
};

// Newline padding leaves the record valid; n must be at least record.size(), because the count is
// unsigned.
std::string padded(const std::string& record, size_t n) {
  return record + std::string(n - record.size(), '\n');
}

TEST(ProvisionProcess, ExitCodesAndMessages) {
  const std::string envelope = envelope_record("k1");
  const std::string malformed = "record: malformed\n";
  // The 2,561-byte row expects 3, not 2: it is within the tool's input limit, and only the store
  // refuses it, which the tool reports as unavailable.
  const Row rows[] = {
      {"put envelope", {"put"}, envelope, 0, "stored envelope k1\n"},
      {"put envelope again", {"put"}, envelope, 0, "stored envelope k1\n"},
      {"put signing", {"put"}, signing_record("fallback"), 0, "stored signing fallback\n"},
      {"put bootstrap", {"put"}, bootstrap_record("current"), 0, "stored bootstrap current\n"},
      {"put the store's largest record", {"put"}, padded(envelope_record("big"), 2560), 0, "stored envelope big\n"},
      {"put one byte more than it holds", {"put"}, padded(envelope_record("bigger"), 2561), 3, "store: unavailable\n"},
      {"nothing of it was stored", {"delete", "envelope", "bigger"}, "", 4, ""},
      {"put one byte over the input limit",
       {"put"},
       padded(envelope_record("huge"), WE_PROVISION_INPUT_MAX + 1),
       2,
       malformed},
      {"put empty", {"put"}, "", 2, malformed},
      {"put invalid record", {"put"}, envelope_record("k 1"), 2, malformed},
      {"delete envelope", {"delete", "envelope", "k1"}, "", 0, ""},
      {"delete envelope again", {"delete", "envelope", "k1"}, "", 4, ""},
      {"delete signing", {"delete", "signing", "fallback"}, "", 0, ""},
      {"delete bootstrap", {"delete", "bootstrap", "current"}, "", 0, ""},
      {"delete big", {"delete", "envelope", "big"}, "", 0, ""},
      {"delete id of 65", {"delete", "envelope", std::string(65, 'a')}, "", 1, ""},
      {"delete unknown kind", {"delete", "key", "k1"}, "", 1, ""},
      {"no arguments", {}, "", 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {program_path("fenu-bridge-provision")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions options;
    options.input = row.input;
    // Longer than the 5 s used on Linux, as a limit after which a hung child is killed.
    options.timeout_ms = 10000;
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
