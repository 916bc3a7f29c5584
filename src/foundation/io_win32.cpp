#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "foundation/io.h"
#include "foundation/wait.h"
#include "foundation/wait_win32.h"

namespace {

we_stream stdin_record;
we_stream stdout_record;

// The result is an int byte count.
DWORD clamp_length(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<DWORD>(length);
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// Marks the calling thread as inside a read for the whole of one call, so a cancel can tell it must repeat.
class reading_window {
 public:
  reading_window() { we_win_input_reading.store(1); }
  reading_window(const reading_window&) = delete;
  reading_window& operator=(const reading_window&) = delete;
  ~reading_window() { we_win_input_reading.store(0); }
};

int we_win_read(we_os_handle handle, void* buffer, size_t length) {
  reading_window window;
  if (we_os_input_cancelled()) return fail_with(ECANCELED);
  DWORD got = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(handle), buffer, clamp_length(length), &got, nullptr))
    return static_cast<int>(got);  // 0: end of input, as a pipe under a compatibility layer reports it
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:
      return 0;  // end of input: the writer closed its end
    case ERROR_OPERATION_ABORTED:
      return fail_with(ECANCELED);
    case ERROR_NO_DATA:
      return fail_with(EPIPE);
    default:
      return fail_with(EIO);
  }
}

int write_failure(DWORD error) {
  return fail_with(error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? EPIPE : EIO);
}

// The flush pushes every write to the reader before the call returns.
int we_win_write(we_os_handle handle, const void* buffer, size_t length) {
  auto file = reinterpret_cast<HANDLE>(handle);
  DWORD put = 0;
  if (!WriteFile(file, buffer, clamp_length(length), &put, nullptr)) return write_failure(GetLastError());
  if (!FlushFileBuffers(file)) {
    DWORD error = GetLastError();
    if (error != ERROR_INVALID_HANDLE) return write_failure(error);  // a console cannot be flushed, and needs not
  }
  return static_cast<int>(put);
}

}  // namespace

void we_os_fd_stream(int descriptor, we_stream* record) {
  record->handle = _get_osfhandle(descriptor);
  record->read = we_win_read;
  record->write = we_win_write;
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
  intptr_t handle = _get_osfhandle(descriptor);
  if (handle == 0 || handle == reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) return WE_STREAM_UNKNOWN;
  switch (GetFileType(reinterpret_cast<HANDLE>(handle))) {
    case FILE_TYPE_PIPE:
      return WE_STREAM_PIPE;
    case FILE_TYPE_DISK:
      return WE_STREAM_FILE;
    case FILE_TYPE_CHAR:
      return WE_STREAM_CHAR;
    default:
      return WE_STREAM_UNKNOWN;
  }
}

// Windows hands out no descriptor 0-2 by accident: a closed standard stream stays unassigned.
int we_os_reserve_standard_descriptors() {
  return 0;
}

int we_os_validate_standard_streams() {
  int kind = we_os_stream_kind(0);
  if (kind != WE_STREAM_PIPE) return kind;
  kind = we_os_stream_kind(1);
  if (kind != WE_STREAM_PIPE) return kind;
  // Text mode would turn every 0x0A of a frame into 0x0D 0x0A.
  if (_setmode(0, _O_BINARY) == -1 || _setmode(1, _O_BINARY) == -1) return WE_STREAM_UNKNOWN;
  return 0;
}

// There is no SIGPIPE on Windows: a vanished reader already shows up as EPIPE from the write.
int we_os_ignore_sigpipe() {
  return 0;
}

int we_os_binary_stdio() {
  int status = 0;
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // A standard stream the process started without has nothing to convert.
    if (_get_osfhandle(descriptor) == -1) continue;
    if (_setmode(descriptor, _O_BINARY) == -1) status = -1;
  }
  return status;
}

int we_os_stderr_write(const char* bytes, size_t length) {
  // The handle, not the C runtime's descriptor 2: a GUI-started host may have no runtime streams at all.
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  while (length > 0) {
    DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) return -1;
    bytes += written;
    length -= written;
  }
  return 0;
}
