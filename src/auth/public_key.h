#pragma once
// The RSA public key that verifies command signatures, kept as its DER SubjectPublicKeyInfo.

#include <cstddef>
#include <cstdint>

constexpr size_t WE_PUBLIC_KEY_MAX_DER = 1024;
constexpr size_t WE_PUBLIC_KEY_ID_LENGTH = 22;

struct we_public_key {
  uint8_t der[WE_PUBLIC_KEY_MAX_DER];        // the SubjectPublicKeyInfo, byte for byte as supplied
  uint64_t der_length;                       //
  uint64_t modulus_length;                   // 256 to 512 bytes
  char key_id[WE_PUBLIC_KEY_ID_LENGTH + 1];  // unpadded URL-safe base64 of SHA-256(der)[0..16)
};

// 0 for an RSA key of 2048 to 4096 bits whose DER is 1 to 1024 bytes and nothing more; else -1 (key_out is
// left zero-filled when it is not null).
[[nodiscard]] int we_public_key_from_spki(const uint8_t* der, size_t length, we_public_key* key_out);
// Wipes the whole record (null is accepted).
void we_public_key_clear(we_public_key* key);
