#pragma once
#include "json/json_value.h"

void JsonPair_init(JsonPair* pair);
void JsonPair_destroy(JsonPair* pair);
// Zeroes the key and wipes the value before freeing them.
void JsonPair_wipe(JsonPair* pair);
[[nodiscard]] bool JsonPair_copy(JsonPair* dst, const JsonPair* src);
// Key string, colon, value; the pair is left empty on failure.
[[nodiscard]] bool JsonPair_parseInto(JsonPair* pair, JsonByteStream* stream, int depth);
[[nodiscard]] bool JsonPair_toString(const JsonPair* pair, UTF8String* text);
