#pragma once
// The rule language that cuts a card answer into named fields, and the version-1 response description that
// holds a list of rules with its padding bytes, byte order and optional record split.

#include <cstddef>
#include <cstdint>

#include "bundle/convert.h"
#include "bundle/types.h"
#include "json/json_value.h"

constexpr size_t WE_PATTERN_MAX = 32;

struct we_pattern {
  uint8_t bytes[WE_PATTERN_MAX];
  size_t count;  // 1 to 32 once decoded
};

enum we_fp_kind : int { WE_FP_NONE = 0, WE_FP_NUMBER = 1, WE_FP_PATTERN = 2 };
enum we_fl_kind : int { WE_FL_NONE = 0, WE_FL_NUMBER = 1, WE_FL_PATTERN = 2, WE_FL_OBJECT = 3 };
enum we_fm_kind : int { WE_FM_NONE = 0, WE_FM_TRUE = 1, WE_FM_NUMBER = 2, WE_FM_DYNAMIC = 3 };

constexpr size_t WE_FD_MAX = 16;

struct we_fd_entry {
  const char* name;  // view into the bundle's JSON copy
  size_t name_length;
  bool has_name;
  int64_t length;
  int64_t position;
};

struct we_rule {
  bool has_fn;
  const char* fn;  // view into the bundle's JSON copy; may be empty
  size_t fn_length;

  we_fp_kind fp_kind;
  int64_t fp;
  we_pattern fp_pattern;

  we_fl_kind fl_kind;
  int64_t fl;
  we_pattern fl_pattern;  // terminator
  int64_t fl_count;       // object kind: number of length bytes
  int64_t fl_position;    // object kind: where they are

  bool has_fs;
  we_pattern fs;

  we_fm_kind fm_kind;
  int64_t fm;
  char fm_name[WE_DYNAMIC_NAME_MAX + 1];

  size_t fd_count;
  we_fd_entry fd[WE_FD_MAX];

  bool has_fc;
  size_t fc_count;
  we_fc_step fc[WE_FC_MAX_STEPS];

  bool has_fv;
  const JsonObject* fv;   // view into the bundle's JSON copy
  size_t* fv_index;       // owned: positions of fv's members ordered by key, equal keys in document order
  size_t fv_index_count;  // entries of fv_index (fv's member count; null index for an empty table)

  size_t sb_count;
  we_rule* sb;  // owned children

  bool has_type;
  we_response_type type;
};

struct we_response_desc {
  size_t rule_count;
  we_rule* rules;
  uint8_t left_padding;
  uint8_t right_padding;
  bool big_endian;
  bool has_split;
  we_pattern split;
  bool has_split_length_pos;
  uint64_t split_length_pos;
};

enum we_hex_outcome : int { WE_HEX_DECODED = 0, WE_HEX_EMPTY = 1, WE_HEX_INVALID = 2 };

we_apdu_error we_response_desc_from_json(const JsonObject* object, we_response_desc* desc);
void we_response_desc_destroy(we_response_desc* desc);
we_apdu_error we_rule_build(const JsonObject* object, bool nested, we_rule* rule);
we_apdu_error we_rule_from_json(const JsonObject* object, bool nested, we_rule* rule);
void we_rule_free_contents(we_rule* rule);
// The text of the first member, in document order, of the rule's value table whose key has exactly these bytes,
// or null (also for a rule without a table). Binary search over the index built when the rule was read.
const UTF8String* we_rule_fv_lookup(const we_rule* rule, const uint8_t* key, size_t key_length);

bool we_padding_byte(const char* text, size_t length, uint8_t* out);
bool we_number_string(const char* text, size_t length, int64_t* out);
we_hex_outcome we_hex_decode(const char* text, size_t length, we_pattern* pattern);

// Helpers shared by the readers of bundles, descriptions and plan trees.
// The key text of a JSON member as a view, and whether it equals a constant name.
bool we_json_key_is(const UTF8String* key, const char* name);

// Text helpers shared by the bundle readers.
inline bool we_is_text_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// The bytes and length of a string value.
inline const char* we_json_text(const JsonValue* value) {
  return reinterpret_cast<const char*>(value->string->data);
}
inline size_t we_json_text_length(const JsonValue* value) {
  return value->string->length;
}
// "IsBigEndian": true, false or the integer 0 or 1.
bool we_json_endian(const JsonValue* value, bool* out);
// A padding member: null gives 0x00; else the padding byte grammar. Returns the fault reason or null.
const char* we_json_padding(const JsonValue* value, uint8_t* out);
