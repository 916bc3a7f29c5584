#pragma once
// A descriptor pair for feeding a stream in-process: a POSIX pipe on Linux, the C runtime's pipe over a Win32
// anonymous pipe on Windows, both not inherited by programs a test starts.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

inline int test_pipe(int descriptors[2]) {
#ifdef _WIN32
  return _pipe(descriptors, 65536, _O_BINARY | _O_NOINHERIT);
#else
  return pipe2(descriptors, O_CLOEXEC);
#endif
}

// A reader that went away must show up as a failed write, not end the test program.
inline void test_ignore_sigpipe() {
#ifndef _WIN32
  signal(SIGPIPE, SIG_IGN);
#endif
}
