// The whole opening of a signed command around valid ones: each input supplies a bundle text and a few field
// choices, which are sealed and signed with fixed keys (test-only RSA 2048 and envelope key), and then up to three
// flips or cuts in the envelope, the signature value or the command text. Untouched commands must open (or fail
// only on their bundle); nothing may crash or leak, and a failed opening leaves every output cleared.
//
// Input: byte 0 choices (bits 0-1 number of changes, 2 nil UUIDs, 3 another card, 4-5 counter, 6 expired,
// 7 the card's own key instead of the fallback slot), then 3 bytes per change (where, position, XOR mask; a mask
// of 0 cuts there), then the bundle text. Built with -DFENU_FUZZ_REPORT it prints each outcome, to see how far a
// corpus gets.

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/envelope.h"
#include "auth/key_store.h"
#include "auth/mbedtls_compat.h"
#include "auth/security_session.h"
#include "auth/signature.h"
#include "auth/signature_input.h"
#include "auth/signed_command.h"
#include "foundation/codec.h"
#include "json/json.h"
#include "pcsc/session.h"

namespace {

constexpr uint64_t kNow = 1700000000000;
constexpr uint64_t kNextCounter = 5;
constexpr char kNonceText[] = "ERERERERERERERERERERERERERERERERERERERERERE";  // 32 bytes of 0x11
constexpr char kCardUuid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr char kOtherCard[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa";
constexpr char kFenuId[] = "ffeeddcc-bbaa-9988-7766-554433221100";
constexpr char kNilUuid[] = "00000000-0000-0000-0000-000000000000";
constexpr size_t kBundleMax = 8192;

std::string read_file(const char* name) {
  std::string path = std::string(FENU_FUZZ_KEYS_DIR) + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void uuid_into(const char* text, uint8_t* out) {
  for (int i = 0, at = 0; i < 16; ++i, at += 2) {
    if (text[at] == '-') ++at;
    unsigned value = 0;
    std::sscanf(text + at, "%2x", &value);
    out[i] = static_cast<uint8_t>(value);
  }
}

// Deterministic "random" bytes (PSS salt, blinding), so that every input replays exactly.
int fixed_rng(void*, unsigned char* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(0x5A ^ i);
  return 0;
}

struct Keys {
  std::string signing_record = read_file("rsa2048.json");
  std::string envelope_record = read_file("envelope.json");
  std::string pem = read_file("rsa2048.pem");
  mbedtls_pk_context pk;
  we_key_record_meta envelope_meta{};
  uint8_t envelope_key[WE_ENVELOPE_KEY_BYTES]{};
  we_signing_key signing{};
  we_key_store_ops store{};
  we_session_table table{};

  Keys() {
    if (sodium_init() < 0) std::abort();
    mbedtls_pk_init(&pk);
    if (we_mbedtls_pk_parse_private_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                                        fixed_rng, nullptr) != 0 ||
        we_mbedtls_rsa_use_pss_sha256(mbedtls_pk_rsa(pk)) != 0) {
      std::abort();
    }
    we_envelope_key key{};
    if (we_key_record_parse(WE_KEY_KIND_ENVELOPE, envelope_record.data(), envelope_record.size(), &envelope_meta, &key,
                            nullptr, nullptr) != WE_KEY_STORE_OK) {
      std::abort();
    }
    std::memcpy(envelope_key, key.secret, sizeof envelope_key);
    we_envelope_key_release(&key);
    if (we_key_record_parse(WE_KEY_KIND_SIGNING, signing_record.data(), signing_record.size(), nullptr, nullptr,
                            &signing, nullptr) != WE_KEY_STORE_OK) {
      std::abort();
    }
    store.context = this;
    store.read_envelope = [](void* context, const char* id, we_envelope_key* out) {
      auto* self = static_cast<Keys*>(context);
      we_key_record_clear_output(WE_KEY_KIND_ENVELOPE, out, nullptr, nullptr);
      if (!id || std::strcmp(id, self->envelope_meta.id) != 0) return WE_KEY_STORE_NOT_FOUND;
      return we_key_record_read(WE_KEY_KIND_ENVELOPE, reinterpret_cast<const uint8_t*>(self->envelope_record.data()),
                                self->envelope_record.size(), out, nullptr, nullptr);
    };
    store.read_signing = [](void* context, const char* id, we_signing_key* out) {
      auto* self = static_cast<Keys*>(context);
      we_key_record_clear_output(WE_KEY_KIND_SIGNING, nullptr, out, nullptr);
      if (id && std::strcmp(id, "fallback") != 0) return WE_KEY_STORE_NOT_FOUND;
      return we_key_record_read(WE_KEY_KIND_SIGNING, reinterpret_cast<const uint8_t*>(self->signing_record.data()),
                                self->signing_record.size(), nullptr, out, nullptr);
    };
    if (we_session_table_init(&table) != 0) std::abort();
    table.slots[0].in_use = 1;
    table.slots[0].owner = 1;
  }

  // The connection's security session, as begin leaves it.
  void begin(bool fallback) {
    we_security_state& s = table.slots[0].security;
    we_security_session_end(&s);
    s.active = 1;
    std::memset(s.nonce, 0x11, sizeof s.nonce);
    s.next_counter = kNextCounter;
    s.signing_key = signing;
    s.has_signing_key = 1;
    s.bound_to_fallback = fallback ? 1 : 0;
    s.has_identity = 1;
    uuid_into(kCardUuid, s.identity);
    uuid_into(kFenuId, s.identity + 16);
  }
};

Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

std::string base64(const uint8_t* bytes, size_t length) {
  std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

struct Command {
  std::string envelope;
  std::string value;  // the signature, base64
  std::string card_uuid;
  std::string fenu_id;
  uint64_t counter;
  uint64_t expires_at;
};

// Seals the bundle and signs the fields exactly as an issuing service does.
Command seal_and_sign(const uint8_t* bundle, size_t length, uint8_t choices) {
  Keys& k = keys();
  Command c;
  c.card_uuid = (choices & 0x04) ? kNilUuid : (choices & 0x08) ? kOtherCard : kCardUuid;
  c.fenu_id = (choices & 0x04) ? kNilUuid : kFenuId;
  const uint64_t counters[] = {kNextCounter, kNextCounter, kNextCounter - 1, kNextCounter + 1};
  c.counter = counters[(choices >> 4) & 3];
  c.expires_at = (choices & 0x40) ? kNow : kNow + 60000;

  // The envelope nonce follows from the bundle, so an input always seals the same way.
  uint8_t nonce_bytes[WE_ENVELOPE_NONCE_CHARS / 2];
  crypto_generichash(nonce_bytes, sizeof nonce_bytes, bundle, length, nullptr, 0);
  char nonce_text[WE_ENVELOPE_NONCE_CHARS + 1];
  sodium_bin2hex(nonce_text, sizeof nonce_text, nonce_bytes, sizeof nonce_bytes);
  std::string sealed(length + WE_ENVELOPE_TAG_BYTES, '\0');
  unsigned long long written = 0;
  const auto* npub = reinterpret_cast<const unsigned char*>(nonce_text);
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), &written, bundle, length, npub,
                                             WE_ENVELOPE_NONCE_CHARS, nullptr, npub, k.envelope_key);
  c.envelope = std::string(nonce_text) + base64(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());

  uint8_t nonce[32];
  std::memset(nonce, 0x11, sizeof nonce);
  uint8_t identity[32];
  uuid_into(c.card_uuid.c_str(), identity);
  uuid_into(c.fenu_id.c_str(), identity + 16);
  we_signed_fields fields{};
  fields.contract_version = "v1";
  fields.signing_key_id = k.signing.key.key_id;
  fields.envelope_key_id = k.envelope_meta.id;
  fields.session_nonce = nonce;
  fields.session_counter = c.counter;
  fields.card_uuid = identity;
  fields.fenu_id = identity + 16;
  fields.expires_at = c.expires_at;
  fields.payload = bundle;
  fields.payload_length = length;
  int64_t input_length = we_build_signed_input(&fields, nullptr, 0);
  if (input_length < 0) std::abort();
  std::string input(static_cast<size_t>(input_length), '\0');
  if (we_build_signed_input(&fields, reinterpret_cast<uint8_t*>(input.data()), input.size()) != input_length) {
    std::abort();
  }
  uint8_t hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  uint8_t signature[WE_SIGNATURE_MAX_BYTES];
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(k.pk);
  if (mbedtls_rsa_rsassa_pss_sign_ext(rsa, fixed_rng, nullptr, MBEDTLS_MD_SHA256, sizeof hash, hash,
                                      WE_SIGNATURE_SALT_BYTES, signature) != 0) {
    std::abort();
  }
  c.value = base64(signature, mbedtls_rsa_get_len(rsa));
  return c;
}

std::string text_of(const Command& c) {
  return R"({"a":")" + c.envelope + R"(","signature":{"algorithm":"RSA-PSS-SHA256","contractVersion":"v1",)" +
         R"("signingKeyId":")" + keys().signing.key.key_id + R"(","envelopeKeyId":")" + keys().envelope_meta.id +
         R"(","sessionNonce":")" + kNonceText + R"(","sessionCounter":)" + std::to_string(c.counter) +
         R"(,"cardUuid":")" + c.card_uuid + R"(","fenuId":")" + c.fenu_id + R"(","expiresAt":)" +
         std::to_string(c.expires_at) + R"(,"value":")" + c.value + R"("}})";
}

// Flips (mask != 0) or cuts (mask == 0) one of the three texts at a position.
void change(Command& c, std::string& text, const uint8_t* recipe) {
  std::string* target = recipe[0] % 3 == 0 ? &c.envelope : recipe[0] % 3 == 1 ? &c.value : &text;
  if (target->empty()) return;
  size_t at = recipe[1] % target->size();
  if (recipe[2] == 0) {
    target->resize(at);
  } else {
    (*target)[at] = static_cast<char>((*target)[at] ^ recipe[2]);
  }
}

bool cleared(const uint8_t* nonce, const we_apdu_bundle& bundle, uint64_t counter) {
  return sodium_is_zero(nonce, 32) && bundle.count == 0 && !bundle.commands && !bundle.json && counter == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choices = data[0];
  const size_t changes = choices & 3;
  if (size < 1 + 3 * changes) return 0;
  const uint8_t* bundle = data + 1 + 3 * changes;
  size_t bundle_length = size - 1 - 3 * changes;
  if (bundle_length > kBundleMax) return 0;

  Keys& k = keys();
  const bool fallback = (choices & 0x80) == 0;
  k.begin(fallback);
  Command command = seal_and_sign(bundle, bundle_length, choices);
  // Changes to the envelope and the value are made before the text is put together, changes to the text after.
  std::string text;
  for (size_t i = 0; i < changes; ++i) {
    if (data[1 + 3 * i] % 3 != 2) change(command, text, data + 1 + 3 * i);
  }
  text = text_of(command);
  for (size_t i = 0; i < changes; ++i) {
    if (data[1 + 3 * i] % 3 == 2) change(command, text, data + 1 + 3 * i);
  }

  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonObject* document = nullptr;
  if (!JsonObject_parse(&document, &stream)) return 0;
  JsonValue a;
  JsonValue signature;
  we_signed_request request{};
  request.expected_contract_version = "v1";
  if (JsonObject_getValue(document, &a, "a") && a.kind == JSON_STRING) {
    std::string_view envelope = UTF8String_view(a.string);
    request.envelope = envelope.data();
    request.envelope_length = envelope.size();
  }
  if (JsonObject_getValue(document, &signature, "signature") && signature.kind == JSON_OBJECT) {
    request.signature = signature.object;
  }

  we_session_status status{};
  uint8_t nonce[32];
  std::memset(nonce, 0xEE, sizeof nonce);
  we_apdu_bundle opened;
  std::memset(&opened, 0xEE, sizeof opened);
  uint64_t counter = 99;
  we_signed_command_open(&status, &k.table, &k.store, &k.table.slots[0], &request, kNow, nonce, &opened, &counter);

#ifdef FENU_FUZZ_REPORT
  std::fprintf(stderr, "outcome %d %s\n", status.code, status.detail.reason ? status.detail.reason : "-");
#endif
  if (status.code == WE_STATUS_OK) {
    if (opened.count == 0 || !opened.commands || counter != command.counter || nonce[0] != 0x11) std::abort();
    we_apdu_bundle_destroy(&opened);
  } else if (!cleared(nonce, opened, counter)) {
    std::abort();
  }
  // A command nobody changed, for this card, this session and this moment, fails only on its bundle.
  const bool untouched = changes == 0 && (choices & 0x08) == 0 && ((choices >> 4) & 3) < 2 && (choices & 0x40) == 0;
  if (untouched && status.code != WE_STATUS_OK && status.code != WE_ERROR_INVALID_BUNDLE) {
    std::fprintf(stderr, "an untouched command failed with %d (%s)\n", status.code,
                 status.detail.reason ? status.detail.reason : "-");
    std::abort();
  }
  JsonObject_free(document);
  return 0;
}
