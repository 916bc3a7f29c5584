/*
 * Maps wire error codes to names and fixed messages through one table indexed by the code, and
 * writes the optional members of an error detail into a JSON object. The table order must match
 * we_error_code, and any number outside 0 to 16 has no entry and yields null.
 */
#include "host/error.h"

#include <cstring>

#include "json/json_object.h"

namespace {

struct ErrorEntry {
  const char* name;
  const char* message;
};

constexpr ErrorEntry kErrors[WE_ERROR_CODE_COUNT] = {
    {"invalid_request", "Invalid request."},
    {"unknown_command", "Unknown command."},
    {"frame_too_large", "Frame exceeds the size limit."},
    {"malformed_frame", "Malformed native-messaging frame."},
    {"reader_not_found", "Reader not found."},
    {"no_card", "No card is present."},
    {"sharing_violation", "Reader is in use."},
    {"not_owner", "Caller does not own the connection."},
    {"pcsc_error", "PC/SC operation failed."},
    {"card_protocol_error", "Card protocol error."},
    {"envelope_invalid", "Command envelope is invalid."},
    {"signature_invalid", "Command signature is invalid."},
    {"replay", "Command has already been used."},
    {"invalid_bundle", "Command bundle is invalid."},
    {"parse_error", "Card response could not be parsed."},
    {"timeout", "Operation timed out."},
    {"internal_error", "Internal bridge error."},
};

// Returns false if the integer cannot be set or the append fails; after a failed append the value
// is destroyed here.
bool append_integer(JsonObject* object, const char* key, int64_t integer) {
  JsonValue value;
  JsonValue_init(&value);
  if (!JsonValue_setInteger(&value, integer)) return false;
  if (JsonObject_appendMove(object, key, &value)) return true;
  JsonValue_destroy(&value);
  return false;
}

bool append_bool(JsonObject* object, const char* key, bool truth) {
  JsonValue value;
  JsonValue_init(&value);
  JsonValue_setBool(&value, truth);
  if (JsonObject_appendMove(object, key, &value)) return true;
  JsonValue_destroy(&value);
  return false;
}

}  // namespace

const char* we_error_code_name(int code) {
  // Negative codes and WE_STATUS_OK, which is 17, both fall outside the table.
  if (code < 0 || code >= WE_ERROR_CODE_COUNT) return nullptr;
  return kErrors[code].name;
}

const char* we_error_message(int code) {
  if (code < 0 || code >= WE_ERROR_CODE_COUNT) return nullptr;
  return kErrors[code].message;
}

// Presence is judged by the pointers and has_ flags alone: a detail with has_retryable set and
// retryable 0 is not empty.
bool we_error_detail_is_empty(const we_error_detail* detail) {
  if (!detail) return true;
  return !detail->operation && !detail->field && !detail->reason && !detail->has_retryable && !detail->has_pcsc_code &&
         !detail->has_limit_bytes && !detail->has_actual_bytes;
}

// Stops at the first failed append and returns false, leaving the members appended before it in
// the object; the order is operation, field, reason, retryable, pcscCode, limitBytes, actualBytes.
bool we_error_detail_to_json(const we_error_detail* detail, JsonObject* object) {
  if (!detail || !object) return false;
  if (detail->operation && !JsonObject_appendString(object, "operation", detail->operation, 0)) return false;
  if (detail->field && !JsonObject_appendString(object, "field", detail->field, 0)) return false;
  if (detail->reason && !JsonObject_appendString(object, "reason", detail->reason, 0)) return false;
  // retryable is an int; any nonzero value is written as true.
  if (detail->has_retryable && !append_bool(object, "retryable", detail->retryable != 0)) return false;
  if (detail->has_pcsc_code && !append_integer(object, "pcscCode", detail->pcsc_code)) return false;
  // Byte counts stay far below 2^63; a larger value would not be a count this host ever reports.
  if (detail->has_limit_bytes && !append_integer(object, "limitBytes", static_cast<int64_t>(detail->limit_bytes)))
    return false;
  if (detail->has_actual_bytes && !append_integer(object, "actualBytes", static_cast<int64_t>(detail->actual_bytes)))
    return false;
  return true;
}
