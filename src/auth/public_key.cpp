#include "auth/public_key.h"

#include <mbedtls/asn1.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstring>

#include "foundation/codec.h"
#include "foundation/scope.h"

namespace {

constexpr size_t kMinModulusBytes = 256;
constexpr size_t kMaxModulusBytes = 512;
constexpr size_t kKeyIdSourceBytes = 16;

// The key id hashes the DER as supplied, so bytes after the SubjectPublicKeyInfo would give one key many ids.
bool spans_whole_buffer(const uint8_t* der, size_t length) {
  unsigned char* cursor = const_cast<unsigned char*>(der);
  size_t inner = 0;
  if (mbedtls_asn1_get_tag(&cursor, cursor + length, &inner, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
    return false;
  }
  return cursor + inner == der + length;
}

// The modulus size in bytes of an RSA key of an accepted size, else 0. Only the DER is kept: it is parsed again
// for each verification.
size_t accepted_rsa_modulus(const uint8_t* der, size_t length) {
  mbedtls_pk_context context;
  mbedtls_pk_init(&context);
  auto release = we_scope_exit([&] { mbedtls_pk_free(&context); });
  if (mbedtls_pk_parse_public_key(&context, der, length) != 0) return 0;
  if (mbedtls_pk_get_type(&context) != MBEDTLS_PK_RSA) return 0;
  size_t modulus = mbedtls_rsa_get_len(mbedtls_pk_rsa(context));
  return modulus >= kMinModulusBytes && modulus <= kMaxModulusBytes ? modulus : 0;
}

}  // namespace

int we_public_key_from_spki(const uint8_t* der, size_t length, we_public_key* key_out) {
  if (!der || !key_out || length == 0 || length > WE_PUBLIC_KEY_MAX_DER) return -1;
  sodium_memzero(key_out, sizeof *key_out);
  if (!spans_whole_buffer(der, length)) return -1;
  size_t modulus = accepted_rsa_modulus(der, length);
  if (modulus == 0) return -1;

  memcpy(key_out->der, der, length);
  key_out->der_length = length;
  key_out->modulus_length = modulus;

  uint8_t digest[crypto_hash_sha256_BYTES];
  auto wipe = we_scope_exit([&] { sodium_memzero(digest, sizeof digest); });
  crypto_hash_sha256(digest, der, length);
  if (we_base64url_encode(digest, kKeyIdSourceBytes, key_out->key_id, sizeof key_out->key_id) !=
      WE_PUBLIC_KEY_ID_LENGTH) {
    we_public_key_clear(key_out);
    return -1;
  }
  return 0;
}

void we_public_key_clear(we_public_key* key) {
  if (key) sodium_memzero(key, sizeof *key);
}
