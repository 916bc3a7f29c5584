// list_readers, connect and disconnect through the real fenu-bridge on pipes, beside the private pcscd with
// virtual cards and the private Secret Service with keys written by fenu-bridge-provision.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "auth/test_keys.h"
#include "support/host_pipe.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

const std::string kAtr = "3B80800101";  // the virtual card's default answer to reset

std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                        const std::string& detail = "") {
  std::string out = R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + "\"";
  if (!detail.empty()) out += R"(,"detail":)" + detail;
  return out + "}}";
}

[[maybe_unused]] std::string not_found(const std::string& id, const std::string& field) {
  return error_reply(id, "reader_not_found", "Reader not found.", R"({"field":")" + field + R"("})");
}

std::string listing(const std::string& id, const std::vector<std::string>& entries) {
  std::string out = R"({"i":")" + id + R"(","d":[)";
  for (size_t k = 0; k < entries.size(); ++k) out += (k ? "," : "") + entries[k];
  return out + "]}";
}

std::string entry(const std::string& name, const std::string& atr, const std::string& reader_id) {
  return R"({"n":")" + name + R"(","a":")" + atr + R"(","readerId":")" + reader_id + R"("})";
}

// The identifiers of a listing, in order; each must be 22 characters of URL-safe base64.
std::vector<std::string> ids_of(const std::string& reply) {
  std::vector<std::string> ids;
  static const std::regex kId(R"re("readerId":"([^"]*)")re");
  for (std::sregex_iterator it(reply.begin(), reply.end(), kId), end; it != end; ++it) {
    std::string id = (*it)[1];
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{22}"))) << id;
    ids.push_back(id);
  }
  return ids;
}

struct Connected {
  std::string nonce;
  bool ok = false;
};

// A successful connect reply: the ATR and counter compared exactly, the nonce checked for its form.
[[maybe_unused]] Connected connected(const std::string& reply, const std::string& id, const std::string& atr = kAtr) {
  static const std::regex kReply(
      R"re(\{"i":"([^"]*)","d":"([0-9A-F]*)","sessionNonce":"([^"]*)","nextSessionCounter":1\})re");
  std::smatch m;
  Connected out;
  if (!std::regex_match(reply, m, kReply)) {
    ADD_FAILURE() << "not a connect reply: " << reply;
    return out;
  }
  EXPECT_EQ(m[1], id);
  EXPECT_EQ(m[2], atr);
  out.nonce = m[3];
  EXPECT_TRUE(std::regex_match(out.nonce, std::regex("[A-Za-z0-9_-]{43}"))) << out.nonce;
  out.ok = true;
  return out;
}

std::string host() {
  return program_path("fenu-bridge");
}

std::vector<std::string> host_argv() {
  return {host(), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
}

[[maybe_unused]] std::string signing_record(const char* spki = kRsa2048Spki) {
  return std::string(R"({"v":1,"kind":"signing","id":"fallback","state":"active","activatedAt":0,"expiresAt":0,)") +
         R"("spki":")" + spki + R"("})";
}

[[maybe_unused]] std::string bootstrap_record(int version, const std::string& apdus,
                                              const std::string& activated = "0") {
  return R"({"v":)" + std::to_string(version) +
         R"(,"kind":"bootstrap","id":"current","state":"active","activatedAt":)" + activated +
         R"(,"expiresAt":0,"apdus":[)" + apdus + R"(],"generation":"g1"})";
}

[[maybe_unused]] void provision(const std::string& record) {
  ProcessOptions options;
  options.input = record;
  ProcessResult r = run_process({program_path("fenu-bridge-provision"), "put"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void unprovision(const char* kind, const char* id) {
  ProcessResult r = run_process({program_path("fenu-bridge-provision"), "delete", kind, id});
  ASSERT_TRUE(r.status == 0 || r.status == 4) << r.status;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/support/with-keyring.sh";
    unprovision("signing", "fallback");
    unprovision("bootstrap", "current");
  }
};

TEST_F(Commands, ListingShowsCardsAndKeepsIdentifiers) {
  VirtualCard card(0);
  ASSERT_TRUE(card.insert());
  HostPipe bridge(host_argv());
  std::string first = bridge.request(R"({"i":"1.a","c":1})");
  std::vector<std::string> ids = ids_of(first);
  ASSERT_EQ(ids.size(), 2u) << first;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(first, listing("1.a", {entry("Virtual PCD 00 00", kAtr, ids[0]), entry("Virtual PCD 00 01", "", ids[1])}));

  // The card moves to the other reader, with another answer to reset: the identifiers stay with the readers.
  ASSERT_TRUE(card.remove());
  VirtualCard other(1, {"--atr", "3B00"});
  ASSERT_TRUE(other.insert());
  EXPECT_EQ(bridge.request(R"({"i":"2.b","c":1})"),
            listing("2.b", {entry("Virtual PCD 00 00", "", ids[0]), entry("Virtual PCD 00 01", "3B00", ids[1])}));
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
