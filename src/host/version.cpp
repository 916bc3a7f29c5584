#include "host/version.h"

#include <cstring>

#include "host/reply.h"
#include "json/json_object.h"

namespace {}  // namespace

void we_version_source_from_release(we_dispatch_context* context) {
  context->bridge_version = WE_BRIDGE_VERSION;
  context->contract_version = WE_CONTRACT_VERSION;
  context->minimum_extension_version = WE_MINIMUM_EXTENSION_VERSION;
}

we_command_result* we_command_version(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound) {
  *out = we_command_result{};
  JsonObject result;
  JsonObject_init(&result);
  if (JsonObject_appendString(&result, "verNat", context->bridge_version, 0) &&
      JsonObject_appendString(&result, "contractNat", context->contract_version, 0) &&
      JsonObject_appendString(&result, "minimumExtensionForBridge", context->minimum_extension_version, 0))
    out->reply = we_reply_success(inbound->correlation_id, &result);
  JsonObject_destroy(&result);
  return out;
}
