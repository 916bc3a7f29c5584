/*
 * A forward-only cursor over a caller's buffer. cursor and remaining always move together, so
 * cursor + remaining stays at base + total. Every read or skip checks remaining first and leaves
 * the stream unchanged when too few bytes are left.
 */
#include "json/bytestream.h"

void JsonByteStream_loadFromBuffer(JsonByteStream* stream, const void* bytes, size_t length) {
  if (!bytes) length = 0;
  stream->total = length;
  stream->base = static_cast<const uint8_t*>(bytes);
  stream->remaining = length;
  stream->cursor = stream->base;
}

bool JsonByteStream_peek(const JsonByteStream* stream, uint8_t* out) {
  if (stream->remaining == 0) return false;
  *out = *stream->cursor;
  return true;
}

bool JsonByteStream_read(JsonByteStream* stream, uint8_t* out, size_t n) {
  if (stream->remaining < n) return false;
  for (size_t i = 0; i < n; ++i) out[i] = stream->cursor[i];
  stream->cursor += n;
  stream->remaining -= n;
  return true;
}

bool JsonByteStream_skip(JsonByteStream* stream, size_t n) {
  if (stream->remaining < n) return false;
  stream->cursor += n;
  stream->remaining -= n;
  return true;
}

bool JsonByteStream_skipWhitespace(JsonByteStream* stream) {
  while (stream->remaining > 0) {
    uint8_t c = *stream->cursor;
    // Returns with the cursor on the first byte that is not whitespace, so callers may read
    // *cursor directly.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    ++stream->cursor;
    --stream->remaining;
  }
  return false;
}

void JsonByteStream_destroy(JsonByteStream* stream) {
  // Only the fields are cleared; the buffer itself is left alone.
  stream->total = 0;
  stream->base = nullptr;
  stream->remaining = 0;
  stream->cursor = nullptr;
}
