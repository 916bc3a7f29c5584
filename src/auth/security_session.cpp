#include "auth/security_session.h"

#include <sodium.h>

#include <cstring>

namespace {

void set_error(we_session_status* status, int code, const char* field, const char* reason) {
  *status = we_session_status{};
  status->code = code;
  status->detail.field = field;
  status->detail.reason = reason;
}

}  // namespace

void we_security_session_snapshot(we_session_table* session_table, we_session* connection,
                                  we_security_state* snapshot_out) {
  if (!snapshot_out) return;
  if (!connection) {
    we_security_session_end(snapshot_out);
    return;
  }
  we_session_table_lock(session_table);
  memcpy(snapshot_out, &connection->security, sizeof *snapshot_out);
  we_session_table_unlock(session_table);
}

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

int we_security_session_consume(we_session_table* session_table, we_session* connection, const uint8_t* nonce,
                                uint64_t counter) {
  if (!connection || !nonce) return -1;
  we_session_table_lock(session_table);
  we_security_state* state = &connection->security;
  int result = -1;
  if (state->active && sodium_memcmp(nonce, state->nonce, WE_SECURITY_NONCE_BYTES) == 0 &&
      counter == state->next_counter) {
    state->next_counter = counter + 1;
    if (counter == WE_SECURITY_COUNTER_LAST) {
      we_security_session_end(state);
      state->exhausted = 1;
    }
    result = 0;
  }
  we_session_table_unlock(session_table);
  return result;
}
