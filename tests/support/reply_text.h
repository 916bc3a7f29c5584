#pragma once
// Reply objects as wire text for test tables.

#include <string>

#include "host/reply.h"

// The reply's wire text, then destroys it; "<null>" for no reply, "<unserialisable>" when writing fails.
inline std::string reply_text(JsonObject* reply) {
  if (!reply) return "<null>";
  UTF8String text;
  UTF8String_init(&text);
  std::string out = we_reply_serialize(reply, &text) ? std::string(UTF8String_view(&text)) : "<unserialisable>";
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
  return out;
}
