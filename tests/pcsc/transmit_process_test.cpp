// transmit through the real fenu-bridge on pipes: keys written by fenu-bridge-provision into the private Secret
// Service, commands signed by fenu-bridge-issue, bundles run on virtual cards (fenu-vcard) in the private pcscd.
// Replies are matched by their "i": a transmit's reply comes later from the worker, and card events may come between.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_pipe.h"
#include "support/issued_keys.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"
#include "support/transmit_text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string timed_out(const std::string& id) {
  return error_reply(id, "timeout", "Operation timed out.");
}
// {"i":…,"d":"TEXT"} with TEXT's quotes escaped.
std::string result_reply(const std::string& id, const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return R"({"i":")" + id + R"(","d":")" + escaped + R"("})";
}
std::string id_of(const std::string& payload) {
  static const std::regex kId(R"re("i":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(payload, m, kId) ? std::string(m[1]) : std::string();
}

// fenu-bridge with replies matched by "i"; event frames ({"e":…}) are skipped, frames for other ids held back.
class Bridge {
 public:
  Bridge() : pipe_({program_path("fenu-bridge"), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}) {}
  void send(const std::string& payload) { pipe_.send(payload); }
  // The next frame for id, or "<none>" when none came in time.
  std::string next(const std::string& id, int timeout_ms = 20000) {
    const std::string prefix = R"({"i":")" + id + "\"";
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        std::string frame = *it;
        held_.erase(it);
        return frame;
      }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "<none>";
      std::string frame = pipe_.next_frame(static_cast<int>(left));
      if (frame == "<none>") return frame;
      if (frame.rfind(R"({"e":)", 0) == 0) continue;
      if (frame.rfind(prefix, 0) == 0) return frame;
      held_.push_back(frame);
    }
  }
  std::string request(const std::string& payload, int timeout_ms = 20000) {
    send(payload);
    return next(id_of(payload), timeout_ms);
  }
  int finish(int timeout_ms = 20000) { return pipe_.finish(timeout_ms); }
  std::string log() const { return pipe_.log(); }

 private:
  HostPipe pipe_;
  std::deque<std::string> held_;
};

class Transmit : public IssuedKeysTest {
 protected:
  // A whole transmit request signed for the session; extra goes to fenu-bridge-issue sign.
  static std::string sign(const std::string& id, const std::string& bundle_text, const std::string& nonce,
                          uint64_t counter, const std::vector<std::string>& extra = {}) {
    return sign_request(id, 0, bundle_text, nonce, counter, extra);
  }
  // Connects caller's id to reader 0 and returns the session nonce (empty on failure).
  static std::string connect(Bridge& bridge, const std::string& id) {
    std::string reply = bridge.request(R"({"i":")" + id + R"(","c":2,"r":0})");
    static const std::regex kNonce(R"re("sessionNonce":"([A-Za-z0-9_-]{43})","nextSessionCounter":1\}$)re");
    std::smatch m;
    if (!std::regex_search(reply, m, kNonce)) {
      ADD_FAILURE() << "connect failed: " << reply;
      return "";
    }
    return m[1];
  }
};

// Parsed answers, alternatives, a GET RESPONSE chain and a raw answer, on one connection with its counter
// advancing by one per command.
TEST_F(Transmit, ResultsOfTheCardsAnswers) {
  VirtualCard card(0, {"--exact", "00B00000=01029000", "--exact", "00A40400=6A82", "--exact", "00B00001=AABB6102",
                       "--exact", "00C0000002=CCDD9000"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  struct Case {
    std::string bundle;
    std::string result;
  };
  const Case kCases[] = {
      {bundle({command("00B00000")}), R"({"cmdIdx":0,"cmdRes":{"v":["0102"]}})"},
      {bundle({command("00A40400"), command("00B00000"), command("00B00001")}),
       R"({"cmdIdx":1,"cmdRes":{"v":["0102"]}})"},
      {bundle({command("00B00001", false, 30000, 4)}), R"({"cmdIdx":0,"cmdRes":{"v":["AABBCCDD"]}})"},
      {bundle({command("00A40400"), command("00B0FFFF")}), R"({"cmdIdx":1,"cmdRaw":"6D00"})"},
  };
  uint64_t counter = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bundle);
    const std::string id = "1.t" + std::to_string(counter);
    EXPECT_EQ(bridge.request(sign(id, c.bundle, nonce, counter++)), result_reply(id, c.result));
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// Every refusal comes at once, before the counter is consumed: the command signed last with counter 1 still runs.
TEST_F(Transmit, RefusalsLeaveTheCounterUnused) {
  VirtualCard card(0, {"--exact", "00B00000=01029000"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  const std::string plain = bundle({command("00B00000")});
  EXPECT_EQ(bridge.request(sign("1.n", plain, std::string(43, 'A'), 1)),
            error_reply("1.n", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  const std::string good = sign("1.g", plain, nonce, 1);

  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // The envelope's ciphertext starts after its 24 hex digits; one base64 digit changed keeps it decodable.
  auto flip_envelope = [](std::string text) {
    size_t at = text.find(R"("a":")") + 5 + 24 + 10;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  auto flip_signature = [](std::string text) {
    size_t at = text.find(R"("value":")") + 9 + 10;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  const std::string unsigned_uuid = "11111111-2222-3333-4444-555555555555";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case kCases[] = {
      {sign("2.a", plain, nonce, 1), error_reply("2.a", "not_owner", "Caller does not own the connection.")},
      {flip_envelope(sign("1.a", plain, nonce, 1)),
       error_reply("1.a", "envelope_invalid", "Command envelope is invalid.",
                   R"({"operation":"envelope_open","reason":"authentication_failed"})")},
      {replaced(sign("1.b", plain, nonce, 1), R"("envelopeKeyId":"env1")", R"("envelopeKeyId":"env2")"),
       error_reply("1.b", "envelope_invalid", "Command envelope is invalid.",
                   R"({"operation":"envelope_open","reason":"key_unavailable"})")},
      {flip_signature(sign("1.d", plain, nonce, 1)),
       error_reply("1.d", "signature_invalid", "Command signature is invalid.", R"({"reason":"verification_failed"})")},
      {replaced(sign("1.e", plain, nonce, 1), R"("sessionCounter":1)", R"("sessionCounter":2)"),
       error_reply("1.e", "signature_invalid", "Command signature is invalid.", R"({"reason":"verification_failed"})")},
      {sign("1.f", plain, nonce, 1, {"--expires-at", "1"}),
       error_reply("1.f", "signature_invalid", "Command signature is invalid.", R"({"reason":"expired"})")},
      {sign("1.h", plain, nonce, 1, {"--card-uuid", unsigned_uuid, "--fenu-id", unsigned_uuid}),
       error_reply("1.h", "signature_invalid", "Command signature is invalid.", R"({"reason":"card_mismatch"})")},
      {replaced(sign("1.i", plain, nonce, 1), R"("contractVersion":"v1")", R"("contractVersion":"v2")"),
       error_reply("1.i", "invalid_request", "Invalid request.",
                   R"({"field":"contractVersion","reason":"version_mismatch"})")},
      {sign("1.j", plain, nonce, 2), error_reply("1.j", "invalid_request", "Invalid request.",
                                                 R"({"field":"sessionCounter","reason":"counter_gap"})")},
      {sign("1.k", R"([{"Name":"c","Apdu":"00B00000","RequireFingerPrint":0,"ResponseType":"hex"}])", nonce, 1),
       error_reply("1.k", "invalid_bundle", "Command bundle is invalid.", R"({"reason":"no_plan"})")},
      {sign("1.l", "[]", nonce, 1),
       error_reply("1.l", "invalid_bundle", "Command bundle is invalid.", R"({"reason":"empty_bundle"})")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(bridge.request(c.request), c.reply);
  }
  EXPECT_EQ(bridge.request(good), result_reply("1.g", R"({"cmdIdx":0,"cmdRes":{"v":["0102"]}})"));
  // The same command again, and one signed for the session of a connect made before the last.
  EXPECT_EQ(bridge.request(replaced(good, R"("i":"1.g")", R"("i":"1.r")")),
            error_reply("1.r", "replay", "Command has already been used.", R"({"reason":"counter_consumed"})"));
  std::string next = connect(bridge, "1.c2");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(bridge.request(sign("1.s", plain, nonce, 1)),
            error_reply("1.s", "replay", "Command has already been used.", R"({"reason":"stale_session"})"));
  EXPECT_EQ(bridge.request(sign("1.u", plain, next, 1)),
            result_reply("1.u", R"({"cmdIdx":0,"cmdRes":{"v":["0102"]}})"));
  EXPECT_EQ(bridge.finish(), 0);
}

// The prompt carries the transmit's "i"; only that caller's acknowledgement for that id resumes it.
TEST_F(Transmit, PromptsWaitForTheirOwnAcknowledgement) {
  VirtualCard card(0, {"--exact", "00B00000=01029000"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  const std::string guarded = bundle({command("00B00000", true)});
  bridge.send(sign("1.t", guarded, nonce, 1));
  EXPECT_EQ(bridge.next("1.t"), prompt("1.t"));
  const std::string not_pending = R"({"reason":"acknowledgement_not_pending"})";
  for (const std::string id : {"2.t", "1.x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(bridge.request(R"({"i":")" + id + R"(","a":"ok"})"),
              error_reply(id, "invalid_request", "Invalid request.", not_pending));
  }
  // Other requests are answered meanwhile, and the prompt is still waiting.
  EXPECT_EQ(bridge.request(R"({"i":"1.v","c":10})"),
            R"({"i":"1.v","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
  EXPECT_EQ(bridge.next("1.t", 300), "<none>");
  bridge.send(R"({"i":"1.t","a":"touched"})");
  EXPECT_EQ(bridge.next("1.t"), result_reply("1.t", R"({"cmdIdx":0,"cmdRes":{"v":["0102"]}})"));
  // Nothing waits any more.
  EXPECT_EQ(bridge.request(R"({"i":"1.t","a":"late"})"),
            error_reply("1.t", "invalid_request", "Invalid request.", not_pending));

  // Never acknowledged: the command's deadline, counted from acceptance, ends the wait.
  bridge.send(sign("1.w", bundle({command("00B00000", true, 1500)}), nonce, 2));
  EXPECT_EQ(bridge.next("1.w"), prompt("1.w"));
  auto waited = Clock::now();
  EXPECT_EQ(bridge.next("1.w"), timed_out("1.w"));
  EXPECT_LT(Clock::now() - waited, std::chrono::seconds(10));
  EXPECT_EQ(bridge.finish(), 0);
}

// The card goes while a prompt waits, pulled or with pcscd dying: the watcher poisons the session, so the wait
// ends with no_card well before the command's deadline. While the service is lost, a transmit is refused as
// retryable before its command is opened.
TEST_F(Transmit, ACardGoneWhileThePromptWaitsEndsTheWait) {
  for (bool service_dies : {false, true}) {
    SCOPED_TRACE(service_dies ? "pcscd dies" : "card pulled");
    VirtualCard card(0, {"--exact", "00B00000=01029000"});
    ASSERT_TRUE(card.insert());
    Bridge bridge;
    std::string nonce = connect(bridge, "1.c");
    ASSERT_FALSE(nonce.empty());
    bridge.send(sign("1.t", bundle({command("00B00000", true, 60000)}), nonce, 1));
    EXPECT_EQ(bridge.next("1.t"), prompt("1.t"));
    ASSERT_TRUE(service_dies ? pcsc_rig::kill_service() : card.remove());
    auto gone = Clock::now();
    EXPECT_EQ(bridge.next("1.t"), error_reply("1.t", "no_card", "No card is present."));
    EXPECT_LT(Clock::now() - gone, std::chrono::seconds(5));
    if (service_dies) {
      EXPECT_EQ(
          bridge.request(sign("1.u", bundle({command("00B00000")}), nonce, 2)),
          error_reply("1.u", "pcsc_error", "PC/SC operation failed.", R"({"operation":"transmit","retryable":true})"));
      card.stop();
      ASSERT_TRUE(pcsc_rig::start());
    }
    EXPECT_EQ(bridge.finish(), 0);
  }
}

// One transaction waits for its acknowledgement and eight are queued: the next transmit is refused as retryable,
// its counter unused, and the same command goes through once the queue has room.
TEST_F(Transmit, AFullQueueRefusesAndTheCommandCanBeSentAgain) {
  VirtualCard card(0, {"--exact", "00B00000=01029000"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  const std::string plain = bundle({command("00B00000")});
  bridge.send(sign("1.p", bundle({command("00B00000", true, 60000)}), nonce, 1));
  EXPECT_EQ(bridge.next("1.p"), prompt("1.p"));
  for (int k = 0; k < 8; ++k) bridge.send(sign("1.q" + std::to_string(k), plain, nonce, 2 + k));
  const std::string refused = sign("1.full", plain, nonce, 10);
  EXPECT_EQ(bridge.request(refused),
            error_reply("1.full", "pcsc_error", "PC/SC operation failed.",
                        R"({"operation":"transmit","reason":"transaction_queue_full","retryable":true})"));
  bridge.send(R"({"i":"1.p","a":"ok"})");
  const std::string answer = R"({"cmdIdx":0,"cmdRes":{"v":["0102"]}})";
  EXPECT_EQ(bridge.next("1.p"), result_reply("1.p", answer));
  for (int k = 0; k < 8; ++k) {
    const std::string id = "1.q" + std::to_string(k);
    EXPECT_EQ(bridge.next(id), result_reply(id, answer));
  }
  EXPECT_EQ(bridge.request(refused), result_reply("1.full", answer));
  EXPECT_EQ(bridge.finish(), 0);
}

// Input ends while one transaction waits at its prompt and three are queued: each is answered with timeout, and
// the host exits cleanly without waiting for the deadlines.
TEST_F(Transmit, EndOfInputAnswersQueuedTransactionsWithTimeout) {
  VirtualCard card(0, {"--exact", "00B00000=01029000"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  bridge.send(sign("1.p", bundle({command("00B00000", true, 60000)}), nonce, 1));
  EXPECT_EQ(bridge.next("1.p"), prompt("1.p"));
  for (int k = 0; k < 3; ++k) bridge.send(sign("1.q" + std::to_string(k), bundle({command("00B00000")}), nonce, 2 + k));
  // The version reply shows that the three were read (and queued) before input ends.
  EXPECT_NE(bridge.request(R"({"i":"1.v","c":10})"), "<none>");
  auto ended = Clock::now();
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_LT(Clock::now() - ended, std::chrono::seconds(10));
  for (const std::string id : {"1.p", "1.q0", "1.q1", "1.q2"}) EXPECT_EQ(bridge.next(id, 2000), timed_out(id));
  EXPECT_NE(bridge.log().find("event=shutdown_complete severity=info exitCode=0"), std::string::npos);
}

// A slow card holds up only its own transaction; the owner's disconnect meanwhile is answered at once. The card is
// let finish, but its answer belongs to a connection that is gone, so the transmit reports no_card and the reader is
// free afterwards.
TEST_F(Transmit, OwnerDisconnectsWhileItsTransmitRuns) {
  VirtualCard card(0, {"--exact", "00B00000=01029000@1500"});
  ASSERT_TRUE(card.insert());
  Bridge bridge;
  std::string nonce = connect(bridge, "1.c");
  ASSERT_FALSE(nonce.empty());
  bridge.send(sign("1.t", bundle({command("00B00000")}), nonce, 1));
  auto sent = Clock::now();
  EXPECT_EQ(bridge.request(R"({"i":"1.d","c":3,"r":0})"), R"({"i":"1.d"})");
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(bridge.next("1.t"), error_reply("1.t", "no_card", "No card is present."));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1400));
  EXPECT_EQ(bridge.request(sign("1.u", bundle({command("00B00000")}), nonce, 2)),
            error_reply("1.u", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  // The reader is free again.
  EXPECT_FALSE(connect(bridge, "2.c").empty());
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
