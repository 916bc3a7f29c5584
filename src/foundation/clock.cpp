/*
 * Reads the POSIX monotonic and real-time clocks into whole milliseconds, and returns 0 when a
 * read fails.
 */
#include "foundation/clock.h"

#include <ctime>

int64_t we_os_monotonic_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // Nanoseconds are truncated, so 2 s and 999999999 ns gives 2999.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint64_t we_os_wall_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);
}
