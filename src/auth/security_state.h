#pragma once
// The per-connection security session: what a signed command must match. The record is embedded in
// every slot of the session table, so it lives in the authentication layer below the table; the operations that
// need the table (begin, snapshot, consume) are in auth/security_session.h, a layer above both.

#include <cstdint>

#include "auth/key_store.h"

constexpr uint64_t WE_SECURITY_NONCE_BYTES = 32;
constexpr uint64_t WE_SECURITY_IDENTITY_BYTES = 32;                 // card UUID (16 bytes), then fenu id (16 bytes)
constexpr uint64_t WE_SECURITY_COUNTER_LAST = 0x1FFFFFFFFFFFFFull;  // 2^53 - 1

struct we_security_state {
  uint32_t active;  // the session accepts commands
  uint8_t nonce[WE_SECURITY_NONCE_BYTES];
  uint64_t next_counter;  // the only counter the next command may carry; 0 inactive, 1 right after begin
  uint32_t has_signing_key;
  we_signing_key signing_key;
  uint32_t bound_to_fallback;  // 1: the key came from the key store's "fallback" slot; 0: from the card
  uint32_t has_identity;
  uint8_t identity[WE_SECURITY_IDENTITY_BYTES];
  uint32_t exhausted;  // the last counter value has been consumed
};

// Wipes a state or a snapshot: nonce and identity, the public key, the metadata, every flag and the counter.
// Takes no lock; the session table calls it under its own mutex. Null is accepted.
void we_security_session_end(we_security_state* state);
