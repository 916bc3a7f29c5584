/*
 * Sends a bundle's commands in order through a transmit callback and stops at the first answer
 * that ends in 90 00, parsing its data with that command's plan. On commands before the last, a
 * skippable PC/SC failure or any other status word moves on to the next command; on the last one,
 * they become an error-code result or a raw-answer result. Other transmit failures, malformed
 * answers and plan failures end the run with a failure status. we_execute_bundle binds the
 * callback to the session layer's transmit. The result owns its parsed object or raw copy, is
 * turned into extension text by we_transceive_result_to_text, and is released by
 * we_transceive_result_destroy.
 */
#include "bundle/execute.h"

#include <sodium.h>

#include <cstring>

#include "bundle/parser.h"
#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "json/json.h"
#include "pcsc/session.h"

namespace {

we_session_status status_of(int code) {
  we_session_status status{};
  status.code = code;
  return status;
}

// Builds a status with an operation, field and reason, any of which may be null.
we_session_status failure(int code, const char* operation, const char* field, const char* reason) {
  we_session_status status = status_of(code);
  status.detail.operation = operation;
  status.detail.field = field;
  status.detail.reason = reason;
  return status;
}

// The PC/SC layer's general failure with a status code: the card did not take the command, the next one may.
bool skippable(const we_session_status& status) {
  return status.code == WE_ERROR_PCSC_ERROR && status.detail.has_retryable && status.detail.has_pcsc_code &&
         status.detail.pcsc_code != 0;
}

// Arguments that transmit_on_session passes on to we_session_transmit for each APDU.
struct session_exchange {
  we_session_table* table;
  we_pcsc_adapter* adapter;
  uint32_t caller;
  const uint8_t* reader_id;
};

void transmit_on_session(we_session_status* status, void* context, const uint8_t* command, uint64_t command_length,
                         uint64_t deadline, uint8_t* response, uint64_t capacity, uint64_t* response_length) {
  auto* exchange = static_cast<session_exchange*>(context);
  we_session_transmit(status, exchange->table, exchange->adapter, exchange->caller, exchange->reader_id, command,
                      command_length, deadline, response, capacity, response_length);
}

bool push(UTF8String* text, const char* fragment) {
  return UTF8String_pushText(text, fragment, std::strlen(fragment));
}

}  // namespace

we_session_status we_execute_bundle_over(we_execute_transmit_fn transmit, void* context, const we_apdu_bundle* bundle,
                                         uint64_t base_ms, const we_execute_hooks* hooks,
                                         we_transceive_result* result) {
  // The result is zeroed before any other check, so the caller can destroy it after every return
  // that gets past this line.
  if (!result) return status_of(WE_ERROR_INTERNAL_ERROR);
  std::memset(result, 0, sizeof *result);
  if (!transmit || !bundle || bundle->count == 0 || !bundle->commands) return status_of(WE_ERROR_INTERNAL_ERROR);
  // One answer buffer serves every command; the scope guard zeroes and frees it on every return.
  auto* answer = static_cast<uint8_t*>(we_malloc(WE_EXECUTE_ANSWER_CAPACITY));
  if (!answer) return status_of(WE_ERROR_INTERNAL_ERROR);
  uint64_t answer_length = 0;
  // Card answers can carry personal data.
  auto release = we_scope_exit([&] {
    sodium_memzero(answer, WE_EXECUTE_ANSWER_CAPACITY);
    we_free(answer);
  });

  for (size_t i = 0; i < bundle->count; ++i) {
    const we_apdu_command& command = bundle->commands[i];
    bool last = i + 1 == bundle->count;
    // The deadline is base_ms plus the command's timeout, for example 1000 + 500 = 1500, clamped
    // to WE_EXECUTE_DEADLINE_MAX on overflow or when larger.
    uint64_t deadline = 0;
    if (we_size_add_overflows(base_ms, command.timeout_ms, &deadline) || deadline > WE_EXECUTE_DEADLINE_MAX) {
      deadline = WE_EXECUTE_DEADLINE_MAX;
    }
    // The hook runs only for commands that require a fingerprint, and a nonzero return is used
    // directly as the status code of the run.
    if (command.require_fingerprint && hooks && hooks->before_apdu) {
      int refused = hooks->before_apdu(hooks->user_data, i, &command, deadline);
      if (refused != 0) return status_of(refused);
    }

    we_session_status sent{};
    answer_length = 0;
    transmit(&sent, context, command.apdu, command.apdu_length, deadline, answer, WE_EXECUTE_ANSWER_CAPACITY,
             &answer_length);
    if (sent.code != WE_STATUS_OK) {
      // A skippable failure on the last command becomes an error result carrying its PC/SC code,
      // with an OK status for the run.
      if (!skippable(sent)) return sent;
      if (!last) continue;
      result->index = i;
      result->kind = WE_TRANSCEIVE_ERROR;
      result->code = static_cast<uint32_t>(static_cast<uint64_t>(sent.detail.pcsc_code));
      return status_of(WE_STATUS_OK);
    }
    // Guards against a callback that reports more bytes than the buffer holds.
    if (answer_length > WE_EXECUTE_ANSWER_CAPACITY) {
      return failure(WE_ERROR_CARD_PROTOCOL_ERROR, "transmit", nullptr, "response_overflow");
    }
    // The hook sees every answer, status word included, even one that is then rejected as too
    // short.
    if (hooks && hooks->after_exchange) {
      hooks->after_exchange(hooks->user_data, i, command.apdu, command.apdu_length, answer, answer_length);
    }
    if (answer_length < 2) return failure(WE_ERROR_CARD_PROTOCOL_ERROR, "transmit", nullptr, "short_response");

    // For the last command, a status word other than 90 00 returns a copy of the whole answer,
    // status word included, as the raw result.
    if (answer[answer_length - 2] != 0x90 || answer[answer_length - 1] != 0x00) {
      if (!last) continue;
      result->raw = static_cast<uint8_t*>(we_malloc(answer_length));
      if (!result->raw) return status_of(WE_ERROR_INTERNAL_ERROR);
      std::memcpy(result->raw, answer, answer_length);
      result->raw_length = answer_length;
      result->index = i;
      result->kind = WE_TRANSCEIVE_RAW;
      return status_of(WE_STATUS_OK);
    }

    JsonObject* object = nullptr;
    // The plan gets the data without the two status-word bytes; it may succeed and still leave the
    // object null.
    we_apdu_error parsed = we_apdu_parse(&command.plan, we_window{answer, answer_length - 2}, &object);
    switch (parsed.status) {
      case WE_APDU_OK:
        result->index = i;
        result->kind = WE_TRANSCEIVE_PARSED;
        result->object = object;
        return status_of(WE_STATUS_OK);
      case WE_APDU_INVALID:
        return failure(WE_ERROR_INVALID_BUNDLE, nullptr, parsed.field, parsed.reason);
      case WE_APDU_UNPARSABLE:
        return failure(WE_ERROR_PARSE_ERROR, "transmit", nullptr, parsed.reason);
      default:
        return status_of(WE_ERROR_INTERNAL_ERROR);
    }
  }
  // Every command was skipped, and the last one always ends the loop.
  return status_of(WE_ERROR_INTERNAL_ERROR);
}

we_session_status we_execute_bundle(we_session_table* session_table, we_pcsc_adapter* adapter, uint32_t caller_id,
                                    const uint8_t* reader_id, const we_apdu_bundle* bundle, uint64_t base_ms,
                                    const we_execute_hooks* hooks, we_transceive_result* result) {
  // The exchange lives on the stack only for the duration of this call, which is all the callback
  // needs.
  session_exchange exchange{session_table, adapter, caller_id, reader_id};
  return we_execute_bundle_over(transmit_on_session, &exchange, bundle, base_ms, hooks, result);
}

// Appends {"cmdIdx":N,...} with one of "cmdRes" (the object or null), "cmdRaw" (the raw answer in
// hex) or "cmdErr" (eight uppercase hex digits, so 0x1F gives "0000001F"). On false, the text may
// already hold part of the line.
bool we_transceive_result_to_text(const we_transceive_result* result, UTF8String* text) {
  if (!result || !text) return false;
  char number[24];
  int n = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(result->index));
  if (n <= 0 || !push(text, "{\"cmdIdx\":") || !UTF8String_pushText(text, number, static_cast<size_t>(n))) {
    return false;
  }
  switch (result->kind) {
    case WE_TRANSCEIVE_PARSED:
      if (!push(text, ",\"cmdRes\":")) return false;
      if (!result->object) return push(text, "null}");
      return JsonObject_toString(result->object, text) && push(text, "}");
    case WE_TRANSCEIVE_RAW:
      return push(text, ",\"cmdRaw\":\"") && UTF8String_pushBytesAsHex(text, result->raw_length, result->raw) &&
             push(text, "\"}");
    case WE_TRANSCEIVE_ERROR:
      n = std::snprintf(number, sizeof number, "%08X", static_cast<unsigned>(result->code));
      return push(text, ",\"cmdErr\":\"") && UTF8String_pushText(text, number, static_cast<size_t>(n)) &&
             push(text, "\"}");
  }
  return false;
}

void we_transceive_result_destroy(we_transceive_result* result) {
  if (!result) return;
  JsonObject_wipeAndFree(result->object);
  if (result->raw) {
    sodium_memzero(result->raw, result->raw_length);
    we_free(result->raw);
  }
  // Zeroing afterwards makes a second destroy find nothing to free.
  std::memset(result, 0, sizeof *result);
}
