/*
 * Answers the disconnect command. It resolves the caller and the reader through
 * we_command_reader_request, closes that caller's session on the reader, and replies with success
 * or with the close's error.
 */
#include "pcsc/disconnect.h"

#include "host/reply.h"
#include "pcsc/list_readers.h"
#include "pcsc/pcsc_reply.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/session.h"

we_command_result* we_command_disconnect(we_command_result* out, we_dispatch_context* context,
                                         const we_inbound* inbound) {
  uint32_t caller = 0;
  we_reader_resolution resolution;
  if (!we_command_reader_request(out, context, inbound, "disconnect", &caller, &resolution)) return out;
  const we_pcsc_binding* binding = &context->binding;
  const char* correlation = inbound->correlation_id;

  // The card is always left in place, never reset.
  we_session_status status{};
  // Passes disposition 0, which is not WE_PCSC_DISPOSITION_RESET.
  we_session_close(&status, binding->sessions, binding->adapter, caller, resolution.reader.id.bytes, 0);
  if (status.code != WE_STATUS_OK) return we_command_error_reply(out, correlation, status.code, &status.detail);
  // The success reply has no result object. If it cannot be built, an internal error reply is sent
  // instead.
  out->reply = we_reply_success(correlation, nullptr);
  if (!out->reply) return we_command_error_reply(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}
