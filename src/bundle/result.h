#pragma once
// Parse results: field values collected by name, in order of first appearance, with a running estimate of the
// size of the JSON text they will become.

#include <cstddef>
#include <cstdint>

#include "bundle/convert.h"
#include "json/json_value.h"

constexpr size_t WE_PARSE_RESULT_MAX_SIZE = 524288;

struct we_parse_entry {
  char* name;  // owned, zero-terminated; may be empty
  size_t name_length;
  JsonArray values;
};

struct we_parse_result {
  size_t count;
  size_t capacity;
  we_parse_entry* entries;
  size_t size;  // estimated JSON text length; 2 when empty
};

void we_parse_result_init(we_parse_result* result);
void we_parse_result_destroy(we_parse_result* result);
bool we_parse_result_is_empty(const we_parse_result* result);
// 0, 2 with *reason set, or 3 out of memory.
int we_parse_result_append(we_parse_result* result, const char* name, size_t name_length, const we_value* value,
                           const char** reason);
int we_parse_result_append_empty(we_parse_result* result, const char* name, size_t name_length);
// 0, or 3 out of memory.
int we_parse_result_to_json(const we_parse_result* result, JsonObject* object);
