/*
 * Implements the same thread API over Win32: CreateThread with a heap start block that the new
 * thread frees, slim reader/writer locks used only in exclusive mode, and condition variables that
 * sleep on those locks. The pointer-sized lock and condition fields are reinterpreted in place as
 * SRWLOCK and CONDITION_VARIABLE, and the size checks guard that. A null handle marks an idle
 * record. Join waits for the thread, closes its handle and nulls it, after which the result is
 * readable.
 */
#include <windows.h>

#include "foundation/alloc.h"
#include "foundation/thread.h"

namespace {

static_assert(sizeof(we_mutex::lock) == sizeof(SRWLOCK), "we_mutex holds an SRWLOCK");
static_assert(sizeof(we_cond::cond) == sizeof(CONDITION_VARIABLE), "we_cond holds a CONDITION_VARIABLE");

struct start_block {
  we_thread_fn function;
  void* argument;
  we_thread* record;
};

DWORD WINAPI we_win_thread_fn(LPVOID raw) {
  auto* block = static_cast<start_block*>(raw);
  we_thread_fn function = block->function;
  void* argument = block->argument;
  we_thread* record = block->record;
  we_free(block);
  record->result = function(argument);
  return 0;
}

PSRWLOCK srw(we_mutex* mutex) {
  return reinterpret_cast<PSRWLOCK>(&mutex->lock);
}
PCONDITION_VARIABLE condition(we_cond* cond) {
  return reinterpret_cast<PCONDITION_VARIABLE>(&cond->cond);
}

constexpr uint64_t kUnlimitedMs = 0xFFFFFFFFull;

}  // namespace

int we_thread_start(we_thread* thread, we_thread_fn function, void* argument) {
  thread->handle = nullptr;
  thread->result = nullptr;
  auto* block = static_cast<start_block*>(we_malloc(sizeof(start_block)));
  if (!block) return -1;
  block->function = function;
  block->argument = argument;
  block->record = thread;
  HANDLE handle = CreateThread(nullptr, 0, we_win_thread_fn, block, 0, nullptr);
  if (!handle) {
    we_free(block);
    return -1;
  }
  thread->handle = handle;
  return 0;
}

int we_thread_join(we_thread* thread, void** result_out) {
  if (!thread->handle) return -1;
  // Only WAIT_OBJECT_0 counts as done; on any other outcome the handle stays open and the record
  // still counts as started.
  if (WaitForSingleObject(thread->handle, INFINITE) != WAIT_OBJECT_0) return -1;
  CloseHandle(thread->handle);
  thread->handle = nullptr;
  if (result_out) *result_out = thread->result;
  return 0;
}

int we_mutex_init(we_mutex* mutex) {
  if (!we_thread_primitive_allowed()) return -1;
  InitializeSRWLock(srw(mutex));
  return 0;
}

int we_mutex_lock(we_mutex* mutex) {
  AcquireSRWLockExclusive(srw(mutex));
  return 0;
}

int we_mutex_unlock(we_mutex* mutex) {
  ReleaseSRWLockExclusive(srw(mutex));
  return 0;
}

// SRW locks and condition variables own no resources, so there is nothing to release.
int we_mutex_destroy(we_mutex*) {
  return 0;
}

int we_cond_init(we_cond* cond) {
  if (!we_thread_primitive_allowed()) return -1;
  InitializeConditionVariable(condition(cond));
  return 0;
}

int we_cond_wait(we_cond* cond, we_mutex* mutex) {
  return SleepConditionVariableSRW(condition(cond), srw(mutex), INFINITE, 0) ? 0 : -1;
}

int we_cond_wait_timeout(we_cond* cond, we_mutex* mutex, uint64_t milliseconds) {
  if (milliseconds >= kUnlimitedMs) return we_cond_wait(cond, mutex);
  // Below 0xFFFFFFFF the timeout fits a DWORD and is never INFINITE, so this wait stays bounded.
  if (SleepConditionVariableSRW(condition(cond), srw(mutex), static_cast<DWORD>(milliseconds), 0)) return 0;
  // A false return with ERROR_TIMEOUT means the time ran out; any other error is a failure.
  return GetLastError() == ERROR_TIMEOUT ? 1 : -1;
}

int we_cond_signal(we_cond* cond) {
  WakeConditionVariable(condition(cond));
  return 0;
}

int we_cond_broadcast(we_cond* cond) {
  WakeAllConditionVariable(condition(cond));
  return 0;
}

int we_cond_destroy(we_cond*) {
  return 0;
}
