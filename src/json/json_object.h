#pragma once
#include "json/json_value.h"

void JsonObject_init(JsonObject* object);
void JsonObject_destroy(JsonObject* object);
[[nodiscard]] bool JsonObject_copy(JsonObject* dst, const JsonObject* src);
// No check for an existing key.
[[nodiscard]] bool JsonObject_appendKeyValue(JsonObject* object, const char* key, const JsonValue* value);
[[nodiscard]] bool JsonObject_appendPair(JsonObject* object, const JsonPair* pair);
// Appends a string value made from the bytes (length 0: text is NUL-terminated).
[[nodiscard]] bool JsonObject_appendString(JsonObject* object, const char* key, const char* text, size_t length);
// Moves value in without copying; value is left null. Fails (value untouched) when out of memory.
[[nodiscard]] bool JsonObject_appendMove(JsonObject* object, const char* key, JsonValue* value);
// Borrowed view of the first pair with that key; false (out untouched) when there is none.
bool JsonObject_getValue(const JsonObject* object, JsonValue* out, const char* key);
bool JsonObject_getFirstValue(const JsonObject* object, JsonValue* out);
// Replaces the first such pair's value with a copy; false when the key is absent.
[[nodiscard]] bool JsonObject_setValue(JsonObject* object, const char* key, const JsonValue* value);
[[nodiscard]] bool JsonObject_parse(JsonObject** out, JsonByteStream* stream);
[[nodiscard]] bool JsonObject_parseDepth(JsonObject** out, JsonByteStream* stream, int depth);
[[nodiscard]] bool JsonObject_toString(const JsonObject* object, UTF8String* text);
void JsonObject_wipe(JsonObject* object);
// Frees a heap object made by JsonObject_parse (null is accepted).
void JsonObject_free(JsonObject* object);
void JsonObject_wipeAndFree(JsonObject* object);
