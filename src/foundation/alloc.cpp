/*
 * Wraps the C heap so that allocations can be made to fail on purpose and frees can be watched. A
 * budget allows a set number of successful allocations and refuses the rest with null. The budget
 * applies either to the whole process or, taking precedence, to the calling thread. Refusals and
 * heap failures are both counted in we_alloc_failures. An optional observer is told the address
 * and size of each block before it is freed, including the old block when realloc moves data.
 */
#include "foundation/alloc.h"

#include "foundation/platform.h"

#include <cstdlib>
#include <cstring>

// -1 turns the process budget off; served counts the places currently held against it.
std::atomic<int> we_alloc_budget{-1};
std::atomic<int> we_alloc_served{0};
// Per-thread budget; when set to 0 or more, it replaces the process budget for this thread only.
thread_local int we_alloc_budget_here = -1;
thread_local int we_alloc_served_here = 0;
std::atomic<int> we_alloc_refused{0};
thread_local int we_alloc_refused_here = 0;
std::atomic<uint64_t> we_alloc_failures{0};

namespace {

std::atomic<we_free_observer> free_observer{nullptr};

// Runs one runtime allocation under whichever budget governs the calling thread.
template <typename Call>
void* decide(Call call) {
  // The thread budget counts only blocks the heap actually returned, so a heap failure does not
  // use up a place.
  if (we_alloc_budget_here >= 0) {
    if (we_alloc_served_here >= we_alloc_budget_here) {
      ++we_alloc_refused_here;
      return nullptr;
    }
    void* block = call();
    if (block) ++we_alloc_served_here;
    return block;
  }
  int budget = we_alloc_budget.load(std::memory_order_relaxed);
  if (budget < 0) return call();
  // Claim a place first so that two threads cannot both take the last one.
  if (we_alloc_served.fetch_add(1, std::memory_order_relaxed) >= budget) {
    we_alloc_served.fetch_sub(1, std::memory_order_relaxed);
    we_alloc_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* block = call();
  // A heap failure gives back the place it claimed, so only real blocks use up the budget.
  if (!block) we_alloc_served.fetch_sub(1, std::memory_order_relaxed);
  return block;
}

template <typename Call>
void* under_budget(Call call) {
  void* block = decide(call);
  // Counts budget refusals and real heap failures alike.
  if (!block) we_alloc_failures.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void observe_and_free(we_free_observer observer, void* block) {
  // The observer sees only nonnull blocks, with the size reported by we_os_block_size, before the
  // memory is released.
  if (observer && block) observer(block, we_os_block_size(block));
  std::free(block);
}

}  // namespace

void* we_malloc(size_t size) {
  // Zero-size requests return null at once, without touching the budget or the failure count.
  if (size == 0) return nullptr;
  return under_budget([&] { return std::malloc(size); });
}

void* we_calloc(size_t count, size_t size) {
  uint64_t total = 0;
  // A zero count or size, or a product that overflows 64 bits, gives null before the budget is
  // consulted.
  if (count == 0 || size == 0 || we_size_mul_overflows(count, size, &total)) return nullptr;
  return under_budget([&] { return std::calloc(count, size); });
}

void* we_realloc(void* block, size_t size) {
  we_free_observer observer = free_observer.load(std::memory_order_acquire);
  // Size zero frees the block and returns null.
  if (size == 0) {
    observe_and_free(observer, block);
    return nullptr;
  }
  if (!observer || !block) return under_budget([&] { return std::realloc(block, size); });
  // Moving by hand lets the observer see the old block, which the heap may otherwise release unseen.
  void* moved = under_budget([&] { return std::malloc(size); });
  // If no new block can be had, the old one is left untouched and still belongs to the caller.
  if (!moved) return nullptr;
  size_t old_size = we_os_block_size(block);
  // Copies the smaller of the old block's size and the new size, so shrinking truncates.
  std::memcpy(moved, block, old_size < size ? old_size : size);
  observe_and_free(observer, block);
  return moved;
}

void we_free(void* block) {
  observe_and_free(free_observer.load(std::memory_order_acquire), block);
}

// Returns 1 on overflow and leaves *out unchanged; otherwise stores the sum and returns 0.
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
  // Switch the budget off before resetting the counts, so that no allocation is judged against a half-set budget.
  we_alloc_budget.store(-1, std::memory_order_relaxed);
  we_alloc_served.store(0, std::memory_order_relaxed);
  we_alloc_refused.store(0, std::memory_order_relaxed);
  we_alloc_budget.store(n, std::memory_order_relaxed);
}

void we_alloc_fail_after_here(int n) {
  // Resets only the calling thread's counters; the process budget and other threads are
  // unaffected.
  we_alloc_budget_here = n;
  we_alloc_served_here = 0;
  we_alloc_refused_here = 0;
}

void we_alloc_observe_frees(we_free_observer observer) {
  // The release store pairs with the acquire loads in we_realloc and we_free, so a thread that
  // sees the new observer also sees what was written before it was set.
  free_observer.store(observer, std::memory_order_release);
}
