// The real adapter against a private pcscd with two virtual readers and virtual cards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter_support.h"
#include "support/alloc_sweep.h"
#include "support/pcsc_fixture.h"

namespace {

// Two distinct owners. kOwner makes the connections, and kStranger checks that another owner is
// refused or gets its own handle.
constexpr uint32_t kOwner = 7;
constexpr uint32_t kStranger = 8;
const char* kT1Atr = "3B80800101";  // T=0 and T=1: the service picks T=1
// The connect cases expect protocol 1 for this ATR and 2 for kT1Atr.
const char* kT0Atr = "3B00";

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rig's pcscd and virtual readers must be present; each test then starts with an
    // established context.
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_NE(adapter.a, nullptr);
    ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  }
  RealAdapter adapter;
};

TEST_F(Adapter, ListsBothReadersWithPresenceAndAtr) {
  // Both readers are empty. An empty reader's ATR is blank, so each entry ends in "0 ".
  EXPECT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  VirtualCard card(1, {"--atr", kT0Atr});
  ASSERT_TRUE(card.insert());
  EXPECT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 1 3B00");
  // The adapter reports plug-and-play support with this service.
  EXPECT_EQ(we_pcsc_real_pnp_supported(adapter.a), 1u);
}

TEST_F(Adapter, IdentifiersStayAcrossListingsAndReestablish) {
  we_reader_id first = adapter.id_of(kVirtualReader0);
  we_reader_id second = adapter.id_of(kVirtualReader1);
  // Ids are 16 bytes: the two readers differ, and a later listing gives reader 0 the same id.
  EXPECT_NE(memcmp(first.bytes, second.bytes, 16), 0);
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader0).bytes, first.bytes, 16), 0);
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  // A second release also succeeds. Listing after it fails as retryable kind 7.
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  EXPECT_EQ(adapter.listing(), "7 list_readers 0 1 -");
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  // Ids survive a release and a new establish.
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader0).bytes, first.bytes, 16), 0);
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader1).bytes, second.bytes, 16), 0);
}

TEST(AdapterLifecycle, OperationsWithoutContextReportALostService) {
  // Unlike the fixture, this test never calls establish.
  RealAdapter adapter;
  ASSERT_NE(adapter.a, nullptr);
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  EXPECT_EQ(adapter.listing(), "7 list_readers 0 1 -");
  we_pcsc_connection* connection = nullptr;
  EXPECT_EQ(describe(adapter.connect(kOwner, we_reader_id{}, 1, &connection)), "7 connect 0 1 -");
  // 9 is not a wait event, so the check below shows that a failed wait still writes
  // WE_PCSC_WAIT_NONE.
  uint32_t event = 9;
  EXPECT_EQ(describe(adapter.wait(deadline_in(10), &event)), "7 wait_status 0 1 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_NONE);
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
  // A null adapter reports no plug-and-play support, and destroying null is accepted.
  EXPECT_EQ(we_pcsc_real_pnp_supported(nullptr), 0u);
  we_pcsc_real_destroy(nullptr);
}

// Waits (up to five seconds) until a listing shows `expected`, each wait ending with a change or a timeout.
bool wait_for_listing(RealAdapter& adapter, const std::string& expected) {
  // 20 rounds of waits of up to 250 ms each bound the whole check at about five seconds. A failed
  // wait ends it early.
  for (int round = 0; round < 20; ++round) {
    if (adapter.listing() == expected) return true;
    uint32_t event = 0;
    we_pcsc_result r = adapter.wait(deadline_in(250), &event);
    if (r.kind != WE_PCSC_OK) return false;
  }
  return adapter.listing() == expected;
}

TEST_F(Adapter, InsertAndRemovalWakeTheWaitAndTheRegistryFollows) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  we_reader_id id = adapter.id_of(kVirtualReader0);
  VirtualCard card(0, {"--atr", kT1Atr});
  uint32_t event = 0;
  // The card goes in from another thread, so the wait below is likely already blocked when the
  // card arrives.
  std::thread inserter([&] { EXPECT_TRUE(card.insert()); });
  we_pcsc_result r = adapter.wait(deadline_in(5000), &event);
  inserter.join();
  EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  // The wait can end before the listing shows the card, so the listing is polled.
  EXPECT_TRUE(wait_for_listing(adapter, "Virtual PCD 00 00 1 3B80800101; Virtual PCD 00 01 0 "));

  std::thread remover([&] { EXPECT_TRUE(card.remove()); });
  r = adapter.wait(deadline_in(5000), &event);
  remover.join();
  EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  EXPECT_TRUE(wait_for_listing(adapter, "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 "));
  // The reader keeps its id after the card is removed.
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader0).bytes, id.bytes, 16), 0);
}

TEST_F(Adapter, ACardThatLeavesByItselfWakesTheWait) {
  // The card removes itself 700 ms after insertion, with no action by the test.
  VirtualCard card(0, {"--remove-after", "700"});
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(wait_for_listing(adapter, "Virtual PCD 00 00 1 3B80800101; Virtual PCD 00 01 0 "));
  uint32_t event = 0;
  EXPECT_EQ(describe(adapter.wait(deadline_in(5000), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  EXPECT_TRUE(wait_for_listing(adapter, "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 "));
}

// A command's listing must not swallow a change before the watcher's wait has seen it: the wait compares with
// what the last wait saw, not with the last listing.
TEST_F(Adapter, AChangeAListingSawFirstStillWakesTheWait) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  uint32_t event = 0;
  // A first wait of 300 ms times out and records the reader states it saw.
  EXPECT_EQ(describe(adapter.wait(deadline_in(300), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  VirtualCard card(1);
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(wait_for_listing(adapter, "Virtual PCD 00 00 0 ; Virtual PCD 00 01 1 3B80800101"));
  // The listing already showed the card, yet this wait still reports the change.
  EXPECT_EQ(describe(adapter.wait(deadline_in(2000), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  // Seen once, it wakes no further wait.
  EXPECT_EQ(describe(adapter.wait(deadline_in(300), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
}

// Before the first listing no reader is tracked: the wait sleeps on the adapter itself.
TEST_F(Adapter, AWaitWithoutTrackedReadersEndsByTimeCancelOrRelease) {
  uint32_t event = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.wait(deadline_in(200), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  // 190 ms leaves slack for clock granularity around the 200 ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  start = std::chrono::steady_clock::now();
  // With no readers tracked, even an unbounded wait returns TIMEOUT, no sooner than about a
  // second.
  EXPECT_EQ(describe(adapter.wait(WE_PCSC_NO_DEADLINE, &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  for (bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "release" : "cancel");
    we_pcsc_result r{};
    std::thread waiter([&] { r = adapter.wait(deadline_in(5000), &event); });
    // The 100 ms pause lets the waiter block before release or cancel runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = std::chrono::steady_clock::now();
    // Only the leading "0 " is compared, because release and cancel carry different operation
    // names.
    EXPECT_EQ(describe(by_release ? adapter.release() : adapter.cancel()).substr(0, 2), "0 ");
    waiter.join();
    // Either call must end the blocked wait within 500 ms, with WE_PCSC_WAIT_CANCELLED.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
    EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
  }
}

// share is the mode passed to connect, 1 shared and 0 exclusive. shared and protocol are what
// connect must report in its info.
struct ConnectCase {
  const char* atr;
  int share;
  uint32_t shared;
  uint32_t protocol;
};

TEST_F(Adapter, ConnectsToT0AndT1CardsInBothShareModes) {
  const ConnectCase kCases[] = {
      {kT1Atr, 1, 1, 2},
      {kT1Atr, 0, 0, 2},
      {kT0Atr, 1, 1, 1},
      {kT0Atr, 0, 0, 1},
  };
  for (const ConnectCase& c : kCases) {
    SCOPED_TRACE(std::string(c.atr) + " share " + std::to_string(c.share));
    // --exact maps one command to its answer. The second command below has no rule and gets 6D00.
    VirtualCard card(1, {"--atr", c.atr, "--exact", "0001020304=AABB9000"});
    ASSERT_TRUE(card.insert());
    we_reader_id id = adapter.id_of(kVirtualReader1);
    we_pcsc_connection* connection = nullptr;
    we_pcsc_connect_info info{};
    ASSERT_EQ(describe(adapter.connect(kOwner, id, c.share, &connection, &info)), "0 connect 0 0 -");
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(info.shared, c.shared);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(hex_of(info.atr, info.atr_length), c.atr);
    EXPECT_EQ(adapter.transmit(kOwner, connection, "0001020304"), "AABB9000");
    EXPECT_EQ(adapter.transmit(kOwner, connection, "00A4040000"), "6D00");
    // A second connection: shared mode allows it, exclusive refuses it.
    we_pcsc_connection* other = nullptr;
    // The second connection comes from kStranger while kOwner's connection is still open.
    we_pcsc_result second = adapter.connect(kStranger, id, 1, &other);
    if (c.share == 1) {
      EXPECT_EQ(describe(second), "0 connect 0 0 -");
      EXPECT_EQ(describe(adapter.disconnect(kStranger, other)), "0 disconnect 0 0 -");
    } else {
      // Exclusive mode refuses it as kind 3 with the service's code and leaves other null.
      EXPECT_EQ(describe(second), "3 connect 8010000B 0 -");
      EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
  }
}

TEST_F(Adapter, ConnectRefusesUnknownReadersEmptyReadersAndPassedDeadlines) {
  we_reader_id id = adapter.id_of(kVirtualReader0);
  we_pcsc_connection* connection = nullptr;
  we_pcsc_connect_info info;
  // The 0x55 fill shows that a failed connect clears atr_length itself.
  memset(&info, 0x55, sizeof info);
  // Reader 0 holds no card, so connect fails as kind 2 with the service's code.
  EXPECT_EQ(describe(adapter.connect(kOwner, id, 1, &connection, &info)), "2 connect 8010000C 0 -");
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(info.atr_length, 0u);
  we_reader_id unknown{};
  // An id that no listing gave fails as kind 1; a deadline already past, on the next line, fails
  // as kind 4.
  EXPECT_EQ(describe(adapter.connect(kOwner, unknown, 1, &connection)), "1 connect 0 0 -");
  EXPECT_EQ(describe(adapter.connect(kOwner, id, 1, &connection, nullptr, deadline_in(0) - 1)), "4 connect 0 0 -");
  we_pcsc_result r{};
  // A null connection out-pointer is refused as kind 7, not retryable.
  adapter.a->connect(&r, adapter.a, kOwner, id.bytes, 1, WE_PCSC_NO_DEADLINE, nullptr, nullptr);
  EXPECT_EQ(describe(r), "7 connect 0 0 -");
}

// Connect and wait fail cleanly when memory runs out; an exclusive connection refused that way leaves no card
// handle behind (the next run connects exclusively again).
TEST_F(Adapter, ConnectAndWaitFailCleanlyWhenMemoryRunsOut) {
  VirtualCard card(1, {"--exact", "80CA0000=9000"});
  ASSERT_TRUE(card.insert());
  we_reader_id id = adapter.id_of(kVirtualReader1);
  alloc_sweep([&] {
    we_pcsc_connection* connection = nullptr;
    // Share 0 is exclusive. A card handle left behind by a failed run would make the next run's
    // connect fail with the sharing code instead of kind 7.
    we_pcsc_result r = adapter.connect(kOwner, id, 0, &connection);
    if (r.kind != WE_PCSC_OK) {
      EXPECT_EQ(describe(r), "7 connect 0 0 -");
      EXPECT_EQ(connection, nullptr);
      return false;
    }
    EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000"), "9000");
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
    return true;
  });
  alloc_sweep([&] {
    uint32_t event = 9;
    // A deadline of now makes a successful wait end at once with TIMEOUT. A failed wait must leave
    // event at WE_PCSC_WAIT_NONE.
    we_pcsc_result r = adapter.wait(deadline_in(0), &event);
    if (r.kind != WE_PCSC_OK) {
      EXPECT_EQ(describe(r), "7 wait_status 0 0 -");
      EXPECT_EQ(event, WE_PCSC_WAIT_NONE);
      return false;
    }
    EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
    return true;
  });
}

class CardOnReader1 : public Adapter {
 protected:
  // Inserts a card on reader 1 with the given rules, records its id and opens kOwner's shared
  // connection.
  void insert(std::vector<std::string> args) {
    card = std::make_unique<VirtualCard>(1, std::move(args));
    ASSERT_TRUE(card->insert());
    id = adapter.id_of(kVirtualReader1);
    ASSERT_EQ(describe(adapter.connect(kOwner, id, 1, &connection)), "0 connect 0 0 -");
  }
  void TearDown() override {
    // Tests that disconnect themselves set connection to null, so this does not disconnect twice.
    if (connection) adapter.disconnect(kOwner, connection);
  }
  std::unique_ptr<VirtualCard> card;
  we_reader_id id{};
  we_pcsc_connection* connection = nullptr;
};

TEST_F(CardOnReader1, TransmitCollectsAChainAndReportsMalformedAnswers) {
  std::string sixteen = "000102030405060708090A0B0C0D0E0F";
  // The rules cover a chained answer, an endless chain, answers of 300 and 258 bytes, a plain
  // status and a delayed 9000.
  insert({"--exact", "80CA0000=6110", "--exact", "00C0000010=" + sixteen + "9000",  //
          "--exact", "80CB0000=AA6101", "--prefix", "00C0=BB6101",                  //
          "--exact", "80CC0000=size:300", "--exact", "80CD0000=size:258",           //
          "--exact", "80CE0000=6A82", "--exact", "80CF0000=9000@300"});
  // size:258 answers 256 counting bytes and 90 00: exactly the buffer.
  std::vector<uint8_t> full(258);
  for (int i = 0; i < 256; ++i) full[i] = static_cast<uint8_t>(i);
  full[256] = 0x90;
  const std::string exactly_full = hex_of(full.data(), full.size());
  struct Row {
    const char* command;
    uint64_t capacity;
    int deadline_ms;  // negative: none
    std::string expected;
  };
  // 80CA0000 returns the sixteen bytes of the follow-up rule and 9000, so the adapter sent that
  // follow-up itself. 80CB0000 chains forever and stops at a limit even with 4096 bytes of room.
  // 300 bytes overflow a 258-byte buffer, while exactly 258 fit. 6A82 comes back as an answer, not
  // an error. The delayed 9000 misses a 100 ms deadline but meets a 2000 ms one.
  const Row kRows[] = {
      {"80CA0000", 258, -1, sixteen + "9000"},
      {"80CB0000", 4096, -1, "6 transmit 0 0 get_response_limit"},
      {"80CC0000", 258, -1, "6 transmit 0 0 response_overflow"},
      {"80CD0000", 258, -1, exactly_full},
      {"80CE0000", 258, -1, "6A82"},
      {"80CF0000", 258, 100, "4 transmit 0 0 -"},
      {"80CF0000", 258, 2000, "9000"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.command);
    uint64_t deadline = row.deadline_ms < 0 ? WE_PCSC_NO_DEADLINE : deadline_in(row.deadline_ms);
    EXPECT_EQ(adapter.transmit(kOwner, connection, row.command, row.capacity, deadline), row.expected);
  }
}

// pcsc-lite carries commands of at most 65,548 bytes and answers a longer one with "insufficient buffer", which
// reads like an answer too long for the buffer; such commands are refused before they reach the service.
TEST_F(CardOnReader1, CommandsLongerThanTheServiceCarriesAreRefusedUnsent) {
  // The rig directory comes from the environment; the virtual card writes each command it receives
  // to this record.
  std::string record = std::string(getenv("FENU_PCSC_RIG_DIR")) + "/long.record";
  insert({"--prefix", "80CA=9000", "--record", record});
  struct Row {
    size_t length;
    const char* expected;
  };
  // 65549 is one past the 65,548 bytes the service carries, and 1 << 20 is far beyond it.
  const Row kRows[] = {
      {65535, "9000"},  // the longest the rig's reader driver carries
      {65549, "7 transmit 0 0 command_too_long"},
      {1 << 20, "7 transmit 0 0 command_too_long"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.length);
    std::vector<uint8_t> command(row.length, 0x00);
    // Only the first two bytes are set and the rest stay zero, so every row matches the 80CA
    // prefix rule.
    command[0] = 0x80;
    command[1] = 0xCA;
    uint8_t response[258];
    uint64_t length = 0;
    we_pcsc_result r{};
    adapter.a->transmit(&r, adapter.a, kOwner, connection, command.data(), command.size(), WE_PCSC_NO_DEADLINE,
                        response, sizeof response, &length);
    EXPECT_EQ(r.kind == WE_PCSC_OK ? hex_of(response, length) : describe(r), row.expected);
  }
  // Only the command that was sent reached the card.
  std::ifstream in(record);
  size_t commands = 0;
  // rfind with position 0 tests whether the line starts with 80CA.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("80CA", 0) == 0) ++commands;
  // Exactly one line: the two refused commands never reached the card.
  EXPECT_EQ(commands, 1u);
}

TEST_F(CardOnReader1, ACardPulledDuringTheCommandGivesAShortResponse) {
  insert({"--exact", "80CA0000=remove"});
  // The card leaves while answering, and the adapter reports a short response.
  EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000"), "6 transmit 0 0 short_response");
  card->stop();
  ASSERT_TRUE(pcsc_rig::wait_card(kVirtualReader1, false));
  // Once the reader shows no card, the same connection fails as kind 2; only that prefix is
  // checked.
  EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000").substr(0, 11), "2 transmit ");
}

TEST_F(CardOnReader1, OnlyTheOwnerTransmitsAndDisconnects) {
  insert({"--exact", "80CA0000=9000"});
  // kStranger may neither transmit nor disconnect on kOwner's connection. Both attempts fail as
  // kind 5, and the connection keeps working for kOwner.
  EXPECT_EQ(adapter.transmit(kStranger, connection, "80CA0000"), "5 transmit 0 0 -");
  EXPECT_EQ(describe(adapter.disconnect(kStranger, connection)), "5 disconnect 0 0 -");
  EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000"), "9000");
  EXPECT_EQ(describe(adapter.disconnect(kOwner, nullptr)), "7 disconnect 0 0 -");
  // length starts at 5 to show that a refused transmit resets it to 0.
  uint64_t length = 5;
  we_pcsc_result r{};
  uint8_t command[4] = {0x80, 0xCA, 0, 0};
  adapter.a->transmit(&r, adapter.a, kOwner, nullptr, command, 4, WE_PCSC_NO_DEADLINE, nullptr, 0, &length);
  EXPECT_EQ(describe(r), "7 transmit 0 0 -");
  EXPECT_EQ(length, 0u);
}

TEST_F(CardOnReader1, DisconnectWithResetResetsTheCard) {
  std::string record = std::string(getenv("FENU_PCSC_RIG_DIR")) + "/reset.record";
  insert({"--exact", "80CA0000=9000", "--record", record});
  we_pcsc_connection* other = nullptr;
  // A second, shared handle from kStranger shows what the reset does to the card.
  ASSERT_EQ(describe(adapter.connect(kStranger, id, 1, &other)), "0 connect 0 0 -");
  EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000"), "9000");
  std::ifstream before(record);
  std::stringstream seen_before;
  seen_before << before.rdbuf();
  // Disposition 1 resets the card as the connection closes.
  EXPECT_EQ(describe(adapter.disconnect(kOwner, connection, 1)), "0 disconnect 0 0 -");
  // Cleared so TearDown does not disconnect it again.
  connection = nullptr;
  // The other handle learns of the reset.
  EXPECT_EQ(adapter.transmit(kStranger, other, "80CA0000"), "6 transmit 80100068 0 -");
  std::ifstream after(record);
  std::stringstream seen_after;
  seen_after << after.rdbuf();
  // Only what the record gained after the disconnect is searched for a control entry.
  std::string added = seen_after.str().substr(seen_before.str().size());
  EXPECT_NE(added.find("control "), std::string::npos) << added;
  EXPECT_EQ(describe(adapter.disconnect(kStranger, other)), "0 disconnect 0 0 -");
}

TEST_F(Adapter, CancelBeforeAWaitEndsTheNextWaitOnly) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  // A cancel with no wait running is kept for the next wait.
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
  uint32_t event = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.wait(WE_PCSC_NO_DEADLINE, &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
  // That wait ends at once, as cancelled, despite having no deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.wait(deadline_in(300), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  // The cancel is used up, so the next wait runs its full 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST_F(Adapter, CancelEndsARunningWait) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  uint32_t event = 0;
  we_pcsc_result r{};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    r = adapter.wait(WE_PCSC_NO_DEADLINE, &event);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The flag shows the wait was still blocked 300 ms in.
  EXPECT_FALSE(done);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
  waiter.join();
  // Cancel must end the wait within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
}

// A blocked wait must not hold up listing or card traffic on the other context.
TEST_F(CardOnReader1, ListAndTransmitRunBesideABlockedWait) {
  insert({"--exact", "80CA0000=9000"});
  uint32_t event = 0;
  we_pcsc_result r{};
  std::thread waiter([&] { r = adapter.wait(WE_PCSC_NO_DEADLINE, &event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  // Listing and transmit must both finish within a second while the waiter is blocked.
  EXPECT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 1 3B80800101");
  EXPECT_EQ(adapter.transmit(kOwner, connection, "80CA0000"), "9000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Cancel releases the waiter so the thread can be joined.
  adapter.cancel();
  waiter.join();
  EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
}

// Wait, cancel and list from two threads; a release at the end must not hang on the running wait.
TEST_F(Adapter, WaitCancelAndListFromTwoThreads) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
  std::atomic<bool> stop{false};
  std::atomic<int> waits{0};
  std::thread waiter([&] {
    while (!stop) {
      uint32_t event = 0;
      // Each 50 ms wait ends by time, by a cancel from the main thread or by a change.
      we_pcsc_result r = adapter.wait(deadline_in(50), &event);
      if (r.kind != WE_PCSC_OK) {
        // After the release below, a wait fails as retryable kind 7, which ends the loop.
        EXPECT_EQ(describe(r), "7 wait_status 0 1 -");
        break;
      }
      EXPECT_TRUE(event == WE_PCSC_WAIT_TIMEOUT || event == WE_PCSC_WAIT_CANCELLED || event == WE_PCSC_WAIT_CHANGED);
      ++waits;
    }
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < end) {
    // Every 5 ms for 800 ms, the main thread lists and cancels while the waiter keeps waiting.
    EXPECT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ");
    EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // Release runs while the waiter may be inside a wait, and it must still return.
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  waiter.join();
  // At least one wait completed normally.
  EXPECT_GT(waits.load(), 0);
}

}  // namespace
