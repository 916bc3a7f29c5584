#pragma once
// Runs the request loop to its end and shuts the host down in order.

#include "host/bootstrap.h"

// The process exit status: 0 after a clean end of input with every frame written, else 1.
int we_runtime_run(we_app* app);
