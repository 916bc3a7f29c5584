#pragma once
// Cancellation of a blocking read of standard input from another thread.

#include <atomic>

extern int we_input_cancel_armed;
extern std::atomic<int> we_input_cancel_flag;
// Signalled by a cancel; every cancellable read also waits on it, so a cancel that lands just before the read
// or during it ends the read at once.
extern int we_input_cancel_target;

[[nodiscard]] int we_os_input_cancel_arm();
int we_os_input_cancel();
int we_os_input_cancel_reset();
bool we_os_input_cancelled();
