/*
 * Reads the JSON form of rules and response descriptions into we_rule and we_response_desc
 * records, and reports the first fault as a we_apdu_error whose field and reason are static texts.
 * we_response_desc_from_json checks the description's own keys, then builds each entry of
 * ResponseRules with we_rule_build. we_rule_build first checks that every key is known and unique,
 * then hands each member to read_rule_value, which recurses through read_fd and read_sb for nested
 * rules. FN and the FV table stay views into the JSON document, so that document must outlive the
 * rules. The SB children and the FV index are heap blocks that we_rule_free_contents releases.
 */
#include "bundle/rules.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/codec.h"

namespace {

// Reason texts for we_apdu_invalid; being static, they keep the rule that an error never points
// into a JSON document.
constexpr const char* kNotObject = "not_object";
constexpr const char* kNotArray = "not_array";
constexpr const char* kMissingKey = "missing_key";
constexpr const char* kDuplicateKey = "duplicate_key";
constexpr const char* kUnknownKey = "unknown_key";
constexpr const char* kWrongType = "wrong_type";
constexpr const char* kEmptyValue = "empty_value";
constexpr const char* kEmptyRules = "empty_rules";
constexpr const char* kBadPadding = "bad_padding";
constexpr const char* kBadEndian = "bad_endian";
constexpr const char* kBadLengthPos = "bad_length_pos";
constexpr const char* kNotNumberOrPattern = "not_number_or_pattern";
constexpr const char* kUnregisteredType = "unregistered_type";
constexpr const char* kSbFpNotNumeric = "sb_fp_not_numeric";

// The keys a rule object may hold. we_rule_build's key pass rejects any other key, which is what
// lets read_rule_value treat its last branch as ResponseType; seen[] in we_rule_build is indexed
// by position in this list.
constexpr const char* kRuleKeys[] = {"FN", "FP", "FL", "FS", "FM", "FD", "FC", "FV", "SB", "ResponseType"};
constexpr size_t kRuleKeyCount = sizeof kRuleKeys / sizeof kRuleKeys[0];

// Positions here are the case labels of the switch in we_response_desc_from_json: 0 ResponseRules,
// 1 and 2 the paddings, 3 IsBigEndian, 4 Split, the rest SplitLengthPos. Reordering this list
// changes which reader runs for a key.
constexpr const char* kDescKeys[] = {"ResponseRules", "LeftPadding", "RightPadding",
                                     "IsBigEndian",   "Split",       "SplitLengthPos"};

// True only for a nonempty run of ASCII decimal digits, e.g. "12" but not "", "+1" or "1a"; used
// for the keys of FD and SB.
bool is_digits(const UTF8String* key) {
  if (key->length == 0) return false;
  for (size_t i = 0; i < key->length; ++i) {
    if (key->data[i] < '0' || key->data[i] > '9') return false;
  }
  return true;
}

// The field is the vocabulary entry equal to the key, or null when the key is not in the
// vocabulary, so the fault never carries a view into the JSON text.
we_apdu_error unknown_key(const UTF8String* key) {
  return we_apdu_invalid(we_key_vocabulary_lookup(key->data, key->length), kUnknownKey);
}

// Number first, then hex pattern; true with the kind set, false when neither.
bool number_or_pattern(const JsonValue* value, int64_t* number, we_pattern* pattern, bool* is_pattern) {
  // Numbers win: "10" reads as the number 10, never as the one-byte pattern 0x10. Only text
  // outside the number grammar, such as "0A" or "A0 00", is tried as a pattern.
  if (we_number_string(we_json_text(value), we_json_text_length(value), number)) {
    *is_pattern = false;
    return true;
  }
  if (we_hex_decode(we_json_text(value), we_json_text_length(value), pattern) == WE_HEX_DECODED) {
    *is_pattern = true;
    return true;
  }
  return false;
}

// An FL object must hold exactly the keys FL and FP, each once, each a string in the
// we_number_string grammar. FL gives the count of length bytes and FP their position; any other
// key, a repeat or a missing key ends the read with the matching fault.
we_apdu_error read_fl_object(const JsonObject* object, we_rule* rule) {
  bool seen_fl = false;
  bool seen_fp = false;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    bool is_fl = we_json_key_is(&pair->key, "FL");
    bool is_fp = we_json_key_is(&pair->key, "FP");
    if (!is_fl && !is_fp) return unknown_key(&pair->key);
    const char* field = is_fl ? "FL" : "FP";
    bool* seen = is_fl ? &seen_fl : &seen_fp;
    if (*seen) return we_apdu_invalid(field, kDuplicateKey);
    *seen = true;
    int64_t number = 0;
    if (pair->value.kind != JSON_STRING ||
        !we_number_string(we_json_text(&pair->value), we_json_text_length(&pair->value), &number)) {
      return we_apdu_invalid(field, kWrongType);
    }
    (is_fl ? rule->fl_count : rule->fl_position) = number;
  }
  if (!seen_fl) return we_apdu_invalid("FL", kMissingKey);
  if (!seen_fp) return we_apdu_invalid("FP", kMissingKey);
  rule->fl_kind = WE_FL_OBJECT;
  return we_apdu_success();
}

// FM takes one of three forms: the exact text "true"; "@" followed by a dynamic name, copied with
// a terminator into fm_name; or a signed decimal integer. Unlike we_number_string, this integer
// has the whole int64 range.
we_apdu_error read_fm(const JsonValue* value, we_rule* rule) {
  if (value->kind != JSON_STRING) return we_apdu_invalid("FM", kWrongType);
  const char* text = we_json_text(value);
  size_t length = we_json_text_length(value);
  if (length == 0) return we_apdu_invalid("FM", kEmptyValue);
  if (length == 4 && std::memcmp(text, "true", 4) == 0) {
    rule->fm_kind = WE_FM_TRUE;
    return we_apdu_success();
  }
  // "@" alone and names longer than WE_DYNAMIC_NAME_MAX are rejected, so the copy plus its
  // terminator always fits fm_name.
  if (text[0] == '@') {
    if (length < 2 || length - 1 > WE_DYNAMIC_NAME_MAX) return we_apdu_invalid("FM", kWrongType);
    std::memcpy(rule->fm_name, text + 1, length - 1);
    rule->fm_name[length - 1] = 0;
    rule->fm_kind = WE_FM_DYNAMIC;
    return we_apdu_success();
  }
  // An optional sign and decimal digits within the signed 64-bit range.
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') negative = text[i++] == '-';
  if (i == length) return we_apdu_invalid("FM", kWrongType);
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return we_apdu_invalid("FM", kWrongType);
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Rejects a digit whose result would pass 2^63, since magnitude * 10 + digit <= kLimit holds
    // exactly when magnitude <= (kLimit - digit) / 10. With magnitude 922337203685477580, digit 8
    // passes (result 2^63) and digit 9 fails.
    if (magnitude > (kLimit - digit) / 10) return we_apdu_invalid("FM", kWrongType);
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 fits only as a negative value. "-9223372036854775808" becomes INT64_MIN, which cannot be
  // written as the negation of a positive int64, while the same digits without a minus are
  // rejected.
  if (!negative && magnitude == kLimit) return we_apdu_invalid("FM", kWrongType);
  rule->fm =
      negative ? (magnitude == kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude)) : static_cast<int64_t>(magnitude);
  rule->fm_kind = WE_FM_NUMBER;
  return we_apdu_success();
}

// FD holds 1 to WE_FD_MAX members keyed by digits. Each is a full rule object read with
// we_rule_build and must have a numeric FL and FP; only its name, length and position are kept in
// the fixed fd array, in document order. The digit keys are checked but not otherwise used.
we_apdu_error read_fd(const JsonValue* value, we_rule* rule) {
  if (value->kind != JSON_OBJECT) return we_apdu_invalid("FD", kWrongType);
  const JsonObject* object = value->object;
  if (object->count == 0) return we_apdu_invalid("FD", kEmptyValue);
  if (object->count > WE_FD_MAX) return we_apdu_invalid("FD", kWrongType);
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    if (!is_digits(&pair->key)) return we_apdu_invalid("FD", kWrongType);
    if (pair->value.kind != JSON_OBJECT) return we_apdu_invalid(nullptr, kNotObject);
    we_rule entry_rule;
    std::memset(&entry_rule, 0, sizeof entry_rule);
    we_apdu_error error = we_rule_build(pair->value.object, false, &entry_rule);
    // The entry's heap parts (SB children, FV index) are released at once, before the error check,
    // because only values that stay valid afterwards are copied: numbers and the FN view into the
    // JSON document.
    we_rule_free_contents(&entry_rule);
    if (!we_apdu_error_ok(&error)) return error;
    if (entry_rule.fl_kind == WE_FL_NONE) return we_apdu_invalid("FL", kMissingKey);
    if (entry_rule.fl_kind != WE_FL_NUMBER) return we_apdu_invalid("FL", kWrongType);
    if (entry_rule.fp_kind == WE_FP_NONE) return we_apdu_invalid("FP", kMissingKey);
    if (entry_rule.fp_kind != WE_FP_NUMBER) return we_apdu_invalid("FP", kWrongType);
    // The member count was checked against WE_FD_MAX above, and the key pass allows FD only once
    // per rule.
    we_fd_entry* entry = &rule->fd[rule->fd_count++];
    entry->has_name = entry_rule.has_fn;
    entry->name = entry_rule.fn;
    entry->name_length = entry_rule.fn_length;
    entry->length = entry_rule.fl;
    entry->position = entry_rule.fp;
  }
  return we_apdu_success();
}

// All keys and value kinds are checked before the child array is allocated, so a malformed SB
// allocates nothing. Children are built with nested set, which forbids a pattern FP in them.
we_apdu_error read_sb(const JsonValue* value, we_rule* rule) {
  if (value->kind != JSON_OBJECT) return we_apdu_invalid("SB", kWrongType);
  const JsonObject* object = value->object;
  if (object->count == 0) return we_apdu_invalid("SB", kEmptyValue);
  for (size_t i = 0; i < object->count; ++i) {
    if (!is_digits(&object->pairs[i].key)) return we_apdu_invalid("SB", kWrongType);
    if (object->pairs[i].value.kind != JSON_OBJECT) return we_apdu_invalid(nullptr, kNotObject);
  }
  // Zeroed children mean that a child never reached after an earlier child's fault holds null
  // pointers and zero counts, which we_rule_free_contents passes over.
  rule->sb = static_cast<we_rule*>(we_calloc(object->count, sizeof(we_rule)));
  if (!rule->sb) return we_apdu_no_memory();
  // sb_count is set before building so that, when a child fails, the caller's cleanup walks every
  // child, built or not.
  rule->sb_count = object->count;
  for (size_t i = 0; i < object->count; ++i) {
    we_apdu_error error = we_rule_build(object->pairs[i].value.object, true, &rule->sb[i]);
    if (!we_apdu_error_ok(&error)) return error;
  }
  return we_apdu_success();
}

// Orders keys by their bytes, a key before its extensions: a total order whose equality is "same length, same
// bytes", so a NUL inside a key counts and a prefix never matches.
int compare_keys(const UTF8String* key, const uint8_t* bytes, size_t length) {
  size_t common = key->length < length ? key->length : length;
  // An empty key skips memcmp entirely. Ties on the shared bytes are then settled by length, e.g.
  // "AB" < "ABC".
  int order = common ? std::memcmp(key->data, bytes, common) : 0;
  if (order != 0) return order;
  return key->length < length ? -1 : (key->length > length ? 1 : 0);
}

// Sorts the table's member positions by key once, when the rule is read, so that a lookup costs a binary search
// instead of a pass over the table for every value of every answer. Equal keys keep document order (ties go to
// the lower position), so the first of them is the one a lookup finds.
we_apdu_error build_fv_index(const JsonObject* table, we_rule* rule) {
  // An empty table leaves fv_index null, which we_rule_fv_lookup treats as no match and
  // we_rule_free_contents skips.
  if (table->count == 0) return we_apdu_success();
  uint64_t bytes = 0;
  // An overflowing byte count is reported as out of memory before any allocation.
  if (we_size_mul_overflows(table->count, sizeof(size_t), &bytes)) return we_apdu_no_memory();
  auto* index = static_cast<size_t*>(we_malloc(bytes));
  if (!index) return we_apdu_no_memory();
  for (size_t i = 0; i < table->count; ++i) index[i] = i;
  const JsonPair* pairs = table->pairs;
  std::sort(index, index + table->count, [pairs](size_t left, size_t right) {
    const UTF8String* right_key = &pairs[right].key;
    int order = compare_keys(&pairs[left].key, right_key->data, right_key->length);
    // Breaking ties by position makes the order strict and total, so even the unstable std::sort
    // puts equal keys in document order. Keys "a"(0), "b"(1), "a"(2) sort to 0, 2, 1.
    return order != 0 ? order < 0 : left < right;
  });
  rule->fv_index = index;
  rule->fv_index_count = table->count;
  return we_apdu_success();
}

// Stores one member of a rule object into the matching fields; the key pass has already shown the
// key to be a rule key that appears once.
we_apdu_error read_rule_value(const JsonPair* pair, we_rule* rule) {
  const UTF8String* key = &pair->key;
  const JsonValue* value = &pair->value;
  if (we_json_key_is(key, "FN")) {
    if (value->kind != JSON_STRING) return we_apdu_invalid("FN", kWrongType);
    rule->has_fn = true;
    // fn keeps a view, not a copy, valid only as long as the JSON document.
    rule->fn = we_json_text(value);
    rule->fn_length = we_json_text_length(value);
  } else if (we_json_key_is(key, "FP")) {
    bool is_pattern = false;
    if (value->kind != JSON_STRING || !number_or_pattern(value, &rule->fp, &rule->fp_pattern, &is_pattern)) {
      return we_apdu_invalid("FP", kNotNumberOrPattern);
    }
    rule->fp_kind = is_pattern ? WE_FP_PATTERN : WE_FP_NUMBER;
  } else if (we_json_key_is(key, "FL")) {
    // An object value switches to the FL/FP object form; any other value must be a number string
    // or a pattern string.
    if (value->kind == JSON_OBJECT) return read_fl_object(value->object, rule);
    bool is_pattern = false;
    if (value->kind != JSON_STRING || !number_or_pattern(value, &rule->fl, &rule->fl_pattern, &is_pattern)) {
      return we_apdu_invalid("FL", kNotNumberOrPattern);
    }
    rule->fl_kind = is_pattern ? WE_FL_PATTERN : WE_FL_NUMBER;
  } else if (we_json_key_is(key, "FS")) {
    if (value->kind != JSON_STRING) return we_apdu_invalid("FS", kWrongType);
    // Spaces may separate the byte pairs. A string of only spaces is empty rather than invalid,
    // and gets its own reason.
    we_hex_outcome outcome = we_hex_decode(we_json_text(value), we_json_text_length(value), &rule->fs);
    if (outcome == WE_HEX_INVALID) return we_apdu_invalid("FS", kWrongType);
    if (outcome == WE_HEX_EMPTY) return we_apdu_invalid("FS", kEmptyValue);
    rule->has_fs = true;
  } else if (we_json_key_is(key, "FM")) {
    return read_fm(value, rule);
  } else if (we_json_key_is(key, "FD")) {
    return read_fd(value, rule);
  } else if (we_json_key_is(key, "FC")) {
    if (value->kind != JSON_STRING) return we_apdu_invalid("FC", kWrongType);
    const char* reason = nullptr;
    // The steps go straight into the rule's fixed fc array, bounded by WE_FC_MAX_STEPS, and the
    // parser's own reason text becomes the fault reason.
    if (we_fc_parse(we_json_text(value), we_json_text_length(value), rule->fc, WE_FC_MAX_STEPS, &rule->fc_count,
                    &reason) != 0) {
      return we_apdu_invalid("FC", reason);
    }
    rule->has_fc = true;
  } else if (we_json_key_is(key, "FV")) {
    if (value->kind != JSON_OBJECT) return we_apdu_invalid("FV", kWrongType);
    for (size_t i = 0; i < value->object->count; ++i) {
      if (value->object->pairs[i].value.kind != JSON_STRING) return we_apdu_invalid("FV", kWrongType);
    }
    rule->has_fv = true;
    // The table is kept as a view. All its values were checked above to be strings, which
    // we_rule_fv_lookup relies on when it returns value.string.
    rule->fv = value->object;
    return build_fv_index(value->object, rule);
  } else if (we_json_key_is(key, "SB")) {
    return read_sb(value, rule);
  } else {  // "ResponseType", the only key left after the key pass
    if (value->kind != JSON_STRING) return we_apdu_invalid("ResponseType", kWrongType);
    if (!we_response_type_parse(we_json_text(value), we_json_text_length(value), &rule->type)) {
      return we_apdu_invalid("ResponseType", kUnregisteredType);
    }
    rule->has_type = true;
  }
  return we_apdu_success();
}

}  // namespace

// Lengths are compared first, so "F" or "FNX" never match "FN". An empty name matches only an
// empty key, without calling memcmp.
bool we_json_key_is(const UTF8String* key, const char* name) {
  size_t length = std::strlen(name);
  return key->length == length && (length == 0 || std::memcmp(key->data, name, length) == 0);
}

// Accepts a boolean, or a number that converts to the integer 0 or 1. Other values, such as 2 or
// "1", are rejected and leave *out unchanged.
bool we_json_endian(const JsonValue* value, bool* out) {
  if (value->kind == JSON_TRUE || value->kind == JSON_FALSE) {
    *out = value->kind == JSON_TRUE;
    return true;
  }
  int64_t integer = 0;
  if (value->kind == JSON_NUMBER && JsonValue_toIntegral(value, &integer) && (integer == 0 || integer == 1)) {
    *out = integer == 1;
    return true;
  }
  return false;
}

// Null gives a zero byte and a string must follow we_padding_byte; any other kind reports
// wrong_type.
const char* we_json_padding(const JsonValue* value, uint8_t* out) {
  if (value->kind == JSON_NULL) {
    *out = 0;
    return nullptr;
  }
  if (value->kind != JSON_STRING) return kWrongType;
  if (!we_padding_byte(we_json_text(value), we_json_text_length(value), out)) return kBadPadding;
  return nullptr;
}

// Accepts exactly two hex digits, optionally after a lowercase "0x". "0x1F" and "1F" are read the
// same way, while "1", "0X1F" and "0x1" fail the length test.
bool we_padding_byte(const char* text, size_t length, uint8_t* out) {
  if (!text) return false;
  if (length == 4 && text[0] == '0' && text[1] == 'x') {
    text += 2;
    length = 2;
  }
  return length == 2 && we_hex_pair(static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), out);
}

// An optional sign, then decimal digits, with the magnitude capped at 65536. "-65536" and "+12"
// pass, while "65537", "", "-" and "1 2" fail. Checking after each digit keeps the running value
// small, so it never overflows.
bool we_number_string(const char* text, size_t length, int64_t* out) {
  if (!text) return false;
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == length) return false;
  int64_t magnitude = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > 65536) return false;
  }
  *out = negative ? -magnitude : magnitude;
  return true;
}

// Spaces may come between byte pairs but not inside one, so "0A 1B" gives two bytes while "0 A"
// and an odd digit count are invalid. More than WE_PATTERN_MAX bytes is invalid, and text with no
// pairs is empty.
we_hex_outcome we_hex_decode(const char* text, size_t length, we_pattern* pattern) {
  size_t count = 0;
  size_t i = 0;
  while (true) {
    while (i < length && we_is_text_space(text[i])) ++i;
    if (i == length) break;
    uint8_t byte = 0;
    if (i + 1 == length || !we_hex_pair(static_cast<uint8_t>(text[i]), static_cast<uint8_t>(text[i + 1]), &byte))
      return WE_HEX_INVALID;
    if (count == WE_PATTERN_MAX) return WE_HEX_INVALID;
    pattern->bytes[count++] = byte;
    i += 2;
  }
  // count is written only here, so an invalid string leaves the earlier count in place even though
  // some bytes may have been overwritten.
  pattern->count = count;
  return count == 0 ? WE_HEX_EMPTY : WE_HEX_DECODED;
}

// Works in two passes. The first checks that every key is a rule key and none repeats before any
// value is read, so key faults are reported ahead of value faults and read_rule_value may assume a
// known, unique key. Fields are written in place without clearing, and heap parts built before a
// fault stay in the rule; we_rule_from_json is the variant that frees them.
we_apdu_error we_rule_build(const JsonObject* object, bool nested, we_rule* rule) {
  if (!object) return we_apdu_invalid(nullptr, kNotObject);
  bool seen[kRuleKeyCount] = {};
  for (size_t i = 0; i < object->count; ++i) {
    const UTF8String* key = &object->pairs[i].key;
    size_t k = 0;
    while (k < kRuleKeyCount && !we_json_key_is(key, kRuleKeys[k])) ++k;
    if (k == kRuleKeyCount) return unknown_key(key);
    if (seen[k]) return we_apdu_invalid(kRuleKeys[k], kDuplicateKey);
    seen[k] = true;
  }
  for (size_t i = 0; i < object->count; ++i) {
    we_apdu_error error = read_rule_value(&object->pairs[i], rule);
    if (!we_apdu_error_ok(&error)) return error;
  }
  // Checked after all members are read, so the order of FP and the other keys does not matter.
  if (nested && rule->fp_kind == WE_FP_PATTERN) return we_apdu_invalid("FP", kSbFpNotNumeric);
  return we_apdu_success();
}

we_apdu_error we_rule_from_json(const JsonObject* object, bool nested, we_rule* rule) {
  we_apdu_error error = we_rule_build(object, nested, rule);
  // On a fault, frees any SB children or FV index already built; views and numbers are left as
  // they were.
  if (!we_apdu_error_ok(&error)) we_rule_free_contents(rule);
  return error;
}

// Frees recursively through the SB children. Pointers and counts are reset, so a second call frees
// nothing more.
void we_rule_free_contents(we_rule* rule) {
  if (!rule) return;
  for (size_t i = 0; i < rule->sb_count; ++i) we_rule_free_contents(&rule->sb[i]);
  we_free(rule->sb);
  rule->sb = nullptr;
  rule->sb_count = 0;
  // The order of the keys is bundle content too.
  uint64_t index_bytes = 0;
  // The size is recomputed from the count. Zeroing is skipped only if that multiplication
  // overflows, but the block is freed either way.
  if (rule->fv_index && !we_size_mul_overflows(rule->fv_index_count, sizeof(size_t), &index_bytes)) {
    sodium_memzero(rule->fv_index, index_bytes);
  }
  we_free(rule->fv_index);
  rule->fv_index = nullptr;
  rule->fv_index_count = 0;
}

const UTF8String* we_rule_fv_lookup(const we_rule* rule, const uint8_t* key, size_t key_length) {
  if (!rule->has_fv || !rule->fv_index) return nullptr;
  const JsonPair* pairs = rule->fv->pairs;
  const size_t* begin = rule->fv_index;
  const size_t* end = begin + rule->fv_index_count;
  // The first entry whose key is not below the looked-up one: of equal keys, the first in document order.
  const size_t* at = std::lower_bound(begin, end, key, [&](size_t position, const uint8_t* bytes) {
    return compare_keys(&pairs[position].key, bytes, key_length) < 0;
  });
  // lower_bound finds only a candidate. The exact same-length, same-bytes compare decides the
  // match, so a key that is a prefix of a stored key gives null.
  if (at == end || compare_keys(&pairs[*at].key, key, key_length) != 0) return nullptr;
  return pairs[*at].value.string;
}

// Frees every rule and the array, then zeroes the whole description, so a second call frees
// nothing.
void we_response_desc_destroy(we_response_desc* desc) {
  if (!desc) return;
  for (size_t i = 0; i < desc->rule_count; ++i) we_rule_free_contents(&desc->rules[i]);
  we_free(desc->rules);
  std::memset(desc, 0, sizeof *desc);
}

// Zeroes the description first so that fail() can destroy it at any point. ResponseRules is only
// remembered during the key loop, and its rules are built after every other key has passed, so
// faults in the other keys come first.
we_apdu_error we_response_desc_from_json(const JsonObject* object, we_response_desc* desc) {
  std::memset(desc, 0, sizeof *desc);
  if (!object) return we_apdu_invalid(nullptr, kNotObject);
  constexpr size_t kKeyCount = sizeof kDescKeys / sizeof kDescKeys[0];
  bool seen[kKeyCount] = {};
  const JsonValue* rules = nullptr;
  we_apdu_error error = we_apdu_success();
  // Every early return goes through fail, which releases whatever has been built and leaves desc
  // zeroed.
  auto fail = [&](we_apdu_error e) {
    we_response_desc_destroy(desc);
    return e;
  };
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    const JsonValue* value = &pair->value;
    size_t k = 0;
    while (k < kKeyCount && !we_json_key_is(&pair->key, kDescKeys[k])) ++k;
    if (k == kKeyCount) return fail(unknown_key(&pair->key));
    const char* field = kDescKeys[k];
    if (seen[k]) return fail(we_apdu_invalid(field, kDuplicateKey));
    seen[k] = true;
    switch (k) {
      case 0:
        if (value->kind != JSON_ARRAY) return fail(we_apdu_invalid(field, kNotArray));
        rules = value;
        break;
      case 1:
      case 2: {
        // The padding reader's reason (wrong_type or bad_padding) becomes the fault reason under
        // the padding key's name.
        const char* reason = we_json_padding(value, k == 1 ? &desc->left_padding : &desc->right_padding);
        if (reason) return fail(we_apdu_invalid(field, reason));
        break;
      }
      case 3:
        if (!we_json_endian(value, &desc->big_endian)) return fail(we_apdu_invalid(field, kBadEndian));
        break;
      case 4: {
        // A null Split or SplitLengthPos counts as absent: has_split and has_split_length_pos stay
        // false, but the key is still marked seen.
        if (value->kind == JSON_NULL) break;
        if (value->kind != JSON_STRING) return fail(we_apdu_invalid(field, kWrongType));
        we_hex_outcome outcome = we_hex_decode(we_json_text(value), we_json_text_length(value), &desc->split);
        if (outcome == WE_HEX_INVALID) return fail(we_apdu_invalid(field, kWrongType));
        if (outcome == WE_HEX_EMPTY) return fail(we_apdu_invalid(field, kEmptyValue));
        desc->has_split = true;
        break;
      }
      default: {
        if (value->kind == JSON_NULL) break;
        int64_t position = 0;
        if (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &position)) {
          return fail(we_apdu_invalid(field, kWrongType));
        }
        // Negative positions are rejected; zero and above convert to uint64 unchanged.
        if (position < 0) return fail(we_apdu_invalid(field, kBadLengthPos));
        desc->has_split_length_pos = true;
        desc->split_length_pos = static_cast<uint64_t>(position);
        break;
      }
    }
  }
  if (!rules) return fail(we_apdu_invalid("ResponseRules", kMissingKey));
  const JsonArray* array = rules->array;
  if (array->count == 0) return fail(we_apdu_invalid("ResponseRules", kEmptyRules));
  // Zeroed rules let destroy free all rule_count entries even when a build stops part way.
  desc->rules = static_cast<we_rule*>(we_calloc(array->count, sizeof(we_rule)));
  if (!desc->rules) return fail(we_apdu_no_memory());
  desc->rule_count = array->count;
  for (size_t i = 0; i < array->count; ++i) {
    if (array->items[i].kind != JSON_OBJECT) return fail(we_apdu_invalid(nullptr, kNotObject));
    // Top-level rules are built with nested false, so a pattern FP is allowed here but not in SB
    // children.
    error = we_rule_build(array->items[i].object, false, &desc->rules[i]);
    if (!we_apdu_error_ok(&error)) return fail(error);
  }
  // When the loop finishes, error holds the last rule's success.
  return error;
}
