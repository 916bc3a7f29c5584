#pragma once
// The parser's cursor over a caller's buffer (not owned).

#include <cstddef>
#include <cstdint>

struct JsonByteStream {
  size_t total;
  const uint8_t* base;
  size_t remaining;
  const uint8_t* cursor;
};

// A null buffer gives an empty stream.
void JsonByteStream_loadFromBuffer(JsonByteStream* stream, const void* bytes, size_t length);
bool JsonByteStream_peek(const JsonByteStream* stream, uint8_t* out);
bool JsonByteStream_read(JsonByteStream* stream, uint8_t* out, size_t n);
bool JsonByteStream_skip(JsonByteStream* stream, size_t n);
// Skips space, tab, line feed and carriage return; true when a byte remains after them.
bool JsonByteStream_skipWhitespace(JsonByteStream* stream);
void JsonByteStream_destroy(JsonByteStream* stream);
