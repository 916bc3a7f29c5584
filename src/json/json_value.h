#pragma once
// The JSON value model. Appends and sets store deep copies; lookups return borrowed views that the caller must
// not destroy; destroy leaves an empty container or a null value, reusable.

#include <cstddef>
#include <cstdint>

#include "foundation/utf.h"
#include "json/bytestream.h"

enum JsonKind : int {
  JSON_NULL = 0,
  JSON_STRING = 1,
  JSON_NUMBER = 2,
  JSON_FALSE = 3,
  JSON_TRUE = 4,
  JSON_ARRAY = 5,
  JSON_OBJECT = 6,
};

// Nesting limit: the top-level container has depth 1.
constexpr int WE_JSON_MAX_DEPTH = 64;

struct JsonNumber {
  bool is_integer;
  int64_t integer;  // 0 for a non-integer number
  double real;      // the integer converted, for an integer number
};

struct JsonArray;
struct JsonObject;

struct JsonValue {
  int kind;
  union {
    void* payload;
    UTF8String* string;
    JsonNumber* number;
    JsonArray* array;
    JsonObject* object;
  };
};

struct JsonArray {
  size_t count;
  size_t capacity;
  JsonValue* items;
};

struct JsonPair {
  UTF8String key;
  JsonValue value;
};

struct JsonObject {
  size_t count;
  size_t capacity;
  JsonPair* pairs;
};

void JsonValue_init(JsonValue* value);
void JsonValue_destroy(JsonValue* value);
// Deep copy into an uninitialised or null dst; dst is null on failure.
[[nodiscard]] bool JsonValue_copy(JsonValue* dst, const JsonValue* src);
bool JsonValue_equals(const JsonValue* a, const JsonValue* b);
bool JsonValue_isInteger(const JsonValue* value);
[[nodiscard]] bool JsonValue_toInt64(const JsonValue* value, int64_t* out);
// An integer, or a whole non-integer number within plus or minus 2^53.
[[nodiscard]] bool JsonValue_toIntegral(const JsonValue* value, int64_t* out);
// One whole document. With allocate, *out receives a new heap value (null on failure); otherwise the value *out
// points to is filled (null on failure).
[[nodiscard]] bool JsonValue_parse(JsonValue** out, bool allocate, JsonByteStream* stream);
[[nodiscard]] bool JsonValue_parseDepth(JsonValue* value, JsonByteStream* stream, int depth);
[[nodiscard]] bool JsonValue_parseNumber(JsonValue* value, JsonByteStream* stream);
// Appends the compact text; fails on a string that is not valid UTF-8.
[[nodiscard]] bool JsonValue_toString(const JsonValue* value, UTF8String* text);
// Zeroes every string (keys too) before freeing.
void JsonValue_wipe(JsonValue* value);

// Builders: each turns a null (or initialised) value into the given kind. On failure the value stays null.
[[nodiscard]] bool JsonValue_setString(JsonValue* value, const char* text, size_t length);
[[nodiscard]] bool JsonValue_setInteger(JsonValue* value, int64_t integer);
[[nodiscard]] bool JsonValue_setReal(JsonValue* value, double real);
void JsonValue_setBool(JsonValue* value, bool truth);
[[nodiscard]] bool JsonValue_setArray(JsonValue* value);   // an empty array
[[nodiscard]] bool JsonValue_setObject(JsonValue* value);  // an empty object
// Moves a container or text into the value without copying; the source is left empty.
[[nodiscard]] bool JsonValue_adoptArray(JsonValue* value, JsonArray* array);
[[nodiscard]] bool JsonValue_adoptObject(JsonValue* value, JsonObject* object);
[[nodiscard]] bool JsonValue_adoptString(JsonValue* value, UTF8String* text);

// Frees a heap value made by JsonValue_parse with allocate (null is accepted).
void JsonValue_free(JsonValue* value);
void JsonValue_wipeAndFree(JsonValue* value);
