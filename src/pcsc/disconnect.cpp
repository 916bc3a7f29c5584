#include "pcsc/disconnect.h"

#include "host/reply.h"
#include "pcsc/list_readers.h"
#include "pcsc/pcsc_reply.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/session.h"

namespace {

we_command_result* reply_with(we_command_result* out, const char* correlation, int code,
                              const we_error_detail* detail) {
  out->reply = we_reply_error(correlation, code, detail && !we_error_detail_is_empty(detail) ? detail : nullptr);
  if (!out->reply && code != WE_ERROR_INTERNAL_ERROR)
    out->reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}

}  // namespace

we_command_result* we_command_disconnect(we_command_result* out, we_dispatch_context* context,
                                         const we_inbound* inbound) {
  *out = we_command_result{};
  const we_pcsc_binding* binding = &context->binding;
  const char* correlation = inbound->correlation_id;
  if (!binding->adapter || !binding->sessions) return we_command_pcsc_unbound(out, context, inbound);
  if (we_command_service_lost(binding)) return we_command_pcsc_unavailable(out, correlation, "disconnect");
  uint32_t caller = 0;
  if (we_caller_id_of(correlation, &caller) != 0) return reply_with(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);

  we_reader_resolution resolution;
  we_command_resolve_reader(&resolution, binding, caller, inbound);
  if (resolution.status == WE_RESOLVE_PCSC_FAILURE)
    return we_pcsc_error_reply(out, correlation, &resolution.pcsc_result);
  if (resolution.status != WE_RESOLVE_FOUND)
    return reply_with(out, correlation, resolution.error_code, &resolution.error_detail);

  // The card is always left in place, never reset.
  we_session_status status{};
  we_session_close(&status, binding->sessions, binding->adapter, caller, resolution.reader.id.bytes, 0);
  if (status.code != WE_STATUS_OK) return reply_with(out, correlation, status.code, &status.detail);
  out->reply = we_reply_success(correlation, nullptr);
  if (!out->reply) return reply_with(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}
