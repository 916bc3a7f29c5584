/*
 * Wipes a security state: nonce, identity and public key first, then every remaining byte of the
 * record.
 */
#include "auth/security_state.h"

#include <sodium.h>

void we_security_session_end(we_security_state* state) {
  if (!state) return;
  sodium_memzero(state->nonce, sizeof state->nonce);
  sodium_memzero(state->identity, sizeof state->identity);
  we_public_key_clear(&state->signing_key.key);
  sodium_memzero(state, sizeof *state);
}
