#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bundle/parser_v1.h"
#include "bundle_test_util.h"

namespace {

struct EvalCase {
  std::string type;    // the command's response type
  std::string desc;    // the ResponseDesc object
  std::string answer;  // hex, without status word
  std::string expected;
};

std::string rules(const std::string& list) {
  return R"({"ResponseRules":[)" + list + "]}";
}

std::string sb_chain(int depth) {
  std::string rule = R"({"FN":"leaf","FP":"0","FL":"1"})";
  for (int i = 0; i < depth; ++i) rule = R"({"SB":{"1":)" + rule + "}}";
  return rule;
}

// A sub-block applied `passes` times whose second rule steps through the whole window one byte at a time.
std::string sb_stepping(int passes) {
  return R"({"FN":"r","FM":")" + std::to_string(passes) +
         R"(","SB":{"1":{"FN":"c","FP":"0","FL":"1"},"2":{"FS":"41","FL":"0","FM":"true"}}})";
}

std::string fd_entries(int count, int length) {
  std::string out = "{";
  for (int i = 1; i <= count; ++i) {
    out += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\":") + R"({"FN":"h)" + std::to_string(i) +
           R"(","FP":"0","FL":")" + std::to_string(length) + R"("})";
  }
  return out + "}";
}

// `steps` hex steps, then the first four characters.
std::string hex_chain(int steps) {
  std::string out;
  for (int i = 0; i < steps; ++i) out += "hex|";
  return out + "left:4";
}

// "name":["41","41",...] with n values.
std::string values_41(const std::string& name, int n) {
  std::string out = "\"" + name + "\":[";
  for (int i = 0; i < n; ++i) out += i ? R"(,"41")" : R"("41")";
  return out + "]";
}

// 96 members whose keys cycle through 40 to 57, so that "50" appears four times (texts d0 to d3) among the others
// (text o and the key): enough members that sorting them does not keep equal keys in document order by chance.
std::string scattered_duplicates() {
  std::string out = "{";
  int seen_50 = 0;
  for (int i = 0; i < 96; ++i) {
    char key[3];
    std::snprintf(key, sizeof key, "%02X", 0x40 + (i * 7) % 24);
    std::string text = std::string(key) == "50" ? "d" + std::to_string(seen_50++) : "o" + std::string(key);
    out += (i ? ",\"" : "\"") + std::string(key) + R"(":")" + text + "\"";
  }
  return out + "}";
}

// All 65,536 four-digit hex keys (about 720 KB of bundle text, near the most one message can carry), in a
// scrambled order; each text is the letter of its key's value modulo 26 ("a" for 0000). A last member repeats 8000
// with another text, which must lose.
std::string largest_table() {
  std::string out = "{";
  out.reserve(65537 * 11 + 2);
  for (uint32_t i = 0; i < 65536; ++i) {
    uint32_t key = (i * 40503u + 12345u) & 0xFFFF;
    char member[16];
    std::snprintf(member, sizeof member, "%s\"%04X\":\"%c\"", i ? "," : "", key, 'a' + key % 26);
    out += member;
  }
  return out + R"(,"8000":"duplicate"})";
}

const EvalCase kEvaluations[] = {
    // Worked examples.
    {"string", rules(R"({"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},{"FN":"label","FP":"2","FL":"4"})"),
     "010241424300", R"({"id":["513"],"label":["ABC"]})"},
    {"hex", rules(R"({"FN":"item","FS":"5A","FL":"2","FM":"true"})"), "5A0211225A0133", R"({"item":["0211","0133"]})"},
    {"hex",
     rules(
         R"({"FN":"rec","FM":"2","FL":"3","SB":{"1":{"FN":"a","FP":"0","FL":"1"},"2":{"FN":"b","FP":"1","FL":"2"}}})"),
     "0A0B0C1A1B1C", R"({"a":["0A","1A"],"b":["0B0C","1B1C"],"rec":["1"]})"},

    // Finding nothing is not a failure.
    {"hex", rules(R"({"FN":"x","FL":"2"})"), "0102", "null"},
    {"hex", rules(R"({"FN":"x","FS":"01"})"), "0102", "null"},
    {"hex", rules(R"({"FN":"x","FP":"01"})"), "0102", R"({"x":["02"]})"},  // "01" reads as the number 1

    // Positional mode, counted from the end.
    {"hex", rules(R"({"FN":"x","FP":"-4","FL":"2"})"), "00010203040506070809", R"({"x":["0607"]})"},
    {"hex", rules(R"({"FN":"x","FP":"-10","FL":"2"})"), "00010203040506070809", R"({"x":["0001"]})"},
    // Fields that end exactly at the end of the window.
    {"hex", rules(R"({"FN":"x","FP":"-2","FL":"2"})"), "00010203040506070809", R"({"x":["0809"]})"},
    {"hex", rules(R"({"FN":"x","FP":"-1","FL":"1"})"), "00010203040506070809", R"({"x":["09"]})"},
    {"hex", rules(R"({"FN":"x","FP":"-3","FL":"2","FD":{"1":{"FP":"0","FL":"1"}}})"), "00010203040506070809",
     R"({"x":["0809"]})"},
    {"hex", rules(R"({"FN":"x","FP":"-11","FL":"2"})"), "00010203040506070809", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"-1","FL":"2"})"), "00010203040506070809", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"-4"})"), "00010203040506070809", "null"},
    {"hex", rules(R"({"FN":"x","FP":"-4","FL":"0"})"), "00010203040506070809", "null"},
    {"hex", rules(R"({"FN":"x","FP":"-4","FL":"FF"})"), "00010203040506070809", "null"},
    {"hex", rules(R"({"FN":"x","FP":"-4","FL":"2","FD":{"1":{"FP":"0","FL":"1"}}})"), "00010203040506070809",
     R"({"x":["0708"]})"},
    {"hex", rules(R"({"FN":"x","FP":"-2","FL":"1","FD":{"1":{"FP":"0","FL":"2"}}})"), "0001020304",
     "unparsable field_out_of_range"},

    // Positional mode inside the window.
    {"string", rules(R"({"FN":"x","FP":"0"})"), "414243", R"({"x":["ABC"]})"},
    {"hex", rules(R"({"FN":"x","FP":"3"})"), "414243", "null"},
    {"hex", rules(R"({"FN":"x","FP":"2","FL":"1"})"), "414243", R"({"x":["43"]})"},
    {"hex", rules(R"({"FN":"x","FP":"2","FL":"2"})"), "414243", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"1","FL":"0"})"), "414243", "null"},
    {"hex", rules(R"({"FN":"x","FP":"1","FL":"0","FD":{"1":{"FP":"9","FL":"1"}}})"), "414243", "null"},
    {"string", rules(R"({"FN":"x","FP":"1","FL":"-1"})"), "41424344", R"({"x":["BC"]})"},
    {"string", rules(R"({"FN":"x","FP":"1","FL":"-3"})"), "41424344", "null"},
    {"string", rules(R"({"FN":"x","FP":"1","FL":"-4"})"), "41424344", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"1","FD":{"1":{"FP":"0","FL":"3"}}})"), "414243",
     "unparsable dynamic_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"1","FL":"1","FD":{"1":{"FP":"0","FL":"2"}}})"), "414243",
     "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"1","FD":{"1":{"FP":"0","FL":"2"}}})"), "414243", "null"},

    // Positional mode with a terminator: the first occurrence, searched from the start of the window.
    {"string", rules(R"({"FN":"x","FP":"1","FL":"FF"})"), "414243FF44", R"({"x":["BC"]})"},
    {"string", rules(R"({"FN":"x","FP":"0","FL":"FF"})"), "FF41", "null"},
    {"string", rules(R"({"FN":"x","FP":"0","FL":"FE"})"), "FF41", "null"},
    {"string", rules(R"({"FN":"x","FP":"0","FL":"FFFFFF"})"), "FFFF", "null"},
    {"string", rules(R"({"FN":"x","FP":"3","FL":"FF"})"), "41FF4243", "null"},
    {"string", rules(R"({"FN":"x","FP":"0","FL":"FF","FM":"true"})"), "41FF42FF43", R"({"x":["A"]})"},
    {"string", rules(R"({"FN":"x","FP":"1","FL":"FF","FD":{"1":{"FN":"h","FP":"0","FL":"1"}}})"), "41424344FF",
     R"({"x":["CD"]})"},

    // Search mode.
    {"string", rules(R"({"FN":"x","FP":"9F9F","FL":"1"})"), "009F9F41", R"({"x":["A"]})"},
    {"string", rules(R"({"FN":"x","FS":"9F","FP":"0","FL":"1"})"), "009F41", R"({"x":["A"]})"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"-1"})"), "AA01", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"3"})"), "AA01", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"0","FM":"true"})"), "AA01AA02AA", "null"},
    {"hex", rules(R"({"FN":"x","FS":"AABB","FL":"1"})"), "AA", "null"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"1","FD":{"1":{"FN":"n","FP":"0","FL":"1"}}})"), "00AA0141",
     R"({"x":["41"]})"},
    // Terminator after a search: the last occurrence.
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"FF"})"), "00AA4142FF43FF", R"({"x":["4142FF43"]})"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"FF"})"), "FFAA41", "null"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"FF"})"), "AA41", "null"},
    {"hex", rules(R"({"FN":"x","FS":"AA","FL":"FF","FM":"true"})"), "AA01FFAA02FF", R"({"x":["01FFAA02"]})"},

    // Length bytes: always big-endian, checked against the window when applied.
    {"hex", rules(R"({"FN":"x","FP":"2","FL":{"FL":"1","FP":"0"}})"), "0300414243", R"({"x":["414243"]})"},
    {"hex", R"({"IsBigEndian":false,"ResponseRules":[{"FN":"x","FP":"2","FL":{"FL":"2","FP":"0"}}]})", "0002414243",
     R"({"x":["4142"]})"},
    {"hex", rules(R"({"FN":"x","FP":"0","FL":{"FL":"5","FP":"0"}})"), "00000000000000",
     "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"0","FL":{"FL":"0","FP":"0"}})"), "0000", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"0","FL":{"FL":"2","FP":"1"}})"), "0000", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FP":"0","FL":{"FL":"1","FP":"-1"}})"), "0000", "unparsable field_out_of_range"},
    {"hex", rules(R"({"FN":"x","FL":{"FL":"1","FP":"5"}})"), "0000", "unparsable field_out_of_range"},

    // FD headers and dynamic values.
    {"string", rules(R"({"FN":"v","FP":"0","FL":"2","FD":{"1":{"FN":"len","FP":"0","FL":"1"}}})"), "01414243",
     R"({"v":["AB"]})"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FN":"len","FP":"0","FL":"1"}},"FC":"left:@len"})"),
     "034142434445", R"({"v":["ABC"]})"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FP":"0","FL":"1"},"2":{"FP":"0","FL":"1"}}})"), "02414243",
     R"({"v":["BC"]})"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FP":"5","FL":"1"}}})"), "414243",
     "unparsable dynamic_out_of_range"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FP":"-1","FL":"1"}}})"), "414243",
     "unparsable dynamic_out_of_range"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FP":"0","FL":"-1"}}})"), "414243",
     "unparsable dynamic_out_of_range"},
    {"string", rules(R"({"FN":"v","FP":"0","FD":{"1":{"FN":"len","FP":"0","FL":"1"}},"FC":"left:@other"})"), "034142",
     "unparsable dynamic_unresolved"},

    // Conversion failures end the evaluation.
    {"string", rules(R"({"FN":"v","FP":"0"})"), "41C3", "unparsable text_not_utf8"},
    {"small_int", rules(R"({"FN":"v","FP":"0","FL":"1"})"), "41", "unparsable short_field"},

    // FV value tables. A lookup is made only for a converted value that is not empty. Its key is the value's text;
    // for a one-byte value under "bytes" it is that byte in decimal without leading zeros ("0" to "255"), for a
    // longer bytes value the raw bytes. A member matches when its key, as the JSON reader decoded it (escapes
    // resolved), has the same length and the same bytes: no case folding, no trimming, no prefix match, and a NUL
    // byte is a byte like any other. Of several members with equal keys the first in document order wins. A match
    // replaces the value by the member's text (an empty text leaves nothing to report) and makes the rule's type
    // "string" for the rest of its application; without a match value and type stay as they were. An empty table
    // never matches. A lookup fails only when the replacement text cannot be allocated (no memory).
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"01":"one","02":"two"}})"), "02", R"({"s":["two"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"01":"one","02":"two"}})"), "03", R"({"s":["03"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{}})"), "01", R"({"s":["01"]})"},
    // Duplicates: the first in document order, wherever the others stand and however many there are.
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"02":"first","02":"second"}})"), "02", R"({"s":["first"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"03":"a","02":"b","03":"c","01":"d","03":"e"}})"), "03",
     R"({"s":["a"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":)" + scattered_duplicates() + "}"), "50", R"({"s":["d0"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":)" + scattered_duplicates() + "}"), "4F", R"({"s":["o4F"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":)" + scattered_duplicates() + "}"), "51", R"({"s":["o51"]})"},
    // Near misses: prefixes, extensions, neighbours, case, a trailing NUL; escapes are compared decoded.
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"2","FV":{"01":"a","0101":"b","0103":"c","010200":"d","0102 ":"e"}})"),
     "0102", R"({"s":["0102"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"0102":"long","0":"short","1":"tail"}})"), "01",
     R"({"s":["01"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"0a":"lower"}})"), "0A", R"({"s":["0A"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"0A\u0000":"nul","0A":"plain"}})"), "0A", R"({"s":["plain"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"0A\u0000":"nul"}})"), "0A", R"({"s":["0A"]})"},
    {"string", rules(R"({"FN":"s","FP":"0","FV":{"":"none","\u0041\u0042":"escaped"}})"), "4142",
     R"({"s":["escaped"]})"},
    {"string", rules(R"({"FN":"s","FP":"0","FV":{"\u00c9":"upper","\u00e9":"lower"}})"), "C3A9", R"({"s":["lower"]})"},
    // Single bytes under "bytes" are looked up in decimal, longer ones as raw bytes.
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"10":"ten"}})"), "0A", R"({"s":["ten"]})"},
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"010":"ten"}})"), "0A", R"({"s":[[10]]})"},
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"00":"a","0":"zero","255":"max","FF":"b"}})"), "00",
     R"({"s":["zero"]})"},
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"00":"a","0":"zero","255":"max","FF":"b"}})"), "FF",
     R"({"s":["max"]})"},
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"2","FV":{"AB":"x"}})"), "4142", R"({"s":["x"]})"},
    {"bytes", rules(R"({"FN":"s","FP":"0","FL":"2","FV":{"16706":"decimal","ab":"lower"}})"), "4142",
     R"({"s":[[65,66]]})"},
    // The largest table a bundle can carry: every two-byte key, in scrambled order, with one late duplicate.
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"s","FP":"1","FV":)" + largest_table() + "}]}",
     "AA0000AAFFFFAA8000AA7FFFAA12AA3C5A01", R"({"s":["a","p","i","h","12","3C5A01"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"01":""}})"), "01", "null"},
    {"hex", rules(R"({"FN":"s","FS":"AA","FL":"1","FM":"true","FV":{"01":"one"}})"), "AA01AA41",
     R"({"s":["one","A"]})"},
    {"hex", rules(R"({"FN":"s","FP":"0","FL":"1","FV":{"01":"one"},"FC":"hex"})"), "01", R"({"s":["6F6E65"]})"},

    // Results: one array per name, in order of first appearance; no FN reports under the empty name.
    {"hex", rules(R"({"FN":"a","FP":"0","FL":"1"},{"FN":"b","FP":"1","FL":"1"},{"FN":"a","FP":"2","FL":"1"})"),
     "010203", R"({"a":["01","03"],"b":["02"]})"},
    {"string", rules(R"({"FP":"0"})"), "41", R"({"":["A"]})"},
    {"bytes", rules(R"({"FN":"photo","FP":"0"})"), "FFD8", R"({"photo":[[255,216]]})"},

    // Sub-blocks.
    {"hex", rules(R"({"FN":"r","FP":"0","FL":"1","SB":{"1":{"FN":"c","FP":"1","FL":"1"}}})"), "0102",
     R"({"r":["01"],"c":["02"]})"},
    {"hex", rules(R"({"FN":"r","FS":"AA","FL":"1","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "00AA0102",
     R"({"r":["01"],"c":["02"]})"},
    {"hex", rules(R"({"FN":"r","FM":"0","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102", "null"},
    {"hex", rules(R"({"FN":"r","FM":"1024","SB":{"1":{"FN":"c","FP":"9","FL":"1"}}})"), "0102", "null"},
    {"hex", rules(R"({"FN":"r","FM":"1025","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable count_out_of_range"},
    {"hex", rules(R"({"FN":"r","FM":"-1","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable count_out_of_range"},
    {"hex", rules(R"({"FN":"r","FL":"1025","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable count_out_of_range"},
    {"hex", rules(R"({"FN":"r","FL":"-1","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable count_out_of_range"},
    {"hex", rules(R"({"FN":"r","FL":"1024","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     R"({"c":["01"],"r":["1"]})"},
    {"hex", rules(R"({"FN":"r","FM":"true","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102", "null"},
    {"hex", rules(R"({"FN":"r","FM":"true","FL":"2000","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable count_out_of_range"},
    {"hex",
     rules(R"({"FN":"r","FM":"@n","FL":"2","FD":{"1":{"FN":"n","FP":"0","FL":"1"}},)"
           R"("SB":{"1":{"FN":"c","FP":"1","FL":"2"}}})"),
     "02AABBCCDD", R"({"c":["AABB","CCDD"],"r":["1"]})"},
    {"hex",
     rules(R"({"FN":"r","FM":"@m","FL":"2","FD":{"1":{"FN":"n","FP":"0","FL":"1"}},)"
           R"("SB":{"1":{"FN":"c","FP":"1","FL":"2"}}})"),
     "02AABBCCDD", R"({"c":["AABB"],"r":["1"]})"},
    {"hex",
     rules(R"({"FN":"r","FM":"@n","FL":"2","FD":{"1":{"FN":"n","FP":"0","FL":"1"}},)"
           R"("SB":{"1":{"FN":"c","FP":"1","FL":"2"}}})"),
     "00AABB", "null"},
    {"hex", rules(R"({"FN":"r","FD":{"1":{"FP":"4","FL":"1"}},"SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})"), "0102",
     "unparsable dynamic_out_of_range"},
    // Repetition stops at the first iteration in which no sub-rule produced anything.
    {"hex", rules(R"({"FN":"r","FM":"3","FL":"1","SB":{"1":{"FN":"c","FP":"0","FL":"1","FV":{"00":""}}}})"), "010002",
     R"({"c":["01"],"r":["1"]})"},
    // Sub-rules get padding 00 00 and little-endian order, and the current type.
    {"string",
     R"({"IsBigEndian":true,"LeftPadding":"41","ResponseRules":[{"FN":"t","FP":"0","FL":"2","ResponseType":"small_int"},)"
     R"({"FN":"r","SB":{"1":{"FN":"c","FP":"0","FL":"2","ResponseType":"small_int"},"2":{"FN":"s","FP":"2"}}},)"
     R"({"FN":"u","FP":"2"}]})",
     "002A414243", R"({"t":["42"],"c":["10752"],"s":["ABC"],"r":["1"],"u":["BC"]})"},
    {"hex",
     rules(
         R"({"FN":"r","FP":"0","FL":"1","ResponseType":"bytes","FV":{"1":"one"},"SB":{"1":{"FN":"c","FP":"1","FL":"1"}}})"),
     "0141", R"({"r":["one"],"c":["A"]})"},
    {"hex", rules(sb_chain(8)), "01", R"({"leaf":["01"],"":["1","1","1","1","1","1","1","1"]})"},
    {"hex", rules(sb_chain(9)), "01", "unparsable sb_depth_exceeded"},

    // Version-1 record splits without length bytes.
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "AA0102AA03", R"({"x":["AA0102"]})"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "AA0102AA0304", R"({"x":["AA0102","AA0304"]})"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "01AA0203", R"({"x":["01","AA0203"]})"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "AAAA0102", R"({"x":["AAAA0102"]})"},
    {"hex", R"({"Split":"AAAA","ResponseRules":[{"FN":"x","FP":"0"}]})", "AAAA01AAAA02",
     R"({"x":["AAAA01","AAAA02"]})"},
    {"hex", R"({"Split":"AAAA","ResponseRules":[{"FN":"x","FP":"0"}]})", "AAAAAA01", R"({"x":["AAAAAA01"]})"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "0102", "null"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"0"}]})", "010203", R"({"x":["010203"]})"},
    {"hex", R"({"Split":null,"SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "0102", R"({"x":["0102"]})"},

    // Record splits with length bytes.
    {"string", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"2"}]})", "70024142700143",
     R"({"x":["AB","C"]})"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "0102700141",
     R"({"x":["0102","700141"]})"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "700141000142",
     R"({"x":["700141000142"]})"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "700241",
     "unparsable declared_length_exceeds_payload"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "70",
     "unparsable missing_length_byte"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "70014100",
     "unparsable missing_length_byte"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "7001410005",
     "unparsable declared_length_exceeds_payload"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "010203",
     R"({"x":["010203"]})"},
    {"hex", R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"x","FP":"0"}]})", "0102", "null"},
    {"hex", R"({"Split":"70","SplitLengthPos":0,"ResponseRules":[{"FN":"x","FP":"0"}]})", "7001",
     "unparsable declared_length_exceeds_payload"},  // with position 0 the marker is its own length byte
    {"hex", R"({"Split":"01","SplitLengthPos":0,"ResponseRules":[{"FN":"x","FP":"0"}]})", "01AA01BB",
     R"({"x":["01AA","01BB"]})"},

    // Budgets.
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"9"}]})", repeat("AA0000", 1024), "null"},
    {"hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"9"}]})", repeat("AA0000", 1025),
     "unparsable record_visits_exceeded"},
    {"hex",
     R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"9"},{"FN":"x","FP":"9"},{"FN":"x","FP":"9"},{"FN":"x","FP":"9"}]})",
     repeat("AA0000", 1024), "null"},
    {"hex",
     R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"9"},{"FN":"x","FP":"9"},{"FN":"x","FP":"9"},{"FN":"x","FP":"9"},{"FP":"9"}]})",
     repeat("AA0000", 1024), "unparsable rule_applications_exceeded"},
    {"hex",
     rules(
         R"({"FN":"r","FM":"1024","SB":{"1":{"FP":"5"},"2":{"FP":"5"},"3":{"FP":"5"},"4":{"FN":"c","FP":"0","FL":"1"}}})"),
     "41", "unparsable rule_applications_exceeded"},
    {"hex",
     rules(
         R"({"FN":"r","FM":"1023","SB":{"1":{"FP":"5"},"2":{"FP":"5"},"3":{"FP":"5"},"4":{"FN":"c","FP":"0","FL":"1"}}})"),
     "41", "<many>"},
    {"hex", rules(R"({"FN":"x","FS":"41","FL":"0","FM":"true"})"), repeat("41", 5000), "null"},
    // Work inside applications (repeated iterations, header bytes, what FC steps add) shares one allowance of
    // sixteen 64 KiB answers. A sub-block that repeats a rule stepping through a 64 KiB answer: 16 passes fit.
    {"hex", rules(sb_stepping(16)), repeat("41", 65536), "{" + values_41("c", 16) + R"(,"r":["1"]})"},
    {"hex", rules(sb_stepping(17)), repeat("41", 65536), "unparsable rule_applications_exceeded"},
    // A repeating rule whose header is read again on every iteration without being consumed.
    // 511 iterations read 2048 header bytes each and fit; the 512th does not.
    {"hex", rules(R"({"FN":"x","FS":"00","FL":"1","FM":"true","FD":)" + fd_entries(1, 2048) + "}"),
     repeat("00", 1022) + repeat("41", 3076), "{" + values_41("x", 511) + "}"},
    {"hex", rules(R"({"FN":"x","FS":"00","FL":"1","FM":"true","FD":)" + fd_entries(1, 2048) + "}"),
     repeat("00", 1024) + repeat("41", 3074), "unparsable rule_applications_exceeded"},
    // The largest header (16 entries of 64 KiB) can be read once per answer.
    {"hex", rules(R"({"FM":"0","SB":{"1":{"FP":"0"}},"FD":)" + fd_entries(16, 65536) + "}"), repeat("41", 65536),
     "null"},
    {"hex",
     rules(R"({"FM":"0","SB":{"1":{"FP":"0"}},"FD":)" + fd_entries(16, 65536) + R"(},{"FP":"0","FD":)" +
           fd_entries(1, 1) + "}"),
     repeat("41", 65536), "unparsable rule_applications_exceeded"},
    // Each hex step doubles the value: four on a 64 KiB field fit, five do not.
    {"bytes", rules(R"({"FN":"v","FP":"0","FC":")" + hex_chain(4) + R"("})"), repeat("41", 65536), R"({"v":["3333"]})"},
    {"bytes", rules(R"({"FN":"v","FP":"0","FC":")" + hex_chain(5) + R"("})"), repeat("41", 65536),
     "unparsable rule_applications_exceeded"},
};

TEST(RuleApplication, DescriptionsCutAnswersIntoFields) {
  for (const auto& c : kEvaluations) {
    SCOPED_TRACE((c.desc.size() > 240 ? c.desc.substr(0, 240) + "..." : c.desc) + " on " +
                 (c.answer.size() > 40 ? c.answer.substr(0, 40) + "..." : c.answer));
    std::string got = parse_with_plan(v1_plan(c.type, c.desc), from_hex(c.answer));
    if (c.expected == "<many>") {
      EXPECT_EQ(got.rfind("{\"c\":[", 0), 0u) << got.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(RuleApplication, EveryAnswerStartsWithFreshBudgets) {
  std::string plan = v1_plan("hex", R"({"Split":"AA","ResponseRules":[{"FN":"x","FP":"9"}]})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parse_with_plan(plan, from_hex(repeat("AA0000", 1024))), "null");
}

TEST(RuleApplication, ProducedFlagReportsAppendsOfThisApplication) {
  JsonPtr json = parse_json(R"({"FN":"r","SB":{"1":{"FN":"c","FP":"0","FL":"1"}}})");
  ASSERT_TRUE(json);
  we_rule rule{};
  ASSERT_EQ(outcome(we_rule_from_json(json->object, false, &rule)), "ok");
  we_parse_result result;
  we_parse_result_init(&result);
  we_parse_counters counters{};
  we_rule_context context{&result, &counters};
  const uint8_t answer[] = {0x41};
  bool produced = false;
  EXPECT_EQ(outcome(we_apply_rule(&rule, WE_TYPE_HEX, 0, 0, false, we_window{answer, 1}, &context, &produced)), "ok");
  EXPECT_TRUE(produced);
  EXPECT_EQ(counters.applications, 2u);
  EXPECT_EQ(counters.depth, 0u);
  EXPECT_EQ(outcome(we_apply_rule(&rule, WE_TYPE_HEX, 0, 0, false, we_window{answer, 0}, &context, &produced)), "ok");
  EXPECT_FALSE(produced);
  we_parse_result_destroy(&result);
  we_rule_free_contents(&rule);
}

TEST(RuleApplication, ChunkListsGrowFromEightByDoubling) {
  we_chunks chunks;
  we_chunks_init(&chunks);
  const uint8_t byte = 0;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(outcome(we_chunks_push(&chunks, we_window{&byte, 1})), "ok");
    EXPECT_EQ(chunks.capacity, i < 8 ? 8u : 16u);
  }
  EXPECT_EQ(chunks.count, 9u);
  we_chunks_destroy(&chunks);
  EXPECT_EQ(chunks.items, nullptr);
}

}  // namespace
