#pragma once
// Growable UTF-8 and UTF-16 text buffers, hex conversion and UTF-8 validation.

#include <cstddef>
#include <cstdint>
#include <string_view>

// data[length] is a terminator after every successful append; length, not the terminator, is authoritative.
struct UTF8String {
  size_t length;    // bytes in use, terminator excluded
  size_t capacity;  // bytes allocated, terminator included; 0 when nothing is allocated
  uint8_t* data;
};

struct UTF16String {
  size_t length;  // in 16-bit units
  size_t capacity;
  uint16_t* data;
};

void UTF8String_init(UTF8String* s);
void UTF8String_destroy(UTF8String* s);
[[nodiscard]] bool UTF8String_assertCapacity(UTF8String* s, size_t k);
[[nodiscard]] bool UTF8String_pushByte(UTF8String* s, uint8_t byte);
// n = 0: text is NUL-terminated and appended whole.
[[nodiscard]] bool UTF8String_pushText(UTF8String* s, const char* text, size_t n);
[[nodiscard]] bool UTF8String_pushCodepoint(UTF8String* s, uint32_t codepoint);
[[nodiscard]] bool UTF8String_pushInteger(UTF8String* s, int32_t value);
[[nodiscard]] bool UTF8String_pushBytesAsHex(UTF8String* s, size_t n, const uint8_t* bytes);
// The caller frees *out_bytes with we_free.
[[nodiscard]] bool UTF8String_hexToByteArray(const UTF8String* s, size_t* out_length, uint8_t** out_bytes);
[[nodiscard]] bool UTF8String_copy(UTF8String* destination, const UTF8String* source);
bool UTF8String_equals(const UTF8String* a, const UTF8String* b);
bool UTF8String_matches(const UTF8String* s, const char* text);
// A read-only view over a caller's NUL-terminated text; never appended to or destroyed.
size_t UTF8String_makeTemporary(UTF8String* s, const char* text);
[[nodiscard]] bool UTF8String_removeMatches(UTF8String* s, uint8_t byte);

inline std::string_view UTF8String_view(const UTF8String* s) {
  return s->length ? std::string_view(reinterpret_cast<const char*>(s->data), s->length) : std::string_view();
}

void UTF16String_init(UTF16String* s);
void UTF16String_destroy(UTF16String* s);
[[nodiscard]] bool UTF16String_assertCapacity(UTF16String* s, size_t k);
[[nodiscard]] bool UTF16String_pushWideChar(UTF16String* s, uint16_t unit);
[[nodiscard]] bool UTF16String_pushText(UTF16String* s, const uint16_t* text, size_t n);
[[nodiscard]] bool UTF16String_pushBytesAsHex(UTF16String* s, size_t n, const uint8_t* bytes);
[[nodiscard]] bool UTF16String_hexToByteArray(const UTF16String* s, size_t* out_length, uint8_t** out_bytes);
[[nodiscard]] bool UTF16String_copy(UTF16String* destination, const UTF16String* source);
bool UTF16String_matches(const UTF16String* s, const uint16_t* text);
[[nodiscard]] bool UTF16String_toUTF8(const UTF16String* s, UTF8String* out);

// 1 when the n bytes are well-formed UTF-8 (a 0 byte is valid), else 0.
int we_utf8_validate(const uint8_t* bytes, size_t n);
// Checks the one multi-byte sequence at bytes; *length_in_out holds the bytes available (at least 2) and
// receives the sequence's length.
bool UTF8_validateTransformation(const uint8_t* bytes, size_t* length_in_out, uint32_t* codepoint_out);
