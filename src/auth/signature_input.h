#pragma once
// The byte string a command signature covers: the domain tag, then the contract version, the two key ids, the
// session nonce and counter, the card identity, the expiry and the bundle text, each field length-prefixed or of
// fixed size, integers big-endian.

#include <cstddef>
#include <cstdint>

constexpr char WE_SIGNATURE_DOMAIN_TAG[] = "OLCQ-TQ-ZJXPYQ-RKYQJUN-Y9";
constexpr size_t WE_SIGNATURE_DOMAIN_TAG_LENGTH = sizeof WE_SIGNATURE_DOMAIN_TAG - 1;
constexpr size_t WE_SIGNED_INPUT_FIXED = 116;  // every byte that is not a key id, the version or the payload
constexpr size_t WE_SIGNED_PAYLOAD_MAX = 1048576;
constexpr size_t WE_SIGNED_VERSION_MAX = 65535;
constexpr size_t WE_SIGNED_KEY_ID_MAX = 64;
constexpr uint64_t WE_SIGNED_INTEGER_MAX = 0x1FFFFFFFFFFFFFull;  // 2^53 - 1
constexpr size_t WE_SIGNED_NONCE_BYTES = 32;
constexpr size_t WE_SIGNED_UUID_BYTES = 16;

struct we_signed_fields {
  const char* contract_version;  // NUL-terminated
  const char* signing_key_id;    // NUL-terminated, 1 to 64 key-id characters
  const char* envelope_key_id;   // the same
  const uint8_t* session_nonce;  // 32 bytes
  uint64_t session_counter;
  const uint8_t* card_uuid;  // 16 bytes
  const uint8_t* fenu_id;    // 16 bytes
  uint64_t expires_at;
  const uint8_t* payload;  // the decrypted bundle text
  uint64_t payload_length;
};

// With a null buffer: validates the fields and returns the input's length. Otherwise writes the input and returns
// its length. -1 for invalid fields or a buffer smaller than the input.
[[nodiscard]] int64_t we_build_signed_input(const we_signed_fields* fields, uint8_t* buffer, size_t size);
// True for 1 to 64 characters of A-Z, a-z, 0-9, "-", "." and "_" before the first NUL.
[[nodiscard]] bool we_signed_key_id_valid(const char* id);
