/*
 * Answers every PC/SC command with a pcsc_error reply whose detail names the command, gives the
 * reason adapter_unbound and marks it not retryable; the dispatch context is not used.
 */
#include "pcsc/pcsc_unbound.h"

#include "host/error.h"
#include "host/reply.h"

namespace {

const char* command_name(const we_inbound* inbound) {
  if (inbound->has_command) {
    switch (inbound->command) {
      case WE_COMMAND_LIST_READERS:
        return "list_readers";
      case WE_COMMAND_CONNECT:
        return "connect";
      case WE_COMMAND_DISCONNECT:
        return "disconnect";
      default:
        break;
    }
  }
  // Any command other than the three named ones, and an inbound with no command at all, is
  // reported as transmit.
  return "transmit";
}

}  // namespace

we_command_result* we_command_pcsc_unbound(we_command_result* out, we_dispatch_context*, const we_inbound* inbound) {
  we_error_detail detail{};
  detail.operation = command_name(inbound);
  detail.reason = "adapter_unbound";
  detail.has_retryable = true;
  detail.retryable = 0;
  out->reply = we_reply_error(inbound->correlation_id, WE_ERROR_PCSC_ERROR, &detail);
  out->handled_without_reply = 0;
  return out;
}
