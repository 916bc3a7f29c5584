#pragma once
// The few Mbed TLS calls whose form differs between the 2.28 branch (Debian) and 3.x (the Windows build): RSA
// padding selection, RSASSA-PSS verification and private-key parsing. Everything else is called directly.

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/version.h>

#include <cstddef>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define WE_MBEDTLS_3 1
#else
#define WE_MBEDTLS_3 0
#endif

// PKCS #1 v2.1 with SHA-256 for both the encoding and MGF1. 0, or a negative Mbed TLS error.
inline int we_mbedtls_rsa_use_pss_sha256(mbedtls_rsa_context* rsa) {
#if WE_MBEDTLS_3
  return mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
#else
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  return 0;
#endif
}

// RSASSA-PSS verification of a SHA-256 hash with MGF1-SHA-256 and a salt of exactly salt_length bytes; the
// signature is as long as the modulus. 0 when it verifies.
inline int we_mbedtls_rsa_pss_verify_sha256(mbedtls_rsa_context* rsa, const unsigned char* hash, int salt_length,
                                            const unsigned char* signature) {
#if WE_MBEDTLS_3
  return mbedtls_rsa_rsassa_pss_verify_ext(rsa, MBEDTLS_MD_SHA256, 32, hash, MBEDTLS_MD_SHA256, salt_length,
                                           signature);
#else
  return mbedtls_rsa_rsassa_pss_verify_ext(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32, hash,
                                           MBEDTLS_MD_SHA256, salt_length, signature);
#endif
}

// A private key (PEM text with its NUL counted in length, or DER). 3.x blinds the parse with an RNG.
inline int we_mbedtls_pk_parse_private_key(mbedtls_pk_context* pk, const unsigned char* key, size_t length,
                                           int (*rng)(void*, unsigned char*, size_t), void* rng_state) {
#if WE_MBEDTLS_3
  return mbedtls_pk_parse_key(pk, key, length, nullptr, 0, rng, rng_state);
#else
  (void)rng;
  (void)rng_state;
  return mbedtls_pk_parse_key(pk, key, length, nullptr, 0);
#endif
}
