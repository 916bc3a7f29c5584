#pragma once
// Parse and write helpers shared by the JSON tests.

#include <string>

#include "json/json.h"

// The compact text of a document, or "<invalid>" when it does not parse, or "<unwritable>".
inline std::string round_trip(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return "<invalid>";
  UTF8String out;
  UTF8String_init(&out);
  std::string result = JsonValue_toString(value, &out) ? std::string(UTF8String_view(&out)) : "<unwritable>";
  UTF8String_destroy(&out);
  JsonValue_free(value);
  return result;
}

// Owns a parsed document for the length of a test.
struct Parsed {
  JsonValue* value = nullptr;
  explicit Parsed(const std::string& text) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    if (!JsonValue_parse(&value, true, &stream)) value = nullptr;
  }
  ~Parsed() { JsonValue_free(value); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};
