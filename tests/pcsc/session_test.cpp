// The session table over an injected adapter: every result of open, find, close and transmit, the slot limit,
// reclaiming, and adapter failures. The real adapter and a slow card are in session_rig_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.h"

namespace {

// Each operation maps to one table call in run. kPoison, kPoisonAll and kCloseAll yield "-"
// because those calls report no status, and kIsPoisoned yields the call's integer as text.
enum Op { kOpen, kFind, kClose, kCloseReset, kTransmit, kPoison, kPoisonAll, kIsPoisoned, kCloseAll };

// One scripted step. run's text must equal status, and the adapter calls recorded during the step
// must equal calls; "" means the adapter was not touched.
struct Row {
  Op op;
  uint32_t caller;
  int reader;
  const char* status;  // describe() of the status, or is-poisoned's number
  const char* calls;   // what the adapter was asked during the row
};

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(we_session_table_init(&table), 0); }
  // close_all runs before the count check so sessions a test left open are disconnected. A nonzero
  // open_connections afterwards means a connection was still held by the fake.
  void TearDown() override {
    we_session_close_all(&table, fake.adapter());
    EXPECT_EQ(fake.open_connections, 0);
    we_session_table_destroy(&table);
  }

  std::string run(const Row& r, we_pcsc_adapter* adapter) {
    we_session_status status{};
    we_session* handle = nullptr;
    we_reader_id id = reader_number(r.reader);
    uint8_t response[16];
    uint64_t length = 99;
    // These bytes show up in the fake's call record as "transmit N 80CA0000".
    const uint8_t command[] = {0x80, 0xCA, 0x00, 0x00};
    switch (r.op) {
      case kOpen:
        we_session_open(&status, &table, adapter, r.caller, id.bytes, 0, WE_PCSC_NO_DEADLINE, &handle);
        // Open and find must give a handle exactly when the status is OK. Any other pairing is
        // reported as "handle mismatch" instead of the status, failing the row.
        if ((status.code == WE_STATUS_OK) != (handle != nullptr)) return "handle mismatch";
        break;
      case kFind:
        we_session_find(&status, &table, r.caller, id.bytes, &handle);
        if ((status.code == WE_STATUS_OK) != (handle != nullptr)) return "handle mismatch";
        break;
      case kClose:
        we_session_close(&status, &table, adapter, r.caller, id.bytes, 0);
        break;
      case kCloseReset:
        we_session_close(&status, &table, adapter, r.caller, id.bytes, 1);
        break;
      case kTransmit:
        we_session_transmit(&status, &table, adapter, r.caller, id.bytes, command, sizeof command, WE_PCSC_NO_DEADLINE,
                            response, sizeof response, &length);
        // A successful transmit is shown as "OK" plus the hex of the response bytes, e.g. "OK
        // 9000" for the fake's default answer.
        if (status.code == WE_STATUS_OK) return "OK " + hex_of(response, length);
        break;
      case kPoison:
        we_session_poison_reader(&table, adapter, id.bytes);
        return "-";
      case kPoisonAll:
        we_session_poison_all(&table);
        return "-";
      case kIsPoisoned:
        return std::to_string(we_session_is_poisoned(&table, r.caller, id.bytes));
      case kCloseAll:
        we_session_close_all(&table, adapter);
        return "-";
    }
    // Every remaining path, failed transmits included, reports describe(status).
    return describe(status);
  }

  void play(const std::vector<Row>& rows, we_pcsc_adapter* adapter) {
    int n = 0;
    for (const Row& r : rows) {
      // Failures are labelled with the zero-based row index so an expectation points at its row.
      SCOPED_TRACE("row " + std::to_string(n++));
      EXPECT_EQ(run(r, adapter), r.status);
      // Each row's expected calls list only what that row caused, so take_calls must return just
      // the calls since it was last taken.
      EXPECT_EQ(fake.take_calls(), r.calls);
    }
  }

  we_session_table table{};
  FakeAdapter fake;
};

// The rows share one table and run in order, so each depends on the state earlier rows left. In
// the calls column the first number follows the caller, and a disconnect's second number follows
// the close's reset flag.
TEST_F(SessionTable, OwnershipReuseAndPoisoningFollowTheTable) {
  play(
      {
          {kTransmit, 1, 0, "invalid_request reason=connection_required", ""},
          {kClose, 1, 0, "invalid_request reason=connection_required", ""},
          {kFind, 1, 0, "invalid_request reason=connection_required", ""},
          {kIsPoisoned, 1, 0, "-1", ""},
          {kOpen, 1, 0, "OK", "connect 1"},
          {kOpen, 1, 0, "OK", ""},  // reused without a PC/SC call
          {kOpen, 2, 0, "sharing_violation", ""},
          {kFind, 2, 0, "not_owner", ""},
          {kTransmit, 2, 0, "not_owner", ""},
          {kClose, 2, 0, "not_owner", ""},
          {kIsPoisoned, 2, 0, "-1", ""},
          {kIsPoisoned, 1, 0, "0", ""},
          {kTransmit, 1, 0, "OK 9000", "transmit 1 80CA0000"},
          {kPoison, 0, 0, "-", "disconnect 1 0"},
          {kPoison, 0, 0, "-", ""},  // already poisoned and disconnected
          {kIsPoisoned, 1, 0, "1", ""},
          {kTransmit, 1, 0, "no_card", ""},
          {kFind, 1, 0, "OK", ""},           // find does not look at poisoning
          {kOpen, 2, 0, "OK", "connect 2"},  // the poisoned idle slot is reclaimed
          {kTransmit, 1, 0, "not_owner", ""},
          {kCloseReset, 2, 0, "OK", "disconnect 2 1"},
          {kFind, 2, 0, "invalid_request reason=connection_required", ""},
          {kOpen, 1, 1, "OK", "connect 1"},
          {kOpen, 2, 2, "OK", "connect 2"},
          {kPoisonAll, 0, 0, "-", ""},  // the context is about to go: nothing disconnected
          {kTransmit, 2, 2, "no_card", ""},
          {kOpen, 3, 1, "OK", "disconnect 1 0; connect 3"},  // reclaim hands the old connection back
          {kClose, 2, 2, "OK", "disconnect 2 0"},
          {kCloseAll, 0, 0, "-", "disconnect 3 0"},
          {kFind, 3, 1, "invalid_request reason=connection_required", ""},
      },
      fake.adapter());
}

// Each play sees the fake's settings at that moment, and each flag is put back before the next
// play so only one failure is injected at a time. A connect that reports success without a
// connection becomes a non-retryable pcsc_error.
TEST_F(SessionTable, AdapterFailuresAreMappedAndAFailedDisconnectStillFreesTheSlot) {
  fake.connect_kind = WE_PCSC_SHARING_VIOLATION;
  play({{kOpen, 1, 0, "sharing_violation operation=connect", "connect 1"}}, fake.adapter());
  fake.connect_kind = WE_PCSC_OK;
  fake.connect_without_connection = true;
  play({{kOpen, 1, 0, "pcsc_error operation=connect retryable=0", "connect 1"}}, fake.adapter());
  fake.connect_without_connection = false;
  fake.transmit_kind = WE_PCSC_NO_CARD;
  play(
      {
          {kOpen, 1, 0, "OK", "connect 1"},
          {kTransmit, 1, 0, "no_card operation=transmit", "transmit 1 80CA0000"},
      },
      fake.adapter());
  // The failing disconnect is reported with its code, yet the following find shows the slot was
  // freed anyway.
  fake.disconnect_kind = WE_PCSC_NO_CARD;
  play(
      {
          {kClose, 1, 0, "no_card operation=disconnect pcscCode=2148532329", "disconnect 1 0"},
          {kFind, 1, 0, "invalid_request reason=connection_required", ""},
      },
      fake.adapter());
}

// With a null adapter, open fails without any adapter call. The transmit then reports
// connection_required, not not_owner or no_card, so no slot was kept.
TEST_F(SessionTable, WithoutAnAdapterNothingIsConnected) {
  play(
      {
          {kOpen, 1, 0, "pcsc_error operation=connect", ""},
          {kTransmit, 1, 0, "invalid_request reason=connection_required", ""},
      },
      nullptr);
}

TEST_F(SessionTable, SixtyFourSessionsFillTheTableAndAPoisonedIdleOneMakesRoom) {
  std::vector<Row> rows;
  // Readers 0 to 63 take every slot, so the open for reader 64 finds none free.
  for (int r = 0; r < WE_SESSION_SLOTS; ++r) rows.push_back({kOpen, 1, r, "OK", "connect 1"});
  rows.push_back({kOpen, 1, 64, "pcsc_error operation=connect reason=session_limit", ""});
  // Reader 5 already belongs to caller 1, so this open is a reuse with no adapter call.
  rows.push_back({kOpen, 1, 5, "OK", ""});  // an open session is still reused at the limit
  play(rows, fake.adapter());
  we_session_poison_all(&table);
  // Every slot is poisoned but keeps its connection: the open reclaims the first one and disconnects it.
  play({{kOpen, 7, 64, "OK", "disconnect 1 0; connect 7"}}, fake.adapter());
  // A second reclaim takes another caller-1 slot. The finds below show reader 0's session gone and
  // reader 2's still there.
  play({{kOpen, 7, 65, "OK", "disconnect 1 0; connect 7"}}, fake.adapter());
  play({{kFind, 1, 0, "invalid_request reason=connection_required", ""}}, fake.adapter());
  play({{kFind, 1, 2, "OK", ""}}, fake.adapter());
}

TEST_F(SessionTable, PoisonedSlotsHaveTheirSecurityStateEnded) {
  we_session_status status{};
  we_session* handle = nullptr;
  we_reader_id id = reader_number(0);
  we_session_open(&status, &table, fake.adapter(), 1, id.bytes, 0, WE_PCSC_NO_DEADLINE, &handle);
  ASSERT_EQ(describe(status), "OK");
  // Every security field is set to a nonzero value, so the zero comparison after poisoning proves
  // poisoning cleared them.
  handle->security.active = 1;
  handle->security.next_counter = 5;
  memset(handle->security.nonce, 0x5A, sizeof handle->security.nonce);
  we_session_poison_reader(&table, fake.adapter(), id.bytes);
  we_security_state zero{};
  EXPECT_EQ(memcmp(&handle->security, &zero, sizeof zero), 0);
  fake.take_calls();
}

// Each call gets a null table and must simply return; the test passes by finishing.
TEST(SessionTableSetUp, ANullTableIsLeftAlone) {
  we_session_snapshot_lock(nullptr);
  we_session_snapshot_unlock(nullptr);
  we_session_table_lock(nullptr);
  we_session_table_unlock(nullptr);
}

}  // namespace
