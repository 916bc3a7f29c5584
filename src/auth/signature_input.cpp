/*
 * Builds the byte string a command signature covers, after validating every field's presence,
 * length and range. Callers first pass a null buffer to learn the length, then a buffer of that
 * size. Fields are written in one fixed order: length-prefixed texts, fixed-size binary fields and
 * big-endian integers.
 */
#include "auth/signature_input.h"

#include <cstring>

namespace {

// The accepted key-id alphabet: ASCII letters, digits, hyphen, dot and underscore.
bool is_key_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Writes the low 16 bits big-endian: 0x1234 becomes 12 34. The u32 and u64 writers follow the same
// rule.
uint8_t* put_u16(uint8_t* at, uint64_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
  return at + 2;
}

uint8_t* put_u32(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return at + 4;
}

uint8_t* put_u64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return at + 8;
}

// A zero length writes nothing, so a null payload with length 0 is never passed to memcpy.
uint8_t* put_bytes(uint8_t* at, const void* bytes, size_t length) {
  if (length) std::memcpy(at, bytes, length);
  return at + length;
}

// Zero and anything above 2^53 - 1 are refused for the counter and the expiry.
bool in_signed_range(uint64_t value) {
  return value >= 1 && value <= WE_SIGNED_INTEGER_MAX;
}

}  // namespace

bool we_signed_key_id_valid(const char* id) {
  if (!id) return false;
  size_t n = 0;
  for (; id[n]; ++n) {
    // The check at index 64 refuses a 65th character, so 64 is the longest id accepted.
    if (n == WE_SIGNED_KEY_ID_MAX || !is_key_id_char(id[n])) return false;
  }
  return n > 0;
}

int64_t we_build_signed_input(const we_signed_fields* fields, uint8_t* buffer, size_t size) {
  if (!fields || !fields->session_nonce || !fields->card_uuid || !fields->fenu_id || !fields->contract_version) {
    return -1;
  }
  // Counting stops at 65536, so an over-long version is detected without scanning it to the end.
  size_t version_length = strnlen(fields->contract_version, WE_SIGNED_VERSION_MAX + 1);
  if (version_length == 0 || version_length > WE_SIGNED_VERSION_MAX) return -1;
  if (!we_signed_key_id_valid(fields->signing_key_id) || !we_signed_key_id_valid(fields->envelope_key_id)) return -1;
  if (!in_signed_range(fields->session_counter) || !in_signed_range(fields->expires_at)) return -1;
  if (fields->payload_length > WE_SIGNED_PAYLOAD_MAX || (fields->payload_length && !fields->payload)) return -1;

  size_t signing_length = std::strlen(fields->signing_key_id);
  size_t envelope_length = std::strlen(fields->envelope_key_id);
  // Every part is bounded above, so the sum cannot overflow.
  size_t total =
      WE_SIGNED_INPUT_FIXED + version_length + signing_length + envelope_length + fields->payload_length;
  // Example: version "1.0", ids "k1" and "e-1" and a 10-byte payload give 116 + 3 + 2 + 3 + 10 =
  // 134.
  if (!buffer) return static_cast<int64_t>(total);
  if (size < total) return -1;

  // The fixed 116 bytes are the tag, one zero byte, three 2-byte prefixes, the 32-byte nonce, two
  // 8-byte integers, two 16-byte ids and the 4-byte payload length.
  uint8_t* at = put_bytes(buffer, WE_SIGNATURE_DOMAIN_TAG, WE_SIGNATURE_DOMAIN_TAG_LENGTH);
  *at++ = 0x00;
  at = put_u16(at, version_length);
  at = put_bytes(at, fields->contract_version, version_length);
  at = put_u16(at, signing_length);
  at = put_bytes(at, fields->signing_key_id, signing_length);
  at = put_u16(at, envelope_length);
  at = put_bytes(at, fields->envelope_key_id, envelope_length);
  at = put_bytes(at, fields->session_nonce, WE_SIGNED_NONCE_BYTES);
  at = put_u64(at, fields->session_counter);
  at = put_bytes(at, fields->card_uuid, WE_SIGNED_UUID_BYTES);
  at = put_bytes(at, fields->fenu_id, WE_SIGNED_UUID_BYTES);
  at = put_u64(at, fields->expires_at);
  at = put_u32(at, fields->payload_length);
  at = put_bytes(at, fields->payload, fields->payload_length);
  // The length actually written, equal to total when the buffer is large enough.
  return static_cast<int64_t>(at - buffer);
}
