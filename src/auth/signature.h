#pragma once
// RSASSA-PSS verification of command signatures: SHA-256, MGF1-SHA-256, salt of 32 bytes.

#include <cstddef>
#include <cstdint>

#include "auth/public_key.h"
#include "auth/signature_input.h"

constexpr size_t WE_SIGNATURE_MAX_BYTES = 512;
constexpr int WE_SIGNATURE_SALT_BYTES = 32;

enum we_signature_result : int {
  WE_SIGNATURE_VALID = 0,
  WE_SIGNATURE_BAD_LENGTH = 1,    // not as long as the key's modulus
  WE_SIGNATURE_INVALID = 2,       // or, for a signed command, an input that cannot be built
  WE_SIGNATURE_KEY_UNUSABLE = 3,  // or a bad argument
  WE_SIGNATURE_NO_MEMORY = 4,     // signed commands only
};

[[nodiscard]] we_signature_result we_signature_verify(const we_public_key* key, const uint8_t* input,
                                                      size_t input_length, const uint8_t* signature,
                                                      size_t signature_length);
// Builds the signed input of fields (wiped and freed afterwards) and verifies the signature over it.
[[nodiscard]] we_signature_result we_signature_verify_signed_command(const we_public_key* key,
                                                                     const we_signed_fields* fields,
                                                                     const uint8_t* signature,
                                                                     size_t signature_length);
