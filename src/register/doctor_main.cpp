// fenu-bridge-doctor: checks, without changing anything, what fenu-bridge needs on this machine.

#include <sodium.h>

#include <cstdio>

#include "auth/key_store.h"
#include "foundation/io.h"
#include "pcsc/pcsc_real.h"
#include "register/doctor_tool.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return WE_DOCTOR_FAILED;
  // The report is read by programs too: the same bytes on every platform.
  if (we_os_binary_stdio() != 0) return WE_DOCTOR_FAILED;
  we_doctor_services services{we_key_store_platform(), we_pcsc_real_create(), false};
  int status = we_doctor_main(argc, argv, stdout, stderr, &services);
  // A check still stuck in the adapter keeps it: the process's end takes both.
  if (!services.adapter_abandoned) we_pcsc_real_destroy(services.adapter);
  return status;
}
