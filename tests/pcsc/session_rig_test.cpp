// The session table over the real adapter beside a private pcscd: the same rules as over the injected adapter,
// and a transmit in flight on a slow card while the watcher poisons the reader or the owner closes the session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "adapter_support.h"
#include "session_support.h"
#include "support/pcsc_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kSlowMs = 1500;

struct Transmitted {
  std::string status;
  uint64_t length = 0;
  int64_t elapsed_ms = 0;
};

class SessionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_TRUE(slow.insert());
    ASSERT_TRUE(plain.insert());
    ASSERT_NE(real.a, nullptr);
    ASSERT_EQ(describe(real.establish()), "0 establish_context 0 0 -");
    r0 = real.id_of(kVirtualReader0);
    r1 = real.id_of(kVirtualReader1);
    ASSERT_EQ(we_session_table_init(&table), 0);
  }
  void TearDown() override {
    we_session_close_all(&table, counted.adapter());
    we_session_table_destroy(&table);
  }

  std::string open(uint32_t caller, const we_reader_id& id, int share_mode = 0) {
    we_session_status s{};
    we_session* handle = nullptr;
    we_session_open(&s, &table, counted.adapter(), caller, id.bytes, share_mode, deadline_in(5000), &handle);
    return describe(s);
  }
  std::string close(uint32_t caller, const we_reader_id& id) {
    we_session_status s{};
    we_session_close(&s, &table, counted.adapter(), caller, id.bytes, 0);
    return describe(s);
  }
  std::string find(uint32_t caller, const we_reader_id& id) {
    we_session_status s{};
    we_session* handle = nullptr;
    we_session_find(&s, &table, caller, id.bytes, &handle);
    return describe(s);
  }
  Transmitted transmit(uint32_t caller, const we_reader_id& id, const std::string& command) {
    auto bytes = bytes_of(command);
    uint8_t response[258];
    Transmitted t;
    t.length = 777;
    we_session_status s{};
    auto start = steady_clock::now();
    we_session_transmit(&s, &table, counted.adapter(), caller, id.bytes, bytes.data(), bytes.size(), deadline_in(10000),
                        response, sizeof response, &t.length);
    t.elapsed_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    t.status = describe(s);
    if (s.code == WE_STATUS_OK) t.status += " " + hex_of(response, t.length);
    return t;
  }

  VirtualCard slow{0, {"--exact", "80CA0000=01029000@" + std::to_string(kSlowMs), "--exact", "80CB0000=9000"}};
  VirtualCard plain{1, {"--exact", "80CA0000=03049000"}};
  RealAdapter real;
  CountingAdapter counted{real.a};
  we_session_table table{};
  we_reader_id r0{};
  we_reader_id r1{};
};

TEST_F(SessionRig, OwnershipReuseAndPoisoningOverTheRealService) {
  struct Row {
    const char* what;
    std::function<std::string()> run;
    const char* expected;
    int connects;  // the adapter's counts after the row
    int disconnects;
  };
  const Row rows[] = {
      {"transmit without session", [&] { return transmit(1, r1, "80CA0000").status; },
       "invalid_request reason=connection_required", 0, 0},
      {"open", [&] { return open(1, r1); }, "OK", 1, 0},
      {"open again reuses", [&] { return open(1, r1); }, "OK", 1, 0},
      {"another caller", [&] { return open(2, r1); }, "sharing_violation", 1, 0},
      {"another caller's transmit", [&] { return transmit(2, r1, "80CA0000").status; }, "not_owner", 1, 0},
      {"another caller's close", [&] { return close(2, r1); }, "not_owner", 1, 0},
      {"transmit", [&] { return transmit(1, r1, "80CA0000").status; }, "OK 03049000", 1, 0},
      {"unknown command", [&] { return transmit(1, r1, "00B0000000").status; }, "OK 6D00", 1, 0},
      {"poison",
       [&] {
         we_session_poison_reader(&table, counted.adapter(), r1.bytes);
         return std::to_string(we_session_is_poisoned(&table, 1, r1.bytes));
       },
       "1", 1, 1},
      {"transmit after poisoning", [&] { return transmit(1, r1, "80CA0000").status; }, "no_card", 1, 1},
      {"another caller reclaims", [&] { return open(2, r1); }, "OK", 2, 1},
      {"and transmits", [&] { return transmit(2, r1, "80CA0000").status; }, "OK 03049000", 2, 1},
      {"service lost",
       [&] {
         we_session_poison_all(&table);
         return transmit(2, r1, "80CA0000").status;
       },
       "no_card", 2, 1},
      {"owner closes the poisoned session", [&] { return close(2, r1); }, "OK", 2, 2},
      {"gone", [&] { return find(2, r1); }, "invalid_request reason=connection_required", 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.run(), r.expected);
    EXPECT_EQ(counted.connects.load(), r.connects);
    EXPECT_EQ(counted.disconnects.load(), r.disconnects);
  }
}

TEST_F(SessionRig, ACardPulledDuringASlowTransmitIsDisconnectedOnceTheTransmitReturns) {
  ASSERT_EQ(open(1, r0), "OK");
  Transmitted t;
  std::thread worker([&] { t = transmit(1, r0, "80CA0000"); });
  while (counted.transmits_running.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  auto start = steady_clock::now();
  we_session_poison_reader(&table, counted.adapter(), r0.bytes);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(), 500);
  EXPECT_EQ(counted.disconnects.load(), 0);  // not under the running transmit
  EXPECT_EQ(we_session_is_poisoned(&table, 1, r0.bytes), 1);
  worker.join();
  EXPECT_EQ(t.status, "no_card");  // whatever the card answered
  EXPECT_EQ(t.length, 0u);
  EXPECT_GE(t.elapsed_ms, kSlowMs - 100);
  EXPECT_EQ(counted.disconnects.load(), 1);
  EXPECT_EQ(counted.disconnects_during_transmit.load(), 0);
  // The slot stays, poisoned, until its owner disconnects; that makes no second disconnect.
  EXPECT_EQ(transmit(1, r0, "80CB0000").status, "no_card");
  EXPECT_EQ(close(1, r0), "OK");
  EXPECT_EQ(counted.disconnects.load(), 1);
  EXPECT_EQ(find(1, r0), "invalid_request reason=connection_required");
  // The card still works for a new session.
  EXPECT_EQ(open(1, r0), "OK");
  EXPECT_EQ(transmit(1, r0, "80CB0000").status, "OK 9000");
}

TEST_F(SessionRig, AnOwnerClosingDuringASlowTransmitIsAnsweredAtOnceAndTheWorkerFinishesTheClose) {
  ASSERT_EQ(open(1, r0), "OK");
  Transmitted t;
  std::thread worker([&] { t = transmit(1, r0, "80CA0000"); });
  while (counted.transmits_running.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  auto start = steady_clock::now();
  EXPECT_EQ(close(1, r0), "OK");
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(), 500);
  EXPECT_EQ(counted.disconnects.load(), 0);
  // The busy poisoned slot is passed over, not reclaimed: another caller's open goes to the service, which still
  // sees the running connection.
  EXPECT_EQ(open(2, r0), "sharing_violation operation=connect pcscCode=2148532235");
  EXPECT_EQ(counted.disconnects.load(), 0);
  worker.join();
  EXPECT_EQ(t.status, "no_card");
  EXPECT_EQ(counted.disconnects.load(), 1);
  EXPECT_EQ(counted.disconnects_during_transmit.load(), 0);
  EXPECT_EQ(find(1, r0), "invalid_request reason=connection_required");
}

TEST_F(SessionRig, PoisonAndCloseTogetherDuringATransmitMakeOneDisconnect) {
  ASSERT_EQ(open(1, r0), "OK");
  Transmitted t;
  std::thread worker([&] { t = transmit(1, r0, "80CA0000"); });
  while (counted.transmits_running.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::thread watcher([&] { we_session_poison_reader(&table, counted.adapter(), r0.bytes); });
  EXPECT_EQ(close(1, r0), "OK");
  watcher.join();
  worker.join();
  EXPECT_EQ(t.status, "no_card");
  EXPECT_EQ(counted.disconnects.load(), 1);
  EXPECT_EQ(counted.disconnects_during_transmit.load(), 0);
  EXPECT_EQ(find(1, r0), "invalid_request reason=connection_required");
}

// A shared card poisoned during a slow transmit: another caller's open takes a new slot beside the busy one, and
// every request names the slot of its own caller, whichever of the two comes first in the table. (The service may
// hold that connect until the card has answered; the old slot stays in use, poisoned, either way.)
TEST_F(SessionRig, ANewSessionBesideAPoisonedBusyOneServesItsOwnCaller) {
  ASSERT_EQ(open(1, r0, WE_PCSC_SHARE_SHARED), "OK");
  Transmitted t;
  std::thread worker([&] { t = transmit(1, r0, "80CA0000"); });
  while (counted.transmits_running.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  we_session_poison_reader(&table, counted.adapter(), r0.bytes);
  EXPECT_EQ(open(2, r0, WE_PCSC_SHARE_SHARED), "OK");
  EXPECT_EQ(counted.connects.load(), 2);
  EXPECT_EQ(find(2, r0), "OK");
  EXPECT_EQ(we_session_is_poisoned(&table, 2, r0.bytes), 0);
  EXPECT_EQ(find(1, r0), "OK");
  EXPECT_EQ(we_session_is_poisoned(&table, 1, r0.bytes), 1);
  EXPECT_EQ(transmit(1, r0, "80CB0000").status, "no_card");
  worker.join();
  EXPECT_EQ(t.status, "no_card");
  EXPECT_EQ(counted.disconnects.load(), 1);  // made by the transmit's return path
  // Only now: the adapter wrapper counts a disconnect during any running transmit, whatever the connection.
  EXPECT_EQ(transmit(2, r0, "80CB0000").status, "OK 9000");
  EXPECT_EQ(close(1, r0), "OK");
  EXPECT_EQ(counted.disconnects.load(), 1);
  EXPECT_EQ(find(1, r0), "not_owner");  // caller 1's slot is gone; the reader is caller 2's
  EXPECT_EQ(open(3, r0, WE_PCSC_SHARE_SHARED), "sharing_violation");
  EXPECT_EQ(close(2, r0), "OK");
  EXPECT_EQ(counted.disconnects.load(), 2);
  EXPECT_EQ(counted.disconnects_during_transmit.load(), 0);
}

}  // namespace
