#pragma once
// The unsolicited messages that tell the extension about card and reader changes. Each builder returns a new heap
// object (no correlation id) or null when memory runs out; the outbound path owns it once queued.

#include <cstddef>
#include <cstdint>

#include "json/json_value.h"

enum : int {
  WE_EVENT_CARD_INSERTED = 1,
  WE_EVENT_CARD_REMOVED = 2,
  WE_EVENT_READERS_ADDED = 3,
  WE_EVENT_READERS_REMOVED = 4,
};

// {"e":1,"r":INDEX,"d":ATRHEX}: the ATR in upper-case hexadecimal, "" when there is none.
JsonObject* we_event_card_inserted(uint64_t index, const uint8_t* atr, uint64_t atr_length);
// {"e":2,"r":INDEX}
JsonObject* we_event_card_removed(uint64_t index);
// {"e":3,"n":[NAME,…]} and {"e":4,"n":[NAME,…]}; null also for no names.
JsonObject* we_event_readers_added(const char* const* names, size_t count);
JsonObject* we_event_readers_removed(const char* const* names, size_t count);
// Null is ignored.
void we_event_destroy(JsonObject* event);
