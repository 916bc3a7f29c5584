// The transmit handler over an injected adapter and an in-memory key store: the paths the real host cannot make
// on demand. Memory runs out at every step from opening the command to the worker's reply: a refusal leaves the
// counter unused, an accepted command is answered exactly once, and no decrypted command is left in freed memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "auth/signing_support.h"
#include "foundation/clock.h"
#include "pcsc/outbox.h"
#include "pcsc/session_support.h"
#include "pcsc/transaction.h"
#include "pcsc/transceive.h"
#include "support/alloc_sweep.h"

namespace {

// One reader holding a card, listed by the adapter; every command is answered by the FakeAdapter.
struct ListingAdapter : FakeAdapter {
  we_reader_info reader{};
  we_reader_list list{&reader, 1};

  ListingAdapter() {
    reader.id = reader_number(5);
    reader.name = "Card Reader";
    reader.card_present = 1;
    ops.list = [](we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list_out) {
      *out = we_pcsc_result{};
      *list_out = &static_cast<ListingAdapter*>(adapter->context)->list;
    };
  }
};

constexpr uint64_t kCounter = 5;

class TransmitHandler : public ::testing::Test {
 protected:
  ListingAdapter card;
  counting_store keys;
  we_session_table sessions{};
  we_transaction_runner runner{};
  Outbox outbox;
  we_dispatch_context context{};
  we_session* session = nullptr;
  std::string command_text;

  void SetUp() override {
    ASSERT_EQ(kSodiumStarted, 0);
    card.answer = "01029000";
    keys.put(fixture_text("envelope.json"));
    keys.put(fixture_text("rsa2048.json"));
    ASSERT_EQ(we_session_table_init(&sessions), 0);
    we_session_status status{};
    we_session_open(&status, &sessions, card.adapter(), 1, card.reader.id.bytes, 0, WE_PCSC_NO_DEADLINE, &session);
    ASSERT_EQ(describe(status), "OK");
    reset_security();
    we_transaction_runner_init(&runner);
    we_outbound outbound = outbox.outbound();
    ASSERT_EQ(we_transaction_runner_start(&runner, &sessions, card.adapter(), &outbound, nullptr), 0);
    context.contract_version = "v1";
    context.binding = we_pcsc_binding{card.adapter(), &sessions, nullptr, nullptr, &keys.ops, &runner};

    issue_params params;
    params.signing_pem = fixture_text("rsa2048.pem");
    params.envelope_record = fixture_text("envelope.json");
    params.counter = kCounter;
    params.card_uuid = nullptr;
    params.fenu_id = nullptr;
    params.expires_at = we_os_wall_ms() + 600000;
    command_text = issue(params);
  }
  void TearDown() override {
    we_transaction_runner_destroy(&runner);
    we_session_close_all(&sessions, card.adapter());
    we_session_table_destroy(&sessions);
  }
  // An active security session at kCounter with the fixture's signing key, nonce 0x11….
  void reset_security() {
    we_session_table_lock(&sessions);
    we_security_state& s = session->security;
    we_security_session_end(&s);
    s.active = 1;
    std::memset(s.nonce, 0x11, sizeof s.nonce);
    s.next_counter = kCounter;
    const std::string record = fixture_text("rsa2048.json");
    EXPECT_EQ(we_key_record_parse(WE_KEY_KIND_SIGNING, record.data(), record.size(), nullptr, nullptr, &s.signing_key,
                                  nullptr),
              WE_KEY_STORE_OK);
    s.has_signing_key = 1;
    s.bound_to_fallback = 1;
    we_session_table_unlock(&sessions);
  }
  void set_next_counter(uint64_t next) {
    we_session_table_lock(&sessions);
    session->security.next_counter = next;
    we_session_table_unlock(&sessions);
  }
  uint64_t next_counter() {
    we_session_table_lock(&sessions);
    uint64_t next = session->security.next_counter;
    we_session_table_unlock(&sessions);
    return next;
  }
  // The handler's result for the command as caller's request "i".
  we_command_result transmit(const parsed_command& command, const char* id) {
    std::string correlation = id;
    std::string envelope = command.envelope;
    we_inbound inbound;
    we_inbound_init(&inbound);
    inbound.kind = WE_INBOUND_REQUEST;
    inbound.correlation_id = correlation.data();
    inbound.has_command = true;
    inbound.command = WE_COMMAND_TRANSMIT;
    inbound.reader_reference = WE_READER_REF_INDEX;
    inbound.reader_index = 0;
    inbound.a_text = envelope.data();
    inbound.signature = command.signature();
    we_command_result out{};
    we_command_transceive(&out, &context, &inbound);
    return out;
  }
  // Waits until the worker has nothing left to do.
  void wait_idle() {
    for (int k = 0; k < 5000; ++k) {
      {
        we_lock_guard lock(&runner.mutex);
        if (runner.count == 0 && !runner.current) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the worker did not finish";
  }
};

const std::string kAnswer = R"({"i":"1.t","d":"{\"cmdIdx\":0,\"cmdRes\":{\"id\":[\"0102\"]}}"})";

TEST_F(TransmitHandler, AcceptedCommandIsAnsweredByTheWorker) {
  parsed_command command(command_text);
  we_command_result out = transmit(command, "1.t");
  EXPECT_EQ(out.reply, nullptr);
  EXPECT_EQ(out.handled_without_reply, 1);
  EXPECT_EQ(next_counter(), kCounter + 1);
  EXPECT_EQ(outbox.wait_for(1), std::vector<std::string>{kAnswer});
  // Sent again it is a replay, answered at once.
  EXPECT_EQ(reply_text(transmit(command, "1.u").reply),
            R"({"i":"1.u","error":{"code":"replay","message":"Command has already been used.",)"
            R"("detail":{"reason":"counter_consumed"}}})");
}

TEST_F(TransmitHandler, WithoutARunnerTransmitIsUnbound) {
  context.binding.runner = nullptr;
  parsed_command command(command_text);
  EXPECT_EQ(reply_text(transmit(command, "1.t").reply),
            R"({"i":"1.t","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
            R"("detail":{"operation":"transmit","reason":"adapter_unbound","retryable":false}}})");
  EXPECT_EQ(next_counter(), kCounter);
}

// A card that is gone is refused before the command is opened: no key is read and the counter stays unused.
TEST_F(TransmitHandler, AGoneCardIsRefusedBeforeOpening) {
  parsed_command command(command_text);
  const std::string no_card = R"({"i":"1.t","error":{"code":"no_card","message":"No card is present."}})";
  card.reader.card_present = 0;
  EXPECT_EQ(reply_text(transmit(command, "1.t").reply), no_card);
  EXPECT_EQ(next_counter(), kCounter);
  card.reader.card_present = 1;
  // Poisoning ends the security session as well.
  we_session_poison_reader(&sessions, card.adapter(), card.reader.id.bytes);
  EXPECT_EQ(reply_text(transmit(command, "1.t").reply), no_card);
  EXPECT_EQ(keys.envelope_reads, 0);
}

// The card is pulled while the command is being opened: the watcher poisons the reader after the handler looked and
// before the counter is taken. The answer is no_card, not a replay: nothing was used.
TEST_F(TransmitHandler, ACardPulledWhileTheCommandOpensIsNoCard) {
  struct Pull {
    counting_store* keys;
    we_session_table* sessions;
    ListingAdapter* card;
  } pull{&keys, &sessions, &card};
  // Reading the envelope key is a step of the opening; the card goes then.
  we_key_store_ops ops = keys.ops;
  ops.context = &pull;
  ops.read_envelope = [](void* hook, const char* id, we_envelope_key* out) {
    auto* p = static_cast<Pull*>(hook);
    we_session_poison_reader(p->sessions, p->card->adapter(), p->card->reader.id.bytes);
    return p->keys->ops.read_envelope(p->keys->ops.context, id, out);
  };
  ops.read_signing = [](void* hook, const char* id, we_signing_key* out) {
    auto* p = static_cast<Pull*>(hook);
    return p->keys->ops.read_signing(p->keys->ops.context, id, out);
  };
  ops.read_bootstrap = nullptr;
  ops.write = nullptr;
  ops.remove = nullptr;
  context.binding.key_store = &ops;
  parsed_command command(command_text);
  EXPECT_EQ(reply_text(transmit(command, "1.t").reply),
            R"({"i":"1.t","error":{"code":"no_card","message":"No card is present."}})");
  EXPECT_EQ(keys.envelope_reads, 1);
  EXPECT_EQ(outbox.wait_for(0, 200), std::vector<std::string>{});
}

TEST_F(TransmitHandler, UnderAllocationFailuresACounterIsUsedOnlyByAnAnsweredCommand) {
  parsed_command command(command_text);
  int refused = alloc_sweep_secret(
      {"A0000000041010"},
      [&] {
        size_t before = outbox.size();
        we_command_result out = transmit(command, "1.t");
        if (out.reply || !out.handled_without_reply) {
          std::string reply = reply_text(out.reply);
          // Refused at once: nothing queued and the counter unused.
          EXPECT_EQ(next_counter(), kCounter) << reply;
          EXPECT_EQ(outbox.size(), before) << reply;
          return false;
        }
        EXPECT_EQ(next_counter(), kCounter + 1);
        wait_idle();
        std::vector<std::string> frames = outbox.wait_for(before + 1, 0);
        // Only an error reply that could not be built at all leaves the transaction without a frame.
        EXPECT_LE(frames.size(), before + 1);
        bool answered = frames.size() == before + 1 && frames.back() == kAnswer;
        set_next_counter(kCounter);
        return answered;
      },
      [&](bool ok, const SweepRun& run) {
        if (!run.refused) {
          EXPECT_TRUE(ok) << run.budget;
        }
        std::lock_guard<std::mutex> lock(outbox.mutex);
        for (const auto& frame : outbox.frames)
          EXPECT_TRUE(frame == kAnswer ||
                      frame == R"({"i":"1.t","error":{"code":"internal_error","message":"Internal bridge error."}})" ||
                      (run.refused && frame == "<unserialisable>"))
              << frame << " at " << run.budget;
        outbox.frames.clear();
      });
  EXPECT_GT(refused, 0);
}

}  // namespace
