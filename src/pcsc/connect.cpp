/*
 * Answers the connect command by chaining three steps, and any step's error becomes the reply.
 * First, we_command_reader_request checks the binding, the service and the caller, and resolves
 * the reader. Then the card session is opened and the security session is begun, with one deadline
 * shared by both. Last, the reply is built with the ATR, the session nonce and the next counter.
 * The security snapshot and the nonce text are zeroed before use, and a scope guard ends and wipes
 * them on every return after that.
 */
#include "pcsc/connect.h"

#include <sodium.h>

#include "auth/security_session.h"
#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/codec.h"
#include "foundation/scope.h"
#include "host/reply.h"
#include "json/json.h"
#include "pcsc/list_readers.h"
#include "pcsc/pcsc_reply.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/session.h"

namespace {

constexpr size_t kNonceTextCapacity = 44;
constexpr size_t kNonceTextLength = 43;

// The clock value plus WE_CONNECT_TIMEOUT_MS; for example, 1000 gives 31000. A negative clock or
// an overflowing sum gives WE_PCSC_NO_DEADLINE, so connect then runs without a limit.
uint64_t deadline_from_now() {
  int64_t now = we_os_monotonic_ms();
  uint64_t deadline = 0;
  if (now < 0 || we_size_add_overflows(static_cast<uint64_t>(now), WE_CONNECT_TIMEOUT_MS, &deadline))
    return WE_PCSC_NO_DEADLINE;
  return deadline;
}

// Turns the request's share mode into the adapter's value.
int share_mode_of(const we_inbound* inbound) {
  switch (inbound->share_mode) {
    case WE_SHARE_EXCLUSIVE:
      return 0;
    case WE_SHARE_SHARED:
      return WE_PCSC_SHARE_SHARED;
    default:
      return 255;  // the adapter opens anything else exclusively
  }
}

// "d", "sessionNonce", "nextSessionCounter" into result; the nonce text is the caller's to wipe.
bool build_result(JsonObject* result, const we_reader_info& reader, const we_security_state& snapshot,
                  char (&nonce_text)[kNonceTextCapacity]) {
  // Each append that returns nonzero abandons the result, and the caller then answers with an
  // internal error.
  if (we_command_append_atr_hex(result, "d", reader.atr, reader.atr_length) != 0) return false;
  // The encoder must return exactly kNonceTextLength characters, one fewer than the buffer, which
  // leaves room for the terminator; any other count fails the reply.
  if (we_base64url_encode(snapshot.nonce, sizeof snapshot.nonce, nonce_text, sizeof nonce_text) != kNonceTextLength)
    return false;
  if (we_command_append_string(result, "sessionNonce", nonce_text) != 0) return false;
  // Counters stay below 2^53, far inside a JSON integer.
  JsonValue counter;
  JsonValue_init(&counter);
  if (!JsonValue_setInteger(&counter, static_cast<int64_t>(snapshot.next_counter))) return false;
  // The counter value is destroyed here only when the append fails.
  if (JsonObject_appendMove(result, "nextSessionCounter", &counter)) return true;
  JsonValue_destroy(&counter);
  return false;
}

}  // namespace

// Each early return goes through we_command_error_reply. Only a fully built reply clears
// handled_without_reply.
we_command_result* we_command_connect(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound) {
  uint32_t caller = 0;
  we_reader_resolution resolution;
  if (!we_command_reader_request(out, context, inbound, "connect", &caller, &resolution)) return out;
  const we_pcsc_binding* binding = &context->binding;
  const char* correlation = inbound->correlation_id;
  // No PC/SC connect for a reader the listing just showed empty.
  if (!resolution.reader.card_present) return we_command_error_reply(out, correlation, WE_ERROR_NO_CARD, nullptr);

  const uint64_t deadline = deadline_from_now();
  we_session_status status{};
  we_session* session = nullptr;
  // The session is keyed by caller and reader identifier, and it uses the same deadline that the
  // security step gets below.
  we_session_open(&status, binding->sessions, binding->adapter, caller, resolution.reader.id.bytes,
                  share_mode_of(inbound), deadline, &session);
  if (status.code != WE_STATUS_OK) return we_command_error_reply(out, correlation, status.code, &status.detail);

  we_security_state snapshot;
  char nonce_text[kNonceTextCapacity];
  // Both buffers are zeroed before the guard exists, so the guard's end and wipe act on known
  // contents even when begin fails at once.
  sodium_memzero(&snapshot, sizeof snapshot);
  sodium_memzero(nonce_text, sizeof nonce_text);
  auto wipe = we_scope_exit([&] {
    we_security_session_end(&snapshot);
    sodium_memzero(nonce_text, sizeof nonce_text);
  });
  // Reset because status still holds the outcome of the open.
  status = we_session_status{};
  we_security_session_begin(&status, binding->sessions, binding->adapter, binding->key_store, caller,
                            resolution.reader.id.bytes, deadline, &snapshot);
  // The card session stays open on failure; the caller's next connect reuses it and begins afresh.
  if (status.code != WE_STATUS_OK) return we_command_error_reply(out, correlation, status.code, &status.detail);

  JsonObject result;
  JsonObject_init(&result);
  out->reply =
      build_result(&result, resolution.reader, snapshot, nonce_text) ? we_reply_success(correlation, &result) : nullptr;
  // Wiped rather than merely destroyed, because the result held the session nonce.
  JsonObject_wipe(&result);
  // Covers both a failed build and a reply that could not be made.
  if (!out->reply) return we_command_error_reply(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}
