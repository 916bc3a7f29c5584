/*
 * Holds the fixed key vocabulary and the response-type registry, and looks names up in each by an
 * exact, case-sensitive comparison of length and bytes. Several registry names share one type;
 * "text" and "image", for example, both give WE_TYPE_STRING. Both lookups are linear passes over
 * small constant tables.
 */
#include "bundle/types.h"

#include <cstring>

// Every key name the bundle readers know. unknown_key faults report the entry found here, a static
// string, instead of the key's own bytes.
const char* const we_key_vocabulary[WE_KEY_VOCABULARY_SIZE] = {
    "Name",
    "Apdu",
    "RequireFingerPrint",
    "RequireData",
    "ResponseType",
    "ResponseDesc",
    "responsePlan",
    "Timeout",
    "Channel",
    "ResponseRules",
    "LeftPadding",
    "RightPadding",
    "IsBigEndian",
    "Split",
    "SplitLengthPos",
    "FN",
    "FP",
    "FL",
    "FS",
    "FM",
    "FD",
    "FC",
    "FV",
    "SB",
    "version",
    "root",
    "split",
    "children",
    "rules",
    "marker",
    "lengthPos",
    "maxRecords",
};

namespace {

struct TypeName {
  const char* name;
  we_response_type type;
};

// Names here are distinct, so the first match is the only match.
constexpr TypeName kTypeRegistry[] = {
    {"string", WE_TYPE_STRING},
    {"text", WE_TYPE_STRING},
    {"string_chunk", WE_TYPE_STRING},
    {"image", WE_TYPE_STRING},
    {"userData", WE_TYPE_STRING},
    {"small_int", WE_TYPE_SMALL_INT},
    {"byte", WE_TYPE_HEX},
    {"Hex", WE_TYPE_HEX},
    {"hex", WE_TYPE_HEX},
    {"big_int", WE_TYPE_BIG_INT},
    {"double_int", WE_TYPE_BIG_INT},
    {"bytes", WE_TYPE_BYTES},
    {"bool", WE_TYPE_BOOL},
    {"userInfo", WE_TYPE_USER_INFO},
    {"Dec", WE_TYPE_DEC},
    {"dec", WE_TYPE_DEC},
    {"Left", WE_TYPE_LEFT},
    {"left", WE_TYPE_LEFT},
    {"Right", WE_TYPE_RIGHT},
    {"right", WE_TYPE_RIGHT},
};

// Lengths are compared first, so a name never matches a prefix or an extension of itself; memcmp
// is skipped for empty text.
bool same_text(const char* name, const void* text, size_t length) {
  return std::strlen(name) == length && (length == 0 || std::memcmp(name, text, length) == 0);
}

}  // namespace

bool we_response_type_parse(const char* text, size_t length, we_response_type* out) {
  if (!text || !out) return false;
  for (const auto& entry : kTypeRegistry) {
    if (same_text(entry.name, text, length)) {
      *out = entry.type;
      return true;
    }
  }
  return false;
}

// A null error record counts as not ok.
bool we_apdu_error_ok(const we_apdu_error* error) {
  return error && error->status == WE_APDU_OK;
}

// Returns the table's own pointer, so callers get a static text that lives as long as the program.
const char* we_key_vocabulary_lookup(const uint8_t* key, size_t length) {
  for (const char* name : we_key_vocabulary) {
    if (same_text(name, key, length)) return name;
  }
  return nullptr;
}
