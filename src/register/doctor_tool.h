#pragma once
// fenu-bridge-doctor: read-only checks of everything the host needs (registrations, the host itself, the PC/SC
// service, the key store), one verdict per check. The result is the process's exit code.

#include <cstdio>

#include "auth/key_store.h"
#include "pcsc/pcsc_adapter.h"

enum : int {
  WE_DOCTOR_OK = 0,      // nothing failed (warnings allowed)
  WE_DOCTOR_FAILED = 1,  // at least one check failed, or memory ran out
  WE_DOCTOR_USAGE = 2,
};

// The services it looks at: a key-store table and a PC/SC adapter (not yet established; the doctor establishes
// and releases it). Either may be null, and the checks that need it fail. adapter_abandoned comes back true when
// the PC/SC check did not end within its bound and still runs (Windows: in a thread): the adapter must then not be
// destroyed before the process ends.
struct we_doctor_services {
  const we_key_store_ops* key_store;
  we_pcsc_adapter* adapter;
  bool adapter_abandoned;
};

[[nodiscard]] int we_doctor_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                                 we_doctor_services* services);
