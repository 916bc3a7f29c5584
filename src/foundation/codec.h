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
