// Checks the validator against a straightforward decoder written from the definition of UTF-8.
#include <cstdlib>

#include "foundation/utf.h"

namespace {

// Walks the buffer one sequence at a time, refusing a bad lead, a short or malformed continuation,
// an overlong form, a value above 0x10FFFF or a surrogate.
bool reference_valid(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i];
    size_t need;
    uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      need = 1, min = 0x80, c &= 0x1F;
    } else if ((c >> 4) == 0xE) {
      need = 2, min = 0x800, c &= 0x0F;
    } else if ((c >> 3) == 0x1E) {
      need = 3, min = 0x10000, c &= 0x07;
    } else {
      // Stray continuation bytes 0x80-0xBF and leads 0xF8-0xFF land here.
      return false;
    }
    // n - i - 1 is the count of bytes after the lead; i < n keeps it from wrapping.
    if (n - i - 1 < need) return false;
    for (size_t k = 1; k <= need; ++k) {
      if ((p[i + k] >> 6) != 0x2) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool expected = reference_valid(data, size);
  if ((we_utf8_validate(data, size) == 1) != expected) std::abort();
  // The single-sequence check must agree with the whole-buffer rules on the first sequence.
  if (size >= 2 && data[0] >= 0x80) {
    size_t length = size;
    uint32_t codepoint = 0;
    bool one = UTF8_validateTransformation(data, &length, &codepoint);
    if (one && (length < 2 || length > 4 || !reference_valid(data, length))) std::abort();
    if (one) {
      UTF8String s;
      UTF8String_init(&s);
      // Re-encoding the codepoint must reproduce the exact bytes, so the accepted sequence was in
      // its shortest form.
      if (!UTF8String_pushCodepoint(&s, codepoint) || s.length != length) std::abort();
      for (size_t i = 0; i < length; ++i)
        if (s.data[i] != data[i]) std::abort();
      UTF8String_destroy(&s);
    }
  }
  return 0;
}
