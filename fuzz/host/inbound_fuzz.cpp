// Validation and reply serialisation over arbitrary payloads: every payload gets exactly one well-formed reply
// (or is answered later), and the reply text parses back as one JSON object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/dispatch.h"
#include "host/reply.h"
#include "host/validation.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  we_inbound inbound;
  we_inbound_init(&inbound);
  we_validate_inbound(data, size, &inbound);
  if (inbound.kind != WE_INBOUND_REJECTED && !inbound.correlation_id) abort();
  JsonObject* reply = nullptr;
  if (inbound.kind == WE_INBOUND_REJECTED) {
    we_error_detail detail{};
    if (inbound.field[0]) detail.field = inbound.field;
    detail.reason = inbound.reason;
    reply = we_reply_error(inbound.correlation_id, inbound.error_code, &detail);
  } else {
    we_dispatch_context context;
    we_dispatch_context_init(&context);
    we_command_result result{};
    we_dispatch(&result, &context, &inbound);
    reply = result.reply;
  }
  we_inbound_destroy(&inbound);
  if (!reply) abort();  // no allocation is refused here, so every reply must build

  UTF8String text;
  UTF8String_init(&text);
  if (!we_reply_serialize(reply, &text)) abort();
  we_reply_destroy(reply);
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data, text.length);
  JsonValue* parsed = nullptr;
  if (!JsonValue_parse(&parsed, true, &stream) || parsed->kind != JSON_OBJECT) abort();
  JsonValue_free(parsed);
  UTF8String_destroy(&text);
  return 0;
}
