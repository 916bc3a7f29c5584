// Parse and write throughput of our JSON library beside RapidJSON's DOM on the documents the host really sees.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

#include "json/json.h"

namespace {

// Builds a request of about 1 MiB. The payload starts as 1048512 'A's, and every 61st character is
// replaced by a lowercase letter chosen by its index, so the text is not one repeated byte. For
// example, i=61 gives 'a'+61%26 = 'j'. The payload sits as the string p.data inside a small
// request object.
std::string request_frame() {
  std::string payload(1024 * 1024 - 64, 'A');
  for (size_t i = 0; i < payload.size(); i += 61) payload[i] = static_cast<char>('a' + i % 26);
  return R"({"i":"1.a","c":13,"p":{"reader":0,"data":")" + payload + R"("}})";
}

// A flat record with two large integers and a 392-character string that cycles through the 52
// letters. Index 52 wraps back to 'A'.
std::string key_record() {
  std::string modulus;
  for (int i = 0; i < 392; ++i)
    modulus += static_cast<char>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[i % 52]);
  return R"({"kind":"signing","id":"fallback","state":"active","notBefore":1700000000000,"notAfter":1900000000000,)"
         R"("publicKey":")" +
         modulus + R"(","keyId":"q1w2e3r4t5y6u7i8o9p0a1"})";
}

// An array of 50 objects that differ only in the "name<i>" field. Each holds rule arrays and
// objects nested several levels deep.
std::string bundle() {
  std::string out = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) out += ",";
    out += R"({"apdu":"00A4040007A0000002471001","fingerprint":false,"timeout":5000,"ResponseDesc":{"Type":"TLV",)"
           R"("Rules":[{"Name":"name)" +
           std::to_string(i) +
           R"(","Tag":"5F20","Type":"ASCII","Children":[{"Name":"inner","Offset":2,"Length":4,"Type":"HEX"},)"
           R"({"Name":"flag","Offset":6,"Length":1,"Type":"UINT","FV":{"1":"on","0":"off"}}]},)"
           R"({"Name":"date","Tag":"5F24","Type":"BCD","FC":[{"op":"reverse"},{"op":"pad","value":"00"}]}]}})";
  }
  return out + "]";
}

// 62 opening brackets, then an object whose "deep" member is an array, so the innermost array sits
// at depth 64. This matches the name nested_64.
std::string nested64() {
  return std::string(62, '[') + R"({"deep":[1,2,3]})" + std::string(62, ']');
}

// 10000 integers from (i*7919)%1000, each in 0..999. For example, i=1 gives 919 and i=2 gives
// 15838%1000 = 838.
std::string numbers() {
  std::string out = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) out += ",";
    out += std::to_string((i * 7919) % 1000);
  }
  return out + "]";
}

// The function-local static array is built on the first call, before that benchmark's timed loop,
// and is then shared by every benchmark. which must be 0..4, in the same order as kNames.
const std::string& document(int which) {
  static const std::string docs[] = {request_frame(), key_record(), bundle(), nested64(), numbers()};
  return docs[which];
}

// Each iteration loads a fresh stream over the text, parses it into a tree and frees the tree, so
// allocation and freeing are timed too. Throughput counts input bytes.
void parse_fenu(benchmark::State& state, int which) {
  const std::string& text = document(which);
  for (auto _ : state) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    JsonValue* value = nullptr;
    if (!JsonValue_parse(&value, true, &stream)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
    JsonValue_free(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The Document is built and destroyed inside each iteration, so its freeing is timed, as in
// parse_fenu.
void parse_rapidjson(benchmark::State& state, int which) {
  const std::string& text = document(which);
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parses once before the loop so only serialisation is timed. Throughput counts output bytes,
// taken from the last iteration's length.
void write_fenu(benchmark::State& state, int which) {
  const std::string& text = document(which);
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return state.SkipWithError("parse failed");
  size_t written = 0;
  for (auto _ : state) {
    UTF8String out;
    UTF8String_init(&out);
    if (!JsonValue_toString(value, &out)) state.SkipWithError("write failed");
    written = out.length;
    UTF8String_destroy(&out);
  }
  JsonValue_free(value);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void write_rapidjson(benchmark::State& state, int which) {
  const std::string& text = document(which);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  size_t written = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    written = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

// Order must match the docs array in document(), since both are indexed by the same i.
const char* const kNames[] = {"request_1mib", "key_record", "bundle_50", "nested_64", "numbers_10k"};

// Registers 20 benchmarks, four per document. RegisterBenchmark passes i on to each function as
// its which argument.
int register_all() {
  for (int i = 0; i < 5; ++i) {
    std::string name = kNames[i];
    benchmark::RegisterBenchmark(("parse/" + name + "/fenu").c_str(), parse_fenu, i);
    benchmark::RegisterBenchmark(("parse/" + name + "/rapidjson").c_str(), parse_rapidjson, i);
    benchmark::RegisterBenchmark(("write/" + name + "/fenu").c_str(), write_fenu, i);
    benchmark::RegisterBenchmark(("write/" + name + "/rapidjson").c_str(), write_rapidjson, i);
  }
  return 0;
}

// Dynamic initialisation of this namespace-scope constant runs register_all before
// BENCHMARK_MAIN's main lists and runs the benchmarks.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
