// Whatever the strict decoders accept must encode back to the very same text.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "foundation/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  uint8_t out[4096];
  size_t length = 0;
  if (we_base64_decode_exact(text, size, out, sizeof out, &length) == 0) {
    char again[8192];
    if (!sodium_bin2base64(again, sizeof again, out, length, sodium_base64_VARIANT_ORIGINAL)) std::abort();
    if (std::strlen(again) != size || std::memcmp(again, text, size) != 0) std::abort();
  }
  // The URL-safe decoder, for every length the text could stand for.
  size_t n = size / 4 * 3 + (size % 4 == 2 ? 1 : size % 4 == 3 ? 2 : 0);
  if (n > 0 && we_base64url_decode_fixed(text, size, out, n) == 0) {
    char again[8192];
    size_t written = we_base64url_encode(out, n, again, sizeof again);
    if (written != size || std::memcmp(again, text, size) != 0) std::abort();
  }
  return 0;
}
