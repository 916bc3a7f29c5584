#pragma once
// Envelope keys live in libsodium's guarded memory, out of the allocation hooks' sight. A test program that links
// guarded_blocks.cpp counts those blocks on their way to libsodium, so a test can tell that every key an operation
// read was released. On Linux the counter interposes the shared library's functions; on Windows the static link
// wraps them (-Wl,--wrap, set by the build).

#include <atomic>

extern std::atomic<long> g_guarded_blocks;
