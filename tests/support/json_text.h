#pragma once
// JSON text in and out for test tables: one parse helper for every suite.

#include <memory>
#include <string>

#include "json/json.h"

struct JsonValueDeleter {
  void operator()(JsonValue* value) const { JsonValue_free(value); }
};
using JsonPtr = std::unique_ptr<JsonValue, JsonValueDeleter>;

// The parsed document, or null when the text is not one JSON document.
inline JsonPtr parse_json(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return nullptr;
  return JsonPtr(value);
}

// The compact text of a value, or "<unwritable>".
inline std::string json_text(const JsonValue* value) {
  UTF8String out;
  UTF8String_init(&out);
  std::string result = JsonValue_toString(value, &out) ? std::string(UTF8String_view(&out)) : "<unwritable>";
  UTF8String_destroy(&out);
  return result;
}

// The compact text of a document, or "<invalid>" when it does not parse, or "<unwritable>".
inline std::string round_trip(const std::string& text) {
  JsonPtr value = parse_json(text);
  return value ? json_text(value.get()) : "<invalid>";
}
