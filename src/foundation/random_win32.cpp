/*
 * Fills the buffer from the system-preferred BCrypt generator in chunks of at most 0xFFFFFFFF
 * bytes, since each call takes a ULONG length.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdint>

#include "foundation/random.h"

int we_os_random_bytes(void* buffer, size_t length) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ULONG chunk = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(length);
    if (BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return -1;
    at += chunk;
    length -= chunk;
  }
  return 0;
}
