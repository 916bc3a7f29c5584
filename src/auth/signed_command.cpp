/*
 * Opens a signed command in a fixed order, each step reporting through a shared status and the
 * caller returning on the first failure. It snapshots the connection's security state once, checks
 * the contract version and decrypts the envelope. It then verifies the signing key and the RSA-PSS
 * signature over the input built from the signature members and the plaintext. Next come the card
 * binding, the expiry and the nonce and counter against the snapshot, and finally the plaintext is
 * parsed as the APDU bundle. Everything held between steps lives in one opening record whose
 * destructor wipes it on every return path.
 */
#include "auth/signed_command.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "auth/envelope.h"
#include "auth/security_session.h"
#include "auth/signature.h"
#include "auth/signature_input.h"
#include "foundation/alloc.h"
#include "foundation/codec.h"
#include "foundation/scope.h"
#include "json/json.h"

namespace {

// Contract versions of up to 31 bytes fit the 32-byte buffer in opening.
constexpr size_t kContractVersionMax = 31;
// 32 bytes in unpadded base64url take 43 characters.
constexpr size_t kNonceText = 43;
// A canonical UUID text: 32 hex digits and 4 hyphens.
constexpr size_t kUuidText = 36;
constexpr char kEnvelopeOpen[] = "envelope_open";

void fail(we_session_status* out, int code, const char* operation, const char* field, const char* reason) {
  *out = we_session_status{};
  out->code = code;
  out->detail.operation = operation;
  out->detail.field = field;
  out->detail.reason = reason;
}

// A member that is a string, as a view; false for a missing member or another type.
bool member_string(const JsonObject* object, const char* key, std::string_view* out) {
  JsonValue value;
  // A member whose string pointer is null is treated as missing.
  if (!JsonObject_getValue(object, &value, key) || value.kind != JSON_STRING || !value.string) return false;
  *out = UTF8String_view(value.string);
  return true;
}

// A member with an integral value from 1 to 2^53 - 1.
bool member_signed_integer(const JsonObject* object, const char* key, uint64_t* out) {
  JsonValue value;
  int64_t integral = 0;
  if (!JsonObject_getValue(object, &value, key) || !JsonValue_toIntegral(&value, &integral)) return false;
  // The same bounds we_build_signed_input enforces, so a value accepted here is never refused
  // there.
  if (integral < 1 || static_cast<uint64_t>(integral) > WE_SIGNED_INTEGER_MAX) return false;
  *out = static_cast<uint64_t>(integral);
  return true;
}

// Copies a string member of at most max bytes into a NUL-terminated buffer of max + 1 bytes. A text with a NUL of
// its own would name something else once terminated, so it is refused too.
bool member_text(const JsonObject* object, const char* key, size_t max, char* out) {
  std::string_view text;
  // Example: "abc" with max 3 copies three bytes and a NUL into a 4-byte buffer; "abcd" is
  // refused.
  if (!member_string(object, key, &text) || text.size() > max || text.find('\0') != std::string_view::npos) {
    return false;
  }
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A lower-case canonical UUID (8-4-4-4-12) into 16 bytes.
bool decode_uuid(const char* text, uint8_t* out) {
  size_t at = 0;
  for (size_t byte = 0; byte < WE_SIGNED_UUID_BYTES; ++byte) {
    // Hyphens precede bytes 4, 6, 8 and 10, that is text offsets 8, 13, 18 and 23; after 16 bytes
    // the offset is 36 and the text must end there.
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
      if (text[at] != '-') return false;
      ++at;
    }
    // The second character is read only when the first was hex, so a NUL stops the scan before
    // reading past the terminator; upper-case hex is refused.
    if (!is_lower_hex(text[at]) || !is_lower_hex(text[at + 1])) return false;
    (void)we_hex_pair(static_cast<uint8_t>(text[at]), static_cast<uint8_t>(text[at + 1]), &out[byte]);
    at += 2;
  }
  return text[at] == '\0';
}

// Null when the key is admissible at now_ms, otherwise the store's reason, or "key_revoked" when
// it gives none.
const char* admissibility_reason(const we_key_record_meta* meta, uint64_t now_ms) {
  const char* reason = nullptr;
  if (we_key_record_admissible(meta, now_ms, &reason)) return nullptr;
  return reason ? reason : "key_revoked";
}

// The fallback slot must still hold the session's key, and that key must still be usable: a key revoked or
// replaced after connect stops working at once.
bool fallback_still_current(const we_key_store_ops* key_store, const char* key_id, uint64_t now_ms) {
  if (!key_store || !key_store->read_signing) return false;
  we_signing_key current;
  // The copied key is wiped on every return.
  auto wipe = we_scope_exit([&] { sodium_memzero(&current, sizeof current); });
  if (key_store->read_signing(key_store->context, nullptr, &current) != WE_KEY_STORE_OK) return false;
  // A different id in the slot means the session's key was replaced.
  if (std::strcmp(current.key.key_id, key_id) != 0) return false;
  return we_key_record_admissible(&current.meta, now_ms, nullptr);
}

// Everything the procedure holds between its steps, wiped on every path.
struct opening {
  we_security_state snapshot;
  // Heap plaintext from the envelope, wiped and freed by the destructor.
  uint8_t* plaintext = nullptr;
  size_t plaintext_length = 0;
  uint8_t nonce[WE_SIGNED_NONCE_BYTES];
  uint8_t signature[WE_SIGNATURE_MAX_BYTES];
  char card_uuid_text[kUuidText + 1];
  char fenu_id_text[kUuidText + 1];
  // Card UUID then fenu id, the same layout as the security state's identity, so one comparison
  // covers both.
  uint8_t identity[2 * WE_SIGNED_UUID_BYTES];
  char contract_version[kContractVersionMax + 1];
  char envelope_key_id[WE_KEY_ID_MAX + 1];
  char signing_key_id[WE_KEY_ID_MAX + 1];
  // The parsed bundle JSON, wiped and freed by the destructor.
  JsonValue* document = nullptr;

  // Zero-filled so the destructor wipes defined bytes and every text buffer starts NUL-terminated.
  opening() {
    std::memset(&snapshot, 0, sizeof snapshot);
    std::memset(nonce, 0, sizeof nonce);
    std::memset(signature, 0, sizeof signature);
    std::memset(card_uuid_text, 0, sizeof card_uuid_text);
    std::memset(fenu_id_text, 0, sizeof fenu_id_text);
    std::memset(identity, 0, sizeof identity);
    std::memset(contract_version, 0, sizeof contract_version);
    std::memset(envelope_key_id, 0, sizeof envelope_key_id);
    std::memset(signing_key_id, 0, sizeof signing_key_id);
  }
  // Copies are deleted because two records would both free the same plaintext and document.
  opening(const opening&) = delete;
  opening& operator=(const opening&) = delete;
  // Runs on every return of we_signed_command_open, after success or failure alike.
  ~opening() {
    sodium_memzero(nonce, sizeof nonce);
    sodium_memzero(signature, sizeof signature);
    sodium_memzero(card_uuid_text, sizeof card_uuid_text);
    sodium_memzero(fenu_id_text, sizeof fenu_id_text);
    sodium_memzero(identity, sizeof identity);
    we_security_session_end(&snapshot);
    JsonValue_wipeAndFree(document);
    if (plaintext) {
      sodium_memzero(plaintext, plaintext_length);
      we_free(plaintext);
    }
  }
};

bool is_json_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Opens the envelope with the key store's key (steps of the envelope), filling state->plaintext.
void open_envelope(we_session_status* out, const we_key_store_ops* key_store, const JsonObject* signature,
                   const we_signed_request* request, uint64_t now_ms, opening* state) {
  // A missing or over-long envelopeKeyId is reported as key_unavailable, like an absent key store.
  if (!member_text(signature, "envelopeKeyId", WE_KEY_ID_MAX, state->envelope_key_id)) {
    return fail(out, WE_ERROR_ENVELOPE_INVALID, kEnvelopeOpen, nullptr, "key_unavailable");
  }
  if (!key_store || !key_store->read_envelope) {
    return fail(out, WE_ERROR_ENVELOPE_INVALID, kEnvelopeOpen, nullptr, "key_unavailable");
  }
  we_envelope_key key{};
  auto release = we_scope_exit([&] { we_envelope_key_release(&key); });
  we_key_store_status status = key_store->read_envelope(key_store->context, state->envelope_key_id, &key);
  // A null secret is refused even with an OK status; only a REVOKED status yields key_revoked.
  if (status != WE_KEY_STORE_OK || !key.secret) {
    return fail(out, WE_ERROR_ENVELOPE_INVALID, kEnvelopeOpen, nullptr,
                status == WE_KEY_STORE_REVOKED ? "key_revoked" : "key_unavailable");
  }
  // The key's metadata is checked against now_ms on every command, not once at connect.
  if (const char* reason = admissibility_reason(&key.meta, now_ms)) {
    return fail(out, WE_ERROR_ENVELOPE_INVALID, kEnvelopeOpen, nullptr, reason);
  }
  we_envelope_result opened = we_envelope_open(request->envelope, request->envelope_length, key.secret,
                                               &state->plaintext, &state->plaintext_length);
  // Released straight after decryption, so the secret is not held through the later steps.
  we_envelope_key_release(&key);
  // Lack of memory is an internal error; every other failure to open is reported as
  // authentication_failed.
  if (opened == WE_ENVELOPE_NO_MEMORY) return fail(out, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (opened != WE_ENVELOPE_OPENED) {
    return fail(out, WE_ERROR_ENVELOPE_INVALID, kEnvelopeOpen, nullptr, "authentication_failed");
  }
  // Only the code is set; the caller checks it before going on.
  out->code = WE_STATUS_OK;
}

// The signing key, the signed members and the signature.
void verify_signature(we_session_status* out, const we_key_store_ops* key_store, const JsonObject* signature,
                      uint64_t now_ms, opening* state, uint64_t* counter, uint64_t* expires_at) {
  // All checks read the snapshot taken at the start, not the live session state.
  const we_security_state& session = state->snapshot;
  if (!session.has_signing_key) return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_unavailable");
  // signingKeyId must equal the session's bound key id byte for byte.
  if (!member_text(signature, "signingKeyId", WE_KEY_ID_MAX, state->signing_key_id) ||
      std::strcmp(state->signing_key_id, session.signing_key.key.key_id) != 0) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_mismatch");
  }
  // Only fallback-bound sessions re-read the key store; a key the card supplied is judged by its
  // stored metadata below.
  if (session.bound_to_fallback && !fallback_still_current(key_store, session.signing_key.key.key_id, now_ms)) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked");
  }
  if (const char* reason = admissibility_reason(&session.signing_key.meta, now_ms)) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, reason);
  }

  std::string_view nonce_text;
  // The nonce text must be exactly 43 characters and decode to exactly 32 bytes; the counter must
  // lie in 1 to 2^53 - 1.
  if (!member_string(signature, "sessionNonce", &nonce_text) || nonce_text.size() != kNonceText ||
      we_base64url_decode_fixed(nonce_text.data(), nonce_text.size(), state->nonce, sizeof state->nonce) != 0 ||
      !member_signed_integer(signature, "sessionCounter", counter)) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed");
  }
  // Texts of up to 36 bytes are copied; decode_uuid then demands exactly 36 in canonical
  // lower-case form.
  if (!member_text(signature, "cardUuid", kUuidText, state->card_uuid_text) ||
      !member_text(signature, "fenuId", kUuidText, state->fenu_id_text)) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed");
  }
  if (!decode_uuid(state->card_uuid_text, state->identity) ||
      !decode_uuid(state->fenu_id_text, state->identity + WE_SIGNED_UUID_BYTES) ||
      !member_signed_integer(signature, "expiresAt", expires_at)) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed");
  }

  std::string_view value;
  size_t signature_length = 0;
  // The decoded signature must be exactly the modulus length, e.g. 256 bytes for a 2048-bit key.
  if (!member_string(signature, "value", &value) ||
      we_base64_decode_exact(value.data(), value.size(), state->signature, sizeof state->signature,
                             &signature_length) != 0 ||
      signature_length != session.signing_key.key.modulus_length) {
    return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "bad_length");
  }

  // The signed input is built from the values just decoded, so the signature covers exactly what
  // the later checks read, plus the decrypted plaintext.
  we_signed_fields fields{};
  fields.contract_version = state->contract_version;
  fields.signing_key_id = state->signing_key_id;
  fields.envelope_key_id = state->envelope_key_id;
  fields.session_nonce = state->nonce;
  fields.session_counter = *counter;
  fields.card_uuid = state->identity;
  fields.fenu_id = state->identity + WE_SIGNED_UUID_BYTES;
  fields.expires_at = *expires_at;
  fields.payload = state->plaintext;
  fields.payload_length = state->plaintext_length;
  // KEY_UNUSABLE and INVALID both become verification_failed; only a memory failure becomes an
  // internal error.
  switch (we_signature_verify_signed_command(&session.signing_key.key, &fields, state->signature, signature_length)) {
    case WE_SIGNATURE_VALID:
      break;
    case WE_SIGNATURE_NO_MEMORY:
      return fail(out, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    case WE_SIGNATURE_BAD_LENGTH:
      return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "bad_length");
    default:
      return fail(out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed");
  }
  out->code = WE_STATUS_OK;
}

// The decrypted text as one JSON array, read into the bundle.
void read_bundle(we_session_status* out, opening* state, we_apdu_bundle* bundle_out) {
  size_t start = 0;
  size_t end = state->plaintext_length;
  while (start < end && is_json_space(state->plaintext[start])) ++start;
  while (end > start && is_json_space(state->plaintext[end - 1])) --end;
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, state->plaintext + start, end - start);
  // The JSON parser reports a refused allocation like a syntax fault; running out of memory is not the sender's
  // fault, so it is told apart by the allocation-failure count.
  uint64_t failures_before = we_alloc_failures.load();
  // An empty text after trimming, a parse failure or bytes left after the value all count as
  // not_json.
  if (end == start || !JsonValue_parse(&state->document, true, &stream) || !state->document ||
      stream.remaining != 0) {
    // A rise in the allocation-failure count during parsing turns the failure into an internal
    // error.
    if (we_alloc_failures.load() != failures_before) return fail(out, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    return fail(out, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr, "not_json");
  }
  // The top-level value must be an array.
  if (state->document->kind != JSON_ARRAY) return fail(out, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr, "not_array");
  we_apdu_error error = we_apdu_bundle_from_json(state->document->array, bundle_out);
  if (error.status == WE_APDU_NO_MEMORY) return fail(out, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  // The bundle reader's own field and reason are passed through.
  if (error.status != WE_APDU_OK) return fail(out, WE_ERROR_INVALID_BUNDLE, nullptr, error.field, error.reason);
  out->code = WE_STATUS_OK;
}

}  // namespace

void we_signed_command_open(we_session_status* result_out, we_session_table* session_table,
                            const we_key_store_ops* key_store, we_session* card_session,
                            const we_signed_request* request, uint64_t now_ms, uint8_t* nonce_out,
                            we_apdu_bundle* bundle_out, uint64_t* counter_out) {
  // Without a status pointer there is nowhere to report, so nothing else is touched.
  if (!result_out) return;
  // Outputs are cleared before any check, so a failure leaves no stale nonce, bundle or counter.
  if (nonce_out) sodium_memzero(nonce_out, WE_SIGNED_NONCE_BYTES);
  if (bundle_out) std::memset(bundle_out, 0, sizeof *bundle_out);
  if (counter_out) *counter_out = 0;
  // A missing signature object is reported before the output pointers are checked.
  if (!request || !request->signature) return fail(result_out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "missing");
  if (!nonce_out || !bundle_out || !counter_out) {
    return fail(result_out, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  }
  const JsonObject* signature = request->signature;

  opening state;
  // The state is copied under the table mutex once; the live session may change before the counter
  // is consumed.
  we_security_session_snapshot(session_table, card_session, &state.snapshot);

  std::string_view expected =
      request->expected_contract_version ? std::string_view(request->expected_contract_version) : std::string_view();
  // A null expected version always mismatches; a version longer than 31 bytes fails member_text
  // and also mismatches.
  if (!member_text(signature, "contractVersion", kContractVersionMax, state.contract_version) ||
      !request->expected_contract_version || expected != state.contract_version) {
    return fail(result_out, WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch");
  }

  // The envelope is opened before the signature is verified because the signed input includes the
  // plaintext.
  open_envelope(result_out, key_store, signature, request, now_ms, &state);
  if (result_out->code != WE_STATUS_OK) return;

  uint64_t counter = 0;
  uint64_t expires_at = 0;
  verify_signature(result_out, key_store, signature, now_ms, &state, &counter, &expires_at);
  if (result_out->code != WE_STATUS_OK) return;

  // Nil UUIDs bind the command to no card; the signature still covers them.
  if (!sodium_is_zero(state.identity, sizeof state.identity) &&
      (!state.snapshot.has_identity ||
       sodium_memcmp(state.identity, state.snapshot.identity, sizeof state.identity) != 0)) {
    return fail(result_out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "card_mismatch");
  }
  // Expiry is exclusive: with expires_at 1000, now_ms 999 passes and 1000 is expired; a clock
  // reading of 0 is refused.
  if (now_ms == 0 || now_ms >= expires_at) {
    return fail(result_out, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "expired");
  }
  // The nonce and counter are only compared here; the session is not changed.
  we_security_session_check(result_out, &state.snapshot, state.nonce, counter);
  if (result_out->code != WE_STATUS_OK) return;

  // The bundle is parsed only after every authentication check has passed.
  read_bundle(result_out, &state, bundle_out);
  if (result_out->code != WE_STATUS_OK) return;

  *result_out = we_session_status{};
  result_out->code = WE_STATUS_OK;
  // The nonce and counter are returned for the caller, since the counter is not advanced here;
  // we_security_session_consume takes exactly these two values.
  std::memcpy(nonce_out, state.nonce, WE_SIGNED_NONCE_BYTES);
  *counter_out = counter;
}
