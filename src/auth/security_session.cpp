/*
 * Starts, checks and advances the security session held in each connection of the session table.
 * Begin resets the connection's state under the table lock with a fresh random nonce and counter
 * 1, then may run a bootstrap record from the key store against the card, bind the store's
 * fallback signing key, or both, and returns a snapshot. Card exchanges run without the lock,
 * which is taken only to store results, so begin checks poisoned again at the end. A request is
 * checked against a snapshot, then committed by consume, which checks nonce and counter again
 * under the lock.
 */
#include "auth/security_session.h"

#include <sodium.h>

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/scope.h"

namespace {

constexpr uint64_t kIdentityAnswer = 18;  // 16 data bytes and 90 00
// APDU i writes its 16 data bytes at identity[(i - 1) * 16], so APDU 1 fills bytes 0 to 15 and
// APDU 2 fills bytes 16 to 31.
constexpr uint64_t kIdentityPart = 16;

// The status is reset first so that no code or detail from an earlier result survives.
void set_error(we_session_status* status, int code, const char* field, const char* reason) {
  *status = we_session_status{};
  status->code = code;
  status->detail.field = field;
  status->detail.reason = reason;
}

void set_ok(we_session_status* status) {
  *status = we_session_status{};
  status->code = WE_STATUS_OK;
}

// Runs under the table mutex when the table has one; the state directly otherwise.
class locked {
 public:
  // Copying is deleted so that each lock is paired with exactly one unlock.
  explicit locked(we_session_table* table) : table_(table) { we_session_table_lock(table_); }
  locked(const locked&) = delete;
  locked& operator=(const locked&) = delete;
  ~locked() { we_session_table_unlock(table_); }

 private:
  we_session_table* table_;
};

// Passed by value to each bootstrap, so each can set its own buffer without touching the caller's
// copy.
struct bootstrap_call {
  we_session_table* table;
  we_pcsc_adapter* adapter;
  uint32_t caller;
  const uint8_t* reader_id;
  uint64_t deadline;
  const we_bootstrap_record* record;
  uint8_t* buffer;  // WE_BOOTSTRAP_RESPONSE_CAPACITY bytes
};

// One APDU of the record: true when the card answered and the answer ends in 90 00.
bool send_apdu(const bootstrap_call& call, size_t index, uint64_t* length_out) {
  *length_out = 0;
  we_session_status status{};
  uint64_t length = 0;
  we_session_transmit(&status, call.table, call.adapter, call.caller, call.reader_id, call.record->apdu[index],
                      call.record->apdu_length[index], call.deadline, call.buffer, WE_BOOTSTRAP_RESPONSE_CAPACITY,
                      &length);
  // Checking both bounds first keeps the status-word reads at length - 2 and length - 1 inside the
  // buffer.
  if (status.code != WE_STATUS_OK || length < 2 || length > WE_BOOTSTRAP_RESPONSE_CAPACITY) return false;
  if (call.buffer[length - 2] != 0x90 || call.buffer[length - 1] != 0x00) return false;
  *length_out = length;
  return true;
}

// Ends the state under the lock, so a failed bootstrap does not leave in place the session that
// begin has just set up.
void reset_state(we_session_table* table, we_session* connection) {
  locked guard(table);
  we_security_session_end(&connection->security);
}

void bootstrap_failed(we_session_status* status, we_session_table* table, we_session* connection, const char* reason) {
  reset_state(table, connection);
  set_error(status, WE_ERROR_CARD_PROTOCOL_ERROR, nullptr, reason);
  status->detail.operation = "connect";
}

void out_of_memory(we_session_status* status, we_session_table* table, we_session* connection) {
  reset_state(table, connection);
  set_error(status, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
}

// Version 2: APDUs 1 and 2 answer the card UUID and the fenu id, 16 bytes each.
bool identity_bootstrap(we_session_status* status, bootstrap_call call, we_session* connection) {
  auto* buffer = static_cast<uint8_t*>(we_malloc(WE_BOOTSTRAP_RESPONSE_CAPACITY));
  if (!buffer) {
    out_of_memory(status, call.table, connection);
    return false;
  }
  uint8_t identity[WE_SECURITY_IDENTITY_BYTES];
  // Runs on every return; buffer is tested because the success path has already freed it and set
  // it to null.
  auto wipe = we_scope_exit([&] {
    sodium_memzero(identity, sizeof identity);
    if (buffer) sodium_memzero(buffer, WE_BOOTSTRAP_RESPONSE_CAPACITY);
    we_free(buffer);
  });
  call.buffer = buffer;
  uint64_t length = 0;
  // APDU 0 only has to answer 90 00; its data is overwritten by the next answer.
  bool ok = send_apdu(call, 0, &length);
  for (size_t i = 1; ok && i < WE_BOOTSTRAP_APDUS; ++i) {
    ok = send_apdu(call, i, &length) && length == kIdentityAnswer;
    if (ok) memcpy(identity + (i - 1) * kIdentityPart, buffer, kIdentityPart);
  }
  if (!ok) {
    bootstrap_failed(status, call.table, connection, "identity_bootstrap_failed");
    return false;
  }
  // The buffer is wiped and freed before the lock is taken, so the lock is held only for the copy.
  sodium_memzero(buffer, WE_BOOTSTRAP_RESPONSE_CAPACITY);
  we_free(buffer);
  buffer = nullptr;
  locked guard(call.table);
  memcpy(connection->security.identity, identity, sizeof identity);
  connection->security.has_identity = 1;
  return true;
}

// Version 1: the data of APDUs 1 and 2, in order, is the card's own SubjectPublicKeyInfo.
bool key_bootstrap(we_session_status* status, bootstrap_call call, we_session* connection) {
  auto* buffer = static_cast<uint8_t*>(we_malloc(WE_BOOTSTRAP_RESPONSE_CAPACITY));
  if (!buffer) {
    out_of_memory(status, call.table, connection);
    return false;
  }
  uint8_t spki[WE_BOOTSTRAP_SPKI_MAX];
  uint64_t collected = 0;
  auto release = we_scope_exit([&] {
    sodium_memzero(spki, sizeof spki);
    we_free(buffer);
  });
  call.buffer = buffer;
  uint64_t length = 0;
  bool ok = send_apdu(call, 0, &length);
  for (size_t i = 1; ok && i < WE_BOOTSTRAP_APDUS; ++i) {
    // send_apdu guarantees length >= 2, so length - 2 cannot wrap. For example, answers of 200 and
    // 96 bytes give collected = 198 + 94 = 292.
    ok = send_apdu(call, i, &length) && length - 2 <= sizeof spki - collected;
    if (ok) {
      memcpy(spki + collected, buffer, length - 2);
      collected += length - 2;
    }
  }
  we_free(buffer);
  buffer = nullptr;
  if (ok) {
    locked guard(call.table);
    we_security_state* state = &connection->security;
    // Parsing decides whether the bytes are accepted. The record id is the key id, and the key is
    // marked active and not bound to the fallback.
    ok = we_public_key_from_spki(spki, collected, &state->signing_key.key) == 0;
    if (ok) {
      state->has_signing_key = 1;
      state->bound_to_fallback = 0;
      we_key_record_meta* meta = &state->signing_key.meta;
      *meta = we_key_record_meta{};
      memcpy(meta->id, state->signing_key.key.key_id, WE_PUBLIC_KEY_ID_LENGTH);
      meta->state = WE_KEY_STATE_ACTIVE;
    }
  }
  if (!ok) bootstrap_failed(status, call.table, connection, "key_bootstrap_failed");
  return ok;
}

// The key store's "fallback" signing key, when it has an admissible one; otherwise the session has no key.
void bind_fallback(we_session_table* table, const we_key_store_ops* key_store, we_session* connection) {
  // With a null id, the Windows store reads the slot named "fallback".
  if (!key_store || !key_store->read_signing) return;
  we_signing_key key{};
  // The local copy may hold key material, so it is wiped on every return.
  auto wipe = we_scope_exit([&] {
    we_public_key_clear(&key.key);
    sodium_memzero(&key, sizeof key);
  });
  if (key_store->read_signing(key_store->context, nullptr, &key) != WE_KEY_STORE_OK) return;
  if (!we_key_record_admissible(&key.meta, we_os_wall_ms(), nullptr)) return;
  locked guard(table);
  memcpy(&connection->security.signing_key, &key, sizeof key);
  connection->security.has_signing_key = 1;
  connection->security.bound_to_fallback = 1;
}

}  // namespace

void we_security_session_begin(we_session_status* result_out, we_session_table* session_table,
                               we_pcsc_adapter* pcsc_adapter, const we_key_store_ops* key_store, uint32_t caller_id,
                               const uint8_t* reader_id, uint64_t deadline_ms, we_security_state* snapshot_out) {
  // Zeroed first, so every early return leaves a zero snapshot.
  if (snapshot_out) sodium_memzero(snapshot_out, sizeof *snapshot_out);
  we_session* connection = nullptr;
  we_session_find(result_out, session_table, caller_id, reader_id, &connection);
  if (result_out->code != WE_STATUS_OK) return;
  {
    locked guard(session_table);
    if (connection->poisoned) return set_error(result_out, WE_ERROR_NO_CARD, nullptr, nullptr);
    we_security_state* state = &connection->security;
    // Ending the old state before drawing a new nonce means requests made under the previous nonce
    // no longer match.
    we_security_session_end(state);
    randombytes_buf(state->nonce, sizeof state->nonce);
    state->next_counter = 1;
    state->active = 1;
  }

  we_bootstrap_record record{};
  auto wipe = we_scope_exit([&] { sodium_memzero(&record, sizeof record); });
  // Version 1 binds the card's own key and skips the fallback. Any other version runs the identity
  // bootstrap and then still binds the fallback key.
  bool bind_fallback_key = true;
  // If there is no store, no readable record or no admissible record, no card exchange takes
  // place; only the fallback is tried.
  if (key_store && key_store->read_bootstrap &&
      key_store->read_bootstrap(key_store->context, &record) == WE_KEY_STORE_OK &&
      we_key_record_admissible(&record.meta, we_os_wall_ms(), nullptr)) {
    bootstrap_call call{session_table, pcsc_adapter, caller_id, reader_id, deadline_ms, &record, nullptr};
    if (record.version == 1) {
      // On failure the helper has already ended the state and filled result_out.
      if (!key_bootstrap(result_out, call, connection)) return;
      bind_fallback_key = false;
    } else if (!identity_bootstrap(result_out, call, connection)) {
      return;
    }
  }
  if (bind_fallback_key) bind_fallback(session_table, key_store, connection);

  locked guard(session_table);
  if (connection->poisoned) {
    // The card went away while the session was being set up; the watcher has ended the state already.
    we_security_session_end(&connection->security);
    return set_error(result_out, WE_ERROR_NO_CARD, nullptr, nullptr);
  }
  // Copied under the same lock that saw the connection still present.
  if (snapshot_out) memcpy(snapshot_out, &connection->security, sizeof *snapshot_out);
  set_ok(result_out);
}

void we_security_session_snapshot(we_session_table* session_table, we_session* connection,
                                  we_security_state* snapshot_out) {
  if (!snapshot_out) return;
  // A null connection yields an ended state in the snapshot instead of an error.
  if (!connection) {
    we_security_session_end(snapshot_out);
    return;
  }
  we_session_table_lock(session_table);
  memcpy(snapshot_out, &connection->security, sizeof *snapshot_out);
  we_session_table_unlock(session_table);
}

// Works on a snapshot, which may be out of date; consume checks the live state again. With
// next_counter 5, counter 4 gives counter_consumed and counter 6 gives counter_gap; only 5 passes.
void we_security_session_check(we_session_status* result_out, const we_security_state* snapshot, const uint8_t* nonce,
                               uint64_t counter) {
  *result_out = we_session_status{};
  result_out->code = WE_STATUS_OK;
  if (snapshot->exhausted)
    return set_error(result_out, WE_ERROR_INVALID_REQUEST, "sessionCounter", "counter_exhausted");
  if (sodium_memcmp(nonce, snapshot->nonce, WE_SECURITY_NONCE_BYTES) != 0)
    return set_error(result_out, WE_ERROR_REPLAY, nullptr, "stale_session");
  if (counter < snapshot->next_counter) return set_error(result_out, WE_ERROR_REPLAY, nullptr, "counter_consumed");
  if (counter > snapshot->next_counter)
    return set_error(result_out, WE_ERROR_INVALID_REQUEST, "sessionCounter", "counter_gap");
}

// Returns 0 only when the state is active, the nonce matches and counter equals next_counter;
// otherwise it returns -1. When two requests carry the same counter, only the first to take the
// lock succeeds.
int we_security_session_consume(we_session_table* session_table, we_session* connection, const uint8_t* nonce,
                                uint64_t counter) {
  if (!connection || !nonce) return -1;
  we_session_table_lock(session_table);
  we_security_state* state = &connection->security;
  int result = -1;
  if (state->active && sodium_memcmp(nonce, state->nonce, WE_SECURITY_NONCE_BYTES) == 0 &&
      counter == state->next_counter) {
    state->next_counter = counter + 1;
    // After the last counter the session is ended and marked exhausted; exhausted is set after the
    // end call, so later checks fail with counter_exhausted until begin runs again.
    if (counter == WE_SECURITY_COUNTER_LAST) {
      we_security_session_end(state);
      state->exhausted = 1;
    }
    result = 0;
  }
  we_session_table_unlock(session_table);
  return result;
}
