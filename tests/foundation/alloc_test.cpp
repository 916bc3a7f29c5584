/*
 * Tests the counted allocator: a process budget and a per-thread budget that refuse requests once
 * N are served, the served and refused counters, a free observer that sees a block's bytes before
 * release, and size arithmetic checked for overflow. Every fixture test resets both budgets to -1,
 * which means unlimited, so a zero budget cannot carry over into later tests. FreeObserver
 * installs its callback through a global pointer, and on teardown detaches the callback before
 * clearing that pointer.
 */
#include "foundation/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fixture only resets both budgets after each test, including a test that fails partway
// through.
class AllocBudget : public ::testing::Test {
 protected:
  void TearDown() override {
    we_alloc_fail_after(-1);
    we_alloc_fail_after_here(-1);
  }
};

TEST_F(AllocBudget, ZeroSizesAndOverflowingProductsAllocateNothing) {
  EXPECT_EQ(we_malloc(0), nullptr);
  EXPECT_EQ(we_calloc(0, 8), nullptr);
  EXPECT_EQ(we_calloc(8, 0), nullptr);
  // Under a zero budget, any call that reached the allocator would be refused and would bump
  // we_alloc_refused, so a refused count of 0 shows the overflowing product was rejected before
  // that point.
  we_alloc_fail_after(0);  // a runtime call would be refused and counted; none may happen
  // SIZE_MAX / 2 times 3 exceeds SIZE_MAX, so the product overflows.
  EXPECT_EQ(we_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(we_alloc_refused, 0);
}

TEST_F(AllocBudget, ReallocToZeroFreesTheBlock) {
  void* block = we_malloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(we_realloc(block, 0), nullptr);  // the sanitizer build reports a leak if it was not freed
}

TEST_F(AllocBudget, RefusedReallocKeepsTheOldBlock) {
  auto* block = static_cast<char*>(we_malloc(4));
  ASSERT_NE(block, nullptr);
  block[0] = 'x';
  // The zero budget refuses the resize; the old block must stay intact and remain the caller's to
  // free.
  we_alloc_fail_after(0);
  EXPECT_EQ(we_realloc(block, 64), nullptr);
  we_alloc_fail_after(-1);
  EXPECT_EQ(block[0], 'x');
  we_free(block);
}

TEST_F(AllocBudget, CallocZeroFills) {
  auto* block = static_cast<unsigned char*>(we_calloc(7, 3));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(block[i], 0);
  we_free(block);
}

TEST_F(AllocBudget, ProcessBudgetServesThenRefuses) {
  // With a budget of 2, a and b are served (calloc counts like malloc) and c, the third request,
  // is refused, giving served 2 and refused 1.
  we_alloc_fail_after(2);
  void* a = we_malloc(1);
  void* b = we_calloc(1, 1);
  void* c = we_malloc(1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(we_alloc_served, 2);
  EXPECT_EQ(we_alloc_refused, 1);
  we_free(a);
  we_free(b);
}

TEST_F(AllocBudget, ThreadBudgetGovernsOnlyItsThread) {
  // Only this thread's budget is zero; the other thread has no thread budget and uses the
  // unlimited process budget.
  we_alloc_fail_after_here(0);
  EXPECT_EQ(we_malloc(8), nullptr);
  void* elsewhere = nullptr;
  std::thread other([&] { elsewhere = we_malloc(8); });
  other.join();
  EXPECT_NE(elsewhere, nullptr);
  we_free(elsewhere);
}

TEST_F(AllocBudget, ThreadBudgetOverridesProcessBudget) {
  we_alloc_fail_after(0);
  // The thread budget of 1 takes precedence over the process budget of 0: the first malloc is
  // served and the second is refused.
  we_alloc_fail_after_here(1);
  void* block = we_malloc(8);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(we_malloc(8), nullptr);
  we_free(block);
}

// Counting only under a budget keeps a long-running process's counters from growing (and overflowing).
TEST_F(AllocBudget, NothingIsCountedWithoutABudget) {
  we_alloc_fail_after(-1);
  void* block = we_malloc(8);
  we_free(block);
  EXPECT_EQ(we_alloc_served, 0);
  EXPECT_EQ(we_alloc_refused, 0);
}

// Threads that share the process budget never get more than it between them.
TEST_F(AllocBudget, ThreadsShareTheProcessBudgetExactly) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // 4 threads times 500 calls makes 2000 requests against a budget of 900, so exactly 900 must be
  // served and 1100 refused.
  constexpr int kBudget = 900;
  we_alloc_fail_after(kBudget);
  std::vector<std::vector<void*>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&blocks, t] {
      for (int i = 0; i < kEach; ++i) blocks[t].push_back(we_malloc(16));
    });
  }
  for (auto& thread : threads) thread.join();
  int served = 0;
  for (auto& list : blocks) {
    for (void* block : list) {
      served += block != nullptr;
      we_free(block);
    }
  }
  EXPECT_EQ(served, kBudget);
  EXPECT_EQ(we_alloc_served, kBudget);
  EXPECT_EQ(we_alloc_refused, kThreads * kEach - kBudget);
}

struct Seen {
  std::string bytes;  // everything handed back to the heap while watching
};
// This is a global because record_free is a plain function pointer with no context argument; null
// turns recording off.
Seen* seen = nullptr;

// Receives each block and its size before release, and appends the raw bytes so tests can search
// them for contents.
void record_free(const void* block, size_t size) {
  if (seen) seen->bytes.append(static_cast<const char*>(block), size);
}

class FreeObserver : public AllocBudget {
 protected:
  void SetUp() override {
    seen = &bytes_;
    we_alloc_observe_frees(record_free);
  }
  void TearDown() override {
    // Detaching the callback first means no later free records into bytes_, which is destroyed
    // along with the fixture.
    we_alloc_observe_frees(nullptr);
    seen = nullptr;
    // Chains to the base class so the budgets are reset too.
    AllocBudget::TearDown();
  }
  Seen bytes_;
};

TEST_F(FreeObserver, SeesEveryFreedBlockWithItsContents) {
  auto* block = static_cast<char*>(we_malloc(24));
  ASSERT_NE(block, nullptr);
  // 22 bytes copies the text and its terminator into the 24-byte block.
  std::memcpy(block, "left-in-a-freed-block", 22);
  we_free(block);
  EXPECT_NE(bytes_.bytes.find("left-in-a-freed-block"), std::string::npos);
}

// A resize may move the block; the old copy is seen too, so a secret grown in place cannot slip out unseen.
TEST_F(FreeObserver, SeesTheOldBlockOfEveryResize) {
  auto* block = static_cast<char*>(we_malloc(16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "grown-secret", 13);
  auto* bigger = static_cast<char*>(we_realloc(block, 4096));
  ASSERT_NE(bigger, nullptr);
  EXPECT_STREQ(bigger, "grown-secret");
  EXPECT_NE(bytes_.bytes.find("grown-secret"), std::string::npos);
  // Clearing here lets the next check show that realloc to zero, which frees the block, also
  // reports it.
  bytes_.bytes.clear();
  EXPECT_EQ(we_realloc(bigger, 0), nullptr);
  EXPECT_NE(bytes_.bytes.find("grown-secret"), std::string::npos);
}

TEST_F(FreeObserver, RefusedResizeKeepsTheBlockUnseen) {
  auto* block = static_cast<char*>(we_malloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "kept", 5);
  we_alloc_fail_after(0);
  EXPECT_EQ(we_realloc(block, 64), nullptr);
  we_alloc_fail_after(-1);
  // The refused resize kept the block, so nothing was freed and the observer saw no bytes.
  EXPECT_TRUE(bytes_.bytes.empty());
  EXPECT_STREQ(block, "kept");
  we_free(block);
}

struct SizeCase {
  // Each case gives the inputs, whether add and mul must report overflow, and the expected results
  // where they do not.
  uint64_t a, b;
  int add_overflows, mul_overflows;
  uint64_t sum, product;
};

constexpr uint64_t kMax = UINT64_MAX;
// For example, 2^32 * 2^32 = 2^64 overflows, while (2^32 - 1)(2^32 + 1) = 2^64 - 1 = kMax fits;
// kMax + 1 overflows, but kMax - 1 + 1 does not.
constexpr SizeCase kSizes[] = {
    {kMax, 1, 1, 0, 0, kMax},
    {kMax - 1, 1, 0, 0, kMax, kMax - 1},
    {1ull << 32, 1ull << 32, 0, 1, 1ull << 33, 0},
    {(1ull << 32) - 1, (1ull << 32) + 1, 0, 0, 1ull << 33, kMax},
    {0, kMax, 0, 0, kMax, 0},
};

TEST(SizeArithmetic, OverflowLeavesTheOutputUntouched) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    // 42 is a sentinel: after an overflow, the output must still hold it.
    uint64_t out = 42;
    EXPECT_EQ(we_size_add_overflows(c.a, c.b, &out), c.add_overflows);
    EXPECT_EQ(out, c.add_overflows ? 42 : c.sum);
    out = 42;
    EXPECT_EQ(we_size_mul_overflows(c.a, c.b, &out), c.mul_overflows);
    EXPECT_EQ(out, c.mul_overflows ? 42 : c.product);
  }
}

}  // namespace
