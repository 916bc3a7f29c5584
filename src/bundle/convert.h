#pragma once
// Field conversion: card bytes to the value the extension sees, FC conversion chains and the named dynamic
// values that FD headers read and FC steps and FM counts refer to.

#include <cstddef>
#include <cstdint>

#include "bundle/types.h"
#include "foundation/utf.h"

struct we_value {
  bool is_bytes;
  UTF8String text;  // when is_bytes is clear
  uint8_t* bytes;   // when is_bytes is set
  size_t length;
};

constexpr size_t WE_DYNAMICS_MAX = 16;
constexpr size_t WE_DYNAMIC_NAME_MAX = 63;

struct we_dynamic_entry {
  char name[WE_DYNAMIC_NAME_MAX + 1];
  uint8_t* data;  // null when length is 0
  size_t length;
};

struct we_dynamics {
  size_t count;
  we_dynamic_entry entries[WE_DYNAMICS_MAX];
};

struct we_fc_step {
  we_response_type type;
  bool has_parameter;
  bool is_dynamic;
  int64_t parameter;
  char dynamic_name[WE_DYNAMIC_NAME_MAX + 1];
};

constexpr size_t WE_FC_MAX_STEPS = 16;

// Status codes of the conversion operations.
enum : int {
  WE_CONVERT_OK = 0,
  WE_CONVERT_FAILED = 2,  // reason set
  WE_CONVERT_NO_MEMORY = 3,
};
// Outcomes of we_dynamics_add.
enum : int {
  WE_DYNAMIC_ADDED = 0,
  WE_DYNAMIC_REFUSED = 1,
  WE_DYNAMIC_NO_MEMORY = 3,
};

void we_value_init(we_value* value);
void we_value_destroy(we_value* value);
bool we_value_is_empty(const we_value* value);

void we_dynamics_init(we_dynamics* list);
void we_dynamics_destroy(we_dynamics* list);
int we_dynamics_add(we_dynamics* list, const char* name, size_t name_length, const uint8_t* data, size_t length);
const uint8_t* we_dynamics_get(const we_dynamics* list, const char* name, size_t* length_out);

// limit: a signed byte count for the Left and Right types; negative means none. out must be empty on entry; on
// failure the caller releases it.
int we_convert(we_response_type type, const uint8_t* bytes, size_t length, uint8_t left_padding, uint8_t right_padding,
               bool big_endian, int64_t limit, we_value* out, const char** reason);

// 0, or 1 with *reason set.
int we_fc_parse(const char* text, size_t length, we_fc_step* steps, size_t capacity, size_t* count_out,
                const char** reason);
int we_fc_apply(const we_fc_step* steps, size_t count, const we_dynamics* list, uint8_t left_padding,
                uint8_t right_padding, bool big_endian, we_value* value, const char** reason);
