#pragma once
// Opening a signed command: the envelope decrypted with the key store's envelope key, the signature verified with
// the connection's signing key over the signed input, card binding, expiry, nonce and counter checked against the
// connection's security session, and the bundle read. The counter is not consumed here.

#include <cstddef>
#include <cstdint>

#include "auth/key_store.h"
#include "bundle/model.h"
#include "host/error.h"
#include "json/json_value.h"
#include "pcsc/session.h"

struct we_signed_request {
  const JsonObject* signature;            // the request's "signature" object, or null
  const char* envelope;                   // the request's "a"
  size_t envelope_length;                 //
  const char* expected_contract_version;  // the host's, NUL-terminated
};

// Fills result_out with WE_STATUS_OK, or the error code and detail of the first check that fails. All outputs are
// cleared first and filled only on success: nonce_out (32 bytes), bundle_out (owned by the caller afterwards) and
// counter_out. key_store may be null.
void we_signed_command_open(we_session_status* result_out, we_session_table* session_table,
                            const we_key_store_ops* key_store, we_session* card_session,
                            const we_signed_request* request, uint64_t now_ms, uint8_t* nonce_out,
                            we_apdu_bundle* bundle_out, uint64_t* counter_out);
