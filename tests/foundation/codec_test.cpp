/*
 * Tests strict Base64: decoding of the standard padded alphabet, and fixed-length decoding and
 * unpadded encoding of the URL-safe alphabet. The tables pair input text with expected bytes and a
 * success flag; a failure must return -1, and the bytes are compared only on success. A final loop
 * encodes every length from 1 to 40 bytes and decodes each one back.
 */
#include "foundation/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct DecodeCase {
  const char* text;
  // Compared only when ok is true.
  Bytes expected;
  bool ok;
};

const DecodeCase kStandard[] = {
    {"QQ==", {0x41}, true},
    {"QUI=", {0x41, 0x42}, true},
    {"QUJD", {0x41, 0x42, 0x43}, true},
    {"+/+/", {0xFB, 0xFF, 0xBF}, true},
    {"QR==", {}, false},  // discarded bits not zero
    {"QUJ=", {}, false},
    {"QQ=", {}, false},  // length not a multiple of 4
    {"QQ", {}, false},
    {"Q===", {}, false},  // padding among the data characters
    {"Q=Q=", {}, false},
    {"QU I", {}, false},
    {"-_-_", {}, false},  // URL-safe alphabet
    {"QUJD\n", {}, false},
    {"", {}, false},
};

TEST(Base64, StandardDecodingIsStrict) {
  for (const auto& c : kStandard) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    // 99 is a sentinel; the length is read only on success.
    size_t length = 99;
    int rc = we_base64_decode_exact(c.text, std::strlen(c.text), out, sizeof out, &length);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(Bytes(out, out + length), c.expected);
    }
  }
}

TEST(Base64, StandardDecodingRespectsTheCapacity) {
  uint8_t out[3];
  size_t length = 0;
  // "QUJD" decodes to three bytes, so a capacity of 2 is refused and 3 is exactly enough; a null
  // output or length pointer is refused.
  EXPECT_EQ(we_base64_decode_exact("QUJD", 4, out, 2, &length), -1);
  EXPECT_EQ(we_base64_decode_exact("QUJD", 4, out, 3, &length), 0);
  EXPECT_EQ(we_base64_decode_exact("QUJD", 4, nullptr, 3, &length), -1);
  EXPECT_EQ(we_base64_decode_exact("QUJD", 4, out, 3, nullptr), -1);
}

struct FixedCase {
  const char* text;
  // n is the exact byte count the text must decode to; a text of the wrong length for n fails even
  // if it would decode.
  size_t n;
  Bytes expected;
  bool ok;
};

const FixedCase kUrlSafe[] = {
    {"_w", 1, {0xFF}, true},
    {"_w", 2, {}, false},  // wrong length for 2 bytes
    {"_x", 1, {}, false},  // discarded bits
    {"-_8", 2, {0xFB, 0xFF}, true},
    {"-_9", 2, {}, false},
    {"-_-_", 3, {0xFB, 0xFF, 0xBF}, true},
    {"+/+/", 3, {}, false},
    {"_w==", 1, {}, false},
    {"AAAAAAAAAAAAAAAAAAAAAA", 16, Bytes(16, 0), true},
    {"", 0, {}, false},
};

TEST(Base64, UrlSafeFixedDecodingIsStrict) {
  for (const auto& c : kUrlSafe) {
    SCOPED_TRACE(c.text);
    uint8_t out[32] = {};
    int rc = we_base64url_decode_fixed(c.text, std::strlen(c.text), out, c.n);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(Bytes(out, out + c.n), c.expected);
    }
  }
}

TEST(Base64, UrlSafeEncodingIsUnpaddedAndTerminated) {
  const uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  char out[8];
  std::memset(out, 'x', sizeof out);
  // The 3-byte input needs 4 characters plus a terminator, so a capacity of 5 fits and a capacity
  // of 4 returns 0.
  EXPECT_EQ(we_base64url_encode(bytes, 3, out, 5), 4u);
  EXPECT_STREQ(out, "-_-_");
  EXPECT_EQ(we_base64url_encode(bytes, 3, out, 4), 0u);
  // One byte encodes to 2 characters with no padding.
  EXPECT_EQ(we_base64url_encode(bytes, 1, out, sizeof out), 2u);
  EXPECT_STREQ(out, "-w");
  // Zero bytes and a null input both return 0, the same value as a buffer that is too small.
  EXPECT_EQ(we_base64url_encode(bytes, 0, out, sizeof out), 0u);
  EXPECT_EQ(we_base64url_encode(nullptr, 1, out, sizeof out), 0u);
}

TEST(Base64, EveryLengthRoundTrips) {
  for (size_t n = 1; n <= 40; ++n) {
    Bytes bytes(n);
    // The pattern depends on both position and length, so each length tests different byte values.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + n);
    // 40 bytes need 54 characters (13 groups give 52, the last byte gives 2) plus a terminator,
    // which fits in 64.
    char text[64];
    size_t length = we_base64url_encode(bytes.data(), n, text, sizeof text);
    ASSERT_GT(length, 0u);
    Bytes back(n);
    EXPECT_EQ(we_base64url_decode_fixed(text, length, back.data(), n), 0);
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
