// The transaction runner over an injected adapter: queue places and reservations, prompts and acknowledgements,
// draining at stop, and memory running out while a transaction is submitted and answered. The end-to-end cases
// through the real host and card run in transmit_process_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "pcsc/outbox.h"
#include "pcsc/session.h"
#include "pcsc/session_support.h"
#include "pcsc/transaction.h"
#include "support/alloc_sweep.h"
#include "support/json_text.h"
#include "support/reply_text.h"

namespace {

std::string command(const std::string& name, const std::string& apdu, bool fingerprint, int timeout_ms) {
  return R"({"Name":")" + name + R"(","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0") +
         R"(,"Timeout":)" + std::to_string(timeout_ms) +
         R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"v","FP":"0","FL":"2"}]}})";
}

const std::string kPlain = "[" + command("read", "00B00000", false, 60000) + "]";
const std::string kGuarded = "[" + command("sign", "00880000", true, 60000) + "]";

std::string prompt(const std::string& id) {
  return R"({"i":")" + id + R"(","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})";
}
std::string parsed(const std::string& id, const std::string& value) {
  return R"({"i":")" + id + R"(","d":"{\"cmdIdx\":0,\"cmdRes\":{\"v\":[\")" + value + R"(\"]}}"})";
}
std::string error(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}
std::string timed_out(const std::string& id) {
  return error(id, "timeout", "Operation timed out.");
}

class Runner : public ::testing::Test {
 protected:
  FakeAdapter card;
  we_session_table sessions{};
  we_transaction_runner runner{};
  Outbox outbox;
  const we_reader_id reader = reader_number(3);

  void SetUp() override {
    card.answer = "01029000";
    ASSERT_EQ(we_session_table_init(&sessions), 0);
    for (uint32_t caller : {1u, 2u}) {
      we_reader_id own = caller == 1 ? reader : reader_number(4);
      we_session_status status{};
      we_session* handle = nullptr;
      we_session_open(&status, &sessions, card.adapter(), caller, own.bytes, 0, WE_PCSC_NO_DEADLINE, &handle);
      ASSERT_EQ(describe(status), "OK");
    }
    we_transaction_runner_init(&runner);
    ASSERT_EQ(start(), 0);
  }
  void TearDown() override {
    we_transaction_runner_destroy(&runner);
    we_session_close_all(&sessions, card.adapter());
    we_session_table_destroy(&sessions);
  }
  int start() {
    we_outbound outbound{Outbox::send, &outbox};
    return we_transaction_runner_start(&runner, &sessions, card.adapter(), &outbound, nullptr);
  }

  static we_transaction* make(const std::string& id, const std::string& bundle_text, uint32_t caller = 1,
                              we_reader_id on = reader_number(3)) {
    JsonPtr json = parse_json(bundle_text);
    if (!json || json->kind != JSON_ARRAY) return nullptr;
    we_apdu_bundle bundle{};
    if (we_apdu_bundle_from_json(json->array, &bundle).status != WE_APDU_OK) return nullptr;
    int64_t now = we_os_monotonic_ms();
    return we_transaction_new(id.c_str(), caller, &on, &bundle, 1, static_cast<uint64_t>(now));
  }
  // Reserves a place and submits, as the transmit command does; false when no place was free.
  bool submit(const std::string& id, const std::string& bundle_text) {
    we_transaction* transaction = make(id, bundle_text);
    if (!transaction) return false;
    if (we_transaction_reserve(&runner) != 0) {
      we_transaction_destroy(transaction);
      return false;
    }
    we_transaction_submit(&runner, transaction);
    return true;
  }
  // Submits a transaction that stops at its prompt and waits until the prompt went out.
  void park(const std::string& id, const std::string& bundle_text = kGuarded) {
    size_t before = outbox.size();
    ASSERT_TRUE(submit(id, bundle_text));
    std::vector<std::string> frames = outbox.wait_for(before + 1);
    ASSERT_EQ(frames.size(), before + 1);
    ASSERT_EQ(frames.back(), prompt(id));
  }
};

TEST_F(Runner, AnswersInArrivalOrderEachWithItsOwnId) {
  card.script = {"0A0B9000", "6A82", "!"};
  ASSERT_TRUE(submit("1.a", kPlain));
  ASSERT_TRUE(submit("1.b", kPlain));
  ASSERT_TRUE(submit("1.c", kPlain));
  std::vector<std::string> frames = outbox.wait_for(3);
  EXPECT_EQ(
      frames,
      (std::vector<std::string>{
          parsed("1.a", "0A0B"),
          R"({"i":"1.b","d":"{\"cmdIdx\":0,\"cmdRaw\":\"6A82\"}"})",
          R"({"i":"1.c","error":{"code":"no_card","message":"No card is present.","detail":{"operation":"transmit","pcscCode":2148532329}}})",
      }));
}

// The service fails every command with a code (as after its loss, which the rig cannot time on demand while a
// watcher poisons the sessions): the turn passes to the next command, and the last one's code is the result.
TEST_F(Runner, APcscCodeOnTheLastCommandIsTheResult) {
  card.ops.transmit = [](we_pcsc_result* out, we_pcsc_adapter*, uint32_t, we_pcsc_connection*, const uint8_t*, uint64_t,
                         uint64_t, uint8_t*, uint64_t, uint64_t* received) {
    *received = 0;
    *out = we_pcsc_result{WE_PCSC_FAILURE, "transmit", 0x8010001D, 1, nullptr};
  };
  ASSERT_TRUE(submit("1.e", "[" + command("a", "0001", false, 60000) + "," + command("b", "0002", false, 60000) + "]"));
  EXPECT_EQ(outbox.wait_for(1),
            (std::vector<std::string>{R"({"i":"1.e","d":"{\"cmdIdx\":1,\"cmdErr\":\"8010001D\"}"})"}));
}

// One transaction at its prompt takes no queue place; eight more fill the queue, and a place given back can be
// taken again.
TEST_F(Runner, ReservationsBoundTheQueueAtEight) {
  park("1.p");
  std::vector<we_transaction*> waiting;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(we_transaction_reserve(&runner), 0) << k;
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  we_transaction_release(&runner);
  EXPECT_EQ(we_transaction_reserve(&runner), 0);
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  for (int k = 0; k < 8; ++k) we_transaction_submit(&runner, make("1.q" + std::to_string(k), kPlain));
  // Submitting used up the reservations; the queue itself is now full.
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  ASSERT_EQ(we_transaction_acknowledge(&runner, "1.p", 1), 0);
  std::vector<std::string> frames = outbox.wait_for(10);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[1], parsed("1.p", "0102"));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(frames[2 + k], parsed("1.q" + std::to_string(k), "0102"));
  EXPECT_EQ(we_transaction_reserve(&runner), 0);
  we_transaction_release(&runner);
}

TEST_F(Runner, OnlyTheWaitingTransactionsCallerAndIdAcknowledge) {
  park("1.a");
  ASSERT_TRUE(submit("1.q", kGuarded));
  struct Case {
    const char* id;
    uint32_t caller;
    int result;
  };
  constexpr Case kRefused[] = {
      {"1.a", 2, -1},  // another caller
      {"1.b", 1, -1},  // another id
      {"1.q", 1, -1},  // queued, not yet running
      {"1.a ", 1, -1},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(we_transaction_acknowledge(&runner, c.id, c.caller), c.result);
  }
  EXPECT_EQ(we_transaction_acknowledge(&runner, nullptr, 1), -1);
  // Still waiting after the refusals.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(outbox.size(), 1u);
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), 0);
  std::vector<std::string> frames = outbox.wait_for(3);
  EXPECT_EQ(frames, (std::vector<std::string>{prompt("1.a"), parsed("1.a", "0102"), prompt("1.q")}));
  // The finished transaction can no longer be acknowledged; the waiting one can.
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.q", 1), 0);
  EXPECT_EQ(outbox.wait_for(4).back(), parsed("1.q", "0102"));
}

// One acknowledgement covers every later prompt of the same transaction: each is still sent, none waits.
TEST_F(Runner, OneAcknowledgementCoversTheTransactionsLaterPrompts) {
  card.script = {"6A82", "6A82", "0A0B9000"};
  const std::string bundle = "[" + command("a", "0001", true, 60000) + "," + command("b", "0002", true, 60000) + "," +
                             command("c", "0003", true, 60000) + "]";
  park("1.a", bundle);
  ASSERT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), 0);
  std::vector<std::string> frames = outbox.wait_for(4);
  EXPECT_EQ(frames, (std::vector<std::string>{prompt("1.a"), prompt("1.a"), prompt("1.a"),
                                              R"({"i":"1.a","d":"{\"cmdIdx\":2,\"cmdRes\":{\"v\":[\"0A0B\"]}}"})"}));
}

// A prompt ends without acknowledgement at the command's deadline, when the card goes, and at stop.
TEST_F(Runner, UnacknowledgedPromptsEnd) {
  const std::string short_deadline = "[" + command("sign", "00880000", true, 300) + "]";
  park("1.t", short_deadline);
  EXPECT_EQ(outbox.wait_for(2).back(), timed_out("1.t"));

  park("1.n");
  auto pulled = std::chrono::steady_clock::now();
  we_session_poison_reader(&sessions, card.adapter(), reader.bytes);
  EXPECT_EQ(outbox.wait_for(4).back(), error("1.n", "no_card", "No card is present."));
  // The wait looks at the session every 100 ms; the bound is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - pulled, std::chrono::seconds(5));
  EXPECT_EQ(card.take_calls().find("transmit"), std::string::npos);
}

TEST_F(Runner, StopAnswersEveryQueuedTransactionWithTimeout) {
  park("1.a");
  for (const char* id : {"1.b", "1.c", "1.d"}) ASSERT_TRUE(submit(id, kPlain));
  // The prompt's deadline is a minute away: stop must not wait for it.
  auto stopping = std::chrono::steady_clock::now();
  we_transaction_runner_stop(&runner);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_EQ(outbox.wait_for(5, 0), (std::vector<std::string>{prompt("1.a"), timed_out("1.a"), timed_out("1.b"),
                                                             timed_out("1.c"), timed_out("1.d")}));
  EXPECT_EQ(card.take_calls().find("transmit"), std::string::npos);
  // A stopped runner takes no reservation, and a transaction submitted anyway is answered at once.
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  we_transaction_submit(&runner, make("1.e", kPlain));
  EXPECT_EQ(outbox.wait_for(6, 0).back(), timed_out("1.e"));
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), -1);
  // It starts again.
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(submit("1.f", kPlain));
  EXPECT_EQ(outbox.wait_for(7).back(), parsed("1.f", "0102"));
}

// Submitting without a reservation into a full queue must not overwrite a queued transaction.
TEST_F(Runner, SubmitIntoAFullQueueIsAnsweredNotLost) {
  park("1.p");
  for (int k = 0; k < 8; ++k) we_transaction_submit(&runner, make("1.q" + std::to_string(k), kPlain));
  we_transaction_submit(&runner, make("1.over", kPlain));
  EXPECT_EQ(outbox.wait_for(2).back(), timed_out("1.over"));
  ASSERT_EQ(we_transaction_acknowledge(&runner, "1.p", 1), 0);
  std::vector<std::string> frames = outbox.wait_for(11);
  ASSERT_EQ(frames.size(), 11u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(frames[3 + k], parsed("1.q" + std::to_string(k), "0102"));
}

TEST(RunnerAlone, RefusesWorkUntilStartedAndStartsUnderLockFailures) {
  we_transaction_runner runner;
  we_transaction_runner_init(&runner);
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  EXPECT_EQ(we_transaction_reserve(nullptr), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), -1);
  we_transaction_release(&runner);
  we_transaction_runner_stop(&runner);
  we_apdu_bundle empty{};
  we_reader_id id{};
  EXPECT_EQ(we_transaction_new(nullptr, 1, &id, &empty, 1, 0), nullptr);
  primitive_sweep([&] {
    bool ok = we_transaction_runner_start(&runner, nullptr, nullptr, nullptr, nullptr) == 0;
    we_transaction_runner_destroy(&runner);
    return ok;
  });
}

// Memory running out anywhere from building the transaction to sending its reply: the transaction is refused
// before it is queued, or answered (with internal_error when the result cannot be written), and nothing leaks;
// the decrypted commands leave no copy in freed memory.
TEST_F(Runner, SubmittingUnderAllocationFailures) {
  const std::string marker = "00A4A5A6CAFEBABE";
  const std::string bundle_text = "[" + command("read", marker, false, 60000) + "]";
  JsonPtr json = parse_json(bundle_text);
  ASSERT_TRUE(json);
  const std::string done = parsed("1.s", "0102");
  int round = 0;
  alloc_sweep_secret(
      {marker},
      [&] {
        size_t before = outbox.size();
        std::string id = "1.s";
        ++round;
        we_apdu_bundle bundle{};
        if (we_apdu_bundle_from_json(json->array, &bundle).status != WE_APDU_OK) return false;
        we_transaction* transaction =
            we_transaction_new(id.c_str(), 1, &reader, &bundle, 1, static_cast<uint64_t>(we_os_monotonic_ms()));
        if (!transaction) return false;
        if (we_transaction_reserve(&runner) != 0) {
          we_transaction_destroy(transaction);
          return false;
        }
        we_transaction_submit(&runner, transaction);
        // The worker is done once the runner is idle again; a reply may be missing only when even the error
        // reply could not be built.
        for (int k = 0; k < 2000; ++k) {
          {
            we_lock_guard lock(&runner.mutex);
            if (runner.count == 0 && !runner.current) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<std::string> frames = outbox.wait_for(before + 1, 50);
        return frames.size() == before + 1 && frames.back() == done;
      },
      [&](bool ok, const SweepRun& run) {
        if (!run.refused) {
          EXPECT_TRUE(ok) << run.budget;
        }
        std::lock_guard<std::mutex> lock(outbox.mutex);
        // The outbox writes its text under the same budget, so a refused run may leave it unwritable.
        for (const auto& frame : outbox.frames)
          EXPECT_TRUE(frame == done || frame == error("1.s", "internal_error", "Internal bridge error.") ||
                      (run.refused && frame == "<unserialisable>"))
              << frame << " at " << run.budget;
        outbox.frames.clear();
      });
  EXPECT_GT(round, 1);
}

}  // namespace
