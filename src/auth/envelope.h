#pragma once
// Command envelopes: 24 lower-case hex characters (the XChaCha20-Poly1305 nonce and associated data, as they stand
// in the text) followed by strict standard base64 of the ciphertext and its 16-byte tag.

#include <cstddef>
#include <cstdint>

constexpr size_t WE_ENVELOPE_NONCE_CHARS = 24;
constexpr size_t WE_ENVELOPE_MIN_LENGTH = 48;
constexpr size_t WE_ENVELOPE_TAG_BYTES = 16;

enum we_envelope_result : int {
  WE_ENVELOPE_OPENED = 0,
  WE_ENVELOPE_MALFORMED = 1,  // or a bad argument
  WE_ENVELOPE_AUTH_FAILED = 2,
  WE_ENVELOPE_NO_MEMORY = 3,
};

// Decrypts in place in a we_malloc block; on success *plaintext_out is that block, which the caller wipes with
// sodium_memzero and frees. Both outputs are cleared first; nothing is left allocated on failure.
[[nodiscard]] we_envelope_result we_envelope_open(const char* text, size_t length, const uint8_t* key,
                                                  uint8_t** plaintext_out, size_t* plaintext_length_out);
