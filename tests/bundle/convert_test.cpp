/*
 * Tests the response-type conversions, the conversion-chain texts, how chains are applied and the
 * list of named dynamic values. The helpers convert and apply_chain set up a we_value, call the
 * library and destroy the value on every path. value_line turns each outcome into one string, so
 * every table row is one string comparison. A chain is first read by we_fc_parse into a fixed
 * array of WE_FC_MAX_STEPS steps. we_fc_apply then runs the steps in order on one value and can
 * resolve a step's parameter by name from a we_dynamics list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bundle/convert.h"
#include "bundle_test_util.h"
#include "foundation/alloc.h"

namespace {

// The converted value as a line: the text, "bytes:" and the byte values, or "fail:" and the reason.
std::string value_line(int status, const we_value& value, const char* reason) {
  // No-memory is checked first. Any other failure prints its reason, or "-" when there is none.
  // Bytes print as decimal values joined by commas. Text is copied with its length, so embedded
  // zero bytes stay in the line.
  if (status == WE_CONVERT_NO_MEMORY) return "no_memory";
  if (status != WE_CONVERT_OK) return std::string("fail:") + (reason ? reason : "-");
  if (value.is_bytes) {
    std::string out = "bytes:";
    for (size_t i = 0; i < value.length; ++i) out += (i ? "," : "") + std::to_string(value.bytes[i]);
    return out;
  }
  return std::string(reinterpret_cast<const char*>(value.text.data), value.text.length);
}

// lp and rp are the leading and trailing padding bytes to strip, be selects big-endian order, and
// limit is the byte count for Left and Right. An empty hex string gives zero input bytes.
std::string convert(we_response_type type, const std::string& input_hex, uint8_t lp, uint8_t rp, bool be,
                    int64_t limit) {
  std::vector<uint8_t> input = from_hex(input_hex);
  we_value value;
  we_value_init(&value);
  const char* reason = nullptr;
  int status = we_convert(type, input.data(), input.size(), lp, rp, be, limit, &value, &reason);
  std::string out = value_line(status, value, reason);
  we_value_destroy(&value);
  return out;
}

// In the table a limit of -1 means no count. Any limit that is negative or not below the field
// length keeps the whole field.
struct ConvertCase {
  we_response_type type;
  const char* input;  // hex
  uint8_t lp;
  uint8_t rp;
  bool be;
  int64_t limit;
  std::string expected;
};

// Worked numbers for the integer types. small_int "002A" read little-endian is 0x2A00 = 10752 and
// read big-endian is 42. "0080" little-endian is 0x8000 = -32768. big_int "000C0022" big-endian
// gives 12 and 34, written together as "1234". Little-endian it gives 3072 and 8704, so
// "30728704". "FFFF0100" big-endian gives -1 and 256, so "-1256". Padding strips only one byte at
// each end: "41420000" keeps one zero, and with lp 0x20 and rp 0x30 the input "2041422030" keeps
// the inner space.
const ConvertCase kConversions[] = {
    // string: one leading LP and one trailing RP removed, UTF-8 required
    {WE_TYPE_STRING, "414243", 0, 0, false, -1, "ABC"},
    {WE_TYPE_STRING, "00414200", 0, 0, false, -1, "AB"},
    {WE_TYPE_STRING, "0000", 0, 0, false, -1, ""},
    {WE_TYPE_STRING, "41420000", 0, 0, false, -1, std::string("AB\0", 3)},
    {WE_TYPE_STRING, "00", 0, 0, false, -1, ""},
    {WE_TYPE_STRING, "20", 0x20, 0x30, false, -1, ""},
    {WE_TYPE_STRING, "30", 0x20, 0x30, false, -1, ""},
    {WE_TYPE_STRING, "2041422030", 0x20, 0x30, false, -1, "AB "},
    {WE_TYPE_STRING, "", 0, 0, false, -1, ""},
    {WE_TYPE_STRING, "C3A9", 0, 0, false, -1, "\xC3\xA9"},
    {WE_TYPE_STRING, "C3", 0, 0, false, -1, "fail:text_not_utf8"},
    {WE_TYPE_STRING, "FF41", 0, 0, false, -1, "fail:text_not_utf8"},
    {WE_TYPE_STRING, "FF41", 0xFF, 0, false, -1, "A"},
    // small_int: the first two bytes as a signed 16-bit integer
    {WE_TYPE_SMALL_INT, "002A", 0, 0, false, -1, "10752"},
    {WE_TYPE_SMALL_INT, "002A", 0, 0, true, -1, "42"},
    {WE_TYPE_SMALL_INT, "FFFF", 0, 0, false, -1, "-1"},
    {WE_TYPE_SMALL_INT, "0080", 0, 0, false, -1, "-32768"},
    {WE_TYPE_SMALL_INT, "002AFF", 0, 0, true, -1, "42"},
    {WE_TYPE_SMALL_INT, "2A", 0, 0, false, -1, "fail:short_field"},
    {WE_TYPE_SMALL_INT, "", 0, 0, false, -1, "fail:short_field"},
    // hex: uppercase pairs
    {WE_TYPE_HEX, "123456", 0, 0, false, -1, "123456"},
    {WE_TYPE_HEX, "abcdef00", 0, 0, false, -1, "ABCDEF00"},
    {WE_TYPE_HEX, "", 0, 0, false, -1, ""},
    // big_int: two signed 16-bit integers written one after the other
    {WE_TYPE_BIG_INT, "000C0022", 0, 0, true, -1, "1234"},
    {WE_TYPE_BIG_INT, "000C0022", 0, 0, false, -1, "30728704"},
    {WE_TYPE_BIG_INT, "FFFF0100", 0, 0, true, -1, "-1256"},
    {WE_TYPE_BIG_INT, "000C00", 0, 0, true, -1, "fail:short_field"},
    // bytes: a copy
    {WE_TYPE_BYTES, "FFD8", 0, 0, false, -1, "bytes:255,216"},
    {WE_TYPE_BYTES, "", 0, 0, false, -1, "bytes:"},
    {WE_TYPE_BYTES, "00", 0, 0, false, -1, "bytes:0"},
    // bool
    {WE_TYPE_BOOL, "", 0, 0, false, -1, "fail:short_field"},
    {WE_TYPE_BOOL, "00FF", 0, 0, false, -1, "0"},
    {WE_TYPE_BOOL, "05", 0, 0, false, -1, "1"},
    // userInfo: unchanged, UTF-8 required, padding ignored
    {WE_TYPE_USER_INFO, "00414200", 0, 0, false, -1, std::string("\0AB\0", 4)},
    {WE_TYPE_USER_INFO, "80", 0, 0, false, -1, "fail:text_not_utf8"},
    {WE_TYPE_USER_INFO, "", 0, 0, false, -1, ""},
    // Dec: the text read as a hexadecimal number
    {WE_TYPE_DEC, "3146", 0, 0, false, -1, "31"},         // 1F
    {WE_TYPE_DEC, "2D30783130", 0, 0, false, -1, "-16"},  // -0x10
    {WE_TYPE_DEC, "", 0, 0, false, -1, "0"},
    {WE_TYPE_DEC, "7A7A", 0, 0, false, -1, "0"},                 // zz
    {WE_TYPE_DEC, "20090A0D2B30583166", 0, 0, false, -1, "31"},  // " \t\n\r+0X1f"
    {WE_TYPE_DEC, "31460046", 0, 0, false, -1, "31"},            // stops at the zero byte
    {WE_TYPE_DEC, "3146474A", 0, 0, false, -1, "31"},            // 1FGJ: digits end at G
    {WE_TYPE_DEC, "3078", 0, 0, false, -1, "0"},                 // 0x
    {WE_TYPE_DEC, "3130303030303030303030303030303030", 0, 0, false, -1, "fail:number_overflow"},  // 17 digits
    {WE_TYPE_DEC, "37464646464646464646464646464646", 0, 0, false, -1, "9223372036854775807"},
    {WE_TYPE_DEC, "38303030303030303030303030303030", 0, 0, false, -1, "fail:number_overflow"},
    {WE_TYPE_DEC, "2D38303030303030303030303030303030", 0, 0, false, -1, "-9223372036854775808"},
    {WE_TYPE_DEC, "2D38303030303030303030303030303031", 0, 0, false, -1, "fail:number_overflow"},
    {WE_TYPE_DEC, "30303030303030303030303030303030303031", 0, 0, false, -1, "1"},  // leading zeros never overflow
    // Left and Right: a byte count only when 0 <= limit < n
    {WE_TYPE_LEFT, "414243", 0, 0, false, 2, "AB"},
    {WE_TYPE_LEFT, "414243", 0, 0, false, 0, ""},
    {WE_TYPE_LEFT, "414243", 0, 0, false, 3, "ABC"},
    {WE_TYPE_LEFT, "414243", 0, 0, false, -1, "ABC"},
    {WE_TYPE_LEFT, "C3A941", 0, 0, false, 1, "fail:text_not_utf8"},
    {WE_TYPE_RIGHT, "414243", 0, 0, false, 2, "BC"},
    {WE_TYPE_RIGHT, "414243", 0, 0, false, 5, "ABC"},
    {WE_TYPE_RIGHT, "414243", 0, 0, false, -7, "ABC"},
};

// Dec reads the text as a signed hexadecimal number. The largest accepted value is sixteen digits,
// 7FFF…F, and 8000…0 overflows unless it is negated. Leading spaces, a sign and a 0x prefix are
// taken. Reading stops at the first non-digit or zero byte, and no digits at all give 0.
TEST(Conversion, EachTypeTurnsFieldBytesIntoItsValue) {
  for (const auto& c : kConversions) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.input + " limit " + std::to_string(c.limit));
    EXPECT_EQ(convert(c.type, c.input, c.lp, c.rp, c.be, c.limit), c.expected);
  }
}

// TYPE is the numeric step type: in these rows hex prints as 2, left as 8 and right as 9.
struct FcParseCase {
  const char* text;
  std::string expected;  // steps as TYPE[:N|:@NAME] joined by spaces, or "fail:reason"
};

// count starts at 99, so a chain with no steps shows that a successful parse writes count as 0.
std::string fc_parse(const std::string& text) {
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 99;
  const char* reason = nullptr;
  if (we_fc_parse(text.data(), text.size(), steps, WE_FC_MAX_STEPS, &count, &reason) != 0) {
    return std::string("fail:") + (reason ? reason : "-");
  }
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += " ";
    out += std::to_string(steps[i].type);
    if (steps[i].has_parameter) {
      out += steps[i].is_dynamic ? std::string(":@") + steps[i].dynamic_name : ":" + std::to_string(steps[i].parameter);
    }
  }
  return out;
}

// 63 characters is the longest dynamic name accepted; one more character is refused.
const std::string kName63(63, 'n');

// Both "|" and parentheses separate steps, and empty steps are skipped. Type names are
// case-sensitive. A parameter is a signed 64-bit integer with an optional sign, or "@" and a name.
// A colon as the last character does not start a parameter. Sixteen steps are read, and a
// seventeenth fails with wrong_type.
const FcParseCase kFcTexts[] = {
    {"hex|left:4", "2 8:4"},
    {"hex(left:4)", "2 8:4"},
    {"(hex)(left:4)", "2 8:4"},
    {"||hex||", "2"},
    {"|()", ""},
    {"", ""},
    {"right:-1", "9:-1"},
    {"left:+4", "8:4"},
    {"left:@len", "8:@len"},
    {"left:9223372036854775807", "8:9223372036854775807"},
    {"left:-9223372036854775808", "8:-9223372036854775808"},
    {"HEX", "fail:unregistered_type"},
    {"hex|Bytes", "fail:unregistered_type"},
    {"left:", "fail:unregistered_type"},  // a colon as the last character does not split
    {":4", "fail:unregistered_type"},
    {"left:4x", "fail:wrong_type"},
    {"left:+", "fail:wrong_type"},
    {"left:-", "fail:wrong_type"},
    {"left: 4", "fail:wrong_type"},
    {"left:a:b", "fail:wrong_type"},
    {"left:@", "fail:wrong_type"},
    {"left:9223372036854775808", "fail:wrong_type"},
    {"left:-9223372036854775809", "fail:wrong_type"},
    {"hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex", "2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2"},
    {"hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex", "fail:wrong_type"},
};

TEST(ConversionChains, TextsReadIntoSteps) {
  for (const auto& c : kFcTexts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fc_parse(c.text), c.expected);
  }
  EXPECT_EQ(fc_parse("left:@" + kName63), "8:@" + kName63);
  EXPECT_EQ(fc_parse("left:@" + kName63 + "n"), "fail:wrong_type");
}

struct FcApplyCase {
  const char* start;  // the value: text, or "bytes:" then hex
  const char* chain;
  std::string expected;
};

// The text "123456" under hex becomes "313233343536", because each character is converted, and
// left:4 keeps "3132". A parameter also cuts other types: hex:3 turns "414243" into "414".
// left:@len takes the stored byte 2 as its count. A name stored with zero bytes cannot be
// resolved, the same as a missing name.
const FcApplyCase kChains[] = {
    // The field 12 34 56 as text "123456" under hex: the step hex converts the text's characters.
    {"123456", "hex|left:4", "3132"},
    // The same field as bytes: hex gives 123456, left 4 keeps 1234.
    {"bytes:123456", "hex|left:4", "1234"},
    {"ABC", "left:0", ""},
    {"ABC", "left:-1", "ABC"},
    {"ABC", "right:2", "BC"},
    {"ABC", "hex:3", "414"},
    {"ABC", "", "ABC"},
    {"ABC", "||", "ABC"},
    {"bytes:FFD8", "bytes:1", "bytes:255"},
    {"bytes:FFD8", "hex", "FFD8"},
    {"\xC3\xA9", "userInfo:1", "fail:text_not_utf8"},  // cut inside a character
    {"A", "small_int", "fail:short_field"},
    {"ABC", "left:@len", "AB"},
    {"ABC", "left:@empty", "fail:dynamic_unresolved"},
    {"ABC", "left:@missing", "fail:dynamic_unresolved"},
};

// A start of "bytes:" and hex builds a byte value in a buffer from we_malloc, which is then left
// to we_value_destroy. Other text becomes the value's text. An empty start leaves the value as
// initialized. Padding 0/0 and little-endian order are passed, so only the chain shapes the
// result.
std::string apply_chain(const std::string& start, const std::string& chain, const we_dynamics* dynamics) {
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  const char* reason = nullptr;
  if (we_fc_parse(chain.data(), chain.size(), steps, WE_FC_MAX_STEPS, &count, &reason) != 0) return "bad chain";
  we_value value;
  we_value_init(&value);
  // rfind with position 0 only tests whether start begins with "bytes:".
  if (start.rfind("bytes:", 0) == 0) {
    std::vector<uint8_t> bytes = from_hex(start.substr(6));
    value.is_bytes = true;
    value.length = bytes.size();
    value.bytes = static_cast<uint8_t*>(we_malloc(bytes.size()));
    std::memcpy(value.bytes, bytes.data(), bytes.size());
  } else if (!start.empty()) {
    EXPECT_TRUE(UTF8String_pushText(&value.text, start.data(), start.size()));
  }
  int status = we_fc_apply(steps, count, dynamics, 0, 0, false, &value, &reason);
  std::string out = value_line(status, value, reason);
  we_value_destroy(&value);
  return out;
}

// "len" holds one byte, 2, which left:@len uses as its count. "empty" is added with no data.
TEST(ConversionChains, StepsApplyInOrderWithTheirLengths) {
  we_dynamics dynamics;
  we_dynamics_init(&dynamics);
  const uint8_t two = 2;
  ASSERT_EQ(we_dynamics_add(&dynamics, "len", 3, &two, 1), WE_DYNAMIC_ADDED);
  ASSERT_EQ(we_dynamics_add(&dynamics, "empty", 5, nullptr, 0), WE_DYNAMIC_ADDED);
  for (const auto& c : kChains) {
    SCOPED_TRACE(std::string(c.start) + " | " + c.chain);
    EXPECT_EQ(apply_chain(c.start, c.chain, &dynamics), c.expected);
  }
  we_dynamics_destroy(&dynamics);
  // With no list, or with a list emptied by destroy, a named parameter cannot be resolved.
  EXPECT_EQ(apply_chain("ABC", "left:@len", nullptr), "fail:dynamic_unresolved");
  EXPECT_EQ(apply_chain("ABC", "left:@len", &dynamics), "fail:dynamic_unresolved");  // now empty
}

// small_int needs two bytes, so the one-byte text "A" fails with short_field. value_line is then
// called with an OK status to show that the value still holds "A".
TEST(ConversionChains, AFailedStepLeavesTheValueUnchanged) {
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  const char* reason = nullptr;
  ASSERT_EQ(we_fc_parse("small_int", 9, steps, WE_FC_MAX_STEPS, &count, &reason), 0);
  we_value value;
  we_value_init(&value);
  ASSERT_TRUE(UTF8String_pushText(&value.text, "A", 1));
  EXPECT_EQ(we_fc_apply(steps, count, nullptr, 0, 0, false, &value, &reason), WE_CONVERT_FAILED);
  EXPECT_STREQ(reason, "short_field");
  EXPECT_EQ(value_line(WE_CONVERT_OK, value, nullptr), "A");
  we_value_destroy(&value);
}

// Names must be 1 to 63 bytes long. Duplicate names are allowed, and lookup returns the first
// match. Entries with zero length are counted but never returned. Capacity is sixteen: the 63-byte
// name, a, a and z make four, the loop adds twelve more, so "g" is refused. After destroy, count
// is 0 and the list can still be searched.
TEST(DynamicValues, AddRefusesBadNamesAndAFullList) {
  we_dynamics list;
  we_dynamics_init(&list);
  const uint8_t data[] = {7, 8};
  std::string long_name(64, 'x');
  EXPECT_EQ(we_dynamics_add(&list, "", 0, data, 2), WE_DYNAMIC_REFUSED);
  EXPECT_EQ(we_dynamics_add(&list, long_name.data(), 64, data, 2), WE_DYNAMIC_REFUSED);
  EXPECT_EQ(we_dynamics_add(&list, long_name.data(), 63, data, 2), WE_DYNAMIC_ADDED);
  EXPECT_EQ(we_dynamics_add(&list, "a", 1, data, 1), WE_DYNAMIC_ADDED);
  EXPECT_EQ(we_dynamics_add(&list, "a", 1, data + 1, 1), WE_DYNAMIC_ADDED);
  EXPECT_EQ(we_dynamics_add(&list, "z", 1, nullptr, 0), WE_DYNAMIC_ADDED);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(we_dynamics_add(&list, "f", 1, data, 2), WE_DYNAMIC_ADDED);
  EXPECT_EQ(we_dynamics_add(&list, "g", 1, data, 2), WE_DYNAMIC_REFUSED);
  size_t length = 0;
  const uint8_t* found = we_dynamics_get(&list, "a", &length);  // the first of that name
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(found[0], 7);
  EXPECT_EQ(we_dynamics_get(&list, "z", &length), nullptr);  // a zero length stores no data
  EXPECT_EQ(we_dynamics_get(&list, "g", &length), nullptr);
  EXPECT_EQ(we_dynamics_get(&list, "", &length), nullptr);
  EXPECT_EQ(we_dynamics_get(nullptr, "a", &length), nullptr);
  we_dynamics_destroy(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(we_dynamics_get(&list, "a", &length), nullptr);
}

}  // namespace
