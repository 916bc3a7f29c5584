/*
 * Two growable buffers, one of 8-bit units and one of 16-bit units, share one set of templates in
 * the anonymous namespace. grow reserves room for more units plus a terminator in power-of-two
 * steps, and push_units, push_hex, copy_exact, hex_to_bytes and matches_terminated build on it or
 * on the buffer's length. The UTF8String_ and UTF16String_ functions are thin wrappers that pick
 * the unit type. decode_sequence is the one UTF-8 decoder behind both we_utf8_validate and
 * UTF8_validateTransformation. UTF16String_toUTF8 joins surrogate pairs and then encodes each code
 * point through UTF8String_pushCodepoint.
 */
#include "foundation/utf.h"

#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/codec.h"

namespace {

// Indexed by a 4-bit value from 0 to 15, so every nibble maps to exactly one uppercase digit.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The smallest power of two that is at least need; 0 when need is above 2^63.
size_t power_of_two_at_least(size_t need) {
  // Above 2^63 the doubling loop would shift its only set bit out and spin at 0, so such requests
  // are refused; otherwise, for example, need 5 goes 1, 2, 4, 8 and returns 8.
  if (need > (static_cast<size_t>(1) << 63)) return 0;
  size_t capacity = 1;
  while (capacity < need) capacity <<= 1;
  return capacity;
}

// Growth shared by both buffer kinds: room for k more units and a terminator.
template <typename Buffer, typename Unit>
bool grow(Buffer* s, size_t k) {
  uint64_t need = 0;
  // need is length plus k plus one slot for the terminator; if either addition overflows, the call
  // fails before anything changes.
  if (we_size_add_overflows(s->length, k, &need) || we_size_add_overflows(need, 1, &need)) return false;
  // When the buffer is already large enough there is no reallocation, so existing pointers into
  // data stay valid only on this path.
  if (s->capacity >= need) return true;
  size_t capacity = power_of_two_at_least(need);
  uint64_t bytes = 0;
  // Capacity counts units, so the byte size is capacity times the unit size (2 for UTF-16),
  // checked again for overflow.
  if (capacity == 0 || we_size_mul_overflows(capacity, sizeof(Unit), &bytes)) return false;
  // data and capacity are replaced only after a successful reallocation, so on failure s still
  // holds its old block.
  auto* data = static_cast<Unit*>(we_realloc(s->data, bytes));
  if (!data) return false;
  s->data = data;
  s->capacity = capacity;
  return true;
}

template <typename Buffer, typename Unit>
bool push_units(Buffer* s, const Unit* units, size_t n) {
  // An empty append allocates nothing, so a fresh buffer keeps its null data.
  if (n == 0) return true;
  if (!grow<Buffer, Unit>(s, n)) return false;
  std::memcpy(s->data + s->length, units, n * sizeof(Unit));
  s->length += n;
  // grow reserved one slot past the units, so the terminator at data[length] is within capacity.
  s->data[s->length] = 0;
  return true;
}

template <typename Buffer, typename Unit>
bool push_hex(Buffer* s, size_t n, const uint8_t* bytes) {
  uint64_t digits = 0;
  // Each byte becomes two digits, high nibble first; for example 0x3A appends '3' then 'A'. The
  // doubled count is checked for overflow even before the empty case returns.
  if (we_size_mul_overflows(n, 2, &digits)) return false;
  if (n == 0) return true;
  if (!grow<Buffer, Unit>(s, digits)) return false;
  Unit* at = s->data + s->length;
  for (size_t i = 0; i < n; ++i) {
    *at++ = static_cast<Unit>(kHexDigits[bytes[i] >> 4]);
    *at++ = static_cast<Unit>(kHexDigits[bytes[i] & 0x0F]);
  }
  s->length += digits;
  s->data[s->length] = 0;
  return true;
}

template <typename Unit>
bool hex_to_bytes(const Unit* digits, size_t length, size_t* out_length, uint8_t** out_bytes) {
  *out_length = 0;
  *out_bytes = nullptr;
  // Empty or odd-length input is rejected with the outputs already set to 0 and null, so there is
  // nothing to free.
  if (length < 2 || length % 2 != 0) return false;
  auto* block = static_cast<uint8_t*>(we_malloc(length / 2));
  if (!block) return false;
  for (size_t i = 0; i < length; i += 2) {
    // A bad pair frees the partly filled block and leaves the outputs at 0 and null.
    if (!we_hex_pair(digits[i], digits[i + 1], &block[i / 2])) {
      we_free(block);
      return false;
    }
  }
  *out_length = length / 2;
  *out_bytes = block;
  return true;
}

template <typename Buffer, typename Unit>
bool copy_exact(Buffer* destination, const Buffer* source) {
  // The destination is treated as uninitialised: its fields are overwritten, not freed. An empty
  // source leaves it unallocated with null data.
  destination->length = 0;
  destination->capacity = 0;
  destination->data = nullptr;
  if (source->length == 0) return true;
  uint64_t units = 0, bytes = 0;
  if (we_size_add_overflows(source->length, 1, &units) || we_size_mul_overflows(units, sizeof(Unit), &bytes)) {
    return false;
  }
  auto* data = static_cast<Unit*>(we_malloc(bytes));
  if (!data) return false;
  std::memcpy(data, source->data, source->length * sizeof(Unit));
  data[source->length] = 0;
  destination->data = data;
  destination->length = source->length;
  // The copy is sized exactly, with capacity equal to length plus the terminator, so the next
  // append to it reallocates.
  destination->capacity = units;
  return true;
}

template <typename Buffer, typename Unit>
bool matches_terminated(const Buffer* s, const Unit* text) {
  // Fails as soon as text ends early or differs. After all length units match, text must end right
  // there, so a longer text does not match.
  size_t i = 0;
  for (; i < s->length; ++i) {
    if (text[i] == 0 || s->data[i] != text[i]) return false;
  }
  return text[i] == 0;
}

// Length and value of the well-formed sequence at bytes, or 0 when it is not one.
size_t decode_sequence(const uint8_t* bytes, size_t available, uint32_t* codepoint) {
  // The lead picks the length and its payload bits: 110xxxxx starts 2 bytes, 1110xxxx 3, 11110xxx
  // 4. Continuation bytes 0x80-0xBF and leads 0xF8-0xFF reach the final else and fail.
  uint8_t lead = bytes[0];
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *codepoint = lead;
    return 1;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected before any byte past available is read.
  if (length > available) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (bytes[i] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogate code points,
  // and the values above U+10FFFF that leads F4 to F7 can produce.
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  *codepoint = value;
  return length;
}

}  // namespace

// Zero length and capacity with null data is the empty state every other function accepts; nothing
// is allocated until the first non-empty append.
void UTF8String_init(UTF8String* s) {
  s->length = 0;
  s->capacity = 0;
  s->data = nullptr;
}

void UTF8String_destroy(UTF8String* s) {
  if (s->data) we_free(s->data);
  s->data = nullptr;
}

bool UTF8String_assertCapacity(UTF8String* s, size_t k) {
  return grow<UTF8String, uint8_t>(s, k);
}

bool UTF8String_pushByte(UTF8String* s, uint8_t byte) {
  if (!grow<UTF8String, uint8_t>(s, 1)) return false;
  s->data[s->length++] = byte;
  s->data[s->length] = 0;
  return true;
}

bool UTF8String_pushText(UTF8String* s, const char* text, size_t n) {
  // An n of 0 means the text is measured up to its NUL; a null text with n of 0 appends nothing.
  if (n == 0) n = text ? std::strlen(text) : 0;
  return push_units(s, reinterpret_cast<const uint8_t*>(text), n);
}

bool UTF8String_pushCodepoint(UTF8String* s, uint32_t codepoint) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are refused before any byte
  // is appended.
  if ((codepoint >= 0xD800 && codepoint <= 0xDFFF) || codepoint > 0x10FFFF) return false;
  uint8_t bytes[4];
  size_t n;
  if (codepoint < 0x80) {
    bytes[0] = static_cast<uint8_t>(codepoint);
    n = 1;
  } else if (codepoint < 0x800) {
    // For example, U+00E9 gives 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9, so the bytes C3 A9.
    bytes[0] = static_cast<uint8_t>(0xC0 | codepoint >> 6);
    bytes[1] = static_cast<uint8_t>(0x80 | (codepoint & 0x3F));
    n = 2;
  } else if (codepoint < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | codepoint >> 12);
    bytes[1] = static_cast<uint8_t>(0x80 | (codepoint >> 6 & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (codepoint & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | codepoint >> 18);
    bytes[1] = static_cast<uint8_t>(0x80 | (codepoint >> 12 & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (codepoint >> 6 & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (codepoint & 0x3F));
    n = 4;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!UTF8String_pushByte(s, bytes[i])) return false;
  }
  return true;
}

bool UTF8String_pushInteger(UTF8String* s, int32_t value) {
  char scratch[12];
  // Twelve bytes hold the longest int32 text, "-2147483648" (11 characters) plus NUL, so the
  // output is never truncated.
  int n = std::snprintf(scratch, sizeof scratch, "%d", value);
  return n > 0 && push_units(s, reinterpret_cast<const uint8_t*>(scratch), static_cast<size_t>(n));
}

bool UTF8String_pushBytesAsHex(UTF8String* s, size_t n, const uint8_t* bytes) {
  return push_hex<UTF8String, uint8_t>(s, n, bytes);
}

bool UTF8String_hexToByteArray(const UTF8String* s, size_t* out_length, uint8_t** out_bytes) {
  return hex_to_bytes(s->data, s->length, out_length, out_bytes);
}

bool UTF8String_copy(UTF8String* destination, const UTF8String* source) {
  return copy_exact<UTF8String, uint8_t>(destination, source);
}

bool UTF8String_equals(const UTF8String* a, const UTF8String* b) {
  if (a->length != b->length) return false;
  // Two empty strings are equal without touching data, which may be null.
  return a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0;
}

bool UTF8String_matches(const UTF8String* s, const char* text) {
  return matches_terminated(s, reinterpret_cast<const uint8_t*>(text));
}

size_t UTF8String_makeTemporary(UTF8String* s, const char* text) {
  size_t n = std::strlen(text);
  // The view borrows text, and capacity equals length. An append would therefore hand the caller's
  // pointer to we_realloc, and destroy would hand it to we_free, so neither may be used on it.
  s->data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  s->length = n;
  s->capacity = n;
  return n;
}

bool UTF8String_removeMatches(UTF8String* s, uint8_t byte) {
  if (!s || s->length == 0) return true;
  size_t kept = 0;
  // The first pass counts survivors so the new block is sized exactly. When no byte matches, the
  // buffer is left as it is.
  for (size_t i = 0; i < s->length; ++i) kept += s->data[i] != byte;
  if (kept == s->length) return true;
  // The filtered copy goes into a new block before the old one is freed, so a failed allocation
  // leaves s unchanged.
  auto* data = static_cast<uint8_t*>(we_malloc(kept + 1));
  if (!data) return false;
  size_t at = 0;
  for (size_t i = 0; i < s->length; ++i) {
    if (s->data[i] != byte) data[at++] = s->data[i];
  }
  data[at] = 0;
  we_free(s->data);
  s->data = data;
  s->length = kept;
  s->capacity = kept + 1;
  return true;
}

void UTF16String_init(UTF16String* s) {
  s->length = 0;
  s->capacity = 0;
  s->data = nullptr;
}

void UTF16String_destroy(UTF16String* s) {
  if (s->data) we_free(s->data);
  s->data = nullptr;
}

bool UTF16String_assertCapacity(UTF16String* s, size_t k) {
  return grow<UTF16String, uint16_t>(s, k);
}

bool UTF16String_pushWideChar(UTF16String* s, uint16_t unit) {
  return push_units(s, &unit, 1);
}

bool UTF16String_pushText(UTF16String* s, const uint16_t* text, size_t n) {
  // An n of 0 with a non-null text means scanning to the first 0 unit; a null text with n of 0
  // appends nothing.
  if (n == 0 && text) {
    while (text[n] != 0) ++n;
  }
  return push_units(s, text, n);
}

bool UTF16String_pushBytesAsHex(UTF16String* s, size_t n, const uint8_t* bytes) {
  return push_hex<UTF16String, uint16_t>(s, n, bytes);
}

bool UTF16String_hexToByteArray(const UTF16String* s, size_t* out_length, uint8_t** out_bytes) {
  return hex_to_bytes(s->data, s->length, out_length, out_bytes);
}

bool UTF16String_copy(UTF16String* destination, const UTF16String* source) {
  return copy_exact<UTF16String, uint16_t>(destination, source);
}

bool UTF16String_matches(const UTF16String* s, const uint16_t* text) {
  return matches_terminated(s, text);
}

bool UTF16String_toUTF8(const UTF16String* s, UTF8String* out) {
  for (size_t i = 0; i < s->length; ++i) {
    uint32_t unit = s->data[i];
    // A low surrogate that does not follow a high one is rejected.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= s->length) return false;
      uint32_t low = s->data[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For example, D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
      unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
      ++i;
    }
    // Code points appended before a failing unit stay in out, so on false out holds the converted
    // prefix.
    if (!UTF8String_pushCodepoint(out, unit)) return false;
  }
  return true;
}

int we_utf8_validate(const uint8_t* bytes, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII runs dominate real payloads; test eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy reads the eight bytes with no alignment requirement. Any byte with its top bit set
      // leaves the fast path.
      std::memcpy(&word, bytes + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t codepoint;
    // n - i bounds the decoder, so a multi-byte sequence cut off at the end fails validation.
    size_t length = decode_sequence(bytes + i, n - i, &codepoint);
    if (length == 0) return 0;
    i += length;
  }
  return 1;
}

bool UTF8_validateTransformation(const uint8_t* bytes, size_t* length_in_out, uint32_t* codepoint_out) {
  // Only a multi-byte lead with at least two available bytes is checked. An ASCII lead or fewer
  // than two bytes returns false without writing either output.
  if (!length_in_out || *length_in_out < 2 || bytes[0] < 0x80) return false;
  uint32_t codepoint;
  size_t length = decode_sequence(bytes, *length_in_out, &codepoint);
  // decode_sequence returns 0 on error. The lead test above already rules out a length of 1.
  if (length < 2) return false;
  *length_in_out = length;
  if (codepoint_out) *codepoint_out = codepoint;
  return true;
}
