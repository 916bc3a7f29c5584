#pragma once
// A suite whose tests run signed commands through the real host: a signing key and an envelope key made once with
// fenu-bridge-issue, stored with fenu-bridge-provision in the private Secret Service before every test (and no
// bootstrap record), and requests signed by fenu-bridge-issue for a connection's nonce and counter.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/pcsc_fixture.h"
#include "support/process.h"
#include "support/transmit_text.h"

class IssuedKeysTest : public ::testing::Test {
 protected:
  inline static std::string keys_;  // the signing key (sig.pem, sig.json) and the envelope key (env.json)

  static void SetUpTestSuite() {
    char dir[] = "/tmp/fenu-keys.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    keys_ = dir;
    const std::string issue = program_path("fenu-bridge-issue");
    ASSERT_EQ(run_process({issue, "keygen", "signing", "--out", keys_ + "/sig"}).status, 0);
    ASSERT_EQ(run_process({issue, "keygen", "envelope", "--id", "env1", "--out", keys_ + "/env"}).status, 0);
  }
  static void TearDownTestSuite() { run_process({"rm", "-rf", keys_}); }
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/support/with-keyring.sh";
    run_process({program_path("fenu-bridge-provision"), "delete", "bootstrap", "current"});
    provision(read_file(keys_ + "/sig.json"));
    provision(read_file(keys_ + "/env.json"));
  }

  static void provision(const std::string& record) {
    ProcessOptions options;
    options.input = record;
    ProcessResult r = run_process({program_path("fenu-bridge-provision"), "put"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A whole transmit request for reader, signed for the session; extra goes to fenu-bridge-issue sign. Empty when
  // signing failed.
  static std::string sign_request(const std::string& id, int reader, const std::string& bundle_text,
                                  const std::string& nonce, uint64_t counter,
                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {program_path("fenu-bridge-issue"),
                                     "sign",
                                     "--signing-key",
                                     keys_ + "/sig.pem",
                                     "--envelope-key",
                                     keys_ + "/env.json",
                                     "--nonce",
                                     nonce,
                                     "--counter",
                                     std::to_string(counter),
                                     "--request",
                                     id,
                                     "--reader",
                                     std::to_string(reader)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.input = bundle_text;
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : std::string();
  }
};
