#include "foundation/alloc.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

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
  we_alloc_fail_after(0);  // a runtime call would be refused and counted; none may happen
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
  we_alloc_fail_after_here(1);
  void* block = we_malloc(8);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(we_malloc(8), nullptr);
  we_free(block);
}

struct SizeCase {
  uint64_t a, b;
  int add_overflows, mul_overflows;
  uint64_t sum, product;
};

constexpr uint64_t kMax = UINT64_MAX;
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
    uint64_t out = 42;
    EXPECT_EQ(we_size_add_overflows(c.a, c.b, &out), c.add_overflows);
    EXPECT_EQ(out, c.add_overflows ? 42 : c.sum);
    out = 42;
    EXPECT_EQ(we_size_mul_overflows(c.a, c.b, &out), c.mul_overflows);
    EXPECT_EQ(out, c.mul_overflows ? 42 : c.product);
  }
}

}  // namespace
