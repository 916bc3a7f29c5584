/*
 * Turns one card answer into the heap JSON object for its command. An empty answer gives {"":[]}
 * without looking at the plan. Otherwise the plan's version-1 description or version-2 tree fills
 * a parse result, whose entries are then moved into a fresh object as one array per field name. A
 * result with no entries leaves the output null while returning the evaluator's success.
 */
#include "bundle/parser.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "json/json_array.h"
#include "json/json_object.h"

namespace {

// Heap JsonObject, initialised; null when allocation fails.
JsonObject* new_object() {
  auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (object) JsonObject_init(object);
  return object;
}

// {"":[]}: the answer to a command whose card answer carries no data.
we_apdu_error empty_answer(JsonObject** out) {
  JsonObject* object = new_object();
  if (!object) return we_apdu_no_memory();
  JsonValue empty;
  JsonValue_init(&empty);
  if (!JsonValue_setArray(&empty)) {
    JsonObject_free(object);
    return we_apdu_no_memory();
  }
  bool appended = JsonObject_appendMove(object, "", &empty);
  JsonValue_destroy(&empty);
  if (!appended) {
    JsonObject_free(object);
    return we_apdu_no_memory();
  }
  *out = object;
  return we_apdu_success();
}

// Moves each entry's array into the object instead of copying it, since the result is destroyed right after.
// Names holding a zero byte need the copying path, which keeps the whole name. 0, or 3 out of memory.
int move_into_object(we_parse_result* result, JsonObject* object) {
  for (size_t i = 0; i < result->count; ++i) {
    const we_parse_entry* entry = &result->entries[i];
    // All names are checked before any array is moved, so the copying fallback starts from an
    // untouched result.
    if (entry->name_length && std::memchr(entry->name, 0, entry->name_length)) {
      return we_parse_result_to_json(result, object);
    }
  }
  for (size_t i = 0; i < result->count; ++i) {
    we_parse_entry* entry = &result->entries[i];
    JsonValue value;
    if (!JsonValue_adoptArray(&value, &entry->values)) return 3;
    if (!JsonObject_appendMove(object, entry->name, &value)) {
      JsonValue_destroy(&value);
      return 3;
    }
  }
  return 0;
}

}  // namespace

// *out is cleared first, so it is null on every error path.
we_apdu_error we_apdu_parse(const we_apdu_plan* plan, we_window answer, JsonObject** out) {
  *out = nullptr;
  if (answer.length == 0) return empty_answer(out);
  we_parse_result result;
  we_parse_result_init(&result);
  auto release = we_scope_exit([&] { we_parse_result_destroy(&result); });
  // Fresh counters per call: the work, application and visit limits apply to each answer on its
  // own.
  we_parse_counters counters{};
  we_apdu_error error;
  // A plan with both flags set is read through its description.
  if (plan && plan->has_desc) {
    error = we_parser_v1_evaluate(&plan->desc, plan->response_type, answer, &counters, &result);
  } else if (plan && plan->has_plan) {
    error = we_parser_v2_evaluate(&plan->plan, plan->response_type, answer, &counters, &result);
  } else {
    return we_apdu_invalid(nullptr, "no_plan");
  }
  if (!we_apdu_error_ok(&error)) return error;
  if (we_parse_result_is_empty(&result)) return error;
  JsonObject* object = new_object();
  if (!object) return we_apdu_no_memory();
  // Any nonzero status is reported as out of memory, and the half-filled object is freed.
  if (move_into_object(&result, object) != 0) {
    JsonObject_free(object);
    return we_apdu_no_memory();
  }
  *out = object;
  return error;
}
