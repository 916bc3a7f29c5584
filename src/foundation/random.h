#pragma once
#include <cstddef>

// Fills the buffer from the operating system's random source: 0, or -1 when the source fails.
[[nodiscard]] int we_os_random_bytes(void* buffer, size_t length);
