#include "json/json_string.h"

#include <cstring>

#include "foundation/codec.h"
#include "foundation/utf.h"

namespace {

// Bytes that stand for themselves both in a literal and in the compact text.
constexpr bool is_plain(uint8_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

bool read_hex4(JsonByteStream* stream, uint32_t* value) {
  if (stream->remaining < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = we_hex_digit(stream->cursor[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  stream->cursor += 4;
  stream->remaining -= 4;
  *value = v;
  return true;
}

// The code point of a \u escape whose "\u" is already consumed, joining a surrogate pair.
bool read_unicode_escape(JsonByteStream* stream, uint32_t* codepoint) {
  uint32_t unit;
  if (!read_hex4(stream, &unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (stream->remaining < 2 || stream->cursor[0] != '\\' || stream->cursor[1] != 'u') return false;
    stream->cursor += 2;
    stream->remaining -= 2;
    uint32_t low;
    if (!read_hex4(stream, &low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
  }
  *codepoint = unit;
  return true;
}

bool escape_byte(uint8_t c, UTF8String* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '"':
      return UTF8String_pushText(out, "\\\"", 2);
    case '\\':
      return UTF8String_pushText(out, "\\\\", 2);
    case '\b':
      return UTF8String_pushText(out, "\\b", 2);
    case '\t':
      return UTF8String_pushText(out, "\\t", 2);
    case '\n':
      return UTF8String_pushText(out, "\\n", 2);
    case '\f':
      return UTF8String_pushText(out, "\\f", 2);
    case '\r':
      return UTF8String_pushText(out, "\\r", 2);
    default: {
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      return UTF8String_pushText(out, escaped, sizeof escaped);
    }
  }
}

// Bytes between the cursor and the literal's closing quote; false when the literal never closes.
bool find_closing_quote(const JsonByteStream* stream, size_t* raw) {
  const uint8_t* start = stream->cursor;
  const uint8_t* end = start + stream->remaining;
  const uint8_t* at = start;
  for (;;) {
    at = static_cast<const uint8_t*>(std::memchr(at, '"', static_cast<size_t>(end - at)));
    if (!at) return false;
    size_t backslashes = 0;
    while (at - backslashes > start && at[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      *raw = static_cast<size_t>(at - start);
      return true;
    }
    ++at;
  }
}

}  // namespace

bool JsonString_parseInto(UTF8String* text, JsonByteStream* stream) {
  uint8_t quote;
  if (!JsonByteStream_peek(stream, &quote) || quote != '"') return false;
  JsonByteStream_skip(stream, 1);
  // Reserve the literal's raw length at once: decoding never lengthens it, so the text is never moved while it
  // grows, and no stale copy of a secret is left behind in a freed block.
  size_t raw = 0;
  if (!find_closing_quote(stream, &raw) || (raw && !UTF8String_assertCapacity(text, raw))) return false;
  for (;;) {
    // Copy the longest run of bytes that need no decoding in one append; valid UTF-8 is copied as it is.
    const uint8_t* start = stream->cursor;
    const uint8_t* at = start;
    const uint8_t* end = start + stream->remaining;
    while (at < end) {
      if (is_plain(*at)) {
        ++at;
        continue;
      }
      if (*at < 0x80) break;
      size_t length = static_cast<size_t>(end - at);
      if (!UTF8_validateTransformation(at, &length, nullptr)) return false;
      at += length;
    }
    size_t run = static_cast<size_t>(at - start);
    if (run && !UTF8String_pushText(text, reinterpret_cast<const char*>(start), run)) return false;
    stream->cursor = at;
    stream->remaining -= run;
    uint8_t c;
    if (!JsonByteStream_read(stream, &c, 1)) return false;
    if (c == '"') return true;
    if (c != '\\') return false;  // a raw control byte
    if (!JsonByteStream_read(stream, &c, 1)) return false;
    uint8_t plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t codepoint;
        if (!read_unicode_escape(stream, &codepoint) || !UTF8String_pushCodepoint(text, codepoint)) return false;
        continue;
      }
      default:
        return false;
    }
    if (!UTF8String_pushByte(text, plain)) return false;
  }
}

bool JsonString_write(const uint8_t* bytes, size_t length, UTF8String* out) {
  if (!UTF8String_pushByte(out, '"')) return false;
  size_t i = 0;
  while (i < length) {
    size_t start = i;
    while (i < length) {
      if (is_plain(bytes[i]) || bytes[i] == 0x7F) {
        ++i;
        continue;
      }
      if (bytes[i] < 0x80) break;
      size_t available = length - i;
      if (available < 2 || !UTF8_validateTransformation(bytes + i, &available, nullptr)) return false;
      i += available;
    }
    if (i > start && !UTF8String_pushText(out, reinterpret_cast<const char*>(bytes + start), i - start)) return false;
    if (i < length) {
      if (!escape_byte(bytes[i], out)) return false;
      ++i;
    }
  }
  return UTF8String_pushByte(out, '"');
}

bool JsonString_toString(const UTF8String* text, UTF8String* out) {
  return JsonString_write(text->data, text->length, out);
}
