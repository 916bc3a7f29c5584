#include "foundation/thread.h"

// The failure hook for lock and condition creation, shared by the POSIX and the Win32 threads.

int we_primitive_budget = -1;
int we_primitive_served = 0;
int we_primitive_refused = 0;

// Served counts before the object exists, so a refused init never half-creates one.
bool we_thread_primitive_allowed() {
  if (we_primitive_budget < 0) return true;
  if (we_primitive_served >= we_primitive_budget) {
    ++we_primitive_refused;
    return false;
  }
  ++we_primitive_served;
  return true;
}

void we_thread_primitives_fail_after(int n) {
  we_primitive_budget = n;
  we_primitive_served = 0;
  we_primitive_refused = 0;
}
