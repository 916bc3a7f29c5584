/*
 * Tests the parser in two ways. The first is round_trip, which parses a text and writes it back
 * compactly or yields "<invalid>". The second calls the container and value parsers directly on a
 * JsonByteStream. The grammar table covers white space, literal words, containers, number limits,
 * string escapes and UTF-8 checks, and a nesting limit of 64 levels that arrays and objects share.
 * Number tests check which values stay integers and which reals count as integral. String tests
 * try trouble bytes at every position of a run and require a literal to take one allocation, and
 * the last test sweeps refused allocations over a full parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc.h"
#include "support/alloc_sweep.h"
#include "support/json_text.h"

namespace {

// Wraps inner in depth pairs of brackets; nested(2, "1") gives "[[1]]".
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct Case {
  std::string input;
  std::string output;  // compact text written back, or "<invalid>"
};

// Write-back is canonical: -0 writes as 0, reals print with 17 significant digits (0.1 as
// 0.10000000000000001), and integers past the int64 range turn into reals. Form feed is not white
// space, and a number text may run to 256 characters but not 257. Depth counts every bracket and
// brace: nested(64, "{}") is 65 levels and fails, while nested(63, "{\"a\":1}") is 64 and passes.
const Case kGrammar[] = {
    // Documents and white space
    {" \t\r\n{} \n", "{}"},
    {"[]", "[]"},
    {"", "<invalid>"},
    {"   ", "<invalid>"},
    {"\f[]", "<invalid>"},
    {"[] x", "<invalid>"},
    {"1 2", "<invalid>"},
    {"[1 2]", "<invalid>"},
    {"\"a\" \"b\"", "<invalid>"},
    {"[]]", "<invalid>"},
    // Words
    {"[true,false,null]", "[true,false,null]"},
    {"truex", "<invalid>"},
    {"[nul]", "<invalid>"},
    {"True", "<invalid>"},
    {"[true1]", "<invalid>"},
    // Containers
    {"{ \"a\" : 1 , \"b\" : [ ] }", "{\"a\":1,\"b\":[]}"},
    {"[1,]", "<invalid>"},
    {"{\"a\":1,}", "<invalid>"},
    {"[,1]", "<invalid>"},
    {"{\"a\"}", "<invalid>"},
    {"{\"a\":}", "<invalid>"},
    {"{a:1}", "<invalid>"},
    {"{1:1}", "<invalid>"},
    {"{\"a\":1 \"b\":2}", "<invalid>"},
    {"{\"a\":1]\"b\":2}", "<invalid>"},
    {"[1}", "<invalid>"},
    {"{\"a\":[1}]", "<invalid>"},
    {"[1", "<invalid>"},
    {"{\"a\":1", "<invalid>"},
    {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    // Numbers
    {"0", "0"},
    {"-0", "0"},
    {"0.5", "0.5"},
    {"1e5", "100000"},
    {"1E+5", "100000"},
    {"1e-5", "1.0000000000000001e-05"},
    {"10.0", "10"},
    {"0.1", "0.10000000000000001"},
    {"-12.25e1", "-122.5"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775808", "9.2233720368547758e+18"},
    {"-9223372036854775809", "-9.2233720368547758e+18"},
    {"01", "<invalid>"},
    {"+1", "<invalid>"},
    {".5", "<invalid>"},
    {"1.", "<invalid>"},
    {"-", "<invalid>"},
    {"1e", "<invalid>"},
    {"1e+", "<invalid>"},
    {"-a", "<invalid>"},
    {"1e400", "<invalid>"},
    {"[1x]", "<invalid>"},
    {"[0x10]", "<invalid>"},
    {"[-01]", "<invalid>"},
    {"[1.5.5]", "<invalid>"},
    {"[1,-]", "<invalid>"},
    {"1" + std::string(255, '0'), "9.9999999999999999e+254"},  // 256 characters
    {"1" + std::string(256, '0'), "<invalid>"},                // 257 characters
    // Strings
    {"\"\"", "\"\""},
    {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
    {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
    {"\"\\u0041\\u00e9\\u20AC\"", "\"A\xC3\xA9\xE2\x82\xAC\""},
    {"\"\\u0000\"", "\"\\u0000\""},
    {"\"\\u001f\\u007f\"", "\"\\u001F\x7F\""},
    {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
    {"\"\\uDE00\"", "<invalid>"},
    {"\"\\uD83D\"", "<invalid>"},
    {"\"\\uD83Dx\"", "<invalid>"},
    {"\"\\uD83D\\u0041\"", "<invalid>"},
    {"\"\\uD83D\\n\"", "<invalid>"},
    {"\"\\u12\"", "<invalid>"},
    {"\"\\u12G4\"", "<invalid>"},
    {"\"\\x\"", "<invalid>"},
    {"\"\\'\"", "<invalid>"},
    {"\"a\tb\"", "<invalid>"},
    {"\"a\nb\"", "<invalid>"},
    {std::string("\"a\0b\"", 5), "<invalid>"},
    {"\"abc", "<invalid>"},
    {"\"abc\\", "<invalid>"},
    {"\"abc\\\\\"", "\"abc\\\\\""},
    {"[\"\\\\\",\"x\"]", "[\"\\\\\",\"x\"]"},
    {"\"\\\\\\\"", "<invalid>"},
    {"\"\\uD83D\\uE000\"", "<invalid>"},
    {"\"\\uD83D\\uDFFF\"", "\"\xF0\x9F\x9F\xBF\""},
    {"\"\\uD83D\\uDBFF\"", "<invalid>"},
    {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
    {"\"\xF0\x80\x80\x80\"", "<invalid>"},
    {"\"\xF0\x8F\xBF\xBF\"", "<invalid>"},
    {"\"abcdefghijklmnop\xC3\xA9qrstuvwxyz0123456789\"", "\"abcdefghijklmnop\xC3\xA9qrstuvwxyz0123456789\""},
    {"\"abcdefghijklmnop\x80qrstuvwxyz0123456789\"", "<invalid>"},
    {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    {"\"\xC3\x28\"", "<invalid>"},
    {"\"\xC3\"", "<invalid>"},
    {"\"\xED\xA0\x80\"", "<invalid>"},
    {"\"\xC0\xAF\"", "<invalid>"},
    {"\"\x80\"", "<invalid>"},
    {"\"\xFF\"", "<invalid>"},
    // Depth
    {nested(64, ""), nested(64, "")},
    {nested(65, ""), "<invalid>"},
    {nested(64, "\"deep\""), nested(64, "\"deep\"")},
    {nested(63, "{\"a\":1}"), nested(63, "{\"a\":1}")},
    {nested(64, "{}"), "<invalid>"},
};

TEST(JsonGrammar, DocumentsParseAndWriteBackCompactly) {
  for (const auto& c : kGrammar) {
    // Long inputs are cut to 80 characters in the trace.
    SCOPED_TRACE(c.input.substr(0, 80));
    EXPECT_EQ(round_trip(c.input), c.output);
  }
}

TEST(JsonGrammar, DepthOfObjectsIsCountedLikeArrays) {
  std::string deep;
  // Builds 64 objects, each holding the next under "k", with 0 innermost. That is exactly the
  // limit, so it round-trips; one more array around it makes 65 levels.
  for (int i = 0; i < 64; ++i) deep += "{\"k\":";
  deep += "0" + std::string(64, '}');
  EXPECT_EQ(round_trip(deep), deep);
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(round_trip(deeper), "<invalid>");
}

TEST(JsonGrammar, StandaloneContainerParsersStartAtTheCursor) {
  const std::string text = " {\"a\":[1]}";
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonObject* object = nullptr;
  // The object parser expects the brace at the cursor. On failure it leaves object null.
  EXPECT_FALSE(JsonObject_parse(&object, &stream));  // leading white space is not skipped
  EXPECT_EQ(object, nullptr);
  JsonByteStream_skip(&stream, 1);
  ASSERT_TRUE(JsonObject_parse(&object, &stream));
  // After the parse the cursor is at the end, with nothing left to skip.
  EXPECT_FALSE(JsonByteStream_skipWhitespace(&stream));
  JsonValue inner;
  ASSERT_TRUE(JsonObject_getValue(object, &inner, "a"));
  EXPECT_EQ(inner.kind, JSON_ARRAY);
  // JsonObject_free releases the object the parser allocated.
  JsonObject_free(object);

  const std::string array_text = "[1,[2]]";
  JsonByteStream_loadFromBuffer(&stream, array_text.data(), array_text.size());
  JsonArray* array = nullptr;
  // Depth here is the level of the outer array. At 64 its inner array would be at 65, so the parse
  // fails.
  EXPECT_FALSE(JsonArray_parseDepth(&array, &stream, 64));  // its inner array would be at depth 65
  // The stream is loaded again so the second parse starts from the first byte.
  JsonByteStream_loadFromBuffer(&stream, array_text.data(), array_text.size());
  ASSERT_TRUE(JsonArray_parseDepth(&array, &stream, 63));
  EXPECT_EQ(array->count, 2u);
  // Destroy releases the elements; we_free then releases the array block itself.
  JsonArray_destroy(array);
  we_free(array);
}

TEST(JsonGrammar, InPlaceParseFillsTheCallersValue) {
  const std::string text = "[1,\"two\"]";
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue value;
  JsonValue* target = &value;
  // Here the flag is false and target already points at the caller's value, so the parse fills
  // value in place. ALiteralIsReadIntoOneBlockThatNeverMoves shows the other case: true with a
  // null target yields a heap value.
  ASSERT_TRUE(JsonValue_parse(&target, false, &stream));
  EXPECT_EQ(value.kind, JSON_ARRAY);
  JsonValue_destroy(&value);
  const std::string bad = "[1,";
  JsonByteStream_loadFromBuffer(&stream, bad.data(), bad.size());
  // An unfinished array fails and resets the caller's value to JSON_NULL.
  EXPECT_FALSE(JsonValue_parse(&target, false, &stream));
  EXPECT_EQ(value.kind, JSON_NULL);
}

TEST(JsonNumbers, IntegersAndRealsKeepTheirNature) {
  JsonPtr max = parse_json("9223372036854775807");
  ASSERT_NE(max.get(), nullptr);
  EXPECT_TRUE(JsonValue_isInteger(max.get()));
  JsonPtr over = parse_json("9223372036854775808");
  ASSERT_NE(over.get(), nullptr);
  EXPECT_FALSE(JsonValue_isInteger(over.get()));
  // One past INT64_MAX is kept as a real, and its integer field is left at 0.
  EXPECT_EQ(over.get()->number->integer, 0);
  EXPECT_DOUBLE_EQ(over.get()->number->real, 9.2233720368547758e18);
}

struct IntegralCase {
  const char* text;
  bool ok;
  int64_t value;
};

const IntegralCase kIntegral[] = {
    {"10", true, 10},
    {"10.0", true, 10},
    {"1e1", true, 10},
    {"-0.0", true, 0},
    {"10.5", false, 0},
    {"9007199254740992.0", true, 9007199254740992},
    {"-9007199254740992.0", true, -9007199254740992},
    {"9007199254740994.0", false, 0},
    {"9223372036854775807", true, INT64_MAX},
    {"\"10\"", false, 0},
    {"true", false, 0},
};

TEST(JsonNumbers, IntegralValuesIncludeWholeRealsUpToTwoToThe53rd) {
  for (const auto& c : kIntegral) {
    SCOPED_TRACE(c.text);
    JsonPtr p = parse_json(c.text);
    ASSERT_NE(p.get(), nullptr);
    // out starts at -1 and is compared only on rows expected to succeed.
    int64_t out = -1;
    EXPECT_EQ(JsonValue_toIntegral(p.get(), &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    }
  }
  JsonPtr real = parse_json("10.0");
  int64_t out = 0;
  // toInt64 wants a stored integer, so a whole real such as 10.0 is refused.
  EXPECT_FALSE(JsonValue_toInt64(real.get(), &out));
}

// Plain runs of a string may be scanned many bytes at a time: a stray byte, a control character or a quote must be
// seen wherever it stands.
TEST(JsonStrings, EveryPositionOfAPlainRunIsChecked) {
  // Lengths on both sides of 8, 16 and 32 are used, with a trouble byte tried at every position.
  // Together they cover a run split into steps of those sizes as well as the leftover tail.
  for (size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 33u, 70u}) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
      std::string body(length, 'a');
      // Three bytes are tried in turn. 0x80 is a stray byte and 0x1f a raw control character. An
      // inner quote ends the string early, so the rest becomes trailing text.
      body[at] = '\x80';
      EXPECT_EQ(round_trip("\"" + body + "\""), "<invalid>");
      body[at] = '\x1f';
      EXPECT_EQ(round_trip("\"" + body + "\""), "<invalid>");
      body[at] = '"';
      EXPECT_EQ(round_trip("\"" + body + "\""), "<invalid>");
      body[at] = 'a';
      // The two-byte é and the escaped backslash each lengthen the run by one, and both must
      // survive the round trip unchanged.
      std::string accented = body.substr(0, at) + "\xC3\xA9" + body.substr(at + 1);
      EXPECT_EQ(round_trip("\"" + accented + "\""), "\"" + accented + "\"");
      std::string escaped = body.substr(0, at) + "\\\\" + body.substr(at + 1);
      EXPECT_EQ(round_trip("\"" + escaped + "\""), "\"" + escaped + "\"");
    }
  }
}

// Growing a secret's text block by block would leave stale copies of it in freed memory.
TEST(JsonStrings, ALiteralIsReadIntoOneBlockThatNeverMoves) {
  // The decoded text is 42 bytes: A, newline, tab and quote (4), "escapes", quote and backslash
  // (9), " and runs " (10), é in two bytes, the surrogate pair in four, and " between them" (13).
  const std::string text = R"("\u0041\n\t\"escapes\"\\ and runs \u00e9\uD83D\uDE00 between them")";
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  // The heap value, its text record and the text's one block: three allocations, no reallocation.
  we_alloc_fail_after(3);
  EXPECT_TRUE(JsonValue_parse(&value, true, &stream));
  // we_alloc_refused stays 0, so no fourth allocation, such as a growth step, was even attempted.
  EXPECT_EQ(we_alloc_refused, 0);
  // -1 lifts the limit before anything else allocates.
  we_alloc_fail_after(-1);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->string->length, 42u);
  JsonValue_free(value);
}

TEST(JsonFailures, ParseFailsCleanlyAtEveryAllocation) {
  const std::string text =
      R"({"i":"1.a","c":11,"p":{"list":[1,2.5,"three",true,null,{"deep":["x","é"]}],"s":"long string here"}})";
  // Each run counts as a success only when the text comes back byte for byte.
  alloc_sweep([&] { return round_trip(text) == text; });
}

}  // namespace
