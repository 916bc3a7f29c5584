#pragma once
// The validated inbound message that the dispatcher and every command handler read, and the caller id of a
// correlation id. Validation (host/validation.h) fills the record; the wire layer holds it so that the command
// handlers below the programs can read it.

#include <cstddef>
#include <cstdint>

#include "json/json_value.h"

enum : int {
  WE_INBOUND_REQUEST = 0,
  WE_INBOUND_ACKNOWLEDGEMENT = 1,
  WE_INBOUND_REJECTED = 2,
};

enum : int {
  WE_READER_REF_NONE = 0,
  WE_READER_REF_INDEX = 1,
  WE_READER_REF_ID = 2,
};

enum : int {
  WE_SHARE_EXCLUSIVE = 1,
  WE_SHARE_SHARED = 2,
};

constexpr size_t WE_INBOUND_FIELD_CAPACITY = 64;  // 63 bytes and the terminator

struct we_inbound {
  int kind;
  char* correlation_id;  // owned
  bool has_command;
  uint64_t command;
  int reader_reference;
  int64_t reader_index;
  char* reader_id;  // owned
  char* a_text;     // owned: the envelope, or the acknowledged value
  bool has_b;
  int64_t b;
  int share_mode;  // command 2 only
  JsonValue* p;    // owned copy
  bool suppress_prompt;
  JsonObject* signature;  // owned copy
  JsonValue* o;           // owned copy
  int error_code;
  char field[WE_INBOUND_FIELD_CAPACITY];
  const char* reason;  // static text, or null
};

void we_inbound_init(we_inbound* inbound);
void we_inbound_destroy(we_inbound* inbound);

// The caller number before the dot of a correlation id: 0 and *caller, or -1.
int we_caller_id_of(const char* correlation, uint32_t* caller);
