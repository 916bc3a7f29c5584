// Answer-parsing throughput for 64 KiB answers under a realistic version-1 description and a version-2 tree of
// nested TLV splits, beside the most work a small hostile plan can ask for within the limits, a large value table
// looked up a million times (beside the same parse without it), and the time to read a 50-command bundle and one
// with a large value table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/model.h"
#include "bundle/parser.h"
#include "json/json.h"

namespace {

JsonValue* parse_json(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) {
    std::fprintf(stderr, "benchmark JSON does not parse\n");
    std::abort();
  }
  return value;
}

struct Bundle {
  explicit Bundle(const std::string& text) {
    JsonValue* value = parse_json(text);
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    JsonValue_free(value);
    if (!we_apdu_error_ok(&error)) {
      std::fprintf(stderr, "benchmark bundle is invalid: %s %s\n", error.field ? error.field : "-", error.reason);
      std::abort();
    }
  }
  ~Bundle() { we_apdu_bundle_destroy(&bundle); }
  we_apdu_bundle bundle;
};

// 1024 records of 64 bytes: 5A, length 62, a count byte, 45 data bytes, 16 text bytes.
const std::string kV1Bundle =
    R"J([{"Name":"records","Apdu":"00B20104","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{)J"
    R"J("Split":"5A","SplitLengthPos":1,"IsBigEndian":true,"ResponseRules":[)J"
    R"J({"FN":"len","FP":"1","FL":"2","ResponseType":"small_int"},)J"
    R"J({"FN":"val","FP":"2","FL":"46","FD":{"1":{"FN":"n","FP":"0","FL":"1"}},"FC":"hex(left:@n)","ResponseType":"bytes"},)J"
    R"J({"FN":"kind","FP":"3","FL":"1","ResponseType":"bytes","FV":{"1":"one","2":"two","3":"three"}},)J"
    R"J({"FN":"text","FP":"-16","FL":"16","ResponseType":"string"}]}}])J";

std::vector<uint8_t> v1_answer() {
  std::vector<uint8_t> answer;
  for (int r = 0; r < 1024; ++r) {
    answer.push_back(0x5A);
    answer.push_back(62);
    answer.push_back(16);
    for (int i = 0; i < 45; ++i) answer.push_back(static_cast<uint8_t>(1 + (r + i) % 3));
    for (int i = 0; i < 16; ++i) answer.push_back(static_cast<uint8_t>('a' + (r + i) % 26));
  }
  return answer;
}

// 256 groups of 256 bytes (E1, 254), each holding three TLV records (C1 with 83, 83 and 82 value bytes).
const std::string kV2Bundle =
    R"J([{"Name":"tlv","Apdu":"00CA00FF","RequireFingerPrint":0,"ResponseType":"hex","responsePlan":{"version":2,)J"
    R"J("root":{"split":{"marker":"E1","lengthPos":1,"maxRecords":256},"children":[)J"
    R"J({"rules":[{"FN":"group","FP":"1","FL":"1"}]},)J"
    R"J({"split":{"marker":"C1","lengthPos":1,"maxRecords":4},"children":[{"rules":[)J"
    R"J({"FN":"len","FP":"1","FL":"1"},{"FN":"name","FP":"2","FL":"16","ResponseType":"string"},)J"
    R"J({"FN":"value","FP":"18","FL":"-2"},{"FN":"crc","FP":"-2","FL":"2"}]}]}]}}}])J";

std::vector<uint8_t> v2_answer() {
  std::vector<uint8_t> answer;
  for (int g = 0; g < 256; ++g) {
    answer.push_back(0xE1);
    answer.push_back(254);
    for (int length : {83, 83, 82}) {
      answer.push_back(0xC1);
      answer.push_back(static_cast<uint8_t>(length));
      for (int i = 0; i < length; ++i) {
        answer.push_back(i < 16 ? static_cast<uint8_t>('A' + (g + i) % 26) : static_cast<uint8_t>((g * 7 + i) & 0x7F));
      }
    }
  }
  return answer;
}

void parse_answer(benchmark::State& state, const std::string& bundle_text, const std::vector<uint8_t>& answer) {
  Bundle b(bundle_text);
  size_t text_length = 0;
  for (auto _ : state) {
    JsonObject* object = nullptr;
    we_apdu_error error = we_apdu_parse(&b.bundle.commands[0].plan, we_window{answer.data(), answer.size()}, &object);
    if (!we_apdu_error_ok(&error) || !object) {
      state.SkipWithError(error.reason ? error.reason : "no object");
      break;
    }
    benchmark::DoNotOptimize(object);
    if (text_length == 0) {
      UTF8String text;
      UTF8String_init(&text);
      if (JsonObject_toString(object, &text)) text_length = text.length;
      UTF8String_destroy(&text);
    }
    JsonObject_free(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
  state.counters["result_bytes"] = static_cast<double>(text_length);
}

// A plan that asks for far more work than the answer holds. Reports whether the parse was refused, and why.
void parse_hostile(benchmark::State& state, const std::string& bundle_text, const std::vector<uint8_t>& answer) {
  Bundle b(bundle_text);
  const char* outcome = "parsed";
  for (auto _ : state) {
    JsonObject* object = nullptr;
    we_apdu_error error = we_apdu_parse(&b.bundle.commands[0].plan, we_window{answer.data(), answer.size()}, &object);
    if (error.status == WE_APDU_NO_MEMORY) {
      state.SkipWithError("out of memory");
      break;
    }
    outcome = we_apdu_error_ok(&error) ? "parsed" : error.reason;
    benchmark::DoNotOptimize(object);
    JsonObject_free(object);
  }
  state.SetLabel(outcome);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}

// Under 900 bytes: a sub-block repeated 1024 times, each time applying a rule that steps through the answer two
// bytes at a time and reads 30,000 header bytes (16 FD entries) on every step, its values mapped to nothing.
std::string hostile_headers_bundle() {
  std::string fd;
  for (int i = 1; i <= 16; ++i) {
    fd += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\":") + R"({"FN":"d)" + std::to_string(i) +
          R"(","FP":"0","FL":"1875"})";
  }
  return R"J([{"Name":"x","Apdu":"00","RequireFingerPrint":0,"ResponseType":"string","ResponseDesc":{)J"
         R"J("ResponseRules":[{"FN":"r","FM":"1024","SB":{"1":{"FN":"p","FP":"0","FL":"1","ResponseType":"hex"},)J"
         R"J("2":{"FS":"00","FL":"1","FM":"true","FV":{"A":""},"FD":{)J" +
         fd + "}}}}]}}]";
}

// 29,998 zero bytes, then 30,002 letters A: every step finds a zero and a letter after the header.
std::vector<uint8_t> hostile_headers_answer() {
  std::vector<uint8_t> answer(60000, 'A');
  for (size_t i = 0; i < 29998; ++i) answer[i] = 0;
  return answer;
}

// The most repetition accepted: 16 passes of a rule that steps through a 64 KiB answer one byte at a time.
const std::string kStepping =
    R"J([{"Name":"x","Apdu":"00","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[)J"
    R"J({"FN":"r","FM":"16","SB":{"1":{"FN":"c","FP":"0","FL":"1"},"2":{"FS":"41","FL":"0","FM":"true"}}}]}}])J";

// Sixteen hex steps, each doubling the value, on a 64 KiB field.
const std::string kHexChain =
    R"J([{"Name":"x","Apdu":"00","RequireFingerPrint":0,"ResponseType":"bytes","ResponseDesc":{"ResponseRules":[)J"
    R"J({"FN":"v","FP":"0","FC":"hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|hex|left:4"}]}}])J";

void BM_ParseHostileRepeatedHeaders60000(benchmark::State& state) {
  parse_hostile(state, hostile_headers_bundle(), hostile_headers_answer());
}
void BM_ParseMostRepetitionAccepted64KiB(benchmark::State& state) {
  parse_hostile(state, kStepping, std::vector<uint8_t>(65536, 'A'));
}
void BM_ParseHostileHexChain64KiB(benchmark::State& state) {
  parse_hostile(state, kHexChain, std::vector<uint8_t>(65536, 'A'));
}

// A bundle of about 220 KB: one rule steps through the answer three bytes at a time (a zero, then a two-byte key)
// and looks every key up in a table of `entries` four-digit members; a sub-block re-applies it `passes` times. Its
// values are emptied (FC left:0) so that the result stays small, and a second sub-rule reports one byte per pass so
// that the passes go on. With 20,000 entries and 50 passes it makes a million lookups, about what the work
// allowance lets one answer ask for; 0 entries is the same parse without a table, as reference.
std::string value_table_bundle(int entries, int passes) {
  std::string table;
  for (int i = 0; i < entries; ++i) {
    char member[24];
    std::snprintf(member, sizeof member, "%s\"%04X\":\"%c\"", i ? "," : "", i, 'a' + i % 26);
    table += member;
  }
  return R"J([{"Name":"t","Apdu":"00B00000","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{)J"
         R"J("ResponseRules":[{"FN":"r","FM":")J" +
         std::to_string(passes) + R"J(","SB":{"1":{"FS":"00","FL":"2","FM":"true","FC":"left:0","FV":{)J" + table +
         R"J(}},"2":{"FN":"k","FP":"0","FL":"1"}}}]}}])J";
}

// 60,000 bytes: 20,000 records of 00 FF and a byte, keys that none of the table's members has.
std::vector<uint8_t> value_table_answer() {
  std::vector<uint8_t> answer;
  for (int i = 0; i < 20000; ++i) {
    answer.push_back(0x00);
    answer.push_back(0xFF);
    answer.push_back(static_cast<uint8_t>(i));
  }
  return answer;
}

void BM_ParseValueTable60000(benchmark::State& state) {
  parse_answer(state, value_table_bundle(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))),
               value_table_answer());
}

// Reading the 20,000-member bundle, its table's index included.
void BM_ReadBundleValueTable20000(benchmark::State& state) {
  std::string text = value_table_bundle(20000, 1);
  JsonValue* value = parse_json(text);
  for (auto _ : state) {
    we_apdu_bundle bundle;
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    if (!we_apdu_error_ok(&error)) {
      state.SkipWithError("bundle did not read");
      break;
    }
    we_apdu_bundle_destroy(&bundle);
  }
  JsonValue_wipeAndFree(value);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseV1Records64KiB(benchmark::State& state) {
  parse_answer(state, kV1Bundle, v1_answer());
}
void BM_ParseV2NestedTlv64KiB(benchmark::State& state) {
  parse_answer(state, kV2Bundle, v2_answer());
}

std::string fifty_commands() {
  std::string text = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) text += ",";
    char apdu[32];
    std::snprintf(apdu, sizeof apdu, "00 A4 04 00 %02X", i);
    text += R"({"Name":"cmd)" + std::to_string(i) + R"(","Apdu":")" + apdu + R"(","RequireFingerPrint":)" +
            (i % 5 == 0 ? "1" : "0") + R"(,"Timeout":)" + std::to_string(1000 + i) + R"(,"ResponseType":"hex",)";
    if (i % 2 == 0) {
      text +=
          R"J("ResponseDesc":{"Split":"5A","SplitLengthPos":1,"LeftPadding":"0x20","ResponseRules":[)J"
          R"J({"FN":"a","FP":"0","FL":"2","ResponseType":"small_int"},)J"
          R"J({"FN":"b","FP":"2","FD":{"1":{"FN":"n","FP":"0","FL":"1"}},"FC":"hex(left:@n)"},)J"
          R"J({"FN":"c","FS":"9F","FL":"1","FM":"true","FV":{"01":"one","02":"two"}},)J"
          R"J({"FN":"d","FM":"2","FL":"3","SB":{"1":{"FN":"e","FP":"0","FL":"1"},"2":{"FN":"f","FP":"1","FL":"2"}}}]}})J";
    } else {
      text += R"J("responsePlan":{"version":2,"root":{"split":{"marker":"E1","lengthPos":1,"maxRecords":16},)J"
              R"J("children":[{"rules":[{"FN":"g","FP":"1","FL":"1"}]},{"split":{"marker":"C1","maxRecords":16},)J"
              R"J("children":[{"rules":[{"FN":"t","FP":"2","ResponseType":"string"}]}]}]}}})J";
    }
  }
  return text + "]";
}

void BM_ReadBundle50Commands(benchmark::State& state) {
  JsonValue* value = parse_json(fifty_commands());
  for (auto _ : state) {
    we_apdu_bundle bundle;
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    if (!we_apdu_error_ok(&error) || bundle.count != 50) {
      state.SkipWithError("bundle did not read");
      break;
    }
    we_apdu_bundle_destroy(&bundle);
  }
  JsonValue_free(value);
}

void BM_ParseTextAndReadBundle50Commands(benchmark::State& state) {
  std::string text = fifty_commands();
  for (auto _ : state) {
    JsonValue* value = parse_json(text);
    we_apdu_bundle bundle;
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    if (!we_apdu_error_ok(&error)) {
      state.SkipWithError("bundle did not read");
      break;
    }
    we_apdu_bundle_destroy(&bundle);
    JsonValue_wipeAndFree(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ParseV1Records64KiB);
BENCHMARK(BM_ParseV2NestedTlv64KiB);
BENCHMARK(BM_ParseValueTable60000)
    ->ArgNames({"entries", "passes"})
    ->Args({0, 1})
    ->Args({20000, 1})
    ->Args({0, 50})
    ->Args({20000, 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHostileRepeatedHeaders60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMostRepetitionAccepted64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHostileHexChain64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBundle50Commands);
BENCHMARK(BM_ReadBundleValueTable20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTextAndReadBundle50Commands);
BENCHMARK_MAIN();
