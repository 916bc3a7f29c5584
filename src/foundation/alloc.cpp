#include "foundation/alloc.h"

#include <cstdlib>

int we_alloc_budget = -1;
int we_alloc_served = 0;
thread_local int we_alloc_budget_here = -1;
thread_local int we_alloc_served_here = 0;
int we_alloc_refused = 0;
thread_local int we_alloc_refused_here = 0;
std::atomic<uint64_t> we_alloc_failures{0};

namespace {

// Runs one runtime allocation under whichever budget governs the calling thread.
template <typename Call>
void* decide(Call call) {
  if (we_alloc_budget_here >= 0) {
    if (we_alloc_served_here >= we_alloc_budget_here) {
      ++we_alloc_refused_here;
      return nullptr;
    }
    void* block = call();
    if (block) ++we_alloc_served_here;
    return block;
  }
  if (we_alloc_budget >= 0 && we_alloc_served >= we_alloc_budget) {
    ++we_alloc_refused;
    return nullptr;
  }
  void* block = call();
  if (block) ++we_alloc_served;
  return block;
}

template <typename Call>
void* under_budget(Call call) {
  void* block = decide(call);
  if (!block) we_alloc_failures.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

void* we_malloc(size_t size) {
  if (size == 0) return nullptr;
  return under_budget([&] { return std::malloc(size); });
}

void* we_calloc(size_t count, size_t size) {
  uint64_t total = 0;
  if (count == 0 || size == 0 || we_size_mul_overflows(count, size, &total)) return nullptr;
  return under_budget([&] { return std::calloc(count, size); });
}

void* we_realloc(void* block, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return under_budget([&] { return std::realloc(block, size); });
}

void we_free(void* block) {
  std::free(block);
}

int we_size_add_overflows(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return 1;
  *out = sum;
  return 0;
}

int we_size_mul_overflows(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return 1;
  *out = product;
  return 0;
}

void we_alloc_fail_after(int n) {
  we_alloc_budget = n;
  we_alloc_served = 0;
  we_alloc_refused = 0;
}

void we_alloc_fail_after_here(int n) {
  we_alloc_budget_here = n;
  we_alloc_served_here = 0;
  we_alloc_refused_here = 0;
}
