#pragma once
// Helpers shared by the bundle tests: JSON texts in, outcome lines out, so that table rows read as the contract.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/model.h"
#include "bundle/parser.h"
#include "bundle/types.h"
#include "json/json.h"
#include "support/hex.h"
#include "support/json_text.h"

// "ok", "invalid FIELD REASON @INDEX" (field "-" when none), "unparsable REASON" or "no_memory".
inline std::string outcome(const we_apdu_error& error) {
  switch (error.status) {
    case WE_APDU_OK:
      return "ok";
    case WE_APDU_INVALID:
      return std::string("invalid ") + (error.field ? error.field : "-") + " " + (error.reason ? error.reason : "-") +
             " @" + std::to_string(error.index);
    case WE_APDU_UNPARSABLE:
      return std::string("unparsable ") + (error.reason ? error.reason : "-");
    case WE_APDU_NO_MEMORY:
      return "no_memory";
  }
  return "?";
}

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  return bytes_of(hex);
}

inline std::string object_text(const JsonObject* object) {
  if (!object) return "null";
  UTF8String text;
  UTF8String_init(&text);
  std::string out = JsonObject_toString(object, &text)
                        ? std::string(reinterpret_cast<const char*>(text.data), text.length)
                        : "<unwritable>";
  UTF8String_destroy(&text);
  return out;
}

// Reads a standalone plan object text and parses the answer with it: the result object's text, "null", or the
// failure's outcome line (reading faults prefixed "plan: ").
inline std::string parse_with_plan(const std::string& plan_text, const std::vector<uint8_t>& answer) {
  JsonPtr json = parse_json(plan_text);
  if (!json || json->kind != JSON_OBJECT) return "<bad test json>";
  we_apdu_plan plan;
  we_apdu_error error = we_apdu_plan_from_json(json->object, &plan);
  if (!we_apdu_error_ok(&error)) return "plan: " + outcome(error);
  JsonObject* object = nullptr;
  error = we_apdu_parse(&plan, we_window{answer.data(), answer.size()}, &object);
  std::string out = we_apdu_error_ok(&error) ? object_text(object) : outcome(error);
  if (!we_apdu_error_ok(&error) && object) out += " <object left behind>";
  JsonObject_free(object);
  we_apdu_plan_destroy(&plan);
  return out;
}

inline std::string v1_plan(const std::string& type, const std::string& desc) {
  return R"({"version":1,"ResponseType":")" + type + R"(","ResponseDesc":)" + desc + "}";
}

inline std::string v2_plan(const std::string& type, const std::string& plan) {
  return R"({"version":2,"ResponseType":")" + type + R"(","responsePlan":)" + plan + "}";
}

inline std::string repeat(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}
