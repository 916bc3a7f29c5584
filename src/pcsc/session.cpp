/*
 * Tracks card sessions in a fixed array of slots, each tying a caller and a reader identifier to
 * an adapter connection. Every operation takes the table mutex; transmit alone drops it around the
 * card I/O and counts itself in in_flight, so close and poisoning leave the disconnect to the last
 * running transmit instead of ending the connection under it. A poisoned slot refuses transmits
 * and is reclaimed by a later open once nothing is in flight. The lock helpers do nothing until
 * init has made the mutexes; the snapshot mutex is only locked and unlocked here.
 */
#include "pcsc/session.h"

#include <cstring>

#include "pcsc/pcsc_reply.h"

// The ready flags record which mutex exists so destroy and the lock helpers skip a missing one; if
// the second init fails, the first mutex is destroyed again and -1 returned.
int we_session_table_init(we_session_table* table) {
  memset(table, 0, sizeof *table);
  if (we_mutex_init(&table->mutex) != 0) return -1;
  table->mutex_ready = 1;
  if (we_mutex_init(&table->snapshot) != 0) {
    we_mutex_destroy(&table->mutex);
    table->mutex_ready = 0;
    return -1;
  }
  table->snapshot_ready = 1;
  return 0;
}

// A null table is ignored, and a second call finds both flags cleared and does nothing.
void we_session_table_destroy(we_session_table* table) {
  if (!table) return;
  if (table->snapshot_ready) we_mutex_destroy(&table->snapshot);
  if (table->mutex_ready) we_mutex_destroy(&table->mutex);
  table->snapshot_ready = 0;
  table->mutex_ready = 0;
}

// Both lock helpers do nothing for a null or uninitialised table.
void we_session_snapshot_lock(we_session_table* table) {
  if (table && table->snapshot_ready) we_mutex_lock(&table->snapshot);
}

void we_session_snapshot_unlock(we_session_table* table) {
  if (table && table->snapshot_ready) we_mutex_unlock(&table->snapshot);
}

void we_session_table_lock(we_session_table* table) {
  if (table && table->mutex_ready) we_mutex_lock(&table->mutex);
}

void we_session_table_unlock(we_session_table* table) {
  if (table && table->mutex_ready) we_mutex_unlock(&table->mutex);
}

namespace {

// Holds the table mutex for a scope when the table has one.
class table_guard {
 public:
  explicit table_guard(we_session_table* table) : table_(table) { we_session_table_lock(table_); }
  table_guard(const table_guard&) = delete;
  table_guard& operator=(const table_guard&) = delete;
  ~table_guard() { we_session_table_unlock(table_); }

 private:
  we_session_table* table_;
};

void set_ok(we_session_status* status) {
  *status = we_session_status{};
  status->code = WE_STATUS_OK;
}

void set_error(we_session_status* status, int code, const char* operation, const char* reason) {
  *status = we_session_status{};
  status->code = code;
  status->detail.operation = operation;
  status->detail.reason = reason;
}

// The code and detail both come from we_pcsc_error_map; the initial WE_ERROR_PCSC_ERROR is
// overwritten there.
void set_mapped(we_session_status* status, const we_pcsc_result* result) {
  *status = we_session_status{};
  we_error_code code = WE_ERROR_PCSC_ERROR;
  we_pcsc_error_map(result, &code, &status->detail);
  status->code = code;
}

bool same_reader(const we_session* slot, const uint8_t* reader_id) {
  return memcmp(slot->reader_id.bytes, reader_id, sizeof slot->reader_id.bytes) == 0;
}

// The slot a caller's request on a reader is about: the caller's open slot, else its poisoned one, else the
// reader's first slot (another caller's). A poisoned slot whose transmit still runs stays in use while an open
// gives the reader a new slot, so the first slot alone could be the old one and hide the new owner's session.
we_session* slot_of_caller(we_session_table* table, uint32_t caller, const uint8_t* reader_id) {
  we_session* first = nullptr;
  we_session* own_poisoned = nullptr;
  for (we_session& slot : table->slots) {
    if (!slot.in_use || !same_reader(&slot, reader_id)) continue;
    if (!first) first = &slot;
    if (slot.owner != caller) continue;
    // The caller's open slot wins at once; among its poisoned slots the first in array order is
    // kept.
    if (!slot.poisoned) return &slot;
    if (!own_poisoned) own_poisoned = &slot;
  }
  return own_poisoned ? own_poisoned : first;
}

// Hands the connection back to the adapter (when there is one) and frees the slot. The result of the disconnect is
// the caller's to report; the slot is freed whatever it says, so a dead connection never blocks its reader.
void empty_slot(we_session* slot, we_pcsc_adapter* adapter, uint32_t owner, int disposition, we_pcsc_result* out) {
  *out = we_pcsc_result{};
  // The disconnect runs only with an adapter and a live connection; otherwise *out stays the
  // zeroed result, kind 0.
  if (adapter && slot->connection) adapter->disconnect(out, adapter, owner, slot->connection, disposition);
  slot->connection = nullptr;
  slot->close_pending = 0;
  we_security_session_end(&slot->security);
  slot->in_use = 0;
}

// A poisoned slot may be emptied only when no transmit still uses it.
bool reclaimable(const we_session* slot) {
  return slot->in_use && slot->poisoned && slot->in_flight == 0;
}

void not_found(we_session_status* status) {
  set_error(status, WE_ERROR_INVALID_REQUEST, nullptr, "connection_required");
}

}  // namespace

void we_session_open(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                     const uint8_t* reader_id, int share_mode, uint64_t deadline, we_session** handle_out) {
  *handle_out = nullptr;
  // The table mutex is held for the whole open, adapter connect included, so other session calls
  // wait for it.
  table_guard guard(table);
  we_pcsc_result ignored;
  // Idle poisoned slots of this reader are emptied first, with disposition 0, so the search below
  // sees only live sessions of the reader.
  for (we_session& slot : table->slots)
    if (reclaimable(&slot) && same_reader(&slot, reader_id)) empty_slot(&slot, adapter, slot.owner, 0, &ignored);

  // A live slot of this reader decides at once: another owner's gives a sharing violation, and the
  // caller's own is returned again without a new connect.
  for (we_session& slot : table->slots) {
    if (!slot.in_use || !same_reader(&slot, reader_id) || slot.poisoned) continue;
    if (slot.owner != caller) return set_error(status, WE_ERROR_SHARING_VIOLATION, nullptr, nullptr);
    *handle_out = &slot;
    return set_ok(status);
  }

  if (!adapter) return set_error(status, WE_ERROR_PCSC_ERROR, "connect", nullptr);
  we_session* chosen = nullptr;
  for (we_session& slot : table->slots)
    if (!slot.in_use) {
      chosen = &slot;
      break;
    }
  // With no free slot, an idle poisoned slot of any reader is emptied and taken; only when none
  // exists does open fail with session_limit.
  if (!chosen) {
    for (we_session& slot : table->slots)
      if (reclaimable(&slot)) {
        chosen = &slot;
        empty_slot(chosen, adapter, slot.owner, 0, &ignored);
        break;
      }
  }
  if (!chosen) return set_error(status, WE_ERROR_PCSC_ERROR, "connect", "session_limit");

  we_pcsc_result result{};
  we_pcsc_connection* connection = nullptr;
  we_pcsc_connect_info info{};
  // A failed connect leaves the chosen slot as it was: free, or already emptied by the reclaim.
  adapter->connect(&result, adapter, caller, reader_id, share_mode, deadline, &connection, &info);
  if (result.kind != WE_PCSC_OK) return set_mapped(status, &result);
  // An OK result without a connection is treated as a general connect failure, mapped to
  // pcsc_error.
  if (!connection) {
    result = we_pcsc_result{WE_PCSC_FAILURE, "connect", 0, 0, nullptr};
    return set_mapped(status, &result);
  }
  // Zeroing clears poisoned, in_flight and the close fields left by any earlier session in the
  // slot.
  memset(chosen, 0, sizeof *chosen);
  chosen->in_use = 1;
  chosen->owner = caller;
  memcpy(chosen->reader_id.bytes, reader_id, sizeof chosen->reader_id.bytes);
  chosen->connection = connection;
  chosen->shared = info.shared;
  chosen->protocol = info.protocol;
  *handle_out = chosen;
  set_ok(status);
}

void we_session_find(we_session_status* status, we_session_table* table, uint32_t caller, const uint8_t* reader_id,
                     we_session** handle_out) {
  *handle_out = nullptr;
  table_guard guard(table);
  we_session* slot = slot_of_caller(table, caller, reader_id);
  // No slot for the reader at all is connection_required; a slot held by another caller is
  // not_owner.
  if (!slot) return not_found(status);
  if (slot->owner != caller) return set_error(status, WE_ERROR_NOT_OWNER, nullptr, nullptr);
  *handle_out = slot;
  set_ok(status);
}

void we_session_close(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                      const uint8_t* reader_id, int disposition) {
  table_guard guard(table);
  we_session* slot = slot_of_caller(table, caller, reader_id);
  if (!slot) return not_found(status);
  if (slot->owner != caller) return set_error(status, WE_ERROR_NOT_OWNER, nullptr, nullptr);
  // While a transmit runs, close only records the request and already reports success: the slot is
  // poisoned so no new transmit starts, and the last transmit to return disconnects with the
  // stored disposition and frees the slot.
  if (slot->in_flight > 0) {
    slot->poisoned = 1;
    slot->close_pending = 1;
    slot->close_disposition = static_cast<uint32_t>(disposition);
    slot->close_requested = 1;
    we_security_session_end(&slot->security);
    return set_ok(status);
  }
  we_pcsc_result result;
  // The slot is freed even when the disconnect fails; that failure is still reported to the
  // caller.
  empty_slot(slot, adapter, caller, disposition, &result);
  if (result.kind != WE_PCSC_OK) return set_mapped(status, &result);
  set_ok(status);
}

void we_session_transmit(we_session_status* status, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                         const uint8_t* reader_id, const uint8_t* command, uint64_t command_length, uint64_t deadline,
                         uint8_t* response, uint64_t capacity, uint64_t* response_length) {
  we_session* slot = nullptr;
  we_pcsc_connection* connection = nullptr;
  {
    table_guard guard(table);
    slot = slot_of_caller(table, caller, reader_id);
    if (!slot) return not_found(status);
    if (slot->owner != caller) return set_error(status, WE_ERROR_NOT_OWNER, nullptr, nullptr);
    // A poisoned slot answers no_card before any card I/O.
    if (slot->poisoned) return set_error(status, WE_ERROR_NO_CARD, nullptr, nullptr);
    if (!adapter) return set_error(status, WE_ERROR_PCSC_ERROR, "transmit", nullptr);
    // in_flight keeps open from reclaiming the slot while the lock is released; the slot pointer
    // and connection are taken now and used after the I/O.
    ++slot->in_flight;
    connection = slot->connection;
  }

  // Card I/O without any session lock: the watcher and the owner may act on the slot meanwhile, and leave the
  // disconnect to this return path, so the connection is never ended under a running transmit.
  we_pcsc_result result{};
  adapter->transmit(&result, adapter, caller, connection, command, command_length, deadline, response, capacity,
                    response_length);

  table_guard guard(table);
  // The slot is checked again after the I/O, since a close or poisoning may have come meanwhile.
  // Only the last transmit to finish performs the pending disconnect, and it frees the slot only
  // when the owner asked to close; a slot poisoned by we_session_poison_reader stays in use
  // without a connection until open reclaims it or the owner closes it.
  --slot->in_flight;
  if (slot->poisoned) {
    if (slot->in_flight == 0) {
      if (slot->close_pending) {
        we_pcsc_result ignored{};
        if (slot->connection)
          adapter->disconnect(&ignored, adapter, slot->owner, slot->connection,
                              static_cast<int>(slot->close_disposition));
        slot->connection = nullptr;
        slot->close_pending = 0;
      }
      if (slot->close_requested) {
        slot->close_requested = 0;
        we_security_session_end(&slot->security);
        slot->in_use = 0;
      }
    }
    // The response is discarded: its length is zeroed and no_card reported even when the card
    // answered.
    if (response_length) *response_length = 0;
    return set_error(status, WE_ERROR_NO_CARD, nullptr, nullptr);
  }
  if (result.kind != WE_PCSC_OK) return set_mapped(status, &result);
  set_ok(status);
}

// -1 when the caller owns no slot for the reader, else 1 for poisoned and 0 for live.
int we_session_is_poisoned(we_session_table* table, uint32_t caller, const uint8_t* reader_id) {
  table_guard guard(table);
  const we_session* slot = slot_of_caller(table, caller, reader_id);
  if (!slot || slot->owner != caller) return -1;
  return slot->poisoned ? 1 : 0;
}

// Poisons every slot of the reader without freeing any. A slot with a transmit running gets its
// disconnect scheduled for the transmit's return; an idle slot not yet poisoned is disconnected
// now; an idle slot already poisoned keeps whatever connection it has until empty_slot ends it.
void we_session_poison_reader(we_session_table* table, we_pcsc_adapter* adapter, const uint8_t* reader_id) {
  table_guard guard(table);
  for (we_session& slot : table->slots) {
    if (!slot.in_use || !same_reader(&slot, reader_id)) continue;
    if (slot.in_flight > 0) {
      slot.close_pending = 1;
      slot.close_disposition = 0;
    } else if (!slot.poisoned) {
      we_pcsc_result ignored{};
      if (adapter && slot.connection) adapter->disconnect(&ignored, adapter, slot.owner, slot.connection, 0);
      slot.connection = nullptr;
      slot.close_pending = 0;
    }
    slot.poisoned = 1;
    we_security_session_end(&slot.security);
  }
}

// Marks every used slot poisoned and ends its security session without disconnecting; the
// connections end later, when open reclaims a slot, the owner closes it or close_all runs.
void we_session_poison_all(we_session_table* table) {
  table_guard guard(table);
  for (we_session& slot : table->slots) {
    if (!slot.in_use) continue;
    slot.poisoned = 1;
    we_security_session_end(&slot.security);
  }
}

// Empties every used slot with disposition 0 and ignores the disconnect results.
void we_session_close_all(we_session_table* table, we_pcsc_adapter* adapter) {
  table_guard guard(table);
  we_pcsc_result ignored;
  for (we_session& slot : table->slots)
    if (slot.in_use) empty_slot(&slot, adapter, slot.owner, 0, &ignored);
}
