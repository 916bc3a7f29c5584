#pragma once
// Security sessions: beginning one on a connection (nonce, counter, the bootstrap APDUs and the
// signing key), snapshots, and the nonce and counter checks of signed commands. These operations call the session
// table, which embeds the state (auth/security_state.h), so they form their own library above both.

#include <cstdint>

#include "auth/key_store.h"
#include "auth/security_state.h"
#include "host/error.h"
#include "pcsc/pcsc_adapter.h"
#include "pcsc/session.h"

constexpr uint64_t WE_BOOTSTRAP_RESPONSE_CAPACITY = 65538;  // one response buffer for the whole bootstrap
constexpr uint64_t WE_BOOTSTRAP_SPKI_MAX = 1024;

// Finds the caller's connection on the reader, refuses a poisoned one (no_card), starts a fresh session (32 random
// nonce bytes, next counter 1), runs the bootstrap record's APDUs when the key store has an admissible one, binds
// the key store's fallback signing key unless the card gave its own, and copies the state into snapshot_out (optional,
// zero-filled first). key_store may be null. Failures: the errors of we_session_find, no_card, card_protocol_error
// ("identity_bootstrap_failed" / "key_bootstrap_failed", operation "connect"), internal_error.
void we_security_session_begin(we_session_status* result_out, we_session_table* session_table,
                               we_pcsc_adapter* pcsc_adapter, const we_key_store_ops* key_store, uint32_t caller_id,
                               const uint8_t* reader_id, uint64_t deadline_ms, we_security_state* snapshot_out);
// Copies the connection's state under the table mutex.
void we_security_session_snapshot(we_session_table* session_table, we_session* connection,
                                  we_security_state* snapshot_out);
// A command's nonce and counter against a snapshot; changes nothing.
void we_security_session_check(we_session_status* result_out, const we_security_state* snapshot, const uint8_t* nonce,
                               uint64_t counter);
// Under the table mutex: 0 when the live state is active and nonce and counter match, the counter then advanced
// (the last value ends the session as exhausted); -1 otherwise.
[[nodiscard]] int we_security_session_consume(we_session_table* session_table, we_session* connection,
                                              const uint8_t* nonce, uint64_t counter);
