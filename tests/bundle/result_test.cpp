/*
 * Checks that a parse result keeps its size estimate equal to the length of the JSON text it
 * writes, after every append of a named text or bytes value. It also checks that appends past
 * 524288 bytes are refused with status 2 and leave the result unchanged, that the entry array
 * starts at eight and doubles, that empty appends still create a named array, and that names keep
 * embedded zero bytes. The helpers build we_value inputs and render a result through
 * we_parse_result_to_json, so each size can be compared with real output.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/result.h"
#include "bundle_test_util.h"
#include "foundation/alloc.h"

namespace {

// Builds a text value; empty text skips the push, so the value stays exactly as we_value_init left
// it.
we_value text_value(const std::string& text) {
  we_value value;
  we_value_init(&value);
  if (!text.empty()) {
    EXPECT_TRUE(UTF8String_pushText(&value.text, text.data(), text.size()));
  }
  return value;
}

// Builds a bytes value whose buffer comes from we_malloc; callers release it with we_value_destroy
// after appending.
we_value bytes_value(const std::vector<uint8_t>& bytes) {
  we_value value;
  we_value_init(&value);
  value.is_bytes = true;
  value.length = bytes.size();
  value.bytes = static_cast<uint8_t*>(we_malloc(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), value.bytes);
  return value;
}

// Renders the whole result as JSON text; the size checks compare result.size against this string's
// length.
std::string result_text(const we_parse_result& result) {
  JsonObject object;
  JsonObject_init(&object);
  EXPECT_EQ(we_parse_result_to_json(&result, &object), 0);
  std::string text = object_text(&object);
  JsonObject_destroy(&object);
  return text;
}

struct Append {
  std::string name;
  bool bytes;
  std::string text;            // text value
  std::vector<uint8_t> value;  // bytes value
};

TEST(ParseResults, SizeEstimateFollowsTheWrittenText) {
  const Append appends[] = {
      {"a", false, "x", {}},
      {"a", false, "y", {}},
      {"bb", true, "", {1, 200, 45}},
      {"", false, "q\"\\/\t\n\r\b\f", {}},
      {"c", false, std::string("\x01\x1f", 2), {}},
      {"bb", true, "", {0}},
  };
  we_parse_result result;
  we_parse_result_init(&result);
  // An empty result already counts 2, the length of "{}".
  EXPECT_EQ(result.size, 2u);
  EXPECT_TRUE(we_parse_result_is_empty(&result));
  for (const auto& a : appends) {
    we_value value = a.bytes ? bytes_value(a.value) : text_value(a.text);
    const char* reason = nullptr;
    EXPECT_EQ(we_parse_result_append(&result, a.name.data(), a.name.size(), &value, &reason), 0);
    we_value_destroy(&value);
    // The estimate must match after each step, including commas, repeated names and escaped
    // characters, not only at the end.
    EXPECT_EQ(result.size, result_text(result).size()) << result_text(result);
  }
  // Repeated names gather into one array in first-seen order, and bytes values are written as
  // arrays of numbers.
  EXPECT_EQ(
      result_text(result),
      "{\"a\":[\"x\",\"y\"],\"bb\":[[1,200,45],[0]],\"\":[\"q\\\"\\\\/\\t\\n\\r\\b\\f\"],\"c\":[\"\\u0001\\u001F\"]}");
  we_parse_result_destroy(&result);
  // Destroy drops every entry but leaves the size at the empty-object value of 2.
  EXPECT_EQ(result.size, 2u);
  EXPECT_EQ(result.count, 0u);
}

TEST(ParseResults, ControlBytesCountSixAndTabsTwo) {
  for (const auto& [text, size] : {std::pair<std::string, size_t>{"\x01", 2 + 5 + 2 + 6}, {"\t", 2 + 5 + 2 + 2}}) {
    we_parse_result result;
    we_parse_result_init(&result);
    we_value value = text_value(text);
    const char* reason = nullptr;
    EXPECT_EQ(we_parse_result_append(&result, "", 0, &value, &reason), 0);
    EXPECT_EQ(result.size, size);
    we_value_destroy(&value);
    we_parse_result_destroy(&result);
  }
}

// With length 524279 the cost is 2 + 5 + 2 + 524279 = 524288, exactly the limit, so it is
// accepted; one more byte exceeds it.
TEST(ParseResults, EstimateAbove524288FailsAndLeavesTheResultUnchanged) {
  // A first entry under the empty name costs 2 + 5 + 2 + length.
  for (const auto& [length, fits] : {std::pair<size_t, bool>{524279, true}, {524280, false}}) {
    we_parse_result result;
    we_parse_result_init(&result);
    we_value value = text_value(std::string(length, 'a'));
    const char* reason = nullptr;
    int status = we_parse_result_append(&result, "", 0, &value, &reason);
    EXPECT_EQ(status, fits ? 0 : 2);
    if (!fits) {
      EXPECT_STREQ(reason, "result_too_large");
      EXPECT_TRUE(we_parse_result_is_empty(&result));
      EXPECT_EQ(result.size, 2u);
    } else {
      EXPECT_EQ(result.size, 524288u);
      we_value one = text_value("b");
      // At the limit, even adding "b" under the same name costs a comma and two quotes more, so it
      // is refused and the size stays put.
      EXPECT_EQ(we_parse_result_append(&result, "", 0, &one, &reason), 2);
      EXPECT_EQ(result.size, 524288u);
      we_value_destroy(&one);
    }
    we_value_destroy(&value);
    we_parse_result_destroy(&result);
  }
}

// Nine distinct names: capacity is 8 for the first eight appends and becomes 16 when the ninth
// name needs a new entry.
TEST(ParseResults, EntryArrayGrowsFromEightByDoubling) {
  we_parse_result result;
  we_parse_result_init(&result);
  we_value value = text_value("v");
  const char* reason = nullptr;
  for (int i = 0; i < 9; ++i) {
    std::string name = "n" + std::to_string(i);
    ASSERT_EQ(we_parse_result_append(&result, name.data(), name.size(), &value, &reason), 0);
    EXPECT_EQ(result.capacity, i < 8 ? 8u : 16u);
  }
  we_value_destroy(&value);
  we_parse_result_destroy(&result);
}

// Appending empty for a new name writes an empty array; for a name that already has values it adds
// nothing, giving {"a":["x"],"b":[]}.
TEST(ParseResults, AppendEmptyMakesSureAnEntryExists) {
  we_parse_result result;
  we_parse_result_init(&result);
  EXPECT_EQ(we_parse_result_append_empty(&result, "a", 1), 0);
  EXPECT_EQ(result.size, result_text(result).size());
  we_value value = text_value("x");
  const char* reason = nullptr;
  EXPECT_EQ(we_parse_result_append(&result, "a", 1, &value, &reason), 0);
  EXPECT_EQ(we_parse_result_append_empty(&result, "a", 1), 0);
  EXPECT_EQ(we_parse_result_append_empty(&result, "b", 1), 0);
  EXPECT_EQ(result_text(result), R"({"a":["x"],"b":[]})");
  we_value_destroy(&value);
  we_parse_result_destroy(&result);
}

TEST(ParseResults, NamesKeepTheirZeroBytes) {
  we_parse_result result;
  we_parse_result_init(&result);
  we_value value = text_value("x");
  const char* reason = nullptr;
  EXPECT_EQ(we_parse_result_append(&result, "a\0b", 3, &value, &reason), 0);
  EXPECT_EQ(we_parse_result_append(&result, "a", 1, &value, &reason), 0);
  EXPECT_EQ(result_text(result), R"({"a\u0000b":["x"],"a":["x"]})");
  we_value_destroy(&value);
  we_parse_result_destroy(&result);
}

}  // namespace
