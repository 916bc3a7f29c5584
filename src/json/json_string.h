#pragma once
#include "json/json_value.h"

// One string literal at the cursor, appended to text (unescaped).
[[nodiscard]] bool JsonString_parseInto(UTF8String* text, JsonByteStream* stream);
// One escaped literal; fails on bytes that are not valid UTF-8.
[[nodiscard]] bool JsonString_toString(const UTF8String* text, UTF8String* out);
// The same for a borrowed view.
[[nodiscard]] bool JsonString_write(const uint8_t* bytes, size_t length, UTF8String* out);
