#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/alloc.h"
#include "foundation/clock.h"

namespace {

TEST(Threads, JoinDeliversTheResultAndIdlesTheRecord) {
  we_thread thread;
  int argument = 41;
  ASSERT_EQ(we_thread_start(
                &thread, [](void* a) -> void* { return static_cast<int*>(a) + 1; }, &argument),
            0);
  void* result = nullptr;
  EXPECT_EQ(we_thread_join(&thread, &result), 0);
  EXPECT_EQ(result, &argument + 1);
  EXPECT_EQ(we_thread_join(&thread, &result), -1);  // already joined
}

TEST(Threads, StartFailsCleanlyWhenTheStartBlockIsRefused) {
  we_thread thread;
  we_alloc_fail_after(0);
  EXPECT_EQ(we_thread_start(
                &thread, [](void*) -> void* { return nullptr; }, nullptr),
            -1);
  we_alloc_fail_after(-1);
  EXPECT_EQ(we_thread_join(&thread, nullptr), -1);
}

TEST(Primitives, BudgetRefusesLocksAfterTheNth) {
  we_mutex a, b;
  we_cond c;
  we_thread_primitives_fail_after(2);
  EXPECT_EQ(we_mutex_init(&a), 0);
  EXPECT_EQ(we_cond_init(&c), 0);
  EXPECT_EQ(we_mutex_init(&b), -1);
  EXPECT_EQ(we_primitive_served, 2);
  we_thread_primitives_fail_after(-1);
  we_mutex_destroy(&a);
  we_cond_destroy(&c);
}

TEST(Conditions, TimedWaitWithZeroTimesOutAtOnce) {
  we_mutex mutex;
  we_cond cond;
  ASSERT_EQ(we_mutex_init(&mutex), 0);
  ASSERT_EQ(we_cond_init(&cond), 0);
  we_mutex_lock(&mutex);
  int64_t start = we_os_monotonic_ms();
  EXPECT_EQ(we_cond_wait_timeout(&cond, &mutex, 0), 1);
  EXPECT_EQ(we_cond_wait_timeout(&cond, &mutex, 30), 1);
  EXPECT_GE(we_os_monotonic_ms() - start, 29);
  we_mutex_unlock(&mutex);
  we_cond_destroy(&cond);
  we_mutex_destroy(&mutex);
}

// A producer/consumer hand-off through the lock and condition; the sanitizer build checks the ordering.
// Two threads take turns: each can only go on once the other's signal (or broadcast) wakes it, so a signal that
// wakes nobody ends in a timeout, which fails the test.
TEST(Conditions, SignalWakesAWaiterThatRetestsItsPredicate) {
  struct Shared {
    we_mutex mutex;
    we_cond cond;
    int turn = 0;
    int timeouts = 0;
  } shared;
  constexpr int kRounds = 200;
  ASSERT_EQ(we_mutex_init(&shared.mutex), 0);
  ASSERT_EQ(we_cond_init(&shared.cond), 0);
  // Takes the turns of one parity; wakes the other side with a signal or a broadcast.
  auto play = [](Shared* s, int parity, bool broadcast) {
    for (int round = 0; round < kRounds; ++round) {
      we_lock_guard lock(&s->mutex);
      while (s->turn % 2 != parity) {
        // Generous: the other side answers within microseconds unless its wake-up was lost.
        if (we_cond_wait_timeout(&s->cond, &s->mutex, 5000) != 0) {
          ++s->timeouts;
          return;
        }
      }
      ++s->turn;
      if (broadcast) {
        we_cond_broadcast(&s->cond);
      } else {
        we_cond_signal(&s->cond);
      }
    }
  };
  we_thread other;
  struct Args {
    Shared* shared;
    decltype(play)* run;
  } args{&shared, &play};
  ASSERT_EQ(we_thread_start(
                &other,
                [](void* raw) -> void* {
                  auto* a = static_cast<Args*>(raw);
                  (*a->run)(a->shared, 1, true);
                  return nullptr;
                },
                &args),
            0);
  play(&shared, 0, false);
  EXPECT_EQ(we_thread_join(&other, nullptr), 0);
  EXPECT_EQ(shared.timeouts, 0);
  EXPECT_EQ(shared.turn, 2 * kRounds);
  we_cond_destroy(&shared.cond);
  we_mutex_destroy(&shared.mutex);
}

TEST(Clocks, MonotonicAdvancesAndWallIsInThisCentury) {
  int64_t a = we_os_monotonic_ms();
  int64_t b = we_os_monotonic_ms();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
  EXPECT_GT(we_os_wall_ms(), 1700000000000ull);  // after November 2023
  EXPECT_LT(we_os_wall_ms(), 4102444800000ull);  // before 2100
}

}  // namespace
