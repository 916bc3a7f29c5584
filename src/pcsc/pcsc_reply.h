#pragma once
// Error replies for adapter results, and the small JSON helpers the reader commands share.

#include <cstdint>

#include "host/command.h"
#include "host/error.h"
#include "json/json_value.h"
#include "pcsc/pcsc_adapter.h"

// The error code and detail for an adapter result: the code follows the kind; the detail carries the operation
// and reason, "retryable" only for a general failure (kind 7) and "pcscCode" only for a non-zero code.
void we_pcsc_error_map(const we_pcsc_result* result, we_error_code* code_out, we_error_detail* detail_out);
// An error reply for an adapter result (internal_error without detail when that cannot be built).
we_command_result* we_pcsc_error_reply(we_command_result* out, const char* correlation, const we_pcsc_result* result);
// pcsc_error {"operation":…,"retryable":true}: the answer while the PC/SC service is lost.
we_command_result* we_command_pcsc_unavailable(we_command_result* out, const char* correlation, const char* operation);

// 0, or -1 when the member cannot be built or appended; a null text is appended as "".
[[nodiscard]] int we_command_append_string(JsonObject* object, const char* key, const char* text);
// Upper-case hexadecimal, "" for a null pointer or a zero length; 0 or -1.
[[nodiscard]] int we_command_append_atr_hex(JsonObject* object, const char* key, const uint8_t* bytes, uint64_t length);
