// Answer parsing over pairs of (valid bundle, arbitrary answer): never a crash or leak, failures are answer faults
// or out of memory with no object, and every result object writes as valid JSON.
//
// Input: a bundle text, a zero byte, then the answer; or a zero byte, the number of a built-in bundle, then the
// answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bundle/model.h"
#include "bundle/parser.h"
#include "json/json.h"

namespace {

constexpr const char* kBuiltins[] = {
    // version 1: records with length bytes, FD headers, FC chains, value tables, sub-blocks, repeats
    R"J([{"Name":"v1","Apdu":"00B0","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"Split":"5A",)J"
    R"J("SplitLengthPos":1,"LeftPadding":"20","RightPadding":"00","IsBigEndian":true,"ResponseRules":[)J"
    R"J({"FN":"tag","FP":"0","FL":"1"},{"FN":"n","FP":"1","FL":"2","ResponseType":"small_int"},)J"
    R"J({"FN":"val","FP":"2","FD":{"1":{"FN":"k","FP":"0","FL":"1"}},"FC":"bytes|hex(left:@k)","ResponseType":"bytes"},)J"
    R"J({"FN":"kind","FP":"-1","FL":"1","ResponseType":"bytes","FV":{"1":"one","65":"A"}},)J"
    R"J({"FN":"txt","FS":"3A","FL":"FF","ResponseType":"string"},)J"
    R"J({"FN":"rep","FS":"01","FL":"1","FM":"true","ResponseType":"Dec"},)J"
    R"J({"FN":"blk","FM":"@k","FL":{"FL":"1","FP":"1"},"FD":{"1":{"FN":"k","FP":"2","FL":"1"}},)J"
    R"J("SB":{"1":{"FN":"a","FP":"0","FL":"1","ResponseType":"bool"},"2":{"FN":"b","FP":"1","FL":"-1","ResponseType":"userInfo"}}}]}}])J",
    // version 1 without a split: positions from the end, terminators, big_int
    R"J([{"Name":"v1b","Apdu":"00CA","RequireFingerPrint":0,"ResponseType":"string","ResponseDesc":{"ResponseRules":[)J"
    R"J({"FN":"head","FP":"0","FL":"4","ResponseType":"big_int"},{"FN":"tail","FP":"-3","FL":"2","ResponseType":"hex"},)J"
    R"J({"FN":"term","FP":"1","FL":"00","FM":"true"},{"FN":"left","FP":"0","FC":"left:3|right:1"},)J"
    R"J({"FN":"mid","FP":"2","FL":"-2","ResponseType":"Right"}]}}])J",
    // version 2: nested TLV groups
    R"J([{"Name":"v2","Apdu":"00CB","RequireFingerPrint":1,"ResponseType":"hex","responsePlan":{"version":2,)J"
    R"J("IsBigEndian":1,"root":{"split":{"marker":"E1","lengthPos":1,"maxRecords":64},"children":[)J"
    R"J({"rules":[{"FN":"group","FP":"1","FL":"1"}]},)J"
    R"J({"split":{"marker":"C1","lengthPos":1,"maxRecords":64},"children":[{"rules":[{"FN":"tag","FP":"2","ResponseType":"string"},)J"
    R"J({"FN":"n","FP":"2","FL":"2","ResponseType":"small_int"}]},)J"
    R"J({"split":{"marker":"D1","maxRecords":16},"children":[{"rules":[{"FN":"inner","FP":"1"}]}]}]}]}}}])J",
};

bool read_bundle(const uint8_t* text, size_t size, we_apdu_bundle* bundle) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, size);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return false;
  bool ok = false;
  if (value->kind == JSON_ARRAY) {
    we_apdu_error error = we_apdu_bundle_from_json(value->array, bundle);
    ok = we_apdu_error_ok(&error);
  }
  JsonValue_wipeAndFree(value);
  return ok;
}

void check_writes_as_json(const JsonObject* object) {
  UTF8String text;
  UTF8String_init(&text);
  if (!JsonObject_toString(object, &text)) std::abort();
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data, text.length);
  JsonValue* again = nullptr;
  if (!JsonValue_parse(&again, true, &stream) || again->kind != JSON_OBJECT) std::abort();
  JsonValue_free(again);
  UTF8String_destroy(&text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* zero = std::memchr(data, 0, size);
  if (!zero) return 0;
  size_t split = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
  we_apdu_bundle bundle;
  const uint8_t* answer = data + split + 1;
  size_t answer_length = size - split - 1;
  bool ok = false;
  if (split == 0) {
    if (answer_length == 0) return 0;
    const char* text = kBuiltins[answer[0] % (sizeof kBuiltins / sizeof kBuiltins[0])];
    ok = read_bundle(reinterpret_cast<const uint8_t*>(text), std::strlen(text), &bundle);
    if (!ok) std::abort();  // the built-in bundles are valid
    ++answer;
    --answer_length;
  } else {
    ok = read_bundle(data, split, &bundle);
  }
  if (!ok) return 0;
  for (size_t i = 0; i < bundle.count; ++i) {
    JsonObject* object = nullptr;
    we_apdu_error error = we_apdu_parse(&bundle.commands[i].plan, we_window{answer, answer_length}, &object);
    if (we_apdu_error_ok(&error)) {
      if (object) check_writes_as_json(object);
      if (!object && answer_length == 0) std::abort();
    } else if (object || (error.status != WE_APDU_UNPARSABLE && error.status != WE_APDU_NO_MEMORY) ||
               (error.status == WE_APDU_UNPARSABLE && !error.reason)) {
      std::abort();
    }
    JsonObject_free(object);
  }
  we_apdu_bundle_destroy(&bundle);
  return 0;
}
