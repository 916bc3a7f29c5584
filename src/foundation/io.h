#pragma once
// Standard streams: one read or one write per call, with errno EPIPE, EIO or ECANCELED on failure.

#include <cstddef>

#include "foundation/platform.h"

using we_stream_read_fn = int (*)(we_os_handle handle, void* buffer, size_t length);
using we_stream_write_fn = int (*)(we_os_handle handle, const void* buffer, size_t length);

struct we_stream {
  we_os_handle handle;  // a file descriptor, or on Windows the descriptor's HANDLE
  we_stream_read_fn read;
  we_stream_write_fn write;
};

// Stream kinds: 1 pipe (or socket), 2 regular file, 3 character device (terminal), 5 anything else.
enum : int {
  WE_STREAM_PIPE = 1,
  WE_STREAM_FILE = 2,
  WE_STREAM_CHAR = 3,
  WE_STREAM_UNKNOWN = 5,
};

we_stream* we_os_stdin_stream();
we_stream* we_os_stdout_stream();
void we_os_fd_stream(int descriptor, we_stream* record);
int we_os_stream_kind(int descriptor);
// 0 when standard input and then standard output are pipes; else the kind of the first one that is not.
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor the process opens later
// (an eventfd, a socket) is taken for standard input, output or error and written into by mistake. Call it before
// anything opens a descriptor. 0, or -1 when a closed one could not be filled.
int we_os_reserve_standard_descriptors();
int we_os_validate_standard_streams();
int we_os_ignore_sigpipe();
// Puts the C runtime's standard streams in binary mode where the platform has a text mode (Windows would turn
// "\n" into "\r\n" on output and stop input at a 0x1A byte). 0, or -1.
int we_os_binary_stdio();
// Writes a whole diagnostic line to standard error. 0, or -1.
int we_os_stderr_write(const char* bytes, size_t length);
