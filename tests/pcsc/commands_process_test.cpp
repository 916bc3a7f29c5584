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

std::string not_found(const std::string& id, const std::string& field) {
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
Connected connected(const std::string& reply, const std::string& id, const std::string& atr = kAtr) {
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

std::string signing_record(const char* spki = kRsa2048Spki) {
  return std::string(R"({"v":1,"kind":"signing","id":"fallback","state":"active","activatedAt":0,"expiresAt":0,)") +
         R"("spki":")" + spki + R"("})";
}

std::string bootstrap_record(int version, const std::string& apdus, const std::string& activated = "0") {
  return R"({"v":)" + std::to_string(version) +
         R"(,"kind":"bootstrap","id":"current","state":"active","activatedAt":)" + activated +
         R"(,"expiresAt":0,"apdus":[)" + apdus + R"(],"generation":"g1"})";
}

void provision(const std::string& record) {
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

TEST_F(Commands, ReaderReferencesResolveOrAreRefused) {
  VirtualCard card0(0), card1(1, {"--atr", "3B00"});
  ASSERT_TRUE(card0.insert());
  ASSERT_TRUE(card1.insert());
  HostPipe bridge(host_argv());
  std::vector<std::string> ids = ids_of(bridge.request(R"({"i":"1.l","c":1})"));
  ASSERT_EQ(ids.size(), 2u);
  struct Case {
    std::string request;
    std::string reply;  // empty: a successful connect to the reader with this ATR
    std::string atr;
  };
  const Case kCases[] = {
      {R"({"i":"1.a","c":2,"r":1})", "", "3B00"},
      {R"({"i":"1.b","c":2,"readerId":")" + ids[0] + R"("})", "", kAtr},
      {R"({"i":"1.c","c":2,"r":2})", not_found("1.c", "r"), ""},
      {R"({"i":"1.d","c":2,"readerId":"AAAAAAAAAAAAAAAAAAAAAA"})", not_found("1.d", "readerId"), ""},
      {R"({"i":"1.e","c":2,"readerId":"AAAA"})",
       error_reply("1.e", "invalid_request", "Invalid request.", R"({"field":"readerId"})"), ""},
      {R"({"i":"1.f","c":2,"readerId":"AAAAAAAAAAAAAAAAAAAAA*"})",
       error_reply("1.f", "invalid_request", "Invalid request.", R"({"field":"readerId"})"), ""},
      {R"({"i":"1.g","c":3,"r":7})", not_found("1.g", "r"), ""},
      // A caller that never listed addresses the current list.
      {R"({"i":"9.a","c":3,"r":3})", not_found("9.a", "r"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    std::string reply = bridge.request(c.request);
    if (c.reply.empty()) {
      std::string id = c.request.substr(6, 3);
      EXPECT_TRUE(connected(reply, id, c.atr).ok);
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(Commands, ConnectAndDisconnectByOneAndTwoCallers) {
  VirtualCard card(0);
  ASSERT_TRUE(card.insert());
  HostPipe bridge(host_argv());
  ASSERT_EQ(ids_of(bridge.request(R"({"i":"1.l","c":1})")).size(), 2u);

  Connected first = connected(bridge.request(R"({"i":"1.a","c":2,"r":0})"), "1.a");
  // A second connect by the owner keeps the connection and begins a new security session.
  Connected again = connected(bridge.request(R"({"i":"1.b","c":2,"r":0,"p":"shared"})"), "1.b");
  ASSERT_TRUE(first.ok && again.ok);
  EXPECT_NE(first.nonce, again.nonce);

  const std::string busy = error_reply("2.a", "sharing_violation", "Reader is in use.");
  EXPECT_EQ(bridge.request(R"({"i":"2.a","c":2,"r":0})"), busy);
  EXPECT_EQ(bridge.request(R"({"i":"2.b","c":3,"r":0})"),
            error_reply("2.b", "not_owner", "Caller does not own the connection."));
  EXPECT_EQ(bridge.request(R"({"i":"1.c","c":3,"r":0})"), R"({"i":"1.c"})");
  EXPECT_EQ(bridge.request(R"({"i":"1.d","c":3,"r":0})"),
            error_reply("1.d", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  // Once the owner let go, the other caller gets the reader.
  EXPECT_TRUE(connected(bridge.request(R"({"i":"2.c","c":2,"r":0})"), "2.c").ok);
  EXPECT_EQ(bridge.request(R"({"i":"2.d","c":3,"r":0})"), R"({"i":"2.d"})");
  EXPECT_EQ(bridge.finish(), 0);
}

// The listing taken for the request already shows no card: the reply carries no PC/SC code, because no connect
// was made (a refused connect would report the service's code).
TEST_F(Commands, EmptyReaderIsNoCardWithoutAConnect) {
  HostPipe bridge(host_argv());
  EXPECT_EQ(bridge.request(R"({"i":"3.a","c":2,"r":1})"), error_reply("3.a", "no_card", "No card is present."));
  EXPECT_EQ(bridge.request(R"({"i":"3.b","c":3,"r":1})"),
            error_reply("3.b", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(Commands, DisconnectAfterTheCardWasPulled) {
  VirtualCard card(0);
  ASSERT_TRUE(card.insert());
  HostPipe bridge(host_argv());
  ASSERT_TRUE(connected(bridge.request(R"({"i":"4.a","c":2,"r":0})"), "4.a").ok);
  ASSERT_TRUE(card.remove());
  EXPECT_EQ(bridge.request(R"({"i":"4.b","c":3,"r":0})"), R"({"i":"4.b"})");
  // The slot is free again: a card put back can be connected.
  ASSERT_TRUE(card.insert());
  EXPECT_TRUE(connected(bridge.request(R"({"i":"4.c","c":2,"r":0})"), "4.c").ok);
  EXPECT_EQ(bridge.finish(), 0);
}

// Keys written by the provisioning tool: connect runs the bootstrap record on the card. An identity bootstrap
// binds the fallback signing key; a failing one refuses the connect; an inadmissible record is ignored.
TEST_F(Commands, ConnectRunsTheProvisionedBootstrap) {
  const std::string select = R"("00A4040003F00001")", uuid = R"("00CA010000")", fenu_id = R"("00CA020000")";
  const std::string answers16 = "000102030405060708090A0B0C0D0E0F9000";
  provision(signing_record());
  VirtualCard good(0, {"--exact", "00A4040003F00001=9000", "--exact", "00CA010000=" + answers16, "--exact",
                       "00CA020000=" + answers16});
  VirtualCard short_answer(1, {"--exact", "00A4040003F00001=9000", "--exact", "00CA010000=0001029000"});
  ASSERT_TRUE(good.insert());
  ASSERT_TRUE(short_answer.insert());

  struct Case {
    std::string record;
    std::string request;
    std::string failure;  // empty: connect succeeds
  };
  const std::string failed = error_reply("5.b", "card_protocol_error", "Card protocol error.",
                                         R"({"operation":"connect","reason":"identity_bootstrap_failed"})");
  const Case kCases[] = {
      {bootstrap_record(2, select + "," + uuid + "," + fenu_id), R"({"i":"5.a","c":2,"r":0})", ""},
      {bootstrap_record(2, select + "," + uuid + "," + fenu_id), R"({"i":"5.b","c":2,"r":1})", failed},
      // Not yet active: ignored, so the short answer of reader 1 is never asked for.
      {bootstrap_record(2, select + "," + uuid + "," + fenu_id, "99999999999999"), R"({"i":"5.c","c":2,"r":1})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    provision(c.record);
    HostPipe bridge(host_argv());
    std::string reply = bridge.request(c.request);
    if (c.failure.empty()) {
      EXPECT_TRUE(connected(reply, c.request.substr(6, 3)).ok);
    } else {
      EXPECT_EQ(reply, c.failure);
    }
    EXPECT_EQ(bridge.finish(), 0);
  }
}

}  // namespace
