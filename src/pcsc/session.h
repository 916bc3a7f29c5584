#pragma once
// The session table: card connections of the callers (joined by the card-session operations), and the snapshot
// lock that every caller of the adapter's list operation holds while it uses the returned list.
// Lock order: snapshot lock, then table mutex, then the adapter's mutex.

#include <cstdint>

#include "foundation/thread.h"
#include "pcsc/readers.h"

constexpr int WE_SESSION_SLOTS = 64;

struct we_session {
  uint32_t in_use;
  uint32_t owner;  // caller id of the caller that connected
  we_reader_id reader_id;
  we_pcsc_connection* connection;  // owned; null once disconnected
  uint32_t shared;
  uint32_t protocol;  // 1 = T=0, 2 = T=1
  uint32_t poisoned;
  uint32_t in_flight;  // transmits running outside the table mutex
  uint32_t close_pending;
  uint32_t close_disposition;
  uint32_t close_requested;
};

struct we_session_table {
  we_mutex mutex;
  uint32_t mutex_ready;
  we_mutex snapshot;
  uint32_t snapshot_ready;
  we_session slots[WE_SESSION_SLOTS];
};

// 0, or -1 when a mutex cannot be created (nothing is left initialised).
[[nodiscard]] int we_session_table_init(we_session_table* table);
// Destroys the mutexes; disconnects nothing. The table can be initialised again.
void we_session_table_destroy(we_session_table* table);
// No effect for a null table or one whose snapshot mutex is not initialised.
void we_session_snapshot_lock(we_session_table* table);
void we_session_snapshot_unlock(we_session_table* table);
