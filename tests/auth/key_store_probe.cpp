// fenu-key-store-probe: runs every operation of the platform key store once and prints their statuses, so tests
// can watch the store from a process with its own environment (no bus, a bus without a Secret Service).

#include <sodium.h>

#include <cstdio>
#include <string>

#include "auth/key_store.h"
#include "auth/record_support.h"

int main() {
  if (sodium_init() < 0) return 1;
  const we_key_store_ops* store = we_key_store_platform();
  we_envelope_key envelope{};
  we_signing_key signing{};
  we_bootstrap_record bootstrap{};
  std::string record = envelope_record("probe");
  int read_envelope = store->read_envelope(store->context, "probe", &envelope);
  we_envelope_key_release(&envelope);
  int read_signing = store->read_signing(store->context, nullptr, &signing);
  int read_bootstrap = store->read_bootstrap(store->context, &bootstrap);
  int write = store->write(store->context, WE_KEY_KIND_ENVELOPE, "probe",
                           reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()));
  int remove = store->remove(store->context, WE_KEY_KIND_ENVELOPE, "probe");
  printf("read_envelope=%d read_signing=%d read_bootstrap=%d write=%d delete=%d\n", read_envelope, read_signing,
         read_bootstrap, write, remove);
  return 0;
}
