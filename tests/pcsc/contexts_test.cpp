// The real adapter while a card is slow: the card's own connection waits for it, nothing else does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "adapter_support.h"
#include "support/pcsc_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSlowOwner = 1;
constexpr uint32_t kOtherOwner = 2;
constexpr int kSlowMs = 4000;   // the slow card's answer time
constexpr int kBoundMs = 1500;  // generous for any call beside it, even under a sanitizer
const std::string kBothPresent = "Virtual PCD 00 00 1 3B80800101; Virtual PCD 00 01 1 3B80800101";

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until the deadline, a cancel or a failure, past any reader changes; "result event N".
std::string wait_past_changes(RealAdapter& adapter, uint64_t deadline) {
  for (;;) {
    uint32_t event = 0;
    we_pcsc_result r = adapter.wait(deadline, &event);
    if (r.kind != WE_PCSC_OK || event != WE_PCSC_WAIT_CHANGED) return describe(r) + " event " + std::to_string(event);
  }
}

class SlowCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_TRUE(slow.insert());
    ASSERT_TRUE(fast.insert());
    ASSERT_NE(adapter.a, nullptr);
    ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
    ASSERT_EQ(adapter.listing(), kBothPresent);
    slow_id = adapter.id_of(kVirtualReader0);
    fast_id = adapter.id_of(kVirtualReader1);
  }

  VirtualCard slow{0, {"--exact", "80CA0000=9000@" + std::to_string(kSlowMs), "--exact", "80CB0000=9000"}};
  VirtualCard fast{1, {"--exact", "80CA0000=01029000"}};
  RealAdapter adapter;
  we_reader_id slow_id{};
  we_reader_id fast_id{};
};

// Each row runs on its own thread, all of them while the slow card's command is in flight, and must finish well
// before the card answers. Two listings run at once, so their lists are not read here (callers read a list under
// the snapshot lock); the registry is checked afterwards.
TEST_F(SlowCard, HoldsUpNothingButItsOwnConnection) {
  we_pcsc_connection* slow_connection = nullptr;
  ASSERT_EQ(describe(adapter.connect(kSlowOwner, slow_id, 1, &slow_connection)), "0 connect 0 0 -");

  struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  const Row kRows[] = {
      {"list",
       [&] {
         we_reader_list* list = nullptr;
         return describe(adapter.list(&list));
       },
       "0 list_readers 0 0 -"},
      {"a second list at the same time",
       [&] {
         we_reader_list* list = nullptr;
         return describe(adapter.list(&list));
       },
       "0 list_readers 0 0 -"},
      {"connect, transmit and disconnect on the other reader",
       [&] {
         we_pcsc_connection* connection = nullptr;
         std::string s = describe(adapter.connect(kOtherOwner, fast_id, 0, &connection));
         if (!connection) return s;
         s += "; " + adapter.transmit(kOtherOwner, connection, "80CA0000");
         return s + "; " + describe(adapter.disconnect(kOtherOwner, connection));
       },
       "0 connect 0 0 -; 01029000; 0 disconnect 0 0 -"},
      // Waits share one context, so a wait and a cancelled wait run one after the other. The other row's
      // connections change its reader's state, which may wake a wait early; such a wait is simply repeated.
      {"a wait to its deadline, then a wait ended by cancel",
       [&] {
         std::string s = wait_past_changes(adapter, deadline_in(300));
         std::string cancelled;
         std::atomic<bool> returned{false};
         std::thread waiter([&] {
           cancelled = wait_past_changes(adapter, WE_PCSC_NO_DEADLINE);
           returned = true;
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // Repeated until the waiting thread returns, as a stopping watcher does.
         while (!returned) {
           we_pcsc_result r = adapter.cancel();
           if (r.kind != WE_PCSC_OK) s += "; cancel " + describe(r);
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         waiter.join();
         return s + "; " + cancelled;
       },
       "0 wait_status 0 0 - event 2; 0 wait_status 0 0 - event 3"},
  };

  std::string slow_answer;
  int64_t slow_ms = 0;
  std::thread slow_command([&] {
    auto start = Clock::now();
    slow_answer = adapter.transmit(kSlowOwner, slow_connection, "80CA0000");
    slow_ms = ms_since(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr size_t kCount = sizeof kRows / sizeof kRows[0];
  std::string outcomes[kCount];
  int64_t durations[kCount] = {};
  std::thread threads[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    threads[i] = std::thread([&, i] {
      auto start = Clock::now();
      outcomes[i] = kRows[i].run();
      durations[i] = ms_since(start);
    });
  }
  for (std::thread& t : threads) t.join();
  slow_command.join();

  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(outcomes[i], kRows[i].expected);
    EXPECT_LT(durations[i], kBoundMs);
  }
  // The slow card did hold its command this long, so every row ran beside it.
  EXPECT_EQ(slow_answer, "9000");
  EXPECT_GE(slow_ms, kSlowMs - 500);
  EXPECT_EQ(adapter.listing(), kBothPresent);
  EXPECT_EQ(adapter.transmit(kSlowOwner, slow_connection, "80CB0000"), "9000");
  EXPECT_EQ(describe(adapter.disconnect(kSlowOwner, slow_connection)), "0 disconnect 0 0 -");
}

// Every operation from several threads at once, for the thread checker: two listers, card traffic on both
// readers, and a waiter with its canceller; then a release while the waiter and the canceller still run. Listings
// run concurrently and are checked only by their results.
TEST_F(SlowCard, EveryOperationFromSeveralThreadsAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<bool> stop_waits{false};
  auto until = [](std::atomic<bool>& flag, std::function<void()> step) {
    return std::thread([&flag, step] {
      while (!flag) step();
    });
  };
  std::vector<std::thread> threads;
  for (int lister = 0; lister < 2; ++lister) {
    threads.push_back(until(stop, [&] {
      we_reader_list* list = nullptr;
      EXPECT_EQ(describe(adapter.list(&list)), "0 list_readers 0 0 -");
    }));
  }
  struct Traffic {
    uint32_t owner;
    we_reader_id id;
    const char* command;
    const char* answer;
  };
  for (const Traffic& t :
       {Traffic{kSlowOwner, slow_id, "80CB0000", "9000"}, Traffic{kOtherOwner, fast_id, "80CA0000", "01029000"}}) {
    threads.push_back(until(stop, [&, t] {
      we_pcsc_connection* connection = nullptr;
      ASSERT_EQ(describe(adapter.connect(t.owner, t.id, 1, &connection)), "0 connect 0 0 -");
      EXPECT_EQ(adapter.transmit(t.owner, connection, t.command), t.answer);
      EXPECT_EQ(describe(adapter.disconnect(t.owner, connection)), "0 disconnect 0 0 -");
    }));
  }
  std::atomic<bool> released{false};
  std::thread waiter = until(stop_waits, [&] {
    uint32_t event = 0;
    bool before = !released;
    we_pcsc_result r = adapter.wait(deadline_in(100), &event);
    // A wait that started before the release ends by it; one after it finds no context.
    if (r.kind != WE_PCSC_OK || !before) {
      EXPECT_EQ(describe(r), "7 wait_status 0 1 -");
    }
  });
  std::thread canceller = until(stop_waits, [&] {
    EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(adapter.listing(), kBothPresent);
  EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  released = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_waits = true;
  waiter.join();
  canceller.join();
}

// Connections made and ended on several threads at once, so that contexts are made and released beside other
// threads' disconnects: the service library crashed on this until they took turns.
TEST_F(SlowCard, ConnectionsComeAndGoOnSeveralThreadsAtOnce) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t owner = 10; owner < 14; ++owner) {
    threads.emplace_back([&, owner] {
      const we_reader_id id = owner % 2 ? fast_id : slow_id;
      while (!stop) {
        we_pcsc_connection* connection = nullptr;
        ASSERT_EQ(describe(adapter.connect(owner, id, 1, &connection)), "0 connect 0 0 -");
        ASSERT_EQ(describe(adapter.disconnect(owner, connection)), "0 disconnect 0 0 -");
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(adapter.listing(), kBothPresent);
}

}  // namespace
