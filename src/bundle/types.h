#pragma once
// The shared vocabulary of the bundle language: the outcome record of every reader and evaluator, the
// response-type registry and the fixed list of key names that "unknown_key" faults report.

#include <cstddef>
#include <cstdint>

enum we_apdu_status : int {
  WE_APDU_OK = 0,
  WE_APDU_INVALID = 1,     // the bundle or plan text is wrong
  WE_APDU_UNPARSABLE = 2,  // a card answer does not fit its plan
  WE_APDU_NO_MEMORY = 3,
};

// field and reason are static texts of the program (never views into a JSON document), or null.
struct we_apdu_error {
  we_apdu_status status;
  const char* field;
  const char* reason;
  uint64_t index;
};

enum we_response_type : int {
  WE_TYPE_STRING = 0,
  WE_TYPE_SMALL_INT = 1,
  WE_TYPE_HEX = 2,
  WE_TYPE_BIG_INT = 3,
  WE_TYPE_BYTES = 4,
  WE_TYPE_BOOL = 5,
  WE_TYPE_USER_INFO = 6,
  WE_TYPE_DEC = 7,
  WE_TYPE_LEFT = 8,
  WE_TYPE_RIGHT = 9,
};

constexpr size_t WE_KEY_VOCABULARY_SIZE = 32;
extern const char* const we_key_vocabulary[WE_KEY_VOCABULARY_SIZE];

// True and *out set when the whole text is a registered name (case-sensitive).
bool we_response_type_parse(const char* text, size_t length, we_response_type* out);
bool we_apdu_error_ok(const we_apdu_error* error);
// The vocabulary entry equal to the key (same length, same bytes), or null.
const char* we_key_vocabulary_lookup(const uint8_t* key, size_t length);

inline we_apdu_error we_apdu_success() {
  return we_apdu_error{WE_APDU_OK, nullptr, nullptr, 0};
}
inline we_apdu_error we_apdu_invalid(const char* field, const char* reason) {
  return we_apdu_error{WE_APDU_INVALID, field, reason, 0};
}
inline we_apdu_error we_apdu_unparsable(const char* reason) {
  return we_apdu_error{WE_APDU_UNPARSABLE, nullptr, reason, 0};
}
inline we_apdu_error we_apdu_no_memory() {
  return we_apdu_error{WE_APDU_NO_MEMORY, nullptr, nullptr, 0};
}
