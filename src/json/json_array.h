#pragma once
#include "json/json_value.h"

void JsonArray_init(JsonArray* array);
void JsonArray_destroy(JsonArray* array);
[[nodiscard]] bool JsonArray_copy(JsonArray* dst, const JsonArray* src);
[[nodiscard]] bool JsonArray_append(JsonArray* array, const JsonValue* value);
// length 0: text is NUL-terminated.
[[nodiscard]] bool JsonArray_appendString(JsonArray* array, const char* text, size_t length);
// One item: an array of one integer (0 to 255) per byte.
[[nodiscard]] bool JsonArray_appendBytes(JsonArray* array, const uint8_t* bytes, size_t length);
// Moves value into the array without copying; value is left null. Fails (value untouched) when out of memory.
[[nodiscard]] bool JsonArray_appendMove(JsonArray* array, JsonValue* value);
// An array starting exactly at the cursor, into a new heap array (*out null on failure).
[[nodiscard]] bool JsonArray_parse(JsonArray** out, JsonByteStream* stream);
[[nodiscard]] bool JsonArray_parseDepth(JsonArray** out, JsonByteStream* stream, int depth);
[[nodiscard]] bool JsonArray_toString(const JsonArray* array, UTF8String* text);
