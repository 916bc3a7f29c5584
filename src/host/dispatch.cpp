/*
 * Turns one accepted inbound message into a command result by picking a handler from the dispatch
 * context. we_dispatch_context_init must run first: it zeroes the context, fills the version
 * fields and points the four PC/SC slots at the unbound handler; we_dispatch_context_bind_pcsc
 * later stores the binding and installs the real handlers. Acknowledgements go to the transaction
 * runner, requests to their command's handler, and anything else gets an internal_error reply.
 */
#include "host/dispatch.h"

#include <cstring>

#include "host/error.h"
#include "host/reply.h"
#include "host/version.h"
#include "pcsc/connect.h"
#include "pcsc/disconnect.h"
#include "pcsc/list_readers.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/transaction.h"
#include "pcsc/transceive.h"

namespace {

// handled_without_reply stays 0, so a null reply from we_reply_error reads as a reply that could
// not be built.
we_command_result* error_reply(we_command_result* out, const we_inbound* inbound, int code,
                               const we_error_detail* detail) {
  out->reply = we_reply_error(inbound->correlation_id, code, detail);
  out->handled_without_reply = 0;
  return out;
}

we_command_result* acknowledge(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound) {
  // Only the transaction being executed, waiting at its prompt, takes an acknowledgement, and only from the
  // caller that sent the transmit; anything else leaves that prompt waiting.
  uint32_t caller = 0;
  we_transaction_runner* runner = context->binding.runner;
  if (runner && inbound->correlation_id && we_caller_id_of(inbound->correlation_id, &caller) == 0 &&
      we_transaction_acknowledge(runner, inbound->correlation_id, caller) == 0) {
    out->reply = nullptr;
    out->handled_without_reply = 1;
    return out;
  }
  // Every failed step, whether no runner, no correlation id, no caller in the id or a refusal from
  // the runner, ends in this same invalid_request reply.
  we_error_detail detail{};
  detail.reason = "acknowledgement_not_pending";
  return error_reply(out, inbound, WE_ERROR_INVALID_REQUEST, &detail);
}

}  // namespace

void we_dispatch_context_init(we_dispatch_context* context) {
  memset(context, 0, sizeof *context);
  we_version_source_from_release(context);
  context->list_readers = we_command_pcsc_unbound;
  context->connect = we_command_pcsc_unbound;
  context->disconnect = we_command_pcsc_unbound;
  context->transmit = we_command_pcsc_unbound;
}

void we_dispatch_context_bind_pcsc(we_dispatch_context* context, const we_pcsc_binding* binding) {
  // A null binding leaves the unbound handlers and the zeroed binding in place.
  if (!binding) return;
  context->binding = *binding;
  context->list_readers = we_command_list_readers;
  context->connect = we_command_connect;
  context->disconnect = we_command_disconnect;
  context->transmit = we_command_transceive;
}

we_command_result* we_dispatch(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound) {
  *out = we_command_result{};
  if (inbound->kind == WE_INBOUND_ACKNOWLEDGEMENT) return acknowledge(out, context, inbound);
  if (inbound->kind == WE_INBOUND_REQUEST && inbound->has_command) {
    we_command_handler handler = nullptr;
    switch (inbound->command) {
      // Version is answered directly, not through a replaceable slot, so it works before PC/SC is
      // bound.
      case WE_COMMAND_VERSION:
        return we_command_version(out, context, inbound);
      case WE_COMMAND_LIST_READERS:
        handler = context->list_readers;
        break;
      case WE_COMMAND_CONNECT:
        handler = context->connect;
        break;
      case WE_COMMAND_DISCONNECT:
        handler = context->disconnect;
        break;
      case WE_COMMAND_TRANSMIT:
        handler = context->transmit;
        break;
      default:
        // A command number with no case here gets internal_error, not unknown_command.
        return error_reply(out, inbound, WE_ERROR_INTERNAL_ERROR, nullptr);
    }
    // A slot cleared after init falls back to the unbound handler instead of a null call.
    if (!handler) handler = we_command_pcsc_unbound;
    return handler(out, context, inbound);
  }
  return error_reply(out, inbound, WE_ERROR_INTERNAL_ERROR, nullptr);
}
