// fenu-bridge as a process against the rig's private pcscd, and with no pcscd at all.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

// Every log line ends with this versions suffix, so each expected log is built as the event text
// plus kVersions.
const std::string kVersions = " bridge=1.0.0 contract=v1\n";

// The log without the key store's line, which depends on the machine's Secret Service.
std::string pcsc_lines(const std::string& log) {
  // Splits the captured standard error on newlines and gives each kept line its newline back, so
  // the comparison is the same whether or not the last line ended in one.
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("event=key_store_unavailable") == std::string::npos) out += line + "\n";
  return out;
}

// Against the rig's service the bridge is expected to establish its context, start watching for
// readers, report that it started, then shut down with exit code 0 and nothing on standard output.
TEST(HostStart, StartsAgainstThePrivateService) {
  ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
  ProcessResult result = run_process({program_path("fenu-bridge"), "chrome-extension://test/"});
  EXPECT_EQ(pcsc_lines(result.err), "event=pcsc_context_established severity=info" + kVersions +
                                        "event=pcsc_watch_pnp severity=info" + kVersions +
                                        "event=host_started severity=info" + kVersions +
                                        "event=shutdown_complete severity=info exitCode=0" + kVersions);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
}

TEST(HostStart, StartsAgainstAServiceWithoutReaders) {
  // Runs the bridge against the rig started with the true argument, then starts the rig again with
  // the default before any check, so the tests that follow find it restored; the log must match
  // the one with readers.
  ASSERT_TRUE(pcsc_rig::start(true));
  ProcessResult result = run_process({program_path("fenu-bridge"), "chrome-extension://test/"});
  ASSERT_TRUE(pcsc_rig::start());
  EXPECT_EQ(pcsc_lines(result.err), "event=pcsc_context_established severity=info" + kVersions +
                                        "event=pcsc_watch_pnp severity=info" + kVersions +
                                        "event=host_started severity=info" + kVersions +
                                        "event=shutdown_complete severity=info exitCode=0" + kVersions);
  EXPECT_EQ(result.status, 0);
}

// The rig hands its own standard input to its command, so a hand-made session can be piped through it.
TEST(HostStart, TheRigPassesStandardInputToItsCommand) {
  ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
  // The rig's directory is the value of FENU_PCSC_RIG up to its last slash, and with-pcscd.sh is
  // expected to sit there.
  std::string rig = getenv("FENU_PCSC_RIG");
  std::string with_pcscd = rig.substr(0, rig.rfind('/')) + "/with-pcscd.sh";
  ProcessOptions options;
  // A single request line with correlation id "1.a"; the client relays it to the bridge, and the
  // reply on standard output must echo that id with the version fields.
  options.input = "{\"i\":\"1.a\",\"c\":10}\n";
  ProcessResult result = run_process(
      {with_pcscd, program_path("fenu-bridge-client"), program_path("fenu-bridge"), "chrome-extension://test/"},
      options);
  EXPECT_EQ(result.out, R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})"
                        "\n");
  EXPECT_EQ(result.status, 0);
}

TEST(HostStart, EndsWhenNoServiceIsReachable) {
  ProcessOptions options;
  // Points the PC/SC client library at a socket path that does not exist, so establishing the
  // context fails and the bridge logs a fatal error and exits with status 1.
  options.env = {"PCSCLITE_CSOCK_NAME=/nonexistent/fenu/pcscd.comm"};
  ProcessResult result = run_process({program_path("fenu-bridge"), "chrome-extension://test/"}, options);
  EXPECT_EQ(pcsc_lines(result.err),
            "event=fatal_pcsc_unavailable severity=error pcscOperation=establish_context pcscCode=2148532253 "
            "exitCode=1" +
                kVersions);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
