#pragma once
// Strict checks of every inbound payload, and the record that the dispatcher and the handlers read.

#include <cstddef>
#include <cstdint>

#include "host/inbound.h"
#include "json/json_value.h"

// Fills an initialised record; every problem becomes a rejection. The payload stays the caller's.
void we_validate_inbound(const uint8_t* payload, size_t length, we_inbound* inbound);

// Text rules of the request schema, over bytes that may hold NULs.
bool packed_id_valid(const uint8_t* text, size_t length);
bool identity_valid(const uint8_t* text, size_t length);
bool envelope_format_valid(const uint8_t* text, size_t length);
// Heap copy of a value; null when memory runs out.
JsonValue* clone_value(const JsonValue* value);
