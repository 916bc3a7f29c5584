// Any document that parses must write back, and its text must parse again to an equal value.
#include <cstdlib>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, data, size);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return 0;
  UTF8String text;
  UTF8String_init(&text);
  if (!JsonValue_toString(value, &text)) std::abort();
  JsonByteStream_loadFromBuffer(&stream, text.data, text.length);
  JsonValue* again = nullptr;
  if (!JsonValue_parse(&again, true, &stream)) std::abort();
  if (!JsonValue_equals(value, again)) {
    // Only NaN could differ, and the grammar has no way to write one.
    std::abort();
  }
  JsonValue copy;
  if (!JsonValue_copy(&copy, value) || !JsonValue_equals(&copy, value)) std::abort();
  JsonValue_wipe(&copy);
  UTF8String_destroy(&text);
  JsonValue_free(again);
  JsonValue_wipeAndFree(value);
  return 0;
}
