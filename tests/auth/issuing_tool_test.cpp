// fenu-bridge-issue as a process: what it signs, the host's code opens.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/signed_command.h"
#include "auth/signing_support.h"
#include "foundation/clock.h"
#include "support/process.h"

namespace {

// The real fenu-bridge-issue: keys written by keygen, a command signed by sign, opened by the host's code.
TEST(IssuingTool, WhatItSignsOpensToTheSameBundle) {
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory.
  char directory[] = "/tmp/fenu-issue-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  const std::string tool = program_path("fenu-bridge-issue");
  // keygen signing writes s.pem and s.json and prints nothing on standard output.
  ProcessResult keygen = run_process({tool, "keygen", "signing", "--out", dir + "/s"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_TRUE(keygen.out.empty());
  ProcessResult envelope = run_process({tool, "keygen", "envelope", "--id", "k1", "--out", dir + "/k1"});
  ASSERT_EQ(envelope.status, 0) << envelope.err;
  struct stat info {};
  ASSERT_EQ(stat((dir + "/s.pem").c_str(), &info), 0);
  // The key files must be readable and writable by their owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/k1.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ProcessOptions options;
  // The bundle to sign is fed on standard input.
  options.input = kBundle;
  ProcessResult signed_run = run_process({tool, "sign", "--signing-key", dir + "/s.pem", "--envelope-key",
                                          dir + "/k1.json", "--nonce", kNonceText, "--counter", "5"},
                                         options);
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  // The signed output must not carry private key material.
  EXPECT_EQ(signed_run.out.find("PRIVATE"), std::string::npos);

  counting_store store;
  std::string signing_record;
  {
    // Only the first line of each key file is put in the store, the envelope record first.
    std::ifstream file(dir + "/s.json");
    std::getline(file, signing_record);
    std::ifstream envelope_file(dir + "/k1.json");
    std::string envelope_record;
    std::getline(envelope_file, envelope_record);
    store.put(envelope_record);
    store.put(signing_record);
  }
  connection_fixture connection;
  connection.begin(signing_record, 5);
  parsed_command command(signed_run.out);
  we_session_status status;
  uint8_t nonce[32];
  we_apdu_bundle bundle;
  uint64_t counter = 0;
  // Opening with the current wall time must succeed and yield the same bundle and the counter
  // given to sign.
  we_signed_command_open(&status, &connection.table, &store.ops, connection.session, &command.request, we_os_wall_ms(),
                         nonce, &bundle, &counter);
  ASSERT_EQ(status.code, WE_STATUS_OK) << (status.detail.reason ? status.detail.reason : "");
  UTF8String text;
  UTF8String_init(&text);
  EXPECT_TRUE(JsonArray_toString(bundle.json, &text));
  EXPECT_EQ(std::string(UTF8String_view(&text)), kBundle);
  UTF8String_destroy(&text);
  we_apdu_bundle_destroy(&bundle);
  EXPECT_EQ(counter, 5u);

  // Usage errors and unusable input are one line on standard error.
  ProcessResult usage = run_process({tool, "keygen", "signing", "--bits", "1024", "--out", dir + "/x"});
  EXPECT_EQ(usage.status, 1);
  // An envelope key file given as the signing key is unusable input: status 2, one line on
  // standard error and nothing on standard output.
  ProcessResult bad = run_process({tool, "sign", "--signing-key", dir + "/k1.json", "--envelope-key", dir + "/k1.json",
                                   "--nonce", kNonceText, "--counter", "1"},
                                  options);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);
  EXPECT_TRUE(bad.out.empty());

  // A link planted where a key file goes is refused, and the file it points at stays untouched.
  { std::ofstream(dir + "/target") << "untouched"; }
  // The link sits at the name keygen would write for "--out linked".
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/linked.pem").c_str()), 0);
  ProcessResult linked = run_process({tool, "keygen", "signing", "--out", dir + "/linked"});
  EXPECT_NE(linked.status, 0);
  EXPECT_EQ(std::count(linked.err.begin(), linked.err.end(), '\n'), 1) << linked.err;
  std::ifstream target(dir + "/target");
  std::string kept((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "untouched");
  // Cleanup runs only when no earlier ASSERT has ended the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
