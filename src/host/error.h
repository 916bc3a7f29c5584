#pragma once
// Wire error codes with their fixed messages, and the optional detail of an error reply.

#include <cstdint>

#include "json/json_value.h"

enum we_error_code : int {
  WE_ERROR_INVALID_REQUEST = 0,
  WE_ERROR_UNKNOWN_COMMAND = 1,
  WE_ERROR_FRAME_TOO_LARGE = 2,
  WE_ERROR_MALFORMED_FRAME = 3,
  WE_ERROR_READER_NOT_FOUND = 4,
  WE_ERROR_NO_CARD = 5,
  WE_ERROR_SHARING_VIOLATION = 6,
  WE_ERROR_NOT_OWNER = 7,
  WE_ERROR_PCSC_ERROR = 8,
  WE_ERROR_CARD_PROTOCOL_ERROR = 9,
  WE_ERROR_ENVELOPE_INVALID = 10,
  WE_ERROR_SIGNATURE_INVALID = 11,
  WE_ERROR_REPLAY = 12,
  WE_ERROR_INVALID_BUNDLE = 13,
  WE_ERROR_PARSE_ERROR = 14,
  WE_ERROR_TIMEOUT = 15,
  WE_ERROR_INTERNAL_ERROR = 16,
};

constexpr int WE_ERROR_CODE_COUNT = 17;

struct we_error_detail {
  const char* operation;  // not owned
  const char* field;      // not owned
  const char* reason;     // not owned
  bool has_retryable;
  int retryable;
  bool has_pcsc_code;
  int64_t pcsc_code;
  bool has_limit_bytes;
  uint64_t limit_bytes;
  bool has_actual_bytes;
  uint64_t actual_bytes;
};

// Result of the session, security-session, signed-command and execution operations: an error code with its
// detail, or WE_STATUS_OK (one past the last error code) with an all-zero detail.
constexpr int WE_STATUS_OK = WE_ERROR_CODE_COUNT;

struct we_session_status {
  int code;  // a we_error_code, or WE_STATUS_OK
  we_error_detail detail;
};

// The wire name or the message; null for a number without an entry.
const char* we_error_code_name(int code);
const char* we_error_message(int code);

bool we_error_detail_is_empty(const we_error_detail* detail);
// Appends the written members, in their fixed order, to an existing object.
[[nodiscard]] bool we_error_detail_to_json(const we_error_detail* detail, JsonObject* object);
