#include <sodium.h>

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
