#pragma once
// Heap allocation with an allocation-failure hook, and overflow-tested size arithmetic.

#include <atomic>
#include <cstddef>
#include <cstdint>

// Process-wide budget: allocations that may still succeed (negative = unlimited), and how many were served while
// it was set. Nothing is counted while no budget is set, so the counters cost nothing and cannot overflow in a
// long-running process; they are atomic because every thread allocates.
extern std::atomic<int> we_alloc_budget;
extern std::atomic<int> we_alloc_served;
// Budget of the calling thread alone; when set (0 or more) it governs that thread's allocations.
extern thread_local int we_alloc_budget_here;
extern thread_local int we_alloc_served_here;
// How many allocations a budget has refused since it was last set; lets a test tell "ran out" from "just fit".
extern std::atomic<int> we_alloc_refused;
extern thread_local int we_alloc_refused_here;
// Every allocation that came back empty, refused by a budget or by the heap, since the process started; lets a
// caller whose callee reports only "failed" tell running out of memory from bad input.
extern std::atomic<uint64_t> we_alloc_failures;

[[nodiscard]] void* we_malloc(size_t size);
[[nodiscard]] void* we_calloc(size_t count, size_t size);
[[nodiscard]] void* we_realloc(void* block, size_t size);
void we_free(void* block);

// 1 when a + b (a × b) does not fit, leaving out untouched; else stores it and returns 0.
[[nodiscard]] int we_size_add_overflows(uint64_t a, uint64_t b, uint64_t* out);
[[nodiscard]] int we_size_mul_overflows(uint64_t a, uint64_t b, uint64_t* out);

// A negative n switches the budget off.
void we_alloc_fail_after(int n);
void we_alloc_fail_after_here(int n);

// Sees every block, with its usable size, just before it goes back to the heap: at we_free, and at a we_realloc,
// which then always moves the block so that the old copy passes here too. Lets tests prove that no secret is left
// in freed memory. Null (the default) costs one load per free.
using we_free_observer = void (*)(const void* block, size_t size);
void we_alloc_observe_frees(we_free_observer observer);
