/*
 * Builds the unsolicited event objects. new_event allocates the object and sets its "e" number.
 * The card builders add the reader index, and the inserted event also adds the ATR. readers_event
 * adds the array of names. Every builder frees its partly built object on any failure and returns
 * null, so the caller receives either a complete event or nothing.
 */
#include "pcsc/events.h"

#include <cstring>

#include "foundation/alloc.h"
#include "json/json.h"
#include "pcsc/pcsc_reply.h"

namespace {

JsonObject* new_event(int number) {
  auto* event = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (!event) return nullptr;
  JsonObject_init(event);
  JsonValue value;
  JsonValue_init(&value);
  // The value is destroyed whether or not the append moved it.
  bool ok = JsonValue_setInteger(&value, number) && JsonObject_appendMove(event, "e", &value);
  JsonValue_destroy(&value);
  if (ok) return event;
  JsonObject_free(event);
  return nullptr;
}

bool append_index(JsonObject* event, uint64_t index) {
  // An index above INT64_MAX cannot become a JSON integer, so the event fails rather than wrap to
  // a negative number.
  if (index > static_cast<uint64_t>(INT64_MAX)) return false;
  JsonValue value;
  JsonValue_init(&value);
  bool ok = JsonValue_setInteger(&value, static_cast<int64_t>(index)) && JsonObject_appendMove(event, "r", &value);
  JsonValue_destroy(&value);
  return ok;
}

JsonObject* readers_event(int number, const char* const* names, size_t count) {
  // Null or empty input gives null before anything is allocated.
  if (!names || count == 0) return nullptr;
  JsonObject* event = new_event(number);
  if (!event) return nullptr;
  JsonValue list;
  JsonValue_init(&list);
  bool ok = JsonValue_setArray(&list);
  for (size_t k = 0; ok && k < count; ++k) {
    // A null entry becomes an empty name, so the array keeps one element per input slot and the
    // positions match.
    const char* name = names[k] ? names[k] : "";
    ok = JsonArray_appendString(list.array, name, strlen(name));
  }
  // The append is attempted only if every name was added.
  ok = ok && JsonObject_appendMove(event, "n", &list);
  JsonValue_destroy(&list);
  if (ok) return event;
  JsonObject_free(event);
  return nullptr;
}

}  // namespace

JsonObject* we_event_card_inserted(uint64_t index, const uint8_t* atr, uint64_t atr_length) {
  JsonObject* event = new_event(WE_EVENT_CARD_INSERTED);
  if (event && append_index(event, index) && we_command_append_atr_hex(event, "d", atr, atr_length) == 0) return event;
  JsonObject_free(event);
  return nullptr;
}

JsonObject* we_event_card_removed(uint64_t index) {
  JsonObject* event = new_event(WE_EVENT_CARD_REMOVED);
  if (event && append_index(event, index)) return event;
  JsonObject_free(event);
  return nullptr;
}

JsonObject* we_event_readers_added(const char* const* names, size_t count) {
  return readers_event(WE_EVENT_READERS_ADDED, names, count);
}

JsonObject* we_event_readers_removed(const char* const* names, size_t count) {
  return readers_event(WE_EVENT_READERS_REMOVED, names, count);
}

void we_event_destroy(JsonObject* event) {
  JsonObject_free(event);
}
