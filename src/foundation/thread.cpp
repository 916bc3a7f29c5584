/*
 * Wraps POSIX threads, mutexes and condition variables. we_thread_start hands the new thread a
 * heap start block through trampoline, which copies it out, frees it and stores the function's
 * result in the caller's we_thread record. That record must therefore outlive the thread until
 * we_thread_join reads it. Mutex and condition creation first ask the shared failure hook for
 * permission. Conditions time their waits on the monotonic clock, the same clock
 * we_os_monotonic_ms reads.
 */
#include "foundation/thread.h"

#include <cerrno>
#include <ctime>

#include "foundation/alloc.h"

namespace {

struct start_block {
  we_thread_fn function;
  void* argument;
  we_thread* record;
};

void* trampoline(void* raw) {
  auto* block = static_cast<start_block*>(raw);
  we_thread_fn function = block->function;
  void* argument = block->argument;
  we_thread* record = block->record;
  // The block is freed before the function runs, so a thread that never returns does not hold it;
  // the copies above keep what it carried.
  we_free(block);
  record->result = function(argument);
  return nullptr;
}

constexpr uint64_t kUnlimitedMs = 0xFFFFFFFFull;

}  // namespace

int we_thread_start(we_thread* thread, we_thread_fn function, void* argument) {
  // These are cleared first so that a failed start leaves the record not running, and a join on it
  // returns -1.
  thread->running = false;
  thread->result = nullptr;
  auto* block = static_cast<start_block*>(we_malloc(sizeof(start_block)));
  if (!block) return -1;
  block->function = function;
  block->argument = argument;
  block->record = thread;
  if (pthread_create(&thread->handle, nullptr, trampoline, block) != 0) {
    we_free(block);
    return -1;
  }
  thread->running = true;
  return 0;
}

int we_thread_join(we_thread* thread, void** result_out) {
  if (!thread->running) return -1;
  if (pthread_join(thread->handle, nullptr) != 0) return -1;
  thread->running = false;
  if (result_out) *result_out = thread->result;
  return 0;
}

int we_mutex_init(we_mutex* mutex) {
  if (!we_thread_primitive_allowed()) return -1;
  return pthread_mutex_init(&mutex->lock, nullptr) == 0 ? 0 : -1;
}

int we_mutex_lock(we_mutex* mutex) {
  pthread_mutex_lock(&mutex->lock);
  return 0;
}

int we_mutex_unlock(we_mutex* mutex) {
  pthread_mutex_unlock(&mutex->lock);
  return 0;
}

int we_mutex_destroy(we_mutex* mutex) {
  pthread_mutex_destroy(&mutex->lock);
  return 0;
}

int we_cond_init(we_cond* cond) {
  if (!we_thread_primitive_allowed()) return -1;
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return -1;
  // Timed waits must not jump when someone sets the wall clock.
  int rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&cond->cond, &attributes);
  pthread_condattr_destroy(&attributes);
  return rc == 0 ? 0 : -1;
}

int we_cond_wait(we_cond* cond, we_mutex* mutex) {
  return pthread_cond_wait(&cond->cond, &mutex->lock) == 0 ? 0 : -1;
}

int we_cond_wait_timeout(we_cond* cond, we_mutex* mutex, uint64_t milliseconds) {
  // A wait of 0xFFFFFFFF ms or more gets no deadline at all.
  if (milliseconds >= kUnlimitedMs) return we_cond_wait(cond, mutex);
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return -1;
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  // Carry example: 5.9 s now plus 250 ms gives 5 s and 1150000000 ns, which is normalised below to
  // 6 s and 150000000 ns.
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_cond_timedwait(&cond->cond, &mutex->lock, &deadline);
  if (rc == 0) return 0;
  return rc == ETIMEDOUT ? 1 : -1;
}

int we_cond_signal(we_cond* cond) {
  pthread_cond_signal(&cond->cond);
  return 0;
}

int we_cond_broadcast(we_cond* cond) {
  pthread_cond_broadcast(&cond->cond);
  return 0;
}

int we_cond_destroy(we_cond* cond) {
  pthread_cond_destroy(&cond->cond);
  return 0;
}
