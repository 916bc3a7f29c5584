/*
 * Resets and releases the validated inbound record, and reads the leading decimal caller number of
 * a correlation id, refusing any value above 32 bits.
 */
#include "host/inbound.h"

#include <cstring>

#include "foundation/alloc.h"
#include "json/json.h"

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void free_value(JsonValue* value) {
  if (!value) return;
  JsonValue_destroy(value);
  we_free(value);
}

}  // namespace

void we_inbound_init(we_inbound* inbound) {
  memset(inbound, 0, sizeof *inbound);
  inbound->kind = WE_INBOUND_REJECTED;
}

void we_inbound_destroy(we_inbound* inbound) {
  we_free(inbound->correlation_id);
  we_free(inbound->reader_id);
  we_free(inbound->a_text);
  free_value(inbound->p);
  free_value(inbound->o);
  if (inbound->signature) {
    JsonObject_destroy(inbound->signature);
    we_free(inbound->signature);
  }
  // Re-initialising leaves the record rejected with null pointers, so a second destroy finds
  // nothing left to release.
  we_inbound_init(inbound);
}

int we_caller_id_of(const char* correlation, uint32_t* caller) {
  if (!correlation || !is_digit(correlation[0])) return -1;
  uint64_t value = 0;
  for (const char* p = correlation; is_digit(*p); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // The bound is checked after each digit, so value stays within 64 bits. Parsing stops at the
    // first non-digit without requiring the dot, so "4294967296.x" fails and "7x" gives 7.
    if (value > 0xFFFFFFFFu) return -1;
  }
  *caller = static_cast<uint32_t>(value);
  return 0;
}
