// The real adapter when the service itself changes: no readers, killed during a wait or a listing, started
// again; and listing when memory runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "adapter_support.h"
#include "foundation/alloc.h"
#include "support/alloc_sweep.h"
#include "support/pcsc_fixture.h"

namespace {

const std::string kBothEmpty = "Virtual PCD 00 00 0 ; Virtual PCD 00 01 0 ";
const std::string kNoService = "7 list_readers 8010001D 1 -";

class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh"; }
  // Every test leaves the service running with its two readers.
  void TearDown() override { ASSERT_TRUE(pcsc_rig::start()); }
};

TEST_F(Service, WithoutReadersTheListIsEmptyAndWaitsStillEnd) {
  ASSERT_TRUE(pcsc_rig::start(true));
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  EXPECT_EQ(adapter.listing(), "");
  uint32_t event = 0;
  EXPECT_EQ(describe(adapter.wait(deadline_in(200), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  we_pcsc_result r{};
  std::thread waiter([&] { r = adapter.wait(WE_PCSC_NO_DEADLINE, &event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
  waiter.join();
  EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
}

TEST_F(Service, KilledDuringAWaitThenStartedAgainKeepsIdentifiers) {
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  ASSERT_EQ(adapter.listing(), kBothEmpty);
  we_reader_id first = adapter.id_of(kVirtualReader0);
  we_reader_id second = adapter.id_of(kVirtualReader1);

  uint32_t event = 9;
  we_pcsc_result r{};
  std::thread waiter([&] { r = adapter.wait(WE_PCSC_NO_DEADLINE, &event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pcsc_rig::kill_service());
  waiter.join();
  EXPECT_EQ(describe(r), "7 wait_status 80100013 1 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_NONE);
  EXPECT_EQ(adapter.listing(), kNoService);
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");  // the flag alone: nothing waits
  we_pcsc_connection* connection = nullptr;
  EXPECT_EQ(describe(adapter.connect(1, first, 1, &connection)), "7 connect 8010001D 1 -");
  adapter.release();
  EXPECT_EQ(describe(adapter.establish()), "7 establish_context 8010001D 1 -");

  ASSERT_TRUE(pcsc_rig::start());
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  EXPECT_EQ(adapter.listing(), kBothEmpty);
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader0).bytes, first.bytes, 16), 0);
  EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader1).bytes, second.bytes, 16), 0);
}

TEST_F(Service, KilledDuringListingReportsALostService) {
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  std::atomic<bool> lost{false};
  std::set<std::string> outcomes;
  std::thread lister([&] {
    for (int i = 0; i < 100000 && !lost; ++i) {
      std::string outcome = adapter.listing();
      outcomes.insert(outcome);
      if (outcome != kBothEmpty) lost = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pcsc_rig::kill_service());
  lister.join();
  ASSERT_TRUE(lost);
  // Every listing either saw both readers or the lost service, also when the service died in mid-call.
  for (const std::string& outcome : outcomes) {
    EXPECT_TRUE(outcome == kBothEmpty || outcome == kNoService || outcome == "7 list_readers 80100013 1 -") << outcome;
  }
  EXPECT_EQ(adapter.listing(), kNoService);
  adapter.release();
  ASSERT_TRUE(pcsc_rig::start());
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  EXPECT_EQ(adapter.listing(), kBothEmpty);
}

// Every connection holds a context of its own. When the service dies under it, the connection learns of the
// loss from its next call and lets its context go; a disconnect then ends it without asking the service. After the
// adapter's release and a new establish, a new connection works on the restarted service. A connection that is
// still open when the adapter releases its contexts keeps working and ends cleanly.
TEST_F(Service, ConnectionsOutliveALostServiceAndAReleasedAdapter) {
  VirtualCard card(1, {"--exact", "80CA0000=9000"});
  ASSERT_TRUE(card.insert());
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  we_reader_id id = adapter.id_of(kVirtualReader1);

  we_pcsc_connection* kept = nullptr;
  ASSERT_EQ(describe(adapter.connect(1, id, 1, &kept)), "0 connect 0 0 -");
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  EXPECT_EQ(adapter.transmit(1, kept, "80CA0000"), "9000");
  EXPECT_EQ(describe(adapter.disconnect(1, kept)), "0 disconnect 0 0 -");
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 1 3B80800101");

  we_pcsc_connection* lost = nullptr;
  ASSERT_EQ(describe(adapter.connect(1, id, 1, &lost)), "0 connect 0 0 -");
  EXPECT_EQ(adapter.transmit(1, lost, "80CA0000"), "9000");
  ASSERT_TRUE(pcsc_rig::kill_service());
  const std::string loss = adapter.transmit(1, lost, "80CA0000");
  EXPECT_TRUE(loss == "7 transmit 8010001D 1 -" || loss == "7 transmit 80100013 1 -") << loss;
  // The connection stays lost, also once the service is back.
  adapter.release();
  ASSERT_TRUE(pcsc_rig::start());
  ASSERT_TRUE(card.insert());
  EXPECT_EQ(adapter.transmit(1, lost, "80CA0000"), loss);

  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 0 ; Virtual PCD 00 01 1 3B80800101");
  we_pcsc_connection* fresh = nullptr;
  ASSERT_EQ(describe(adapter.connect(2, id, 1, &fresh)), "0 connect 0 0 -");
  EXPECT_EQ(adapter.transmit(2, fresh, "80CA0000"), "9000");
  EXPECT_EQ(describe(adapter.disconnect(1, lost)), "0 disconnect 0 0 -");
  EXPECT_EQ(describe(adapter.disconnect(2, fresh)), "0 disconnect 0 0 -");
}

// The service cuts long reader names at a byte count, inside a character if need be; the registry's names stay
// UTF-8 while connect still reaches the reader by the service's own bytes.
TEST_F(Service, ReaderNamesCutInsideACharacterAreListedAsUtf8) {
  std::string long_name = "Lecteur ";
  for (int i = 0; i < 70; ++i) long_name += "\xC3\xA9";
  setenv("FENU_VPCD_NAME", long_name.c_str(), 1);
  bool started = pcsc_rig::start();
  unsetenv("FENU_VPCD_NAME");
  ASSERT_TRUE(started);
  std::string kept = "Lecteur ";
  for (int i = 0; i < 56; ++i) kept += "\xC3\xA9";
  kept += "\xEF\xBF\xBD";  // the half character left by the cut
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  ASSERT_EQ(adapter.listing(), kept + " 00 00 0 ; " + kept + " 00 01 0 ");
  we_reader_id id = adapter.id_of((kept + " 00 00").c_str());
  we_pcsc_connection* connection = nullptr;
  // No card: the service found the reader by its name.
  EXPECT_EQ(describe(adapter.connect(1, id, 1, &connection)), "2 connect 8010000C 0 -");
}

// A listing that runs out of memory fails as kind 7 (not retryable) and keeps the previous readers, their
// identifiers and the tracked states.
TEST_F(Service, ListingFailsCleanlyWhenMemoryRunsOut) {
  VirtualCard card(0, {"--atr", "3B00"});
  ASSERT_TRUE(card.insert());
  RealAdapter adapter;
  ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  const std::string expected = "Virtual PCD 00 00 1 3B00; Virtual PCD 00 01 0 ";
  ASSERT_EQ(adapter.listing(), expected);
  we_reader_id first = adapter.id_of(kVirtualReader0);
  alloc_sweep(
      [&] {
        we_reader_list* list = nullptr;
        we_pcsc_result r = adapter.list(&list);
        bool ok = r.kind == WE_PCSC_OK;
        if (ok) {
          EXPECT_EQ(render(list), expected);
        } else {
          EXPECT_EQ(describe(r), "7 list_readers 0 0 -");
          EXPECT_EQ(list, nullptr);
        }
        return ok;
      },
      [&](bool ok, const SweepRun& run) {
        EXPECT_EQ(ok, !run.refused);
        EXPECT_EQ(adapter.listing(), expected);
        EXPECT_EQ(memcmp(adapter.id_of(kVirtualReader0).bytes, first.bytes, 16), 0);
      });
  // A wait after the failed listings still tracks the readers: a removal wakes it.
  uint32_t event = 0;
  std::thread remover([&] { EXPECT_TRUE(card.remove()); });
  EXPECT_EQ(describe(adapter.wait(deadline_in(5000), &event)), "0 wait_status 0 0 -");
  remover.join();
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
}

}  // namespace
