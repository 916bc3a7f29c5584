/*
 * Turns adapter results into error replies for the host and adds small string members to reply
 * objects. we_pcsc_error_map is the single mapping from an adapter result to an error code and
 * detail; the two reply builders fill a we_command_result with it and fall back to a bare
 * internal_error reply when the detailed one cannot be built. The append helpers return 0 or -1 so
 * reader commands can check each member they add.
 */
#include "pcsc/pcsc_reply.h"

#include "foundation/utf.h"
#include "host/reply.h"
#include "json/json_object.h"

namespace {

// Indexed by adapter kind; kinds 0 and 7 (and anything unknown) are a general PC/SC failure.
constexpr we_error_code kCodeOfKind[] = {
    WE_ERROR_PCSC_ERROR,          WE_ERROR_READER_NOT_FOUND, WE_ERROR_NO_CARD,
    WE_ERROR_SHARING_VIOLATION,   WE_ERROR_TIMEOUT,          WE_ERROR_NOT_OWNER,
    WE_ERROR_CARD_PROTOCOL_ERROR, WE_ERROR_PCSC_ERROR,
};

}  // namespace

// The detail is reset first so nothing from an earlier use is left in it. A kind past the end of
// the table, for example 9, falls back to WE_ERROR_PCSC_ERROR; kind 2 gives WE_ERROR_NO_CARD.
void we_pcsc_error_map(const we_pcsc_result* result, we_error_code* code_out, we_error_detail* detail_out) {
  *detail_out = we_error_detail{};
  *code_out =
      result->kind < sizeof kCodeOfKind / sizeof kCodeOfKind[0] ? kCodeOfKind[result->kind] : WE_ERROR_PCSC_ERROR;
  detail_out->operation = result->operation;
  detail_out->reason = result->reason;
  // Only a general failure gets a retryable member; for every other kind has_retryable stays false
  // from the reset.
  if (result->kind == WE_PCSC_FAILURE) {
    detail_out->has_retryable = true;
    detail_out->retryable = result->retryable ? 1 : 0;
  }
  // A zero code is left out of the detail entirely rather than reported as 0.
  if (result->pcsc_code != 0) {
    detail_out->has_pcsc_code = true;
    // Codes are 32-bit values zero-extended by the adapter, so they fit.
    detail_out->pcsc_code = static_cast<int64_t>(result->pcsc_code);
  }
}

we_command_result* we_pcsc_error_reply(we_command_result* out, const char* correlation, const we_pcsc_result* result) {
  we_error_code code = WE_ERROR_PCSC_ERROR;
  we_error_detail detail{};
  we_pcsc_error_map(result, &code, &detail);
  out->handled_without_reply = 0;
  out->reply = we_reply_error(correlation, code, &detail);
  // When the detailed reply cannot be built, a second try without any detail is made.
  if (!out->reply) out->reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  return out;
}

we_command_result* we_command_pcsc_unavailable(we_command_result* out, const char* correlation, const char* operation) {
  we_error_detail detail{};
  detail.operation = operation;
  detail.has_retryable = true;
  detail.retryable = 1;
  out->handled_without_reply = 0;
  out->reply = we_reply_error(correlation, WE_ERROR_PCSC_ERROR, &detail);
  if (!out->reply) out->reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  return out;
}

int we_command_append_string(JsonObject* object, const char* key, const char* text) {
  return JsonObject_appendString(object, key, text ? text : "", 0) ? 0 : -1;
}

int we_command_append_atr_hex(JsonObject* object, const char* key, const uint8_t* bytes, uint64_t length) {
  // A null pointer or zero length takes the plain string path, so no hex buffer is made.
  if (!bytes || length == 0) return we_command_append_string(object, key, "");
  UTF8String hex;
  UTF8String_init(&hex);
  // The && skips the append when hex building fails; the buffer is destroyed on both paths before
  // the result is returned.
  bool appended = UTF8String_pushBytesAsHex(&hex, length, bytes) &&
                  JsonObject_appendString(object, key, reinterpret_cast<const char*>(hex.data), hex.length);
  UTF8String_destroy(&hex);
  return appended ? 0 : -1;
}
