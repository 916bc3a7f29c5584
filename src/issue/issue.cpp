#include "issue/issue.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstring>

#include "auth/envelope.h"
#include "auth/key_store.h"
#include "auth/mbedtls_compat.h"
#include "auth/public_key.h"
#include "auth/signature.h"
#include "auth/signature_input.h"
#include "foundation/alloc.h"
#include "foundation/codec.h"
#include "foundation/scope.h"
#include "json/json.h"

namespace {

constexpr size_t kDerMax = 4096;  // a 4096-bit private key is about 2.4 KB of DER
constexpr size_t kPemMax = 6144;
constexpr char kPemHeader[] = "-----BEGIN PRIVATE KEY-----\n";
constexpr char kPemFooter[] = "-----END PRIVATE KEY-----\n";

// Mbed TLS's generator, seeded from the system's entropy sources.
struct drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context state;
  drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&state);
  }
  ~drbg() {
    mbedtls_ctr_drbg_free(&state);
    mbedtls_entropy_free(&entropy);
  }
  drbg(const drbg&) = delete;
  drbg& operator=(const drbg&) = delete;
  bool seed() {
    static const unsigned char kPersonal[] = "fenu-bridge-issue";
    return mbedtls_ctr_drbg_seed(&state, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal - 1) == 0;
  }
};

bool push(UTF8String* s, const char* text) {
  return UTF8String_pushText(s, text, std::strlen(text));
}

bool push_u64(UTF8String* s, uint64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  return n > 0 && UTF8String_pushText(s, digits, static_cast<size_t>(n));
}

// Standard padded base64 of bytes, appended.
bool push_base64(UTF8String* s, const uint8_t* bytes, size_t length) {
  size_t encoded = sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL);
  if (!UTF8String_assertCapacity(s, s->length + encoded)) return false;
  sodium_bin2base64(reinterpret_cast<char*>(s->data + s->length), encoded, bytes, length,
                    sodium_base64_VARIANT_ORIGINAL);
  s->length += encoded - 1;
  return true;
}

// The seven members every record shares, then the key member's name; the caller appends its value and the end.
bool push_record_head(UTF8String* s, const char* kind, const char* id, const char* key_member) {
  return push(s, "{\"v\":1,\"kind\":\"") && push(s, kind) && push(s, "\",\"id\":\"") && push(s, id) &&
         push(s, "\",\"state\":\"active\",\"activatedAt\":0,\"expiresAt\":0,\"") && push(s, key_member) &&
         push(s, "\":\"");
}

// The SubjectPublicKeyInfo of a key pair, parsed back into the host's record (which gives the key id).
bool public_key_of(mbedtls_pk_context* pk, we_public_key* out) {
  uint8_t der[WE_PUBLIC_KEY_MAX_DER];
  int length = mbedtls_pk_write_pubkey_der(pk, der, sizeof der);
  if (length <= 0) return false;
  return we_public_key_from_spki(der + sizeof der - length, static_cast<size_t>(length), out) == 0;
}

// PKCS #8 PrivateKeyInfo around the PKCS #1 key, as PEM (NUL counted in *pem_length).
bool write_pkcs8_pem(mbedtls_pk_context* pk, uint8_t* pem, size_t pem_capacity, size_t* pem_length) {
  uint8_t pkcs1[kDerMax];
  uint8_t pkcs8[kDerMax + 64];
  auto wipe = we_scope_exit([&] {
    sodium_memzero(pkcs1, sizeof pkcs1);
    sodium_memzero(pkcs8, sizeof pkcs8);
  });
  int inner = mbedtls_pk_write_key_der(pk, pkcs1, sizeof pkcs1);
  if (inner <= 0) return false;
  unsigned char* at = pkcs8 + sizeof pkcs8;
  size_t total = 0;
  int n = mbedtls_asn1_write_raw_buffer(&at, pkcs8, pkcs1 + sizeof pkcs1 - inner, static_cast<size_t>(inner));
  if (n < 0) return false;
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_len(&at, pkcs8, total)) < 0) return false;
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_tag(&at, pkcs8, MBEDTLS_ASN1_OCTET_STRING)) < 0) return false;
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_algorithm_identifier(&at, pkcs8, MBEDTLS_OID_PKCS1_RSA,
                                                   MBEDTLS_OID_SIZE(MBEDTLS_OID_PKCS1_RSA), 0)) < 0) {
    return false;
  }
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_int(&at, pkcs8, 0)) < 0) return false;
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_len(&at, pkcs8, total)) < 0) return false;
  total += static_cast<size_t>(n);
  if ((n = mbedtls_asn1_write_tag(&at, pkcs8, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) < 0) return false;
  total += static_cast<size_t>(n);
  return mbedtls_pem_write_buffer(kPemHeader, kPemFooter, at, total, pem, pem_capacity, pem_length) == 0;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A lower-case canonical UUID, or null for the nil UUID, into 16 bytes.
bool uuid_bytes(const char* text, uint8_t* out) {
  std::memset(out, 0, WE_SIGNED_UUID_BYTES);
  if (!text) return true;
  size_t at = 0;
  for (size_t byte = 0; byte < WE_SIGNED_UUID_BYTES; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
      if (text[at++] != '-') return false;
    }
    if (!is_lower_hex(text[at]) || !is_lower_hex(text[at + 1])) return false;
    (void)we_hex_pair(static_cast<uint8_t>(text[at]), static_cast<uint8_t>(text[at + 1]), &out[byte]);
    at += 2;
  }
  return text[at] == '\0';
}

constexpr char kNilUuid[] = "00000000-0000-0000-0000-000000000000";

}  // namespace

we_issue_status we_issue_keygen_signing(unsigned bits, const char* id, UTF8String* private_pem, UTF8String* record) {
  if (!private_pem || !record || !we_signed_key_id_valid(id)) return WE_ISSUE_BAD_INPUT;
  if (bits != 2048 && bits != 3072 && bits != 4096) return WE_ISSUE_BAD_INPUT;
  drbg random;
  if (!random.seed()) return WE_ISSUE_FAILED;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  uint8_t pem[kPemMax];
  size_t pem_length = 0;
  auto release = we_scope_exit([&] {
    mbedtls_pk_free(&pk);
    sodium_memzero(pem, sizeof pem);
  });
  if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
      mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &random.state, bits, 65537) != 0) {
    return WE_ISSUE_FAILED;
  }
  we_public_key key;
  if (!public_key_of(&pk, &key) || !write_pkcs8_pem(&pk, pem, sizeof pem, &pem_length) || pem_length < 1) {
    return WE_ISSUE_FAILED;
  }
  if (!UTF8String_pushText(private_pem, reinterpret_cast<const char*>(pem), pem_length - 1)) return WE_ISSUE_FAILED;
  if (!push_record_head(record, "signing", id, "spki") || !push_base64(record, key.der, key.der_length) ||
      !push(record, "\"}\n")) {
    return WE_ISSUE_FAILED;
  }
  return WE_ISSUE_OK;
}

we_issue_status we_issue_keygen_envelope(const char* id, UTF8String* record) {
  if (!record || !we_signed_key_id_valid(id)) return WE_ISSUE_BAD_INPUT;
  if (sodium_init() < 0) return WE_ISSUE_FAILED;
  uint8_t key[WE_ENVELOPE_KEY_BYTES];
  auto wipe = we_scope_exit([&] { sodium_memzero(key, sizeof key); });
  randombytes_buf(key, sizeof key);
  if (!push_record_head(record, "envelope", id, "key") || !push_base64(record, key, sizeof key) ||
      !push(record, "\"}\n")) {
    return WE_ISSUE_FAILED;
  }
  return WE_ISSUE_OK;
}

we_issue_status we_issue_sign(const we_issue_command* c, UTF8String* out) {
  if (!c || !out || !c->signing_key_pem || !c->envelope_record || !c->contract_version || !c->session_nonce ||
      (!c->bundle && c->bundle_length)) {
    return WE_ISSUE_BAD_INPUT;
  }
  // Safe to repeat; lets a service use the library without starting libsodium itself.
  if (sodium_init() < 0) return WE_ISSUE_FAILED;
  uint8_t nonce[WE_SIGNED_NONCE_BYTES];
  uint8_t identity[2 * WE_SIGNED_UUID_BYTES];
  uint8_t hash[crypto_hash_sha256_BYTES];
  uint8_t signature[WE_SIGNATURE_MAX_BYTES];
  char nonce_text[WE_ENVELOPE_NONCE_CHARS + 1];
  we_envelope_key envelope_key{};
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  uint8_t* key_text = nullptr;
  uint8_t* sealed = nullptr;
  size_t sealed_length = 0;
  uint8_t* input = nullptr;
  size_t input_length = 0;
  auto release = we_scope_exit([&] {
    sodium_memzero(nonce, sizeof nonce);
    sodium_memzero(identity, sizeof identity);
    sodium_memzero(hash, sizeof hash);
    we_envelope_key_release(&envelope_key);
    mbedtls_pk_free(&pk);
    if (key_text) sodium_memzero(key_text, c->signing_key_length + 1);
    we_free(key_text);
    we_free(sealed);  // ciphertext only
    if (input) sodium_memzero(input, input_length);
    we_free(input);
  });

  size_t nonce_length = std::strlen(c->session_nonce);
  if (we_base64url_decode_fixed(c->session_nonce, nonce_length, nonce, sizeof nonce) != 0) return WE_ISSUE_BAD_INPUT;
  if (!uuid_bytes(c->card_uuid, identity) || !uuid_bytes(c->fenu_id, identity + WE_SIGNED_UUID_BYTES)) {
    return WE_ISSUE_BAD_INPUT;
  }
  if (c->bundle_length > WE_SIGNED_PAYLOAD_MAX) return WE_ISSUE_BAD_INPUT;
  // The version goes into the JSON text as it is.
  for (const char* v = c->contract_version; *v; ++v) {
    if (*v <= ' ' || *v > '~' || *v == '"' || *v == '\\') return WE_ISSUE_BAD_INPUT;
  }
  we_key_record_meta meta{};
  if (we_key_record_parse(WE_KEY_KIND_ENVELOPE, c->envelope_record, c->envelope_record_length, &meta,
                          &envelope_key, nullptr, nullptr) != WE_KEY_STORE_OK) {
    return WE_ISSUE_BAD_INPUT;
  }

  // Mbed TLS reads PEM only from a NUL-terminated text whose NUL is counted.
  uint64_t key_size = 0;
  if (we_size_add_overflows(c->signing_key_length, 1, &key_size)) return WE_ISSUE_BAD_INPUT;
  key_text = static_cast<uint8_t*>(we_malloc(key_size));
  if (!key_text) return WE_ISSUE_FAILED;
  if (c->signing_key_length) std::memcpy(key_text, c->signing_key_pem, c->signing_key_length);
  key_text[c->signing_key_length] = 0;
  bool is_pem = c->signing_key_length > 0 && key_text[0] == '-';
  drbg random;
  if (!random.seed()) return WE_ISSUE_FAILED;
  if (we_mbedtls_pk_parse_private_key(&pk, key_text, is_pem ? key_size : c->signing_key_length,
                                      mbedtls_ctr_drbg_random, &random.state) != 0 ||
      mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
    return WE_ISSUE_BAD_INPUT;
  }
  we_public_key public_key;
  if (!public_key_of(&pk, &public_key)) return WE_ISSUE_BAD_INPUT;

  // The nonce text is both the envelope's nonce and its associated data.
  uint8_t nonce_bytes[WE_ENVELOPE_NONCE_CHARS / 2];
  randombytes_buf(nonce_bytes, sizeof nonce_bytes);
  sodium_bin2hex(nonce_text, sizeof nonce_text, nonce_bytes, sizeof nonce_bytes);
  if (we_size_add_overflows(c->bundle_length, WE_ENVELOPE_TAG_BYTES, &sealed_length)) return WE_ISSUE_BAD_INPUT;
  sealed = static_cast<uint8_t*>(we_malloc(sealed_length));
  if (!sealed) return WE_ISSUE_FAILED;
  unsigned long long written = 0;
  const auto* npub = reinterpret_cast<const unsigned char*>(nonce_text);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &written, c->bundle, c->bundle_length, npub,
                                                 WE_ENVELOPE_NONCE_CHARS, nullptr, npub, envelope_key.secret) != 0) {
    return WE_ISSUE_FAILED;
  }
  we_envelope_key_release(&envelope_key);

  we_signed_fields fields{};
  fields.contract_version = c->contract_version;
  fields.signing_key_id = public_key.key_id;
  fields.envelope_key_id = meta.id;
  fields.session_nonce = nonce;
  fields.session_counter = c->session_counter;
  fields.card_uuid = identity;
  fields.fenu_id = identity + WE_SIGNED_UUID_BYTES;
  fields.expires_at = c->expires_at;
  fields.payload = c->bundle;
  fields.payload_length = c->bundle_length;
  int64_t length = we_build_signed_input(&fields, nullptr, 0);
  if (length < 0) return WE_ISSUE_BAD_INPUT;
  input_length = static_cast<size_t>(length);
  input = static_cast<uint8_t*>(we_malloc(input_length));
  if (!input) return WE_ISSUE_FAILED;
  if (we_build_signed_input(&fields, input, input_length) != length) return WE_ISSUE_FAILED;
  crypto_hash_sha256(hash, input, input_length);

  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  if (we_mbedtls_rsa_use_pss_sha256(rsa) != 0 ||
      mbedtls_rsa_rsassa_pss_sign_ext(rsa, mbedtls_ctr_drbg_random, &random.state, MBEDTLS_MD_SHA256, sizeof hash,
                                      hash, WE_SIGNATURE_SALT_BYTES, signature) != 0) {
    return WE_ISSUE_FAILED;
  }
  size_t signature_length = mbedtls_rsa_get_len(rsa);

  bool ok = push(out, "{\"a\":\"") && push(out, nonce_text) && push_base64(out, sealed, sealed_length) &&
            push(out, "\",\"signature\":{\"algorithm\":\"RSA-PSS-SHA256\",\"contractVersion\":\"") &&
            push(out, c->contract_version) && push(out, "\",\"signingKeyId\":\"") && push(out, public_key.key_id) &&
            push(out, "\",\"envelopeKeyId\":\"") && push(out, meta.id) && push(out, "\",\"sessionNonce\":\"") &&
            push(out, c->session_nonce) && push(out, "\",\"sessionCounter\":") && push_u64(out, c->session_counter) &&
            push(out, ",\"cardUuid\":\"") && push(out, c->card_uuid ? c->card_uuid : kNilUuid) &&
            push(out, "\",\"fenuId\":\"") && push(out, c->fenu_id ? c->fenu_id : kNilUuid) &&
            push(out, "\",\"expiresAt\":") && push_u64(out, c->expires_at) && push(out, ",\"value\":\"") &&
            push_base64(out, signature, signature_length) && push(out, "\"}}");
  return ok ? WE_ISSUE_OK : WE_ISSUE_FAILED;
}

we_issue_status we_issue_request(const char* request_id, const char* reader_id, uint64_t reader_index,
                                 const UTF8String* signed_text, UTF8String* out) {
  if (!request_id || !signed_text || signed_text->length < 2 || signed_text->data[0] != '{') {
    return WE_ISSUE_BAD_INPUT;
  }
  size_t start = out->length;
  if (!push(out, "{\"i\":")) return WE_ISSUE_FAILED;
  if (!JsonString_write(reinterpret_cast<const uint8_t*>(request_id), std::strlen(request_id), out)) {
    out->length = start;
    if (out->data) out->data[start] = 0;
    return WE_ISSUE_BAD_INPUT;
  }
  bool ok = push(out, ",\"c\":4,");
  if (ok && reader_id) {
    ok = push(out, "\"readerId\":") &&
         JsonString_write(reinterpret_cast<const uint8_t*>(reader_id), std::strlen(reader_id), out);
  } else if (ok) {
    ok = push(out, "\"r\":") && push_u64(out, reader_index);
  }
  // The signed object's members follow, without its opening brace.
  ok = ok && UTF8String_pushByte(out, ',') &&
       UTF8String_pushText(out, reinterpret_cast<const char*>(signed_text->data) + 1, signed_text->length - 1);
  if (!ok) {
    out->length = start;
    if (out->data) out->data[start] = 0;
    return WE_ISSUE_FAILED;
  }
  return WE_ISSUE_OK;
}
