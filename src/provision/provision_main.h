#pragma once
// The verbs of fenu-bridge-provision: "put" stores the key record read from input under its own id, "delete"
// removes the record of a kind and id. The result is the process's exit code.

#include "auth/key_store.h"
#include "foundation/io.h"

enum : int {
  WE_PROVISION_OK = 0,
  WE_PROVISION_FAILED = 1,       // usage, initialisation, memory, input or output failure
  WE_PROVISION_MALFORMED = 2,    // "put": the record is not one the host would accept
  WE_PROVISION_UNAVAILABLE = 3,  // the store failed
  WE_PROVISION_NOT_FOUND = 4,    // "delete": no such record
};

// The largest record "put" accepts.
constexpr size_t WE_PROVISION_INPUT_MAX = 65536;

[[nodiscard]] int we_provision_main(int argc, const char* const* argv, we_stream* input, we_stream* output,
                                    const we_key_store_ops* key_store);
