/*
 * Fills the buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted.
 */
#include "foundation/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

int we_os_random_bytes(void* buffer, size_t length) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(at, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    at += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}
