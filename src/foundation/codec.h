#pragma once
// Strict base64: every byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>

// Standard, padded base64. 0 with *out_length set, or -1.
[[nodiscard]] int we_base64_decode_exact(const char* text, size_t text_length, uint8_t* out, size_t out_capacity,
                                         size_t* out_length);
// Unpadded URL-safe base64 that must decode to exactly n bytes. 0 or -1.
[[nodiscard]] int we_base64url_decode_fixed(const char* text, size_t text_length, uint8_t* out, size_t n);
// Unpadded URL-safe base64, NUL-terminated; the number of characters, or 0 on failure.
[[nodiscard]] size_t we_base64url_encode(const uint8_t* bytes, size_t n, char* out, size_t out_capacity);

// The value of one hexadecimal digit (either case), or -1. Takes any code unit so UTF-16 text can use it too.
[[nodiscard]] constexpr int we_hex_digit(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Two hexadecimal digits as one byte; false (out untouched) when either is not a digit.
[[nodiscard]] constexpr bool we_hex_pair(uint32_t high, uint32_t low, uint8_t* out) {
  int h = we_hex_digit(high);
  int l = we_hex_digit(low);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>(h << 4 | l);
  return true;
}
