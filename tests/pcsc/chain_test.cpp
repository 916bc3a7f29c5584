// The exchange chain over a scripted card, and the session table's set-up and snapshot lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcsc/connection.h"
#include "pcsc/session.h"
#include "support/alloc_sweep.h"
#include "support/hex.h"

namespace {

// A card that answers from a script; "!" fails the exchange as a removed card would; "*" repeats forever.
struct ScriptedCard {
  // Answers by exchange index; once the index runs past the end, the last answer repeats, and an
  // empty list answers with no bytes.
  std::vector<std::string> answers;
  // Hex of each command the chain sent, in order; its size minus one is the index of the answer
  // being given.
  std::vector<std::string> commands;
  // The time the clock callback reports; it starts at 100, so the case with deadline 100 counts as
  // already passed before anything is sent.
  uint64_t clock = 100;
  // Added before each answer so time moves during an exchange: with 10, the first exchange ends at
  // 110.
  int advance_per_exchange = 0;
};

// Exchange callback: "!" reports WE_PCSC_NO_CARD with a nonzero PC/SC code and no bytes, and an
// answer longer than capacity writes nothing but reports capacity + 1 received, so the chain sees
// more bytes than fit.
void scripted_exchange(we_pcsc_result* out, void* context, const uint8_t* command, uint64_t length, uint8_t* response,
                       uint64_t capacity, uint64_t* received) {
  auto* card = static_cast<ScriptedCard*>(context);
  card->commands.push_back(hex_of(command, length));
  card->clock += card->advance_per_exchange;
  size_t index = card->commands.size() - 1;
  std::string answer = card->answers.empty() ? "" : card->answers.back();
  if (index < card->answers.size()) answer = card->answers[index];
  if (answer == "!") {
    *received = 0;
    *out = we_pcsc_result{WE_PCSC_NO_CARD, "transmit", 0x80100069, 0, nullptr};
    return;
  }
  auto data = bytes_of(answer);
  if (data.size() > capacity) {
    *received = capacity + 1;
  } else {
    std::copy(data.begin(), data.end(), response);
    *received = data.size();
  }
  *out = we_pcsc_result{WE_PCSC_OK, "transmit", 0, 0, nullptr};
}

// Shares the card's context, so the chain reads whatever time scripted_exchange has advanced to.
uint64_t scripted_clock(void* context) {
  return static_cast<ScriptedCard*>(context)->clock;
}

// In outcome, null marks the GET RESPONSE limit case, whose long command list is built by
// many_get_responses.
struct ChainCase {
  const char* name;
  std::vector<std::string> answers;  // the last one repeats
  uint64_t capacity;
  uint64_t deadline;
  int advance;
  const char* outcome;  // kind/reason and the answer, then the commands the card saw
};

const std::string kSixteen = "000102030405060708090A0B0C0D0E0F";
const std::string kGetResponse = "00C00000";

// Each GET RESPONSE gets its Le appended and a leading space, to follow the first command in an
// outcome string.
std::string many_get_responses(int n, const char* le) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + kGetResponse + le;
  return s;
}

// In the overflow case, capacity 6 holds AABB after the first answer and leaves 4; CCDDEE9000 is 5
// bytes, one too many, while CCDD9000 in the case before fits exactly.
const std::vector<ChainCase> kChainCases = {
    {"a complete answer comes back as it is", {"01029000"}, 258, WE_PCSC_NO_DEADLINE, 0, "0 - 01029000 | 80CA0000"},
    {"61 10 is collected into 16 data bytes and 90 00",
     {"6110", kSixteen + "9000"},
     258,
     WE_PCSC_NO_DEADLINE,
     0,
     "0 - 000102030405060708090A0B0C0D0E0F9000 | 80CA0000 00C0000010"},
    {"data parts are joined and 61 00 asks for 256 bytes",
     {"AABB6100", "CCDD6102", "EEFF9000"},
     258,
     WE_PCSC_NO_DEADLINE,
     0,
     "0 - AABBCCDDEEFF9000 | 80CA0000 00C0000000 00C0000002"},
    {"6C is the card's answer, not a reason to resend", {"6C10"}, 258, WE_PCSC_NO_DEADLINE, 0, "0 - 6C10 | 80CA0000"},
    {"other status words end the chain", {"AA6A82"}, 258, WE_PCSC_NO_DEADLINE, 0, "0 - AA6A82 | 80CA0000"},
    {"33 answers of 61xx hit the limit", {"AA6101"}, 4096, WE_PCSC_NO_DEADLINE, 0, nullptr},
    {"an answer of exactly the remaining capacity fits",
     {"AABB6102", "CCDD9000"},
     6,
     WE_PCSC_NO_DEADLINE,
     0,
     "0 - AABBCCDD9000 | 80CA0000 00C0000002"},
    {"one byte more than the remaining capacity overflows",
     {"AABB6103", "CCDDEE9000"},
     6,
     WE_PCSC_NO_DEADLINE,
     0,
     "6 response_overflow  | 80CA0000 00C0000003"},
    {"a one-byte answer is short", {"90"}, 258, WE_PCSC_NO_DEADLINE, 0, "6 short_response  | 80CA0000"},
    {"an empty answer is short", {""}, 258, WE_PCSC_NO_DEADLINE, 0, "6 short_response  | 80CA0000"},
    {"an empty answer after 61xx is short",
     {"AA6101", ""},
     258,
     WE_PCSC_NO_DEADLINE,
     0,
     "6 short_response  | 80CA0000 00C0000001"},
    {"a failed exchange comes back unchanged",
     {"6101", "!"},
     258,
     WE_PCSC_NO_DEADLINE,
     0,
     "2 -  | 80CA0000 00C0000001"},
    {"a deadline already passed sends nothing", {"9000"}, 258, 100, 0, "4 -  | "},
    {"a deadline passed during the exchange fails although the card answered",
     {"9000"},
     258,
     105,
     10,
     "4 -  | 80CA0000"},
    {"a deadline passed during a GET RESPONSE", {"6101", "AA9000"}, 258, 115, 10, "4 -  | 80CA0000 00C0000001"},
    {"a deadline not reached lets the chain finish",
     {"6101", "AA9000"},
     258,
     500,
     10,
     "0 - AA9000 | 80CA0000 00C0000001"},
};

TEST(ExchangeChain, CollectsAnswersAndReportsFailures) {
  const auto command = bytes_of("80CA0000");
  for (const ChainCase& c : kChainCases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card;
    card.answers = c.answers;
    // With advance 10, the deadline 105 case reads 110 after the first exchange, and the deadline
    // 115 case passes its deadline only at 120, after the GET RESPONSE.
    card.advance_per_exchange = c.advance;
    std::vector<uint8_t> buffer(c.capacity + 8, 0xEE);
    // Starts at 77 so that a failed chain that leaves the length unset is caught by the
    // zero-length check below.
    uint64_t length = 77;
    we_pcsc_result result{};
    we_connection_transmit_chained(&result, scripted_exchange, &card, scripted_clock, &card, command.data(),
                                   command.size(), c.deadline, buffer.data(), c.capacity, &length);
    EXPECT_STREQ(result.operation, "transmit");
    // Only the scripted "!" answer carries a PC/SC code; every other result must report zero.
    if (result.kind != WE_PCSC_NO_CARD) {
      EXPECT_EQ(result.pcsc_code, 0u);
    }
    std::string commands;
    for (const auto& sent : card.commands) commands += (commands.empty() ? "" : " ") + sent;
    std::string outcome = std::to_string(result.kind) + " " + (result.reason ? result.reason : "-") + " " +
                          hex_of(buffer.data(), length) + " | " + commands;
    if (c.outcome) {
      EXPECT_EQ(outcome, c.outcome);
    } else {
      // 33 answers of AA6101 are the first command plus 32 GET RESPONSEs with Le 01; the chain
      // then stops with get_response_limit instead of sending another.
      EXPECT_EQ(outcome, "6 get_response_limit  | 80CA0000" + many_get_responses(32, "01"));
    }
    // A failed chain reports no bytes, even when it had collected some before failing.
    if (result.kind != WE_PCSC_OK) {
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST(ExchangeChain, WithoutClockDeadlinesAreNotChecked) {
  const auto command = bytes_of("80CA0000");
  ScriptedCard card;
  card.answers = {"9000"};
  uint8_t buffer[16];
  uint64_t length = 0;
  we_pcsc_result result{};
  // A deadline of 0 is ignored without a clock callback: the exchange runs and returns the two
  // bytes 9000.
  we_connection_transmit_chained(&result, scripted_exchange, &card, nullptr, nullptr, command.data(), command.size(), 0,
                                 buffer, sizeof buffer, &length);
  EXPECT_EQ(result.kind, WE_PCSC_OK);
  EXPECT_EQ(length, 2u);
}

TEST(SessionTable, InitDestroyAndSnapshotLock) {
  we_session_table table;
  ASSERT_EQ(we_session_table_init(&table), 0);
  EXPECT_EQ(table.mutex_ready, 1u);
  EXPECT_EQ(table.snapshot_ready, 1u);
  for (const we_session& slot : table.slots) EXPECT_EQ(slot.in_use, 0u);
  we_session_snapshot_lock(&table);
  we_session_snapshot_unlock(&table);
  we_session_table_destroy(&table);
  EXPECT_EQ(table.mutex_ready, 0u);
  EXPECT_EQ(table.snapshot_ready, 0u);
  // Harmless on a destroyed or null table, and again after destroy.
  we_session_snapshot_lock(&table);
  we_session_snapshot_unlock(&table);
  we_session_snapshot_lock(nullptr);
  we_session_snapshot_unlock(nullptr);
  // A second destroy, and a fresh init on the same storage, must both work.
  we_session_table_destroy(&table);
  ASSERT_EQ(we_session_table_init(&table), 0);
  we_session_table_destroy(&table);
}

TEST(SessionTable, InitFailsCleanlyWhenLocksCannotBeMade) {
  // On failure the lambda returns false without calling destroy, so it relies on init leaving both
  // ready flags at zero; a table that came up is destroyed and reported as true.
  primitive_sweep([] {
    we_session_table table;
    if (we_session_table_init(&table) != 0) {
      EXPECT_EQ(table.mutex_ready, 0u);
      EXPECT_EQ(table.snapshot_ready, 0u);
      return false;
    }
    we_session_table_destroy(&table);
    return true;
  });
}

}  // namespace
