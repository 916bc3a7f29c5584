#pragma once
#include <cstdint>

// Milliseconds of a clock that never jumps; for timeouts and elapsed times. 0 when the clock fails.
int64_t we_os_monotonic_ms();
// Milliseconds since 1970-01-01 00:00 UTC; for comparing with timestamps from outside. 0 when the clock fails.
uint64_t we_os_wall_ms();
