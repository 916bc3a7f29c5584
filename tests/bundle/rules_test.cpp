/*
 * Checks the text readers and the rule and description readers of a bundle. we_number_string,
 * we_padding_byte and we_hex_decode turn text into a bounded number, one padding byte and a byte
 * pattern. we_rule_from_json reads one rule object, top-level or nested, and
 * we_response_desc_from_json reads a response description with its rule list. Table cases pair
 * input text with the outcome string built by outcome(). Further tests check that read values land
 * in the right fields and that the free and destroy calls reset counts and pointers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bundle/rules.h"
#include "bundle_test_util.h"

namespace {

// A number case; the value is compared only when ok is true.
struct NumberCase {
  const char* text;
  bool ok;
  int64_t value;
};

// Accepted numbers run from -65536 to 65536 inclusive, with at most one sign and any number of
// leading zeros. Whitespace, trailing letters and overflowing digit strings are refused, not
// wrapped.
constexpr NumberCase kNumbers[] = {
    {"0", true, 0},
    {"7", true, 7},
    {"+5", true, 5},
    {"-3", true, -3},
    {"65536", true, 65536},
    {"-65536", true, -65536},
    {"00065536", true, 65536},
    {"65537", false, 0},
    {"-65537", false, 0},
    {"", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"++1", false, 0},
    {"1a", false, 0},
    {" 1", false, 0},
    {"1 ", false, 0},
    {"99999999999999999999999", false, 0},
};

TEST(TextReaders, NumbersAreSignedDecimalsUpTo65536) {
  for (const auto& c : kNumbers) {
    SCOPED_TRACE(c.text);
    // Seeded with 12345 so that a success which never wrote the output would show up as a
    // mismatch.
    int64_t value = 12345;
    EXPECT_EQ(we_number_string(c.text, std::strlen(c.text), &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

struct PaddingCase {
  const char* text;
  int byte;  // -1 invalid
};

// Exactly two hex digits in either case, optionally after a lowercase 0x. "0Xff", one digit, three
// digits and leading spaces are all refused.
constexpr PaddingCase kPaddings[] = {
    {"FF", 0xFF}, {"0xff", 0xFF}, {"0x0A", 0x0A}, {"a0", 0xA0}, {"0Xff", -1}, {"f", -1},   {"0x", -1},
    {"0xf", -1},  {"fff", -1},    {"0xfff", -1},  {"g0", -1},   {"", -1},     {" ff", -1},
};

// On success the byte must equal the expected value, for example "0x0A" gives 10.
TEST(TextReaders, PaddingBytesAreTwoHexDigitsWithAnOptionalPrefix) {
  for (const auto& c : kPaddings) {
    SCOPED_TRACE(c.text);
    uint8_t byte = 0;
    EXPECT_EQ(we_padding_byte(c.text, std::strlen(c.text), &byte), c.byte >= 0);
    if (c.byte >= 0) {
      EXPECT_EQ(byte, c.byte);
    }
  }
}

struct HexCase {
  std::string text;
  std::string expected;  // "empty", "invalid" or the decoded bytes in hex
};

// Whitespace may separate hex pairs but never split one, so "0 a" is invalid. Blank input counts
// as empty rather than invalid, and 32 bytes is the most a pattern holds: 33 pairs are invalid.
const HexCase kPatterns[] = {
    {"", "empty"},
    {"   ", "empty"},
    {"0a 0B", "0A0B"},
    {"0a0B", "0A0B"},
    {" 0a\t0b\r\n", "0A0B"},
    {"0 a", "invalid"},
    {"0", "invalid"},
    {"0a0", "invalid"},
    {"0a 0", "invalid"},
    {"0g", "invalid"},
    {"0a,0b", "invalid"},
    {repeat("ab", 32), repeat("AB", 32)},
    {repeat("ab", 33), "invalid"},
};

TEST(TextReaders, PatternsAreHexPairsOfAtMost32Bytes) {
  for (const auto& c : kPatterns) {
    SCOPED_TRACE(c.text);
    we_pattern pattern;
    we_hex_outcome outcome = we_hex_decode(c.text.data(), c.text.size(), &pattern);
    // Maps the outcome to its label; a decoded pattern is then spelled out as uppercase hex pairs
    // for comparison.
    std::string got = outcome == WE_HEX_EMPTY ? "empty" : outcome == WE_HEX_INVALID ? "invalid" : "";
    if (outcome == WE_HEX_DECODED) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      for (size_t i = 0; i < pattern.count; ++i) {
        got += kDigits[pattern.bytes[i] >> 4];
        got += kDigits[pattern.bytes[i] & 15];
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Reads one rule from zeroed storage and returns its outcome text. A failed read that still leaves
// sub-rules behind gets " <children left>" added, which makes the case mismatch. The contents are
// freed on both paths.
std::string read_rule(const std::string& text, bool nested) {
  JsonPtr json = parse_json(text);
  if (!json || json->kind != JSON_OBJECT) return "<bad test json>";
  we_rule rule;
  std::memset(&rule, 0, sizeof rule);
  we_apdu_error error = we_rule_from_json(json->object, nested, &rule);
  std::string out = outcome(error);
  if (!we_apdu_error_ok(&error) && rule.sb_count) out += " <children left>";
  we_rule_free_contents(&rule);
  return out;
}

struct RuleCase {
  std::string rule;
  std::string expected;
  bool nested = false;
};

// Builds n FD members keyed "0" to "n-1", each a minimal valid entry, to probe the count limit: 16
// pass and 17 fail.
std::string fd_members(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string("\"") + std::to_string(i) + R"(":{"FP":"0","FL":"1"})";
  return out + "}";
}

// Unknown or repeated keys are reported before any value is read, so {"FN":1,"foo":1} gives
// unknown_key, not wrong_type. FP tries a number first and then a pattern: "123456" is out of
// range but passes as three bytes. FM takes "true", a signed 64-bit integer or "@" with a name of
// 1 to 63 characters. FD and SB need digit keys, and an SB child may not search by a pattern FP at
// any depth.
const RuleCase kRules[] = {
    {R"({})", "ok"},
    {R"({"FN":"a","FP":"0","FL":"2","FS":"9F","FM":"true","FC":"hex","FV":{},"ResponseType":"hex"})", "ok"},
    // key pass: unknown and repeated keys, before any value is looked at
    {R"({"FX":"1"})", "invalid - unknown_key @0"},
    {R"({"Name":"x"})", "invalid Name unknown_key @0"},
    {R"({"FN":1,"foo":1})", "invalid - unknown_key @0"},
    {R"({"FN":"a","FN":"b"})", "invalid FN duplicate_key @0"},
    {R"({"FN":1,"FP":"0","FP":"1"})", "invalid FP duplicate_key @0"},
    // FN
    {R"({"FN":1})", "invalid FN wrong_type @0"},
    {R"({"FN":""})", "ok"},
    // FP: number first, then pattern
    {R"({"FP":"3"})", "ok"},
    {R"({"FP":"-3"})", "ok"},
    {R"({"FP":"65536"})", "ok"},
    {R"({"FP":"123456"})", "ok"},
    {R"({"FP":"65537"})", "invalid FP not_number_or_pattern @0"},
    {R"({"FP":3})", "invalid FP not_number_or_pattern @0"},
    {R"({"FP":""})", "invalid FP not_number_or_pattern @0"},
    {R"({"FP":"zz"})", "invalid FP not_number_or_pattern @0"},
    // FL: number, terminator pattern or length-bytes object
    {R"({"FL":"-2"})", "ok"},
    {R"({"FL":"FFFF"})", "ok"},
    {R"({"FL":2})", "invalid FL not_number_or_pattern @0"},
    {R"({"FL":[]})", "invalid FL not_number_or_pattern @0"},
    {R"({"FL":"x"})", "invalid FL not_number_or_pattern @0"},
    {R"({"FL":{"FL":"1","FP":"0"}})", "ok"},
    {R"({"FL":{"FP":"0","FL":"5"}})", "ok"},
    {R"({"FL":{}})", "invalid FL missing_key @0"},
    {R"({"FL":{"FP":"0"}})", "invalid FL missing_key @0"},
    {R"({"FL":{"FL":"1"}})", "invalid FP missing_key @0"},
    {R"({"FL":{"FL":"1","FL":"2"}})", "invalid FL duplicate_key @0"},
    {R"({"FL":{"FL":1,"FP":"0"}})", "invalid FL wrong_type @0"},
    {R"({"FL":{"FL":"1","FP":"AB"}})", "invalid FP wrong_type @0"},
    {R"({"FL":{"FN":"1"}})", "invalid FN unknown_key @0"},
    {R"({"FL":{"xx":"1"}})", "invalid - unknown_key @0"},
    // FS
    {R"({"FS":"9F"})", "ok"},
    {R"({"FS":""})", "invalid FS empty_value @0"},
    {R"({"FS":"  "})", "invalid FS empty_value @0"},
    {R"({"FS":"9"})", "invalid FS wrong_type @0"},
    {R"({"FS":5})", "invalid FS wrong_type @0"},
    // FM
    {R"({"FM":"true"})", "ok"},
    {R"({"FM":"@len"})", "ok"},
    {R"({"FM":"12"})", "ok"},
    {R"({"FM":"-5"})", "ok"},
    {R"({"FM":"-9223372036854775808"})", "ok"},
    {R"({"FM":"9223372036854775808"})", "invalid FM wrong_type @0"},
    {R"({"FM":"@"})", "invalid FM wrong_type @0"},
    {R"({"FM":""})", "invalid FM empty_value @0"},
    {R"({"FM":"+"})", "invalid FM wrong_type @0"},
    {R"({"FM":"tru"})", "invalid FM wrong_type @0"},
    {R"({"FM":"1.5"})", "invalid FM wrong_type @0"},
    {R"({"FM":true})", "invalid FM wrong_type @0"},
    {"{\"FM\":\"@" + std::string(63, 'n') + "\"}", "ok"},
    {"{\"FM\":\"@" + std::string(64, 'n') + "\"}", "invalid FM wrong_type @0"},
    // FD
    {R"({"FD":{"1":{"FP":"0","FL":"1"}}})", "ok"},
    {R"({"FD":{"1":{"FN":"len","FP":"0","FL":"1"},"2":{"FP":"1","FL":"2"}}})", "ok"},
    {R"({"FD":1})", "invalid FD wrong_type @0"},
    {R"({"FD":{}})", "invalid FD empty_value @0"},
    {R"({"FD":)" + fd_members(16) + "}", "ok"},
    {R"({"FD":)" + fd_members(17) + "}", "invalid FD wrong_type @0"},
    {R"({"FD":{"a":{"FP":"0","FL":"1"}}})", "invalid FD wrong_type @0"},
    {R"({"FD":{"":{"FP":"0","FL":"1"}}})", "invalid FD wrong_type @0"},
    {R"({"FD":{"1":5}})", "invalid - not_object @0"},
    {R"({"FD":{"1":{"FP":"0"}}})", "invalid FL missing_key @0"},
    {R"({"FD":{"1":{"FL":"0"}}})", "invalid FP missing_key @0"},
    {R"({"FD":{"1":{"FL":"0A0B","FP":"0"}}})", "invalid FL wrong_type @0"},
    {R"({"FD":{"1":{"FL":{"FL":"1","FP":"0"},"FP":"0"}}})", "invalid FL wrong_type @0"},
    {R"({"FD":{"1":{"FL":"1","FP":"9F9F"}}})", "invalid FP wrong_type @0"},
    {R"({"FD":{"1":{"FL":"1","FP":"0","FN":1}}})", "invalid FN wrong_type @0"},
    {R"({"FD":{"1":{"FL":"1","FP":"0","XX":1}}})", "invalid - unknown_key @0"},
    {R"({"FD":{"1":{"FL":"1","FP":"0","SB":{"1":{}}}}})", "ok"},
    // FC
    {R"({"FC":"hex|left:4"})", "ok"},
    {R"({"FC":5})", "invalid FC wrong_type @0"},
    {R"({"FC":"HEX"})", "invalid FC unregistered_type @0"},
    {R"({"FC":"left:x"})", "invalid FC wrong_type @0"},
    {R"({"FC":")" + repeat("hex|", 17) + "\"}", "invalid FC wrong_type @0"},
    // FV
    {R"({"FV":{"01":"one","02":""}})", "ok"},
    {R"({"FV":{"01":1}})", "invalid FV wrong_type @0"},
    {R"({"FV":"x"})", "invalid FV wrong_type @0"},
    // SB
    {R"({"SB":{"1":{"FP":"0"},"2":{"FP":"12"}}})", "ok"},
    {R"({"SB":1})", "invalid SB wrong_type @0"},
    {R"({"SB":{}})", "invalid SB empty_value @0"},
    {R"({"SB":{"a":{}}})", "invalid SB wrong_type @0"},
    {R"({"SB":{"1":2}})", "invalid - not_object @0"},
    {R"({"SB":{"1":{"FN":1},"x":{}}})", "invalid SB wrong_type @0"},  // members are checked before children
    {R"({"SB":{"1":{"FP":"9F9F"}}})", "invalid FP sb_fp_not_numeric @0"},
    {R"({"SB":{"1":{"FS":"9F9F"}}})", "ok"},
    {R"({"SB":{"1":{"SB":{"1":{"FP":"AABB"}}}}})", "invalid FP sb_fp_not_numeric @0"},
    {R"({"SB":{"1":{},"2":{"FN":1}}})", "invalid FN wrong_type @0"},
    // ResponseType
    {R"({"ResponseType":"hex"})", "ok"},
    {R"({"ResponseType":1})", "invalid ResponseType wrong_type @0"},
    {R"({"ResponseType":"HEX"})", "invalid ResponseType unregistered_type @0"},
    // nested rules may not search by FP, and values are read before that check
    {R"({"FP":"9F9F"})", "invalid FP sb_fp_not_numeric @0", true},
    {R"({"FP":"12"})", "ok", true},
    {R"({"FP":"9F9F","FN":1})", "invalid FN wrong_type @0", true},
};

// Each table case is read on its own, and the failing text is shown through SCOPED_TRACE.
TEST(RuleReading, EveryKeyAcceptsItsValuesAndReportsItsFaults) {
  for (const auto& c : kRules) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(read_rule(c.rule, c.nested), c.expected);
  }
}

// A null object is reported the same way as a non-object member.
TEST(RuleReading, AbsentObjectIsNotAnObject) {
  we_rule rule;
  std::memset(&rule, 0, sizeof rule);
  we_apdu_error error = we_rule_from_json(nullptr, false, &rule);
  EXPECT_EQ(outcome(error), "invalid - not_object @0");
}

// FC "hex(left:@n)" is read as two conversions, the second a left conversion that takes its length
// from the named field. The two FD entries keep their own name, position and length.
TEST(RuleReading, ValuesLandInTheRecord) {
  JsonPtr json = parse_json(
      R"J({"FN":"id","FP":"-4","FL":{"FL":"2","FP":"1"},"FM":"@n","FD":{"1":{"FN":"n","FP":"0","FL":"1"},"2":{"FP":"3","FL":"2"}},)J"
      R"J("FC":"hex(left:@n)","ResponseType":"bytes","SB":{"7":{"FP":"1"},"3":{"FP":"2"}}})J");
  ASSERT_TRUE(json);
  we_rule rule;
  std::memset(&rule, 0, sizeof rule);
  we_apdu_error error = we_rule_from_json(json->object, false, &rule);
  ASSERT_EQ(outcome(error), "ok");
  EXPECT_TRUE(rule.has_fn);
  EXPECT_EQ(std::string(rule.fn, rule.fn_length), "id");
  EXPECT_EQ(rule.fp_kind, WE_FP_NUMBER);
  EXPECT_EQ(rule.fp, -4);
  EXPECT_EQ(rule.fl_kind, WE_FL_OBJECT);
  EXPECT_EQ(rule.fl_count, 2);
  EXPECT_EQ(rule.fl_position, 1);
  EXPECT_EQ(rule.fm_kind, WE_FM_DYNAMIC);
  EXPECT_STREQ(rule.fm_name, "n");
  ASSERT_EQ(rule.fd_count, 2u);
  EXPECT_TRUE(rule.fd[0].has_name);
  EXPECT_EQ(std::string(rule.fd[0].name, rule.fd[0].name_length), "n");
  EXPECT_EQ(rule.fd[0].length, 1);
  EXPECT_FALSE(rule.fd[1].has_name);
  EXPECT_EQ(rule.fd[1].position, 3);
  EXPECT_EQ(rule.fd[1].length, 2);
  ASSERT_EQ(rule.fc_count, 2u);
  EXPECT_EQ(rule.fc[1].type, WE_TYPE_LEFT);
  EXPECT_TRUE(rule.fc[1].is_dynamic);
  EXPECT_TRUE(rule.has_type);
  EXPECT_EQ(rule.type, WE_TYPE_BYTES);
  ASSERT_EQ(rule.sb_count, 2u);  // in member order, whatever the digit keys say
  EXPECT_EQ(rule.sb[0].fp, 1);
  EXPECT_EQ(rule.sb[1].fp, 2);
  we_rule_free_contents(&rule);
  // Freeing the contents also sets sb_count back to zero.
  EXPECT_EQ(rule.sb_count, 0u);
}

// Reads a description without zeroing it first, so the reader must set rules and rule_count on
// every path. A failure that leaves either set gets " <rules left>" added. Given an out pointer,
// the caller takes the description and must destroy it.
std::string read_desc(const std::string& text, we_response_desc* out = nullptr) {
  JsonPtr json = parse_json(text);
  if (!json || json->kind != JSON_OBJECT) return "<bad test json>";
  we_response_desc desc;
  we_apdu_error error = we_response_desc_from_json(json->object, &desc);
  std::string result = outcome(error);
  if (!we_apdu_error_ok(&error) && (desc.rules || desc.rule_count)) result += " <rules left>";
  if (out) *out = desc;
  if (!out) we_response_desc_destroy(&desc);
  return result;
}

struct DescCase {
  std::string desc;
  std::string expected;
};

// ResponseRules must be a non-empty array of objects, and a fault in any rule or sub-rule fails
// the whole description. A bad LeftPadding is reported ahead of an unknown key and ahead of a bad
// rule. IsBigEndian takes booleans or 0 and 1, but not strings, 2 or null. Split takes a pattern
// of up to 32 bytes, or null. SplitLengthPos takes a non-negative whole number, including 2.0, or
// null.
const DescCase kDescs[] = {
    {R"({"ResponseRules":[{}]})", "ok"},
    {R"({})", "invalid ResponseRules missing_key @0"},
    {R"({"LeftPadding":"00"})", "invalid ResponseRules missing_key @0"},
    {R"({"ResponseRules":[]})", "invalid ResponseRules empty_rules @0"},
    {R"({"ResponseRules":{}})", "invalid ResponseRules not_array @0"},
    {R"({"ResponseRules":[5]})", "invalid - not_object @0"},
    {R"({"ResponseRules":[{},{"FN":1}]})", "invalid FN wrong_type @0"},
    {R"({"ResponseRules":[{"SB":{"1":{}}},{"SB":{"1":{"FN":1}}}]})", "invalid FN wrong_type @0"},
    {R"({"ResponseRules":[{}],"ResponseRules":[{}]})", "invalid ResponseRules duplicate_key @0"},
    {R"({"ResponseRules":[{}],"Foo":1})", "invalid - unknown_key @0"},
    {R"({"ResponseRules":[{}],"FN":"x"})", "invalid FN unknown_key @0"},
    {R"({"LeftPadding":"zz","Foo":1})", "invalid LeftPadding bad_padding @0"},
    {R"({"ResponseRules":[5],"LeftPadding":"zz"})", "invalid LeftPadding bad_padding @0"},
    {R"({"ResponseRules":[{}],"LeftPadding":"0xff","RightPadding":"20"})", "ok"},
    {R"({"ResponseRules":[{}],"LeftPadding":null,"RightPadding":null})", "ok"},
    {R"({"ResponseRules":[{}],"LeftPadding":"0Xff"})", "invalid LeftPadding bad_padding @0"},
    {R"({"ResponseRules":[{}],"LeftPadding":"f"})", "invalid LeftPadding bad_padding @0"},
    {R"({"ResponseRules":[{}],"LeftPadding":255})", "invalid LeftPadding wrong_type @0"},
    {R"({"ResponseRules":[{}],"RightPadding":"xx"})", "invalid RightPadding bad_padding @0"},
    {R"({"ResponseRules":[{}],"RightPadding":true})", "invalid RightPadding wrong_type @0"},
    {R"({"ResponseRules":[{}],"IsBigEndian":true})", "ok"},
    {R"({"ResponseRules":[{}],"IsBigEndian":false})", "ok"},
    {R"({"ResponseRules":[{}],"IsBigEndian":1})", "ok"},
    {R"({"ResponseRules":[{}],"IsBigEndian":0})", "ok"},
    {R"({"ResponseRules":[{}],"IsBigEndian":"true"})", "invalid IsBigEndian bad_endian @0"},
    {R"({"ResponseRules":[{}],"IsBigEndian":2})", "invalid IsBigEndian bad_endian @0"},
    {R"({"ResponseRules":[{}],"IsBigEndian":null})", "invalid IsBigEndian bad_endian @0"},
    {R"({"ResponseRules":[{}],"Split":"9F 9F"})", "ok"},
    {R"({"ResponseRules":[{}],"Split":null})", "ok"},
    {R"({"ResponseRules":[{}],"Split":""})", "invalid Split empty_value @0"},
    {R"({"ResponseRules":[{}],"Split":5})", "invalid Split wrong_type @0"},
    {R"({"ResponseRules":[{}],"Split":"9"})", "invalid Split wrong_type @0"},
    {R"({"ResponseRules":[{}],"Split":")" + repeat("9F", 33) + "\"}", "invalid Split wrong_type @0"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":1})", "ok"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":2.0})", "ok"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":null})", "ok"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":-1})", "invalid SplitLengthPos bad_length_pos @0"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":1.5})", "invalid SplitLengthPos wrong_type @0"},
    {R"({"ResponseRules":[{}],"SplitLengthPos":"1"})", "invalid SplitLengthPos wrong_type @0"},
};

// Beyond the table, a null object must give not_object.
TEST(DescriptionReading, EveryKeyAcceptsItsValuesAndReportsItsFaults) {
  for (const auto& c : kDescs) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(read_desc(c.desc), c.expected);
  }
  we_response_desc desc;
  EXPECT_EQ(outcome(we_response_desc_from_json(nullptr, &desc)), "invalid - not_object @0");
}

// Both paddings accept the optional prefix, IsBigEndian 1 reads as true, and each listed rule is
// counted.
TEST(DescriptionReading, ValuesLandInTheDescription) {
  we_response_desc desc;
  ASSERT_EQ(read_desc(R"({"LeftPadding":"0x41","RightPadding":"FE","IsBigEndian":1,"Split":"5A","SplitLengthPos":3,)"
                      R"("ResponseRules":[{"FN":"a"},{"FN":"b"}]})",
                      &desc),
            "ok");
  EXPECT_EQ(desc.left_padding, 0x41);
  EXPECT_EQ(desc.right_padding, 0xFE);
  EXPECT_TRUE(desc.big_endian);
  EXPECT_TRUE(desc.has_split);
  EXPECT_EQ(desc.split.count, 1u);
  EXPECT_EQ(desc.split.bytes[0], 0x5A);
  EXPECT_TRUE(desc.has_split_length_pos);
  EXPECT_EQ(desc.split_length_pos, 3u);
  EXPECT_EQ(desc.rule_count, 2u);
  we_response_desc_destroy(&desc);
  // Destroy leaves no count or pointer behind, and it also accepts a null description.
  EXPECT_EQ(desc.rule_count, 0u);
  EXPECT_EQ(desc.rules, nullptr);
  we_response_desc_destroy(nullptr);
}

}  // namespace
