/*
 * Decodes and encodes base64 through libsodium. Before decoding, it rejects any text that
 * libsodium might also accept but that is not the one canonical form: a wrong length, a character
 * outside the alphabet, or nonzero spare bits in the last character. unpadded_length gives the
 * canonical unpadded length for a byte count. The fixed-length decoder and the encoder both size
 * their text by it, and alphabet_value serves every character check.
 */
#include "foundation/codec.h"

#include <sodium.h>

namespace {

constexpr int kInvalid = -1;

// Value of a base64 character in the given alphabet (62nd and 63rd characters), or -1.
int alphabet_value(unsigned char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(c62)) return 62;
  if (c == static_cast<unsigned char>(c63)) return 63;
  return kInvalid;
}

bool all_in_alphabet(const char* text, size_t n, char c62, char c63) {
  for (size_t i = 0; i < n; ++i) {
    if (alphabet_value(static_cast<unsigned char>(text[i]), c62, c63) < 0) return false;
  }
  return true;
}

size_t unpadded_length(size_t n) {
  // Each 3 bytes take 4 characters, and a 1- or 2-byte tail takes 2 or 3; for example n = 5 gives
  // 4 + 3 = 7.
  size_t length = 4 * (n / 3);
  if (n % 3 == 1) length += 2;
  if (n % 3 == 2) length += 3;
  return length;
}

}  // namespace

int we_base64_decode_exact(const char* text, size_t text_length, uint8_t* out, size_t out_capacity,
                           size_t* out_length) {
  if (!text || !out || !out_length || text_length <= 3 || text_length % 4 != 0) return -1;
  size_t padding = 0;
  // text_length is at least 4 here, so both indexes are in range; a third '=' is caught below as a
  // character outside the alphabet.
  if (text[text_length - 1] == '=') padding = text[text_length - 2] == '=' ? 2 : 1;
  size_t data_characters = text_length - padding;
  if (!all_in_alphabet(text, data_characters, '+', '/')) return -1;
  int last = alphabet_value(static_cast<unsigned char>(text[data_characters - 1]), '+', '/');
  // One pad means 2 bytes in 3 characters, leaving 2 spare bits (last % 4); two pads mean 1 byte
  // in 2 characters, leaving 4 spare bits (last % 16).
  if ((padding == 1 && last % 4 != 0) || (padding == 2 && last % 16 != 0)) return -1;
  // For example, 8 characters with one pad decode to 8 / 4 * 3 - 1 = 5 bytes.
  size_t decoded = text_length / 4 * 3 - padding;
  if (out_capacity < decoded) return -1;
  size_t produced = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, decoded, text, text_length, nullptr, &produced, &end, sodium_base64_VARIANT_ORIGINAL) !=
          0 ||
      end != text + text_length || produced != decoded) {
    return -1;
  }
  *out_length = decoded;
  return 0;
}

int we_base64url_decode_fixed(const char* text, size_t text_length, uint8_t* out, size_t n) {
  // The bound keeps 4 * (n / 3) in unpadded_length from overflowing.
  if (!text || !out || n == 0 || n > (SIZE_MAX / 4)) return -1;
  if (text_length != unpadded_length(n)) return -1;
  if (!all_in_alphabet(text, text_length, '-', '_')) return -1;
  int last = alphabet_value(static_cast<unsigned char>(text[text_length - 1]), '-', '_');
  // A 1-byte tail leaves 4 spare bits in its second character, and a 2-byte tail leaves 2 in its
  // third; both must be zero.
  if ((n % 3 == 1 && last % 16 != 0) || (n % 3 == 2 && last % 4 != 0)) return -1;
  size_t produced = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, n, text, text_length, nullptr, &produced, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text + text_length || produced != n) {
    return -1;
  }
  return 0;
}

size_t we_base64url_encode(const uint8_t* bytes, size_t n, char* out, size_t out_capacity) {
  if (!bytes || !out || n == 0 || n > (static_cast<size_t>(1) << 62)) return 0;
  size_t length = unpadded_length(n);
  if (out_capacity < length + 1) return 0;
  // libsodium wants room for its own computed length, which equals ours plus the terminator.
  if (sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING) > out_capacity) return 0;
  if (!sodium_bin2base64(out, out_capacity, bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING)) return 0;
  return out[length] == '\0' ? length : 0;
}
