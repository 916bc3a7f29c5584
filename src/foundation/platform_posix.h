#pragma once
// Records over POSIX threads and file descriptors.

#include <malloc.h>
#include <pthread.h>

#include <cstddef>

// Marks a printf-like function for the compiler's format checks.
#define WE_PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))

struct we_thread {
  pthread_t handle;
  bool running;  // the handle is live: started and not yet joined
  void* result;  // what the thread function returned; valid after we_thread_join
};

struct we_mutex {
  pthread_mutex_t lock;
};

struct we_cond {
  pthread_cond_t cond;
};

// A stream's handle is a file descriptor.
using we_os_handle = int;
// What a cancel signals: an eventfd.
using we_os_cancel_target = int;
constexpr we_os_cancel_target WE_OS_NO_CANCEL_TARGET = -1;

// The usable size of a heap block, for the free observer.
inline size_t we_os_block_size(void* block) {
  return malloc_usable_size(block);
}
