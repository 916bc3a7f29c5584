/*
 * Turns one key record, a JSON object, into the typed output for its kind: an envelope secret in
 * guarded, locked memory, a signing public key, or a bootstrap record of three command APDUs. It
 * also judges a record's metadata against the clock, forms the service, target and account names a
 * record is stored under, and supplies the stand-by operations table. A store's read ends in
 * we_key_record_read, which calls we_key_record_parse; that clears the output, parses the tree,
 * checks the member set in collect_members and then the values in parse_object. Any failure leaves
 * the output zero-filled, with an envelope secret already released.
 */
#include "auth/key_store.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/alloc.h"
#include "foundation/codec.h"
#include "foundation/host_name.h"
#include "foundation/scope.h"
#include "foundation/utf.h"
#include "json/json.h"

namespace {

// Indexed by we_key_kind value (0 to 2); the same text is the record's "kind" member and the
// suffix of its service name.
constexpr const char* kKindNames[] = {"envelope", "signing", "bootstrap"};
// Indexed by we_key_state value, so the position a name matches in parse_object is the stored
// state.
constexpr const char* kStateNames[] = {"active", "retiring", "revoked"};
constexpr const char kDefaultScope[] = "user";
// Two hex characters per byte: at most 522 characters for a 261-byte APDU.
constexpr size_t kBootstrapHexMax = WE_BOOTSTRAP_APDU_MAX * 2;

// The members of a record, in the order they are checked; the last one belongs to a bootstrap record only.
enum Member : int { V, KIND, ID, STATE, ACTIVATED_AT, EXPIRES_AT, MATERIAL, GENERATION, MEMBER_COUNT };
// The key-material member's name for each kind, in we_key_kind order: "key" for envelope, "spki"
// for signing, "apdus" for bootstrap.
constexpr const char* kMaterialNames[] = {"key", "spki", "apdus"};
constexpr const char* kCommonNames[] = {"v", "kind", "id", "state", "activatedAt", "expiresAt"};

// A bootstrap record has all 8 members, V through GENERATION; the other kinds stop before
// GENERATION and have 7.
size_t member_count(int kind) {
  return kind == WE_KEY_KIND_BOOTSTRAP ? MEMBER_COUNT : GENERATION;
}

std::string_view view_of(const UTF8String* s) {
  return UTF8String_view(s);
}

// Gives the Member index for key, or -1 for an unknown key. The material name depends on kind, so
// "key" in a signing record is unknown. kind must already be valid, since it indexes
// kMaterialNames.
int member_of(int kind, std::string_view key) {
  for (int m = V; m <= EXPIRES_AT; ++m) {
    if (key == kCommonNames[m]) return m;
  }
  if (key == kMaterialNames[kind]) return MATERIAL;
  if (kind == WE_KEY_KIND_BOOTSTRAP && key == "generation") return GENERATION;
  return -1;
}

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Accepts 1 to max ASCII letters, digits, '-', '.' or '_'. The length bound lets callers memcpy
// the text into a zero-filled buffer of max + 1 bytes and keep its terminator.
bool is_name(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (!is_name_character(c)) return false;
  }
  return true;
}

const UTF8String* string_of(const JsonValue* value) {
  return value && value->kind == JSON_STRING ? value->string : nullptr;
}

// Rejects a missing value, a non-integer, a value outside int64 and a negative one, so a timestamp
// is never a wrapped huge value.
bool non_negative_integer(const JsonValue* value, uint64_t* out) {
  int64_t integer = 0;
  if (!value || !JsonValue_isInteger(value) || !JsonValue_toInt64(value, &integer) || integer < 0) return false;
  *out = static_cast<uint64_t>(integer);
  return true;
}

// apdu must hold WE_BOOTSTRAP_APDU_MAX bytes. The hex must have an even, non-zero length, so for
// example "00A4" gives 2 bytes. Bytes written before a bad pair stay, but the caller empties the
// whole output on failure.
bool decode_apdu(const JsonValue* value, uint8_t* apdu, uint64_t* apdu_length) {
  const UTF8String* text = string_of(value);
  if (!text) return false;
  std::string_view hex = view_of(text);
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > kBootstrapHexMax) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!we_hex_pair(static_cast<uint8_t>(hex[i]), static_cast<uint8_t>(hex[i + 1]), &apdu[i / 2])) return false;
  }
  *apdu_length = hex.size() / 2;
  return true;
}

// The base64 text must decode to exactly 32 bytes. It goes first into a stack buffer that is wiped
// on every return, and only then into sodium_malloc memory. A failed allocation counts as INVALID;
// a secret that cannot be locked is released and reported as UNAVAILABLE.
we_key_store_status parse_envelope_key(const JsonValue* value, we_envelope_key* out) {
  const UTF8String* text = string_of(value);
  if (!text) return WE_KEY_STORE_INVALID;
  uint8_t scratch[WE_ENVELOPE_KEY_BYTES];
  auto wipe = we_scope_exit([&] { sodium_memzero(scratch, sizeof scratch); });
  size_t decoded = 0;
  if (we_base64_decode_exact(reinterpret_cast<const char*>(text->data), text->length, scratch, sizeof scratch,
                             &decoded) != 0 ||
      decoded != WE_ENVELOPE_KEY_BYTES) {
    return WE_KEY_STORE_INVALID;
  }
  out->secret = static_cast<uint8_t*>(sodium_malloc(WE_ENVELOPE_KEY_BYTES));
  if (!out->secret) return WE_KEY_STORE_INVALID;
  memcpy(out->secret, scratch, WE_ENVELOPE_KEY_BYTES);
  if (sodium_mlock(out->secret, WE_ENVELOPE_KEY_BYTES) != 0) {
    we_envelope_key_release(out);
    return WE_KEY_STORE_UNAVAILABLE;
  }
  return WE_KEY_STORE_OK;
}

// The DER is wiped from the stack on every return. A decode or SPKI failure also clears out->key
// so nothing half-built remains.
we_key_store_status parse_signing_key(const JsonValue* value, we_signing_key* out) {
  const UTF8String* text = string_of(value);
  if (!text) return WE_KEY_STORE_INVALID;
  uint8_t der[WE_PUBLIC_KEY_MAX_DER];
  auto wipe = we_scope_exit([&] { sodium_memzero(der, sizeof der); });
  size_t decoded = 0;
  if (we_base64_decode_exact(reinterpret_cast<const char*>(text->data), text->length, der, sizeof der, &decoded) != 0 ||
      we_public_key_from_spki(der, decoded, &out->key) != 0) {
    we_public_key_clear(&out->key);
    return WE_KEY_STORE_INVALID;
  }
  return WE_KEY_STORE_OK;
}

// apdus must be an array of exactly three hex strings. generation is at most 32 name characters,
// copied into a zero-filled buffer so it stays terminated. version is already 1 or 2 here, so
// narrowing it to int32_t keeps its value.
we_key_store_status parse_bootstrap(const JsonValue* apdus, const JsonValue* generation, int64_t version,
                                    we_bootstrap_record* out) {
  if (apdus->kind != JSON_ARRAY || apdus->array->count != WE_BOOTSTRAP_APDUS) return WE_KEY_STORE_INVALID;
  for (size_t i = 0; i < WE_BOOTSTRAP_APDUS; ++i) {
    if (!decode_apdu(&apdus->array->items[i], out->apdu[i], &out->apdu_length[i])) return WE_KEY_STORE_INVALID;
  }
  const UTF8String* text = string_of(generation);
  if (!text || !is_name(view_of(text), WE_KEY_GENERATION_MAX)) return WE_KEY_STORE_INVALID;
  memcpy(out->generation, text->data, text->length);
  out->version = static_cast<int32_t>(version);
  return WE_KEY_STORE_OK;
}

// Checks the members against the kind's table and returns them by member; null members are absent.
bool collect_members(const JsonObject* object, int kind, const JsonValue* members[MEMBER_COUNT]) {
  // The member count must match the kind, and each key must be known and appear once. With both
  // checks passing, every member slot of the kind is filled, so later code reads members without
  // null checks.
  if (object->count != member_count(kind)) return false;
  for (size_t i = 0; i < object->count; ++i) {
    int m = member_of(kind, view_of(&object->pairs[i].key));
    if (m < 0 || members[m]) return false;
    members[m] = &object->pairs[i].value;
  }
  return true;
}

we_key_store_status parse_object(int kind, const JsonObject* object, we_key_record_meta* meta,
                                 we_envelope_key* envelope_out, we_signing_key* signing_out,
                                 we_bootstrap_record* bootstrap_out) {
  // Checks run in Member order: version, kind, id, state, times, and then material, which is the
  // only step that allocates.
  const JsonValue* members[MEMBER_COUNT] = {};
  if (!collect_members(object, kind, members)) return WE_KEY_STORE_INVALID;

  int64_t version = 0;
  if (!JsonValue_isInteger(members[V]) || !JsonValue_toInt64(members[V], &version)) return WE_KEY_STORE_INVALID;
  // Version 1 holds for every kind; version 2 only for bootstrap. A signing record with "v": 2 is
  // INVALID.
  if (version != 1 && !(version == 2 && kind == WE_KEY_KIND_BOOTSTRAP)) return WE_KEY_STORE_INVALID;

  const UTF8String* kind_text = string_of(members[KIND]);
  if (!kind_text || view_of(kind_text) != kKindNames[kind]) return WE_KEY_STORE_INVALID;

  const UTF8String* id = string_of(members[ID]);
  if (!id || !is_name(view_of(id), WE_KEY_ID_MAX)) return WE_KEY_STORE_INVALID;
  // meta was zero-filled by the caller and id has at most 64 characters, so meta->id keeps its
  // terminator.
  memcpy(meta->id, id->data, id->length);

  const UTF8String* state = string_of(members[STATE]);
  if (!state) return WE_KEY_STORE_INVALID;
  // The -1 stays only when no state name matches.
  meta->state = -1;
  for (int32_t s = WE_KEY_STATE_ACTIVE; s <= WE_KEY_STATE_REVOKED; ++s) {
    if (view_of(state) == kStateNames[s]) meta->state = s;
  }
  if (meta->state < 0) return WE_KEY_STORE_INVALID;
  if (!non_negative_integer(members[ACTIVATED_AT], &meta->activated_at) ||
      !non_negative_integer(members[EXPIRES_AT], &meta->expires_at)) {
    return WE_KEY_STORE_INVALID;
  }

  // kind was validated by the caller, so default is the bootstrap kind.
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      return parse_envelope_key(members[MATERIAL], envelope_out);
    case WE_KEY_KIND_SIGNING:
      return parse_signing_key(members[MATERIAL], signing_out);
    default:
      return parse_bootstrap(members[MATERIAL], members[GENERATION], version, bootstrap_out);
  }
}

// Each output embeds its own metadata, so parse_object writes the metadata straight into the
// output of kind.
we_key_record_meta* meta_of(int kind, we_envelope_key* envelope, we_signing_key* signing,
                            we_bootstrap_record* bootstrap) {
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      return &envelope->meta;
    case WE_KEY_KIND_SIGNING:
      return &signing->meta;
    default:
      return &bootstrap->meta;
  }
}

// An envelope secret is released before the struct is zeroed; zeroing first would lose the pointer
// and leak locked memory.
void empty_output(int kind, we_envelope_key* envelope, we_signing_key* signing, we_bootstrap_record* bootstrap) {
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      we_envelope_key_release(envelope);
      sodium_memzero(envelope, sizeof *envelope);
      break;
    case WE_KEY_KIND_SIGNING:
      sodium_memzero(signing, sizeof *signing);
      break;
    default:
      sodium_memzero(bootstrap, sizeof *bootstrap);
      break;
  }
}

bool valid_kind(int kind) {
  return kind >= WE_KEY_KIND_ENVELOPE && kind <= WE_KEY_KIND_BOOTSTRAP;
}

// snprintf into buffer; false when it does not fit.
template <typename... Args>
bool format_into(char* buffer, size_t size, const char* format, Args... args) {
  // snprintf returns the length it would have written. Equal to or over size means truncation:
  // size 10 with an 11-character result gives n = 11 and false.
  int n = snprintf(buffer, size, format, args...);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Reads still clear their outputs, as every table's reads do, so a caller never works on stale key bytes.
we_key_store_status standby_read_envelope(void*, const char*, we_envelope_key* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_status standby_read_signing(void*, const char*, we_signing_key* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_status standby_read_bootstrap(void*, we_bootstrap_record* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_status standby_write(void*, int, const char*, const uint8_t*, uint32_t) {
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_status standby_remove(void*, int, const char*) {
  return WE_KEY_STORE_UNAVAILABLE;
}

// The count is zeroed so a caller that ignores the status still sees an empty listing.
we_key_store_status standby_list(void*, int, we_key_slot*, size_t, size_t* count_out) {
  if (count_out) *count_out = 0;
  return WE_KEY_STORE_UNAVAILABLE;
}

// Field order: a null context, then the three reads, write, remove and list.
constexpr we_key_store_ops kStandby = {
    nullptr,       standby_read_envelope, standby_read_signing, standby_read_bootstrap,
    standby_write, standby_remove,        standby_list,
};

}  // namespace

we_key_store_status we_key_record_parse(int kind, const char* text, size_t length, we_key_record_meta* meta_out,
                                        we_envelope_key* envelope_out, we_signing_key* signing_out,
                                        we_bootstrap_record* bootstrap_out) {
  if (!valid_kind(kind)) return WE_KEY_STORE_INVALID;
  // Only the output of kind is required; the other two may be null.
  if ((kind == WE_KEY_KIND_ENVELOPE && !envelope_out) || (kind == WE_KEY_KIND_SIGNING && !signing_out) ||
      (kind == WE_KEY_KIND_BOOTSTRAP && !bootstrap_out)) {
    return WE_KEY_STORE_INVALID;
  }
  // The output starts empty; a secret it held before is the caller's to release.
  we_key_record_clear_output(kind, envelope_out, signing_out, bootstrap_out);
  we_key_record_meta* meta = meta_of(kind, envelope_out, signing_out, bootstrap_out);
  // Zeroed before any parsing, so a failure leaves meta_out empty as well.
  if (meta_out) memset(meta_out, 0, sizeof *meta_out);

  // The record starts with its brace: no leading white space.
  if (!text || length == 0 || text[0] != '{') return WE_KEY_STORE_INVALID;
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, length);
  JsonObject* object = nullptr;
  // Runs on every return after this point and wipes and frees the parsed tree, strings that held
  // key text included.
  auto wipe_tree = we_scope_exit([&] { JsonObject_wipeAndFree(object); });
  we_key_store_status status = WE_KEY_STORE_INVALID;
  if (JsonObject_parse(&object, &stream) && !JsonByteStream_skipWhitespace(&stream)) {
    status = parse_object(kind, object, meta, envelope_out, signing_out, bootstrap_out);
  }
  // parse_object may already have allocated a secret; empty_output releases it before zeroing.
  if (status != WE_KEY_STORE_OK) {
    empty_output(kind, envelope_out, signing_out, bootstrap_out);
    return status;
  }
  // meta_out is written only on success, from the metadata inside the output.
  if (meta_out) *meta_out = *meta;
  return WE_KEY_STORE_OK;
}

// Checks run in order: null metadata, then revoked or expired, then not yet active. With
// activatedAt 1000 and expiresAt 5000, now 999 gives key_unavailable, 3000 is admissible and 5000
// gives key_revoked. A revoked key reports key_revoked even before activation.
bool we_key_record_admissible(const we_key_record_meta* meta, uint64_t now_ms, const char** reason_out) {
  const char* reason = nullptr;
  if (!meta) {
    reason = "key_unavailable";
  } else if (meta->state == WE_KEY_STATE_REVOKED || (meta->expires_at != 0 && now_ms >= meta->expires_at)) {
    reason = "key_revoked";
  } else if (now_ms < meta->activated_at) {
    reason = "key_unavailable";
  }
  if (reason_out) *reason_out = reason;
  return reason == nullptr;
}

// Setting the pointer to null makes a second release a no-op.
void we_envelope_key_release(we_envelope_key* key) {
  if (!key || !key->secret) return;
  sodium_memzero(key->secret, WE_ENVELOPE_KEY_BYTES);
  sodium_free(key->secret);
  key->secret = nullptr;
}

const char* we_key_store_kind_name(int kind) {
  return valid_kind(kind) ? kKindNames[kind] : nullptr;
}

int we_key_store_service(char* buffer, size_t size, int kind) {
  if (!buffer || !valid_kind(kind)) return -1;
  // The result is "<WE_HOST_NAME>.<kind name>", and -1 when it does not fit in size bytes.
  return format_into(buffer, size, "%s.%s", WE_HOST_NAME, kKindNames[kind]) ? 0 : -1;
}

int we_key_store_account(char* buffer, size_t size, const char* scope, const char* slot) {
  // Lengths are checked before formatting: scope "user" and slot "fallback" give "user/fallback".
  if (!buffer || !scope || !slot || strlen(scope) > WE_KEY_STORE_SCOPE_MAX || strlen(slot) > WE_KEY_ID_MAX) return -1;
  return format_into(buffer, size, "%s/%s", scope, slot) ? 0 : -1;
}

int we_key_store_target(char* buffer, size_t size, int kind, const char* scope, const char* slot) {
  char service[WE_KEY_STORE_SERVICE_SIZE];
  // The service is formed into its own buffer first, so a bad kind fails here before anything is
  // written to buffer.
  if (!buffer || !scope || !slot || we_key_store_service(service, sizeof service, kind) != 0) return -1;
  if (!format_into(buffer, size, "%s/%s/%s", service, scope, slot)) return -1;
  // Names travel to the store as text: they must be well-formed UTF-8.
  return we_utf8_validate(reinterpret_cast<const uint8_t*>(buffer), strlen(buffer)) ? 0 : -1;
}

// A null scope becomes "user"; a null slot fails in we_key_store_target. On -1 the names already
// formed stay in names and must not be used.
int we_key_store_names_build(we_key_store_names* names, int kind, const char* scope, const char* slot) {
  if (!names) return -1;
  if (!scope) scope = kDefaultScope;
  if (we_key_store_service(names->service, sizeof names->service, kind) != 0 ||
      we_key_store_target(names->target, sizeof names->target, kind, scope, slot) != 0 ||
      we_key_store_account(names->account, sizeof names->account, scope, slot) != 0) {
    return -1;
  }
  return 0;
}

// Only zero-fills and never frees. An envelope secret still in envelope_out is lost unless the
// caller released it first. An invalid kind clears nothing.
void we_key_record_clear_output(int kind, we_envelope_key* envelope_out, we_signing_key* signing_out,
                                we_bootstrap_record* bootstrap_out) {
  if (kind == WE_KEY_KIND_ENVELOPE && envelope_out) memset(envelope_out, 0, sizeof *envelope_out);
  if (kind == WE_KEY_KIND_SIGNING && signing_out) memset(signing_out, 0, sizeof *signing_out);
  if (kind == WE_KEY_KIND_BOOTSTRAP && bootstrap_out) memset(bootstrap_out, 0, sizeof *bootstrap_out);
}

we_key_store_status we_key_record_read(int kind, const uint8_t* blob, size_t length, we_envelope_key* envelope_out,
                                       we_signing_key* signing_out, we_bootstrap_record* bootstrap_out) {
  // Passes a null meta_out because the metadata is read from the output itself.
  we_key_store_status status = we_key_record_parse(kind, reinterpret_cast<const char*>(blob), length, nullptr,
                                                   envelope_out, signing_out, bootstrap_out);
  // Bootstrap records skip the revocation check. A retiring envelope or signing key passes, like
  // an active one.
  if (status != WE_KEY_STORE_OK || kind == WE_KEY_KIND_BOOTSTRAP) return status;
  if (meta_of(kind, envelope_out, signing_out, bootstrap_out)->state != WE_KEY_STATE_REVOKED) return status;
  empty_output(kind, envelope_out, signing_out, bootstrap_out);
  return WE_KEY_STORE_REVOKED;
}

// Callers tell the stand-by table apart by its address, which is what we_key_store_available
// compares.
const we_key_store_ops* we_key_store_unavailable() {
  return &kStandby;
}

bool we_key_store_available(const we_key_store_ops* table) {
  return table && table != &kStandby;
}
