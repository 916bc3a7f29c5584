#pragma once
// Threads, mutexes and condition variables, with a failure hook for lock creation.

#include <cstdint>

#include "foundation/platform.h"

extern int we_primitive_budget;
extern int we_primitive_served;
extern int we_primitive_refused;  // refusals since the budget was last set

using we_thread_fn = void* (*)(void* argument);

[[nodiscard]] int we_thread_start(we_thread* thread, we_thread_fn function, void* argument);
int we_thread_join(we_thread* thread, void** result_out);
void we_thread_primitives_fail_after(int n);
// For the platform files: whether the failure hook lets one more lock or condition be created.
bool we_thread_primitive_allowed();

[[nodiscard]] int we_mutex_init(we_mutex* mutex);
int we_mutex_lock(we_mutex* mutex);
int we_mutex_unlock(we_mutex* mutex);
int we_mutex_destroy(we_mutex* mutex);

[[nodiscard]] int we_cond_init(we_cond* cond);
// 0 when woken (possibly spuriously), -1 on failure.
int we_cond_wait(we_cond* cond, we_mutex* mutex);
// 0 woken, 1 timeout, -1 failure; 0xFFFFFFFF ms or more waits without limit.
int we_cond_wait_timeout(we_cond* cond, we_mutex* mutex, uint64_t milliseconds);
int we_cond_signal(we_cond* cond);
int we_cond_broadcast(we_cond* cond);
int we_cond_destroy(we_cond* cond);

// Holds a mutex for the life of a scope.
class we_lock_guard {
 public:
  explicit we_lock_guard(we_mutex* mutex) : mutex_(mutex) { we_mutex_lock(mutex_); }
  we_lock_guard(const we_lock_guard&) = delete;
  we_lock_guard& operator=(const we_lock_guard&) = delete;
  ~we_lock_guard() { we_mutex_unlock(mutex_); }

 private:
  we_mutex* mutex_;
};
