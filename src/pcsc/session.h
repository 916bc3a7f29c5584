#pragma once
// The session table: card connections of the callers, each with its security session, and the
// snapshot lock that every caller of the adapter's list operation holds while it uses the returned list.
// Lock order: snapshot lock, then table mutex, then the adapter's mutex.

#include <cstdint>

#include "auth/security_state.h"
#include "foundation/thread.h"
#include "host/error.h"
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
  we_security_state security;  // zeroed at open; ended whenever the slot is poisoned, closed or reclaimed
  uint32_t in_flight;          // transmits running outside the table mutex
  uint32_t close_pending;      // a disconnect is owed once in_flight drops to zero
  uint32_t close_disposition;  // for that disconnect: 1 reset, otherwise leave
  uint32_t close_requested;    // the owner closed during a transmit: free the slot after that disconnect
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
// The table mutex, for the security-session operations; no effect for a null or uninitialised table.
void we_session_table_lock(we_session_table* table);
void we_session_table_unlock(we_session_table* table);

// Every operation below takes the table mutex only when it is initialised; a null adapter makes no PC/SC call.
// A handle points at the slot and stays valid while the slot stays in use; it is cleared on entry.
// find, close, transmit and the poison check act on the caller's open slot of the reader, else its poisoned one,
// else the reader's first slot (which then belongs to another caller).

// Opens (or reuses) the caller's session on a reader: reclaims the reader's poisoned idle slots, reuses the
// caller's own open slot without a PC/SC call, refuses another caller's with sharing_violation, and otherwise
// connects in the first free slot (or a reclaimed poisoned idle one; none: pcsc_error "session_limit").
void we_session_open(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                     const uint8_t* reader_id, int share_mode, uint64_t deadline, we_session** handle_out);
// The caller's slot of the reader (OK, poisoned or not), another caller's (not_owner), or none
// (invalid_request "connection_required").
void we_session_find(we_session_status* status, we_session_table* table, uint32_t caller, const uint8_t* reader_id,
                     we_session** handle_out);
// Closes the caller's session; while a transmit is in flight the worker disconnects when it returns.
void we_session_close(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                      const uint8_t* reader_id, int disposition);
// One command through the adapter's transmit (the GET RESPONSE chain included), outside the table mutex.
void we_session_transmit(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                         const uint8_t* reader_id, const uint8_t* command, uint64_t command_length, uint64_t deadline,
                         uint8_t* response, uint64_t capacity, uint64_t* response_length);
// 1 poisoned, 0 not, -1 when the caller has no slot on the reader.
int we_session_is_poisoned(we_session_table* table, uint32_t caller, const uint8_t* reader_id);
// The reader or its card went away: disconnect now, or leave it to the running transmit; the slots stay in use.
void we_session_poison_reader(we_session_table* table, we_pcsc_adapter* adapter, const uint8_t* reader_id);
// The service was lost: every slot poisoned, nothing disconnected.
void we_session_poison_all(we_session_table* table);
// Shutdown: every slot disconnected (leave) and freed.
void we_session_close_all(we_session_table* table, we_pcsc_adapter* adapter);
