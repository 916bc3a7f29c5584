/*
 * Verifies RSASSA-PSS signatures with SHA-256 against a public key record. The second function
 * builds a signed command's input with the size-then-write protocol of we_build_signed_input and
 * passes the heap copy to the first.
 */
#include "auth/signature.h"

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include "auth/mbedtls_compat.h"
#include "foundation/alloc.h"
#include "foundation/scope.h"

we_signature_result we_signature_verify(const we_public_key* key, const uint8_t* input, size_t input_length,
                                        const uint8_t* signature, size_t signature_length) {
  // Null input is allowed only with zero length, which hashes the empty string.
  if (!key || !signature || (!input && input_length != 0)) return WE_SIGNATURE_KEY_UNUSABLE;
  // A wrong length is reported before the DER is parsed at all.
  if (signature_length != key->modulus_length) return WE_SIGNATURE_BAD_LENGTH;

  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  auto release = we_scope_exit([&] { mbedtls_pk_free(&pk); });
  // The stored length is bounded by the record's array first, so the parser never reads past it.
  if (key->der_length == 0 || key->der_length > sizeof key->der ||
      mbedtls_pk_parse_public_key(&pk, key->der, key->der_length) != 0 || mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
    return WE_SIGNATURE_KEY_UNUSABLE;
  }
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  // The record's modulus length decided step 2; a record whose DER says otherwise is not trusted.
  if (mbedtls_rsa_get_len(rsa) != signature_length) return WE_SIGNATURE_KEY_UNUSABLE;
  // The context is switched to PSS with SHA-256 before verifying; a refusal means the key cannot
  // be used.
  if (we_mbedtls_rsa_use_pss_sha256(rsa) != 0) return WE_SIGNATURE_KEY_UNUSABLE;

  uint8_t hash[crypto_hash_sha256_BYTES];
  auto wipe = we_scope_exit([&] { sodium_memzero(hash, sizeof hash); });
  // The input is hashed here and only the 32-byte digest reaches the RSA check, which uses the
  // fixed 32-byte salt.
  crypto_hash_sha256(hash, input, input_length);
  if (we_mbedtls_rsa_pss_verify_sha256(rsa, hash, WE_SIGNATURE_SALT_BYTES, signature) != 0) {
    return WE_SIGNATURE_INVALID;
  }
  return WE_SIGNATURE_VALID;
}

we_signature_result we_signature_verify_signed_command(const we_public_key* key, const we_signed_fields* fields,
                                                       const uint8_t* signature, size_t signature_length) {
  if (!key) return WE_SIGNATURE_KEY_UNUSABLE;
  // With a null buffer the call only validates and sizes; -1 means the fields themselves are bad.
  int64_t length = we_build_signed_input(fields, nullptr, 0);
  if (length < 0) return WE_SIGNATURE_INVALID;
  auto* input = static_cast<uint8_t*>(we_malloc(static_cast<size_t>(length)));
  if (!input) return WE_SIGNATURE_NO_MEMORY;
  auto release = we_scope_exit([&] {
    sodium_memzero(input, static_cast<size_t>(length));
    we_free(input);
  });
  // The second pass must write exactly the measured length; anything else is treated as an invalid
  // input.
  if (we_build_signed_input(fields, input, static_cast<size_t>(length)) != length) return WE_SIGNATURE_INVALID;
  return we_signature_verify(key, input, static_cast<size_t>(length), signature, signature_length);
}
