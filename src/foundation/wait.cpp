/*
 * Cancels a blocking read of standard input on POSIX through an eventfd and an atomic flag. Arm
 * creates the eventfd and replaces any earlier one. Cancel sets the flag and adds to the counter
 * so a waiting read wakes. Reset clears both the flag and the counter, and cancelled reports the
 * flag. Cancel and reset only touch the eventfd after a successful arm.
 */
#include "foundation/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int we_input_cancel_armed = 0;
std::atomic<int> we_input_cancel_flag{0};
we_os_cancel_target we_input_cancel_target = WE_OS_NO_CANCEL_TARGET;

int we_os_input_cancel_arm() {
  int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) return -1;
  // The new eventfd is created before anything changes, so a failed arm leaves the previous target
  // armed.
  we_input_cancel_flag.exchange(0);
  if (we_input_cancel_armed && we_input_cancel_target >= 0) close(we_input_cancel_target);
  we_input_cancel_target = event;
  we_input_cancel_armed = 1;
  return 0;
}

int we_os_input_cancel() {
  if (!we_input_cancel_armed) return -1;
  we_input_cancel_flag.exchange(1);
  uint64_t one = 1;
  ssize_t written;
  do {
    written = write(we_input_cancel_target, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  // EAGAIN means the counter is already non-zero: the reader is woken either way.
  return (written == sizeof one || (written < 0 && errno == EAGAIN)) ? 0 : -1;
}

int we_os_input_cancel_reset() {
  int previous = we_input_cancel_flag.exchange(0);
  if (we_input_cancel_armed) {
    uint64_t drained = 0;
    while (read(we_input_cancel_target, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
  }
  return previous;
}

bool we_os_input_cancelled() {
  int expected = 0;
  // Exchanging 0 for 0 never changes the flag; the exchange fails, and true is returned, only
  // while the flag is non-zero.
  return !we_input_cancel_flag.compare_exchange_strong(expected, 0);
}
