#pragma once
// The reader registry: a stable identifier for every attached reader, and the current list of readers with
// their card presence and ATR. Only the adapter's operations touch it, under the adapter's mutex.

#include <cstddef>
#include <cstdint>

#include "pcsc/pcsc_adapter.h"

// 16 random bytes; equal when all 16 bytes are equal.
struct we_reader_id {
  uint8_t bytes[16];
};

constexpr size_t WE_READER_ID_TEXT_LENGTH = 22;  // unpadded URL-safe base64, plus a NUL in buffers

struct we_reader_entry {
  we_reader_id id;
  char* name;  // UTF-8, owned
  uint32_t card_present;
  uint8_t atr[WE_PCSC_ATR_MAX];
  uint64_t atr_length;
  uint32_t matched;  // used only inside reconcile
};

struct we_reader_info {
  we_reader_id id;
  uint32_t card_present;
  const char* name;  // the entry's name, not a copy
  uint8_t atr[WE_PCSC_ATR_MAX];
  uint64_t atr_length;
};

struct we_reader_list {
  we_reader_info* readers;
  size_t count;
};

struct we_reader_observation {
  const char* name;  // UTF-8; null counts as the empty string
  uint32_t card_present;
  const uint8_t* atr;  // may be null
  uint64_t atr_length;
};

struct we_reader_db {
  we_reader_entry* entries;
  size_t count;
  size_t capacity;
  we_reader_list list;  // the current list; its array belongs to the registry
};

// Where new identifiers come from: 0, or -1 when the source fails. Null means we_os_random_bytes; tests replace
// it to make the source fail.
using we_reader_random_fn = int (*)(void* buffer, size_t length);
extern we_reader_random_fn we_reader_random_source;

int we_reader_db_init(we_reader_db* db);
void we_reader_db_destroy(we_reader_db* db);
// Success: kind 0 with a null operation name, and *list_out (when not null) is the registry's current list.
// Failure (memory, random source): kind 7 "list_readers"; the registry and *list_out stay as they were.
void we_reader_db_reconcile(we_pcsc_result* out, we_reader_db* db, const we_reader_observation* observations,
                            size_t count, we_reader_list** list_out);
int we_reader_db_find(const we_reader_db* db, const we_reader_id* id, const we_reader_info** record_out);
int we_reader_db_index_of(const we_reader_db* db, const we_reader_id* id, size_t* index_out);

// Writes 22 characters and a NUL into text_out (at least 23 bytes) and returns it.
char* we_reader_id_encode(const we_reader_id* id, char* text_out);
// 0 with the 16 bytes in id_out, or -1 for any malformed text (nothing written).
int we_reader_id_decode(const char* text, size_t length, we_reader_id* id_out);
