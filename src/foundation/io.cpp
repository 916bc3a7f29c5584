#include "foundation/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "foundation/wait.h"

namespace {

we_stream stdin_record;
we_stream stdout_record;

size_t clamp_length(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : length;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// Waits until the descriptor is ready or a cancel arrives. The cancel event stays readable once signalled, so a
// cancel that lands between the flag test and the poll still ends the wait.
int wait_readable(int descriptor) {
  pollfd watched[2] = {{descriptor, POLLIN, 0}, {we_input_cancel_target, POLLIN, 0}};
  nfds_t count = we_input_cancel_armed ? 2 : 1;
  for (;;) {
    int ready = poll(watched, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_with(EIO);
    }
    if (count == 2 && (watched[1].revents & POLLIN)) return fail_with(ECANCELED);
    return 0;
  }
}

int posix_read(int handle, void* buffer, size_t length) {
  if (we_os_input_cancelled()) return fail_with(ECANCELED);
  for (;;) {
    if (wait_readable(handle) < 0) return -1;
    if (we_os_input_cancelled()) return fail_with(ECANCELED);
    ssize_t got = read(handle, buffer, clamp_length(length));
    if (got >= 0) return static_cast<int>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // an inherited non-blocking pipe
    if (errno == EINTR) return -1;
    return fail_with(EIO);
  }
}

int posix_write(int handle, const void* buffer, size_t length) {
  for (;;) {
    ssize_t put = write(handle, buffer, clamp_length(length));
    if (put >= 0) return static_cast<int>(put);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd watched{handle, POLLOUT, 0};
      if (poll(&watched, 1, -1) < 0 && errno != EINTR) return fail_with(EIO);
      continue;
    }
    if (errno == EINTR) return -1;
    return fail_with(errno == EPIPE ? EPIPE : EIO);
  }
}

}  // namespace

void we_os_fd_stream(int descriptor, we_stream* record) {
  record->handle = descriptor;
  record->read = posix_read;
  record->write = posix_write;
}

we_stream* we_os_stdin_stream() {
  we_os_fd_stream(0, &stdin_record);
  return &stdin_record;
}

we_stream* we_os_stdout_stream() {
  we_os_fd_stream(1, &stdout_record);
  return &stdout_record;
}

int we_os_stream_kind(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return WE_STREAM_UNKNOWN;
  // Browsers hand the host pipes; some launchers use socket pairs, which behave the same.
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return WE_STREAM_PIPE;
  if (S_ISREG(info.st_mode)) return WE_STREAM_FILE;
  if (S_ISCHR(info.st_mode)) return WE_STREAM_CHAR;
  return WE_STREAM_UNKNOWN;
}

int we_os_reserve_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below it are open by now.
    int opened = open("/dev/null", O_RDWR);
    if (opened != descriptor) {
      if (opened >= 0) close(opened);
      return -1;
    }
  }
  return 0;
}

int we_os_validate_standard_streams() {
  int kind = we_os_stream_kind(0);
  if (kind != WE_STREAM_PIPE) return kind;
  kind = we_os_stream_kind(1);
  if (kind != WE_STREAM_PIPE) return kind;
  return 0;  // no text mode to switch off here
}

int we_os_ignore_sigpipe() {
  // A vanished reader must show up as EPIPE from write, not kill the process.
  return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0;
}

int we_os_binary_stdio() {
  return 0;
}

int we_os_stderr_write(const char* bytes, size_t length) {
  ssize_t written = write(2, bytes, length);
  return written < 0 ? -1 : 0;
}
