#pragma once
// Records over Win32 threads, slim reader/writer locks, condition variables and file handles. The lock and the
// condition are one pointer each, like SRWLOCK and CONDITION_VARIABLE, so this header needs no <windows.h>.

#include <malloc.h>

#include <cstddef>
#include <cstdint>

// Marks a printf-like function for the compiler's format checks; mingw's own printf checks know no %zu, the C99
// formatting the runtime is built with does.
#define WE_PRINTF_LIKE(format_index, first_argument) __attribute__((format(gnu_printf, format_index, first_argument)))

struct we_thread {
  void* handle;  // the thread's HANDLE; null when idle (never started, or joined)
  void* result;  // what the thread function returned; valid after we_thread_join
};

struct we_mutex {
  void* lock;  // an SRWLOCK, used only in exclusive mode
};

struct we_cond {
  void* cond;  // a CONDITION_VARIABLE
};

// A stream's handle is the HANDLE that _get_osfhandle gives for a runtime-library descriptor.
using we_os_handle = intptr_t;
// What a cancel targets: a real (duplicated) handle of the reading thread.
using we_os_cancel_target = void*;
constexpr we_os_cancel_target WE_OS_NO_CANCEL_TARGET = nullptr;

inline size_t we_os_block_size(void* block) {
  return _msize(block);
}
