#include <windows.h>

#include <atomic>

#include "foundation/clock.h"

namespace {

// Read once; two threads that race here both store the same value.
std::atomic<int64_t> frequency{0};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;

}  // namespace

int64_t we_os_monotonic_ms() {
  int64_t ticks_per_second = frequency.load(std::memory_order_relaxed);
  if (ticks_per_second == 0) {
    LARGE_INTEGER read{};
    if (!QueryPerformanceFrequency(&read) || read.QuadPart <= 0) return 0;
    ticks_per_second = read.QuadPart;
    frequency.store(ticks_per_second, std::memory_order_relaxed);
  }
  LARGE_INTEGER now{};
  if (!QueryPerformanceCounter(&now)) return 0;
  // Whole seconds and the remainder apart, so counter × 1000 cannot overflow on a long uptime.
  int64_t seconds = now.QuadPart / ticks_per_second;
  int64_t rest = now.QuadPart % ticks_per_second;
  return seconds * 1000 + rest * 1000 / ticks_per_second;
}

uint64_t we_os_wall_ms() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  if (ticks < kUnixEpochInFileTime) return 0;
  return (ticks - kUnixEpochInFileTime) / 10000;
}
