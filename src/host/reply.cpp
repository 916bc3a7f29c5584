/*
 * Builds heap reply objects whose first member is always "i", followed either by an "error" object
 * of code name, message and optional detail, or by copies of a result's members. Each builder
 * frees its partial object and returns null on failure. Serialisation returns false for a null
 * reply, and release ignores null.
 */
#include "host/reply.h"

#include <cstring>
#include <string_view>

#include "foundation/alloc.h"
#include "json/json_object.h"

namespace {

JsonObject* new_object() {
  auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (object) JsonObject_init(object);
  return object;
}

bool reserved_key(std::string_view key) {
  // These keys are refused in a success result so that its members cannot collide with the reply's
  // own envelope keys.
  return key == "i" || key == "e" || key == "error" || key == "incomplete";
}

// Builds {"code","message"[,"detail"]} into a fresh object value; the value is left null on failure.
bool build_error_object(JsonValue* error, int code, const we_error_detail* detail) {
  if (!JsonValue_setObject(error)) return false;
  bool ok = JsonObject_appendString(error->object, "code", we_error_code_name(code), 0) &&
            JsonObject_appendString(error->object, "message", we_error_message(code), 0);
  // An empty detail adds no "detail" member at all.
  if (ok && !we_error_detail_is_empty(detail)) {
    JsonValue details;
    JsonValue_init(&details);
    ok = JsonValue_setObject(&details) && we_error_detail_to_json(detail, details.object) &&
         JsonObject_appendMove(error->object, "detail", &details);
    JsonValue_destroy(&details);
  }
  if (!ok) JsonValue_destroy(error);
  return ok;
}

}  // namespace

bool append_correlation(JsonObject* object, const char* correlation) {
  JsonValue value;
  JsonValue_init(&value);
  if (correlation && !JsonValue_setString(&value, correlation, strlen(correlation))) return false;
  if (JsonObject_appendMove(object, "i", &value)) return true;
  JsonValue_destroy(&value);
  return false;
}

JsonObject* we_reply_error(const char* correlation, int code, const we_error_detail* detail) {
  // An unknown code is refused before anything is allocated.
  if (!we_error_code_name(code)) return nullptr;
  JsonObject* reply = new_object();
  if (!reply) return nullptr;
  JsonValue error;
  JsonValue_init(&error);
  bool ok = append_correlation(reply, correlation) && build_error_object(&error, code, detail) &&
            JsonObject_appendMove(reply, "error", &error);
  JsonValue_destroy(&error);
  if (ok) return reply;
  we_reply_destroy(reply);
  return nullptr;
}

JsonObject* we_reply_success(const char* correlation, const JsonObject* result) {
  JsonObject* reply = new_object();
  if (!reply) return nullptr;
  bool ok = append_correlation(reply, correlation);
  // Copying stops at the first reserved key or failed append and the whole reply is discarded,
  // e.g. a result holding "error" yields null.
  for (size_t k = 0; ok && result && k < result->count; ++k) {
    const JsonPair* pair = &result->pairs[k];
    ok = !reserved_key(UTF8String_view(&pair->key)) && JsonObject_appendPair(reply, pair);
  }
  if (ok) return reply;
  we_reply_destroy(reply);
  return nullptr;
}

bool we_reply_serialize(const JsonObject* reply, UTF8String* text) {
  if (!reply || !text) return false;
  // False also when text is null; otherwise the result of JsonObject_toString.
  return JsonObject_toString(reply, text);
}

void we_reply_destroy(JsonObject* reply) {
  if (!reply) return;
  JsonObject_destroy(reply);
  we_free(reply);
}
