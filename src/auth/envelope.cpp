/*
 * Opens an envelope made of a lowercase-hex nonce text followed by base64 of an XChaCha20-Poly1305
 * ciphertext and tag, whose nonce text is also the associated data. On success the caller owns the
 * heap block holding the plaintext; each failure after the argument check zeroes and frees the
 * block and leaves the outputs null and zero.
 */
#include "auth/envelope.h"

#include <sodium.h>

#include "foundation/alloc.h"
#include "foundation/codec.h"

namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

we_envelope_result we_envelope_open(const char* text, size_t length, const uint8_t* key, uint8_t** plaintext_out,
                                    size_t* plaintext_length_out) {
  if (!text || !key || !plaintext_out || !plaintext_length_out) return WE_ENVELOPE_MALFORMED;
  *plaintext_out = nullptr;
  *plaintext_length_out = 0;
  if (length < WE_ENVELOPE_MIN_LENGTH) return WE_ENVELOPE_MALFORMED;
  for (size_t i = 0; i < WE_ENVELOPE_NONCE_CHARS; ++i) {
    if (!is_lower_hex(text[i])) return WE_ENVELOPE_MALFORMED;
  }

  uint64_t capacity = 0;
  // Three bytes per full group of four characters, e.g. 32 base64 characters give 24 bytes; an
  // overflowing product counts as malformed.
  if (we_size_mul_overflows((length - WE_ENVELOPE_NONCE_CHARS) / 4, 3, &capacity)) return WE_ENVELOPE_MALFORMED;
  auto* block = static_cast<uint8_t*>(we_malloc(capacity));
  if (!block) return WE_ENVELOPE_NO_MEMORY;
  size_t decoded = 0;
  if (we_base64_decode_exact(text + WE_ENVELOPE_NONCE_CHARS, length - WE_ENVELOPE_NONCE_CHARS, block, capacity,
                             &decoded) != 0 ||
      decoded < WE_ENVELOPE_TAG_BYTES) {
    sodium_memzero(block, capacity);
    we_free(block);
    return WE_ENVELOPE_MALFORMED;
  }

  // The nonce text is both the nonce and the associated data, so altering it fails authentication.
  static_assert(WE_ENVELOPE_NONCE_CHARS == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  const auto* nonce = reinterpret_cast<const unsigned char*>(text);
  unsigned long long opened = 0;
  // Decrypts in place, writing the plaintext over the start of the same block.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(block, &opened, nullptr, block, decoded, nonce,
                                                 WE_ENVELOPE_NONCE_CHARS, nonce, key) != 0) {
    sodium_memzero(block, capacity);
    we_free(block);
    return WE_ENVELOPE_AUTH_FAILED;
  }
  // The tag's bytes after the plaintext are no longer needed.
  sodium_memzero(block + opened, capacity - opened);
  *plaintext_out = block;
  *plaintext_length_out = static_cast<size_t>(opened);
  return WE_ENVELOPE_OPENED;
}
