/*
 * Tests the UTF-8 and UTF-16 text buffers and the UTF-8 validator, each test acting on its own
 * buffer. The Buffer and Buffer16 wrappers init a string on construction and destroy it on scope
 * exit, so a failed assertion still frees it. The checks cover how capacity grows, that the buffer
 * stays zero-terminated, codepoint and integer appending, hex in both directions, copying, byte
 * removal, UTF-16 to UTF-8 conversion and validation across block boundaries. The last test runs a
 * chain of appends under alloc_sweep to see that running out of memory ends each call cleanly.
 */
#include "foundation/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "support/alloc_sweep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the buffer through UTF8String_view rather than data and length, so this helper checks what
// a caller of the view sees.
std::string text_of(const UTF8String& s) {
  return std::string(UTF8String_view(&s));
}

// Copies exactly length bytes, so embedded zeros are kept and the terminator is left out.
Bytes bytes_of(const UTF8String& s) {
  return Bytes(s.data, s.data + s.length);
}

struct Buffer {
  UTF8String s;
  Buffer() { UTF8String_init(&s); }
  ~Buffer() { UTF8String_destroy(&s); }
};

struct Buffer16 {
  UTF16String s;
  Buffer16() { UTF16String_init(&s); }
  ~Buffer16() { UTF16String_destroy(&s); }
};

// Capacity always leaves room for the terminator: one byte needs 2, so capacity 2; two bytes need
// 3, so capacity 4; five bytes need 6, so capacity 8.
TEST(TextBuffer, GrowsToPowersOfTwoAndStaysTerminated) {
  Buffer b;
  ASSERT_TRUE(UTF8String_pushByte(&b.s, 'a'));
  EXPECT_EQ(b.s.capacity, 2u);
  ASSERT_TRUE(UTF8String_pushByte(&b.s, 'b'));
  EXPECT_EQ(b.s.capacity, 4u);
  ASSERT_TRUE(UTF8String_pushText(&b.s, "cde", 3));
  EXPECT_EQ(b.s.capacity, 8u);
  EXPECT_EQ(b.s.length, 5u);
  EXPECT_EQ(b.s.data[5], 0);
  EXPECT_EQ(text_of(b.s), "abcde");
}

// An empty append allocates nothing, so data stays null and capacity stays 0.
TEST(TextBuffer, EmptyTextLeavesTheBufferUntouched) {
  Buffer b;
  EXPECT_TRUE(UTF8String_pushText(&b.s, "", 0));
  EXPECT_EQ(b.s.length, 0u);
  EXPECT_EQ(b.s.capacity, 0u);
  EXPECT_EQ(b.s.data, nullptr);
}

// A length of 0 means the text runs to its terminator; with empty text, as in the test above,
// nothing is added.
TEST(TextBuffer, PushTextWithZeroLengthTakesTheWholeTerminatedText) {
  Buffer b;
  ASSERT_TRUE(UTF8String_pushText(&b.s, "hello", 0));
  EXPECT_EQ(text_of(b.s), "hello");
}

// The stored length of 3 includes the zero byte, while the compared C text stops at its first
// zero, so neither comparison can match.
TEST(TextBuffer, EmbeddedZeroBytesCountButNeverMatch) {
  Buffer b;
  ASSERT_TRUE(UTF8String_pushText(&b.s, "a\0b", 3));
  EXPECT_EQ(b.s.length, 3u);
  EXPECT_FALSE(UTF8String_matches(&b.s, "a"));
  EXPECT_FALSE(UTF8String_matches(&b.s, "a\0b"));
}

// "ab" fills a capacity of 4, so appending four more bytes must grow the buffer, and a budget of 0
// refuses that growth; -1 lifts the limit before the checks.
TEST(TextBuffer, RefusedGrowthLeavesTheBufferAsItWas) {
  Buffer b;
  ASSERT_TRUE(UTF8String_pushText(&b.s, "ab", 2));
  we_alloc_fail_after(0);
  EXPECT_FALSE(UTF8String_pushText(&b.s, "cdef", 4));
  we_alloc_fail_after(-1);
  EXPECT_EQ(text_of(b.s), "ab");
  EXPECT_EQ(b.s.capacity, 4u);
}

struct CodepointCase {
  uint32_t codepoint;
  Bytes expected;  // empty: refused
};

// An empty expected sequence marks a codepoint that must be refused and leave the buffer empty:
// values above 0x10FFFF and surrogates.
const CodepointCase kCodepoints[] = {
    {0x00, {0x00}},
    {0x7F, {0x7F}},
    {0x80, {0xC2, 0x80}},
    {0x7FF, {0xDF, 0xBF}},
    {0x800, {0xE0, 0xA0, 0x80}},
    {0xFFFF, {0xEF, 0xBF, 0xBF}},
    {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
    {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
    {0x110000, {}},
    {0xD800, {}},
    {0xDFFF, {}},
};

TEST(TextBuffer, CodepointsAppendTheirUtf8Form) {
  for (const auto& c : kCodepoints) {
    SCOPED_TRACE(c.codepoint);
    Buffer b;
    // The result must be true exactly when bytes are expected.
    EXPECT_EQ(UTF8String_pushCodepoint(&b.s, c.codepoint), !c.expected.empty());
    EXPECT_EQ(bytes_of(b.s), c.expected);
  }
}

TEST(TextBuffer, IntegersInDecimal) {
  // INT32_MIN is included because its magnitude does not fit in int32_t, so negating it as an
  // int32_t would overflow.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0"}, {-1, "-1"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& [value, text] : cases) {
    Buffer b;
    ASSERT_TRUE(UTF8String_pushInteger(&b.s, value));
    EXPECT_EQ(text_of(b.s), text);
  }
}

TEST(Hex, BytesBecomeUpperCaseDigits) {
  Buffer b;
  const uint8_t bytes[] = {0x0A, 0xFF};
  ASSERT_TRUE(UTF8String_pushBytesAsHex(&b.s, 2, bytes));
  EXPECT_EQ(text_of(b.s), "0AFF");
  Buffer16 w;
  ASSERT_TRUE(UTF16String_pushBytesAsHex(&w.s, 2, bytes));
  const uint16_t expected[] = {'0', 'A', 'F', 'F', 0};
  EXPECT_TRUE(UTF16String_matches(&w.s, expected));
}

struct HexCase {
  const char* text;
  Bytes expected;
  bool ok;
};

const HexCase kHex[] = {
    {"0aFf", {0x0A, 0xFF}, true},
    {"00", {0x00}, true},
    {"0", {}, false},
    {"abc", {}, false},
    {"zz", {}, false},
    {"0g", {}, false},
    {"", {}, false},
};

// Each case starts length at 99 and bytes pointing at a local so that a failure which leaves them
// unchanged is caught: failure must set bytes to null and leave length such that the byte range is
// empty. Odd digit counts, non-hex digits and empty text all fail; letter case is ignored.
TEST(Hex, DigitsBecomeBytesOrNothing) {
  for (const auto& c : kHex) {
    SCOPED_TRACE(c.text);
    UTF8String s;
    UTF8String_makeTemporary(&s, c.text);
    size_t length = 99;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&length);
    EXPECT_EQ(UTF8String_hexToByteArray(&s, &length, &bytes), c.ok);
    EXPECT_EQ(Bytes(bytes, bytes + length), c.expected);
    if (!c.ok) {
      EXPECT_EQ(bytes, nullptr);
    }
    we_free(bytes);
  }
}

TEST(Hex, WideDigitsDecodeTheSameWay) {
  Buffer16 w;
  const uint16_t text[] = {'0', 'a', 'F', 'f', 0};
  // A length of 0 takes the wide text up to its zero unit, as with the narrow push.
  ASSERT_TRUE(UTF16String_pushText(&w.s, text, 0));
  size_t length = 0;
  uint8_t* bytes = nullptr;
  ASSERT_TRUE(UTF16String_hexToByteArray(&w.s, &length, &bytes));
  EXPECT_EQ(Bytes(bytes, bytes + length), (Bytes{0x0A, 0xFF}));
  we_free(bytes);
}

// The copy gets a capacity that fits its content plus terminator ("abc" gives 4), not a copy of
// the source's capacity. Writing to the copy must leave the source unchanged, and copying an empty
// string allocates nothing.
TEST(TextBuffer, CopiesAreExactAndIndependent) {
  Buffer a, b;
  ASSERT_TRUE(UTF8String_pushText(&a.s, "abc", 3));
  ASSERT_TRUE(UTF8String_copy(&b.s, &a.s));
  EXPECT_EQ(b.s.capacity, 4u);
  EXPECT_TRUE(UTF8String_equals(&a.s, &b.s));
  b.s.data[0] = 'x';
  EXPECT_EQ(text_of(a.s), "abc");
  Buffer empty, copy;
  EXPECT_TRUE(UTF8String_copy(&copy.s, &empty.s));
  EXPECT_EQ(copy.s.data, nullptr);
  EXPECT_TRUE(UTF8String_equals(&empty.s, &copy.s));
}

// Six bytes with three matches leave three bytes, so the new capacity is 4. When every byte
// matches, the result still allocates one byte so that it holds a terminator and data is not null.
TEST(TextBuffer, RemovingAByteRebuildsTheBuffer) {
  Buffer b;
  const uint8_t bytes[] = {0x61, 0x2C, 0x62, 0x2C, 0x2C, 0x63};
  ASSERT_TRUE(UTF8String_pushText(&b.s, reinterpret_cast<const char*>(bytes), sizeof bytes));
  ASSERT_TRUE(UTF8String_removeMatches(&b.s, 0x2C));
  EXPECT_EQ(text_of(b.s), "abc");
  EXPECT_EQ(b.s.capacity, 4u);
  Buffer only;
  ASSERT_TRUE(UTF8String_pushText(&only.s, ",,", 2));
  ASSERT_TRUE(UTF8String_removeMatches(&only.s, ','));
  EXPECT_EQ(only.s.length, 0u);
  EXPECT_EQ(only.s.capacity, 1u);
  ASSERT_NE(only.s.data, nullptr);
  EXPECT_EQ(only.s.data[0], 0);
}

struct Utf16Case {
  std::vector<uint16_t> units;
  Bytes expected;
  bool ok;
};

// A high surrogate must be followed by a low one. A lone low surrogate, or a high one followed by
// anything else or by the end, fails the conversion.
const Utf16Case kUtf16[] = {
    {{0x41, 0x00, 0x42}, {0x41, 0x00, 0x42}, true},
    {{0x7FF, 0x800}, {0xDF, 0xBF, 0xE0, 0xA0, 0x80}, true},
    {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}, true},
    {{0xDE00}, {}, false},
    {{0xD83D, 0x41}, {}, false},
    {{0x41, 0xD83D}, {0x41}, false},  // what came before the fault stays appended
};

TEST(Utf16, ConvertsPairsAndRejectsLoneSurrogates) {
  for (const auto& c : kUtf16) {
    Buffer16 w;
    // The wide buffer takes each unit as it is, unpaired surrogates included, so any refusal comes
    // from the conversion.
    for (uint16_t u : c.units) ASSERT_TRUE(UTF16String_pushWideChar(&w.s, u));
    Buffer out;
    EXPECT_EQ(UTF16String_toUTF8(&w.s, &out.s), c.ok);
    EXPECT_EQ(bytes_of(out.s), c.expected);
  }
}

struct ValidationCase {
  Bytes bytes;
  bool valid;
};

const ValidationCase kValidation[] = {
    {{0x00}, true},
    {{0xDF, 0xBF}, true},
    {{0xEF, 0xBF, 0xBF}, true},
    {{0xF0, 0x90, 0x80, 0x80}, true},
    {{0xF4, 0x8F, 0xBF, 0xBF}, true},
    {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xC3, 0xA9}, true},
    {{}, true},
    {{0xC0, 0x80}, false},
    {{0xC1, 0xBF}, false},
    {{0xE0, 0x9F, 0xBF}, false},
    {{0xED, 0xA0, 0x80}, false},
    {{0xF4, 0x90, 0x80, 0x80}, false},
    {{0xF8, 0x88, 0x80, 0x80, 0x80}, false},
    {{0xFF}, false},
    {{0x80}, false},
    {{0xE2, 0x82}, false},
    {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xE2, 0x82}, false},
    {{0xC3, 0x28}, false},
    // Overlong four-byte forms of U+0000 and U+FFFF, and the smallest proper one.
    {{0xF0, 0x80, 0x80, 0x80}, false},
    {{0xF0, 0x8F, 0xBF, 0xBF}, false},
    {{0xF0, 0x90, 0x80, 0x80}, true},
    {{0xF5, 0x80, 0x80, 0x80}, false},
    {{0xF0, 0x90, 0x80}, false},
    {{0xF0, 0x90, 0x80, 0x7F}, false},
    {{0xE0, 0xA0, 0x80}, true},
    {{0xE0, 0x80, 0x80}, false},
    {{0xED, 0x9F, 0xBF}, true},
    {{0xEE, 0x80, 0x80}, true},
};

TEST(Utf8Validation, AcceptsExactlyWellFormedText) {
  for (const auto& c : kValidation) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(we_utf8_validate(c.bytes.data(), c.bytes.size()), c.valid ? 1 : 0);
  }
}

// ASCII text may be checked many bytes at a time: one stray byte must be found wherever it stands, and one proper
// character must be accepted wherever it stands, across every block boundary.
TEST(Utf8Validation, OneForeignByteIsFoundAtEveryPosition) {
  // The lengths lie around multiples of 8, 16 and 32, so the stray byte falls before, on and after
  // each block edge. Each position gets a fresh all-ASCII text.
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
      Bytes text(length, 'a');
      text[at] = 0x80;
      EXPECT_EQ(we_utf8_validate(text.data(), text.size()), 0);
      text[at] = 0xFF;
      EXPECT_EQ(we_utf8_validate(text.data(), text.size()), 0);
      text[at] = 0xC3;  // a lead byte cut off by the end, or followed by ASCII
      EXPECT_EQ(we_utf8_validate(text.data(), text.size()), 0);
      // Placing a continuation byte after the lead byte turns the same position into a valid
      // two-byte character, which must be accepted there as well.
      if (at + 1 < length) {
        text[at + 1] = 0xA9;
        EXPECT_EQ(we_utf8_validate(text.data(), text.size()), 1);
      }
    }
  }
}

// length is in and out: on entry it gives the bytes available, and on success it becomes the
// sequence's length (3 of 4 here) while codepoint receives the value. A single ASCII byte is not
// accepted. A sequence cut short by length fails and leaves length at 1. A null length fails.
TEST(Utf8Validation, OneSequenceReportsItsLengthAndValue) {
  const uint8_t euro[] = {0xE2, 0x82, 0xAC, 'x'};
  size_t length = sizeof euro;
  uint32_t codepoint = 0;
  EXPECT_TRUE(UTF8_validateTransformation(euro, &length, &codepoint));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(codepoint, 0x20ACu);
  const uint8_t ascii[] = {'a', 'b'};
  length = 2;
  EXPECT_FALSE(UTF8_validateTransformation(ascii, &length, nullptr));
  length = 1;
  EXPECT_FALSE(UTF8_validateTransformation(euro, &length, nullptr));
  EXPECT_EQ(length, 1u);
  EXPECT_FALSE(UTF8_validateTransformation(euro, nullptr, nullptr));
}

TEST(TextBufferFailures, EveryAppendFailsCleanlyWhenMemoryRunsOut) {
  alloc_sweep([] {
    Buffer b;
    const uint8_t bytes[] = {1, 2, 3};
    // The && chain stops at the first refused call. The Buffer destructors then free whatever had
    // been built, and the lambda reports whether every step succeeded.
    bool ok = UTF8String_pushText(&b.s, "some text", 0) && UTF8String_pushInteger(&b.s, -12345) &&
              UTF8String_pushCodepoint(&b.s, 0x1F600) && UTF8String_pushBytesAsHex(&b.s, 3, bytes);
    Buffer copy;
    ok = ok && UTF8String_copy(&copy.s, &b.s) && UTF8String_removeMatches(&copy.s, 'e');
    return ok;
  });
}

}  // namespace
