#pragma once
// Reply objects: success replies, error replies, their compact text, and their release.

#include "foundation/utf.h"
#include "host/error.h"
#include "json/json_value.h"

// A heap error reply {"i":…,"error":{"code","message"[,"detail"]}}; null when out of memory or code unknown.
[[nodiscard]] JsonObject* we_reply_error(const char* correlation, int code, const we_error_detail* detail);
// A heap success reply: "i", then a copy of every member of result (null: "i" alone). The caller keeps result.
// Null when result uses a reserved key ("i", "e", "error", "incomplete") or memory runs out.
[[nodiscard]] JsonObject* we_reply_success(const char* correlation, const JsonObject* result);
[[nodiscard]] bool we_reply_serialize(const JsonObject* reply, UTF8String* text);
void we_reply_destroy(JsonObject* reply);
// Appends "i": the text, or null when correlation is null.
[[nodiscard]] bool append_correlation(JsonObject* object, const char* correlation);
