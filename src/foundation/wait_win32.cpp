#include <windows.h>

#include "foundation/wait.h"
#include "foundation/wait_win32.h"

int we_input_cancel_armed = 0;
std::atomic<int> we_input_cancel_flag{0};
we_os_cancel_target we_input_cancel_target = WE_OS_NO_CANCEL_TARGET;
std::atomic<int> we_win_input_reading{0};

namespace {

// A reader that has passed its flag test but not yet blocked in ReadFile cannot be cancelled yet; the cancel is
// repeated while it is in that window. Bounded, because a read of a handle that ignores cancellation (a POSIX pipe
// under a compatibility layer) never ends that way; the flag still stops the reader's next read.
constexpr int kCancelAttempts = 200;

}  // namespace

int we_os_input_cancel_arm() {
  HANDLE real = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return -1;
  we_input_cancel_flag.exchange(0);
  if (we_input_cancel_armed && we_input_cancel_target) CloseHandle(we_input_cancel_target);
  we_input_cancel_target = real;
  we_input_cancel_armed = 1;
  return 0;
}

int we_os_input_cancel() {
  if (!we_input_cancel_armed) return -1;
  we_input_cancel_flag.exchange(1);
  for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
    if (CancelSynchronousIo(we_input_cancel_target)) return 0;
    if (GetLastError() != ERROR_NOT_FOUND) return -1;
    if (!we_win_input_reading.load()) return 0;  // not reading: the flag stops the next read
    Sleep(1);
  }
  return 0;
}

int we_os_input_cancel_reset() {
  return we_input_cancel_flag.exchange(0);
}

bool we_os_input_cancelled() {
  int expected = 0;
  return !we_input_cancel_flag.compare_exchange_strong(expected, 0);
}
