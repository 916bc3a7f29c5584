/*
 * Handles transmit on the main thread, falling back to the unbound reply when no runner is bound.
 * Otherwise it resolves the reader, finds the caller's session and refuses a missing card or
 * poisoned session. It then opens the signed command into a decrypted bundle and counter, builds
 * the transaction and reserves a queue place, all before we_security_session_consume. Any refusal
 * before the consume therefore leaves the counter unused. After a consume that succeeds the
 * transaction is submitted and the worker answers later.
 */
#include "pcsc/transceive.h"

#include <sodium.h>

#include <cstring>

#include "auth/security_session.h"
#include "auth/signed_command.h"
#include "foundation/clock.h"
#include "foundation/scope.h"
#include "pcsc/list_readers.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/session.h"
#include "pcsc/transaction.h"

we_command_result* we_command_transceive(we_command_result* out, we_dispatch_context* context,
                                         const we_inbound* inbound) {
  *out = we_command_result{};
  const we_pcsc_binding* binding = &context->binding;
  if (!binding->runner) return we_command_pcsc_unbound(out, context, inbound);
  uint32_t caller = 0;
  we_reader_resolution resolution;
  // A false return means out already holds the refusal.
  if (!we_command_reader_request(out, context, inbound, "transmit", &caller, &resolution)) return out;
  const char* correlation = inbound->correlation_id;

  we_session_status status{};
  we_session* session = nullptr;
  we_session_find(&status, binding->sessions, caller, resolution.reader.id.bytes, &session);
  if (status.code != WE_STATUS_OK) return we_command_error_reply(out, correlation, status.code, &status.detail);
  // A pulled card is refused before the command is opened, so its counter stays unused.
  if (!resolution.reader.card_present ||
      we_session_is_poisoned(binding->sessions, caller, resolution.reader.id.bytes) == 1)
    return we_command_error_reply(out, correlation, WE_ERROR_NO_CARD, nullptr);

  uint8_t nonce[32];
  // The nonce is zeroed up front and again by the guard, which also destroys the bundle on every
  // return; by submit time its contents have moved into the transaction.
  sodium_memzero(nonce, sizeof nonce);
  we_apdu_bundle bundle{};
  auto wipe = we_scope_exit([&] {
    sodium_memzero(nonce, sizeof nonce);
    we_apdu_bundle_destroy(&bundle);
  });
  const char* envelope = inbound->a_text;
  we_signed_request request{inbound->signature, envelope, envelope ? strlen(envelope) : 0, context->contract_version};
  uint64_t counter = 0;
  status = we_session_status{};
  we_signed_command_open(&status, binding->sessions, binding->key_store, session, &request, we_os_wall_ms(), nonce,
                         &bundle, &counter);
  if (status.code != WE_STATUS_OK) return we_command_error_reply(out, correlation, status.code, &status.detail);

  // accepted_at is the monotonic time clamped at 0.
  int64_t now = we_os_monotonic_ms();
  we_transaction* transaction = we_transaction_new(correlation, caller, &resolution.reader.id, &bundle, counter,
                                                   now > 0 ? static_cast<uint64_t>(now) : 0);
  if (!transaction) return we_command_error_reply(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  // Reserving before the consume guarantees the later submit a place in the queue.
  if (we_transaction_reserve(binding->runner) != 0) {
    we_transaction_destroy(transaction);
    // The counter is still unused: the same command can be sent again once the queue has room.
    we_error_detail detail{};
    detail.operation = "transmit";
    detail.reason = "transaction_queue_full";
    detail.has_retryable = true;
    detail.retryable = 1;
    return we_command_error_reply(out, correlation, WE_ERROR_PCSC_ERROR, &detail);
  }
  // After a failed consume the reservation is released and the transaction destroyed; the poison
  // check then separates a card removed meanwhile from a counter already used.
  if (we_security_session_consume(binding->sessions, session, nonce, counter) != 0) {
    we_transaction_release(binding->runner);
    we_transaction_destroy(transaction);
    // The card went while the command was opened: the watcher ended the session, and nothing was used.
    if (we_session_is_poisoned(binding->sessions, caller, resolution.reader.id.bytes) == 1)
      return we_command_error_reply(out, correlation, WE_ERROR_NO_CARD, nullptr);
    we_error_detail detail{};
    detail.reason = "counter_consumed";
    return we_command_error_reply(out, correlation, WE_ERROR_REPLAY, &detail);
  }
  // The nonce is no longer needed once consumed, so it is wiped before the transaction is handed
  // over.
  sodium_memzero(nonce, sizeof nonce);
  we_transaction_submit(binding->runner, transaction);
  // No reply now: the worker sends it with the same correlation id.
  out->reply = nullptr;
  out->handled_without_reply = 1;
  return out;
}
