#include <sodium.h>

#include "foundation/io.h"
#include "host/bootstrap.h"
#include "host/runtime.h"

namespace {

int bind_sodium_init() {
  return sodium_init() < 0 ? -1 : 0;
}

// Embedded, not allocated: the application state lives as long as the process.
we_app app;

}  // namespace

int main() {
  // Before anything opens a descriptor: a closed standard error would otherwise become the input-cancel signal,
  // and every log line written into it would cancel the reads of standard input.
  if (we_os_reserve_standard_descriptors() != 0) return 1;
  we_app_init(&app);
  app.dependency_start = bind_sodium_init;
  if (we_bootstrap(&app) != 0) {
    we_app_close(&app);
    return 1;
  }
  int status = we_runtime_run(&app);
  we_app_close(&app);
  return status;
}
