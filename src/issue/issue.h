#pragma once
// The issuing side of signed commands, for issuing services, demos and tests: RSA signing keys and envelope keys
// with the key records the host reads, and signed commands (envelope and signature object) exactly as the host
// opens them. Keys are generated and commands signed with Mbed TLS (a CTR-DRBG seeded from the system), envelopes
// sealed with libsodium.

#include <cstddef>
#include <cstdint>

#include "foundation/utf.h"

enum we_issue_status : int {
  WE_ISSUE_OK = 0,
  WE_ISSUE_BAD_INPUT = 1,  // a key, record, nonce, UUID, number or id that cannot be used
  WE_ISSUE_FAILED = 2,     // the random source, the cryptographic library or memory failed
};

constexpr uint64_t WE_ISSUE_DEFAULT_LIFETIME_MS = 300000;

// A new RSA key of 2048, 3072 or 4096 bits: its private key as PKCS #8 PEM (a secret: wipe it) and the signing
// record {"v":1,"kind":"signing","id":…,…,"spki":…} for the key store. Both texts are appended.
[[nodiscard]] we_issue_status we_issue_keygen_signing(unsigned bits, const char* id, UTF8String* private_pem,
                                                      UTF8String* record);
// A new 32-byte envelope key as its envelope record (a secret: wipe it).
[[nodiscard]] we_issue_status we_issue_keygen_envelope(const char* id, UTF8String* record);

struct we_issue_command {
  const uint8_t* signing_key_pem;  // PKCS #8 or PKCS #1 PEM (or DER)
  size_t signing_key_length;
  const char* envelope_record;  // the envelope key record text
  size_t envelope_record_length;
  const char* contract_version;  // "v1"
  const char* session_nonce;     // 43 characters of unpadded URL-safe base64
  uint64_t session_counter;      // 1 to 2^53 - 1
  const char* card_uuid;         // lower-case canonical UUID, or null for the nil UUID
  const char* fenu_id;           // the same
  uint64_t expires_at;           // 1 to 2^53 - 1
  const uint8_t* bundle;         // the bundle text, sealed as it is
  size_t bundle_length;
};

// Seals the bundle, signs the signed input and appends {"a":ENVELOPE,"signature":{…}} to out.
[[nodiscard]] we_issue_status we_issue_sign(const we_issue_command* command, UTF8String* out);

// Appends the whole transmit request {"i":ID,"c":4,"r":INDEX,…} (or "readerId":READER_ID in place of "r" when
// reader_id is not null) followed by the members of signed_text, the object we_issue_sign made. BAD_INPUT for a
// correlation id that is not valid UTF-8 or a signed text that is not an object.
[[nodiscard]] we_issue_status we_issue_request(const char* request_id, const char* reader_id, uint64_t reader_index,
                                               const UTF8String* signed_text, UTF8String* out);
