#pragma once
// The command bundle: the decrypted array of command objects read into commands, each with its APDU bytes and
// the plan (version-1 description or version-2 tree) that cuts the card's answer into fields.

#include <cstddef>
#include <cstdint>

#include "bundle/parser_v2.h"
#include "bundle/rules.h"
#include "bundle/types.h"
#include "json/json_value.h"

constexpr uint64_t WE_DEFAULT_TIMEOUT_MS = 30000;
constexpr uint64_t WE_MAX_TIMEOUT_MS = 120000;

struct we_apdu_plan {
  int kind;  // 1 description, 2 plan tree
  we_response_type response_type;
  bool has_desc;
  we_response_desc desc;
  bool has_plan;
  we_plan_v2 plan;
};

struct we_apdu_command {
  const char* name;  // view into the bundle's JSON copy; never empty
  size_t name_length;
  uint8_t* apdu;  // owned; wiped on destroy
  size_t apdu_length;
  bool require_fingerprint;
  uint64_t timeout_ms;
  we_apdu_plan plan;
};

struct we_apdu_bundle {
  size_t count;
  we_apdu_command* commands;
  JsonArray* json;  // owned deep copy; the commands' texts are views into it
};

we_apdu_error we_apdu_bundle_from_json(const JsonArray* array, we_apdu_bundle* bundle);
void we_apdu_bundle_destroy(we_apdu_bundle* bundle);
we_apdu_error we_apdu_plan_from_json(const JsonObject* object, we_apdu_plan* plan);
void we_apdu_plan_destroy(we_apdu_plan* plan);
