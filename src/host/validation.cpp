/*
 * Turns one raw payload into a we_inbound record or a rejection. The bytes must be valid UTF-8
 * holding exactly one JSON object with all keys distinct. An object with "a" and no "c" is checked
 * as an acknowledgement, and everything else as a request whose members are checked one by one and
 * copied into the record. A rejection records a code, an optional field and reason, and where
 * possible the well-formed id so that the error reply still correlates. The id, identity and
 * envelope format checks and clone_value sit outside the anonymous namespace.
 */
#include "host/validation.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/alloc.h"
#include "host/error.h"
#include "json/json.h"

namespace {

using std::string_view;

constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr size_t kQuadraticDuplicateScan = 64;         // larger objects are sorted instead

// Every member name a request may carry; a duplicate of any other key is refused without naming
// it.
constexpr string_view kRequestKeys[] = {"i",         "c", "r", "readerId", "a", "b", "p", "suppressExtensionPrompt",
                                        "signature", "o"};

// A key's position here is its slot number in signature_member_valid.
constexpr string_view kSignatureKeys[] = {"algorithm",    "signingKeyId",   "envelopeKeyId", "contractVersion",
                                          "sessionNonce", "sessionCounter", "cardUuid",      "fenuId",
                                          "expiresAt",    "value"};
constexpr size_t kSignatureKeyCount = sizeof kSignatureKeys / sizeof kSignatureKeys[0];

string_view key_of(const JsonPair* pair) {
  return UTF8String_view(&pair->key);
}

string_view text_of(const JsonValue* value) {
  return UTF8String_view(value->string);
}

const uint8_t* bytes_of(string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}
bool is_lower_hex(uint8_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}
bool is_alnum(uint8_t c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_base64(uint8_t c) {
  return is_alnum(c) || c == '+' || c == '/';
}
bool is_id_char(uint8_t c) {
  return is_alnum(c) || c == '-' || c == '_';
}
bool is_key_id_char(uint8_t c) {
  return is_id_char(c) || c == '.';
}

bool all_of(string_view text, bool (*accept)(uint8_t)) {
  for (char c : text)
    if (!accept(static_cast<uint8_t>(c))) return false;
  return true;
}

bool is_string(const JsonValue* value) {
  return value->kind == JSON_STRING;
}

// Only JSON numbers that JsonValue_toIntegral accepts count; digit strings do not.
bool integral(const JsonValue* value, int64_t* out) {
  return value->kind == JSON_NUMBER && JsonValue_toIntegral(value, out);
}

bool lookup(const JsonObject* object, const char* key, JsonValue* out) {
  return JsonObject_getValue(object, out, key);
}

// Owned NUL-terminated copy of text; null when memory runs out.
char* copy_text(string_view text) {
  auto* copy = static_cast<char*>(we_malloc(text.size() + 1));
  if (!copy) return nullptr;
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void copy_field(we_inbound* inbound, string_view key) {
  // Keys over 63 bytes are cut, and field always ends terminated.
  size_t n = std::min(key.size(), WE_INBOUND_FIELD_CAPACITY - 1);
  if (n) memcpy(inbound->field, key.data(), n);
  inbound->field[n] = '\0';
}

// Members copied before the rejection stay owned by the record and are freed with it.
void reject(we_inbound* inbound, int code, string_view field = {}, const char* reason = nullptr) {
  inbound->kind = WE_INBOUND_REJECTED;
  inbound->error_code = code;
  copy_field(inbound, field);
  inbound->reason = reason;
}

// The correlation id of an early rejection, when "i" is a well-formed id; false when its copy cannot be made.
bool recover_id(const JsonObject* object, we_inbound* inbound) {
  JsonValue id;
  // A missing, non-string or malformed id is not an error here; the rejection simply carries no
  // id.
  if (!lookup(object, "i", &id) || !is_string(&id)) return true;
  string_view text = text_of(&id);
  if (!packed_id_valid(bytes_of(text), text.size())) return true;
  we_free(inbound->correlation_id);
  inbound->correlation_id = copy_text(text);
  return inbound->correlation_id != nullptr;
}

void reject_with_id(const JsonObject* object, we_inbound* inbound, int code, string_view field,
                    const char* reason = nullptr) {
  // When the id copy fails, the rejection becomes an internal error with no field or reason.
  if (!recover_id(object, inbound)) {
    reject(inbound, WE_ERROR_INTERNAL_ERROR);
    return;
  }
  reject(inbound, code, field, reason);
}

// Index of the first member whose key repeats an earlier one: 1 and *index, 0 when all keys differ, -1 when
// the scan runs out of memory.
int first_duplicate(const JsonObject* object, size_t* index) {
  size_t n = object->count;
  if (n <= kQuadraticDuplicateScan) {
    // Example: keys a, b, a match at k=2, j=0, giving index 2.
    for (size_t k = 1; k < n; ++k)
      for (size_t j = 0; j < k; ++j)
        if (key_of(&object->pairs[j]) == key_of(&object->pairs[k])) {
          *index = k;
          return 1;
        }
    return 0;
  }
  uint64_t bytes = 0;
  // The index array size is checked for overflow before allocating; overflow or allocation failure
  // returns -1.
  if (we_size_mul_overflows(n, sizeof(size_t), &bytes)) return -1;
  auto* order = static_cast<size_t*>(we_malloc(bytes));
  if (!order) return -1;
  for (size_t k = 0; k < n; ++k) order[k] = k;
  // Ties fall back to position, so each run of equal keys keeps its original order.
  std::sort(order, order + n, [object](size_t a, size_t b) {
    string_view ka = key_of(&object->pairs[a]), kb = key_of(&object->pairs[b]);
    return ka != kb ? ka < kb : a < b;
  });
  // Within a run of equal keys the second member is that key's first repeat; the earliest such repeat wins.
  bool found = false;
  size_t best = 0;
  for (size_t k = 1; k < n; ++k) {
    if (key_of(&object->pairs[order[k]]) != key_of(&object->pairs[order[k - 1]])) continue;
    // Example: keys b, a, b, a sort into runs a(1,3) and b(0,2); the candidates are 3 and 2, and 2
    // wins, as the pairwise scan would give.
    if (k >= 2 && key_of(&object->pairs[order[k - 2]]) == key_of(&object->pairs[order[k]])) continue;
    if (!found || order[k] < best) best = order[k];
    found = true;
  }
  we_free(order);
  if (found) *index = best;
  return found ? 1 : 0;
}

bool request_key(string_view key) {
  for (string_view known : kRequestKeys)
    if (key == known) return true;
  return false;
}

bool key_id_valid(const JsonValue* value) {
  if (!is_string(value)) return false;
  string_view text = text_of(value);
  // One to 64 bytes of letters, digits, '-', '_' or '.'.
  return !text.empty() && text.size() <= 64 && all_of(text, is_key_id_char);
}

bool safe_counter(const JsonValue* value) {
  int64_t number = 0;
  // Inclusive range 1 to kMaxSafeInteger; zero and negatives fail.
  return integral(value, &number) && number >= 1 && number <= kMaxSafeInteger;
}

bool signature_value_valid(string_view text) {
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  // Example: "QUJD==" has body 4 and two pads and passes; "A===" has three pads, and "==" has an
  // empty body, so both fail.
  if (text.size() - body > 2 || body == 0) return false;
  return all_of(text.substr(0, body), is_base64);
}

bool signature_member_valid(size_t slot, const JsonValue* value) {
  // Slots follow kSignatureKeys: 0 algorithm, 1 and 2 key ids, 3 contract version, 4 nonce, 5 and
  // 8 counters, 6 and 7 identities, 9 value.
  switch (slot) {
    case 0:
      return is_string(value) && text_of(value) == "RSA-PSS-SHA256";
    case 1:
    case 2:
      return key_id_valid(value);
    case 3: {
      if (!is_string(value)) return false;
      string_view text = text_of(value);
      // "v" and at least one digit: "v2" passes, while "v" and "v2a" fail.
      return text.size() >= 2 && text[0] == 'v' && all_of(text.substr(1), is_digit);
    }
    case 4:
      return is_string(value) && text_of(value).size() == 43 && all_of(text_of(value), is_id_char);
    case 5:
    case 8:
      return safe_counter(value);
    case 6:
    case 7:
      return is_string(value) && identity_valid(bytes_of(text_of(value)), text_of(value).size());
    case 9:
      return is_string(value) && signature_value_valid(text_of(value));
    default:
      return false;
  }
}

bool signature_shape_valid(const JsonValue* value) {
  // The exact count, the known-key check and the duplicate-slot check together require each of the
  // ten keys exactly once.
  if (value->kind != JSON_OBJECT || value->object->count != kSignatureKeyCount) return false;
  const JsonObject* object = value->object;
  const JsonValue* by_slot[kSignatureKeyCount] = {};
  for (size_t k = 0; k < object->count; ++k) {
    string_view key = key_of(&object->pairs[k]);
    size_t slot = 0;
    while (slot < kSignatureKeyCount && kSignatureKeys[slot] != key) ++slot;
    if (slot == kSignatureKeyCount || by_slot[slot]) return false;
    by_slot[slot] = &object->pairs[k].value;
  }
  // Every slot is filled by now, so no value passed here is null.
  for (size_t slot = 0; slot < kSignatureKeyCount; ++slot)
    if (!signature_member_valid(slot, by_slot[slot])) return false;
  return true;
}

JsonObject* clone_object(const JsonObject* source) {
  auto* copy = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (!copy) return nullptr;
  JsonObject_init(copy);
  if (JsonObject_copy(copy, source)) return copy;
  JsonObject_destroy(copy);
  we_free(copy);
  return nullptr;
}

void free_value(JsonValue* value) {
  if (!value) return;
  JsonValue_destroy(value);
  we_free(value);
}

void validate_acknowledgement(const JsonObject* object, we_inbound* inbound) {
  JsonValue id, a;
  // A bad id here is refused with no id to echo.
  if (!lookup(object, "i", &id) || !is_string(&id) || !packed_id_valid(bytes_of(text_of(&id)), text_of(&id).size())) {
    reject(inbound, WE_ERROR_INVALID_REQUEST, "i");
    return;
  }
  inbound->correlation_id = copy_text(text_of(&id));
  if (!inbound->correlation_id) return reject(inbound, WE_ERROR_INTERNAL_ERROR);
  // "a" exists, since validate_document routes here only when it does.
  lookup(object, "a", &a);
  if (!is_string(&a)) return reject(inbound, WE_ERROR_INVALID_REQUEST, "a");
  // The id is already copied, so this unknown_key rejection still carries it.
  for (size_t k = 0; k < object->count; ++k) {
    string_view key = key_of(&object->pairs[k]);
    if (key != "i" && key != "a") return reject(inbound, WE_ERROR_INVALID_REQUEST, {}, "unknown_key");
  }
  inbound->a_text = copy_text(text_of(&a));
  if (!inbound->a_text) return reject(inbound, WE_ERROR_INTERNAL_ERROR);
  inbound->kind = WE_INBOUND_ACKNOWLEDGEMENT;
}

// Checks and copies one member of a request; false after a rejection.
bool take_member(const JsonPair* pair, we_inbound* inbound, bool* has_r, bool* has_reader_id, bool* has_a) {
  string_view key = key_of(pair);
  const JsonValue* value = &pair->value;
  int64_t number = 0;
  auto refuse = [&](string_view field) {
    reject(inbound, WE_ERROR_INVALID_REQUEST, field);
    return false;
  };
  auto out_of_memory = [&] {
    reject(inbound, WE_ERROR_INTERNAL_ERROR);
    return false;
  };
  // "i" and "c" were checked before the walk began.
  if (key == "i" || key == "c") return true;
  if (key == "r") {
    // A later "r" or "readerId" overwrites reader_reference, but both presence flags stay set, so
    // commands 2 to 4 then refuse the pair.
    if (!integral(value, &number) || number < 0) return refuse(key);
    inbound->reader_reference = WE_READER_REF_INDEX;
    inbound->reader_index = number;
    *has_r = true;
    return true;
  }
  if (key == "readerId") {
    // Eight to 64 characters of letters, digits, '-' and '_'.
    if (!is_string(value) || text_of(value).size() < 8 || text_of(value).size() > 64 ||
        !all_of(text_of(value), is_id_char))
      return refuse(key);
    we_free(inbound->reader_id);
    inbound->reader_id = copy_text(text_of(value));
    if (!inbound->reader_id) return out_of_memory();
    inbound->reader_reference = WE_READER_REF_ID;
    *has_reader_id = true;
    return true;
  }
  if (key == "a") {
    if (!is_string(value)) return refuse(key);
    we_free(inbound->a_text);
    inbound->a_text = copy_text(text_of(value));
    if (!inbound->a_text) return out_of_memory();
    *has_a = true;
    return true;
  }
  if (key == "b") {
    if (!integral(value, &number)) return refuse(key);
    inbound->has_b = true;
    inbound->b = number;
    return true;
  }
  if (key == "p") {
    // Arrays, booleans and numbers JsonValue_toIntegral refuses are rejected.
    bool shaped = value->kind == JSON_NULL || value->kind == JSON_STRING || value->kind == JSON_OBJECT ||
                  integral(value, &number);
    if (!shaped) return refuse(key);
    free_value(inbound->p);
    inbound->p = clone_value(value);
    if (!inbound->p) return out_of_memory();
    return true;
  }
  if (key == "suppressExtensionPrompt") {
    if (value->kind != JSON_TRUE && value->kind != JSON_FALSE) return refuse(key);
    inbound->suppress_prompt = value->kind == JSON_TRUE;
    return true;
  }
  if (key == "signature") {
    // The shape is checked before anything is freed, so a refused signature leaves the record's
    // copy untouched.
    if (!signature_shape_valid(value)) return refuse(key);
    if (inbound->signature) {
      JsonObject_destroy(inbound->signature);
      we_free(inbound->signature);
    }
    inbound->signature = clone_object(value->object);
    if (!inbound->signature) return out_of_memory();
    return true;
  }
  // "o" is copied whatever its type.
  if (key == "o") {
    free_value(inbound->o);
    inbound->o = clone_value(value);
    if (!inbound->o) return out_of_memory();
    return true;
  }
  // Members before the unknown key may already have been copied into the record.
  reject(inbound, WE_ERROR_INVALID_REQUEST, {}, "unknown_key");
  return false;
}

void validate_request(const JsonObject* object, we_inbound* inbound) {
  JsonValue c, id;
  int64_t command = 0;
  // "c" is judged first, so a bad or unknown command is still answered with the id when "i" is
  // well formed.
  if (!lookup(object, "c", &c) || !integral(&c, &command))
    return reject_with_id(object, inbound, WE_ERROR_INVALID_REQUEST, "c");
  // Any other number gets UNKNOWN_COMMAND with no field.
  if (command != 1 && command != 2 && command != 3 && command != 4 && command != 10)
    return reject_with_id(object, inbound, WE_ERROR_UNKNOWN_COMMAND, {});
  if (!lookup(object, "i", &id) || !is_string(&id) || !packed_id_valid(bytes_of(text_of(&id)), text_of(&id).size()))
    return reject(inbound, WE_ERROR_INVALID_REQUEST, "i");
  inbound->correlation_id = copy_text(text_of(&id));
  if (!inbound->correlation_id) return reject(inbound, WE_ERROR_INTERNAL_ERROR);
  inbound->has_command = true;
  inbound->command = static_cast<uint64_t>(command);

  bool has_r = false, has_reader_id = false, has_a = false;
  // Members are taken in object order; the walk stops at the first refusal.
  for (size_t k = 0; k < object->count; ++k)
    if (!take_member(&object->pairs[k], inbound, &has_r, &has_reader_id, &has_a)) return;

  // Commands 2, 3 and 4 need exactly one of "r" and "readerId"; neither or both is refused under
  // field "r".
  if ((command == 2 || command == 3 || command == 4) && has_r == has_reader_id)
    return reject(inbound, WE_ERROR_INVALID_REQUEST, "r");
  if (command == 4) {
    // Judged on the member itself, so that a NUL inside it cannot hide what follows.
    JsonValue a;
    // Example: 24 lowercase hex characters, then base64 whose length is a multiple of 4, passes.
    if (!has_a || !lookup(object, "a", &a) || !envelope_format_valid(bytes_of(text_of(&a)), text_of(&a).size()))
      return reject(inbound, WE_ERROR_INVALID_REQUEST, "a");
    inbound->kind = WE_INBOUND_REQUEST;
    return;
  }
  // Outside command 4, these members are refused even when take_member accepted their shape.
  JsonValue present;
  if (lookup(object, "suppressExtensionPrompt", &present))
    return reject(inbound, WE_ERROR_INVALID_REQUEST, "suppressExtensionPrompt");
  if (lookup(object, "signature", &present)) return reject(inbound, WE_ERROR_INVALID_REQUEST, "signature");
  if (command == 2) {
    JsonValue p;
    // A missing "p" means exclusive, and only the strings "exclusive" and "shared" pass; "p": 1 is
    // refused.
    if (!lookup(object, "p", &p) || (is_string(&p) && text_of(&p) == "exclusive")) {
      inbound->share_mode = WE_SHARE_EXCLUSIVE;
    } else if (is_string(&p) && text_of(&p) == "shared") {
      inbound->share_mode = WE_SHARE_SHARED;
    } else {
      return reject(inbound, WE_ERROR_INVALID_REQUEST, "p");
    }
  }
  inbound->kind = WE_INBOUND_REQUEST;
}

void validate_document(const JsonValue* document, we_inbound* inbound) {
  // A top-level array, string or other non-object is refused with no field or id.
  if (document->kind != JSON_OBJECT) return reject(inbound, WE_ERROR_INVALID_REQUEST);
  const JsonObject* object = document->object;

  size_t repeat = 0;
  int duplicate = first_duplicate(object, &repeat);
  if (duplicate < 0) return reject(inbound, WE_ERROR_INTERNAL_ERROR);
  if (duplicate > 0) {
    string_view key = key_of(&object->pairs[repeat]);
    // A repeated "i" gives no single id to echo, so it is refused without recovery; other
    // duplicates recover the id and are named only when they are request keys.
    if (key == "i") return reject(inbound, WE_ERROR_INVALID_REQUEST, "i", "duplicate_key");
    return reject_with_id(object, inbound, WE_ERROR_INVALID_REQUEST, request_key(key) ? key : string_view(),
                          "duplicate_key");
  }

  JsonValue probe;
  // Only "a" without "c" marks an acknowledgement; an object with neither goes to request
  // validation, which then refuses the missing "c".
  if (lookup(object, "a", &probe) && !lookup(object, "c", &probe)) return validate_acknowledgement(object, inbound);
  validate_request(object, inbound);
}

bool whitespace_byte(uint8_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Length of a Unicode space (or the byte order mark) encoded at text, or 0.
size_t unicode_space_at(const uint8_t* text, size_t left) {
  if (left >= 2 && text[0] == 0xC2 && text[1] == 0xA0) return 2;  // U+00A0
  // Every read is guarded by left, so a sequence cut short at the end of the text is never read
  // past.
  if (left < 3) return 0;
  uint8_t a = text[0], b = text[1], c = text[2];
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                 // U+1680
  if (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) return 3;    // U+2000 to U+200A
  if (a == 0xE2 && b == 0x80 && (c == 0xA8 || c == 0xA9)) return 3;  // U+2028, U+2029
  if (a == 0xE2 && b == 0x80 && c == 0xAF) return 3;                 // U+202F
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                 // U+205F
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                 // U+3000
  if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;                 // U+FEFF
  return 0;
}

}  // namespace

void we_validate_inbound(const uint8_t* payload, size_t length, we_inbound* inbound) {
  // A null payload or invalid UTF-8 is refused as malformed before parsing.
  if (!payload || !we_utf8_validate(payload, length)) return reject(inbound, WE_ERROR_MALFORMED_FRAME);
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, payload, length);
  JsonValue* document = nullptr;
  bool parsed = JsonValue_parse(&document, true, &stream);
  if (parsed && JsonByteStream_skipWhitespace(&stream)) parsed = false;  // a second value, or other trailing bytes
  JsonByteStream_destroy(&stream);
  // A parse that succeeds with no document counts as malformed as well.
  if (!parsed || !document) {
    JsonValue_free(document);
    return reject(inbound, WE_ERROR_MALFORMED_FRAME);
  }
  validate_document(document, inbound);
  JsonValue_free(document);
}

// Example: "12.ab" passes, while "12", "12.", ".ab", "x.ab" and "12.a b" fail; after the dot any
// bytes but NUL and spaces, including more dots, are allowed.
bool packed_id_valid(const uint8_t* text, size_t length) {
  size_t k = 0;
  while (k < length && is_digit(text[k])) ++k;
  if (k == 0 || k >= length || text[k] != '.') return false;
  ++k;
  if (k >= length) return false;
  while (k < length) {
    // A NUL would cut the id when it is echoed, and the reply could then match another request of the caller.
    if (text[k] == 0 || whitespace_byte(text[k]) || unicode_space_at(text + k, length - k)) return false;
    ++k;
  }
  return true;
}

bool identity_valid(const uint8_t* text, size_t length) {
  if (length != 36) return false;
  for (size_t k = 0; k < length; ++k) {
    // Dashes must sit at offsets 8, 13, 18 and 23 with lowercase hex elsewhere, so uppercase hex
    // fails.
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? text[k] != '-' : !is_lower_hex(text[k])) return false;
  }
  return true;
}

bool envelope_format_valid(const uint8_t* text, size_t length) {
  // The minimum follows from 24 hex characters plus a base64 part whose length is a multiple of 4,
  // checked below.
  if (length < 48) return false;
  for (size_t k = 0; k < 24; ++k)
    if (!is_lower_hex(text[k])) return false;
  size_t rest = length - 24;
  if (rest % 4 != 0) return false;
  for (size_t k = 24; k < length; ++k) {
    if (is_base64(text[k])) continue;
    // Padding only at the very end: "x=" or "==" closing the last group.
    if (text[k] != '=') return false;
    size_t from_end = length - k;
    if (from_end > 2) return false;
    // Example: a rest ending "ab==" or "abc=" passes; "a=b=" fails because its first '=' is three
    // from the end, and "ab=c" fails because a non-'=' follows.
    if (from_end == 2 && text[k + 1] != '=') return false;
  }
  return true;
}

JsonValue* clone_value(const JsonValue* value) {
  auto* copy = static_cast<JsonValue*>(we_malloc(sizeof(JsonValue)));
  if (!copy) return nullptr;
  // A failed copy is released here; every caller in this file treats null as out of memory.
  if (JsonValue_copy(copy, value)) return copy;
  JsonValue_destroy(copy);
  we_free(copy);
  return nullptr;
}
