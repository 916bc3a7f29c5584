#pragma once
// Cancellation of a blocking read of standard input from another thread.

#include <atomic>

#include "foundation/platform.h"

extern int we_input_cancel_armed;
extern std::atomic<int> we_input_cancel_flag;
// What a cancel reaches. POSIX: an eventfd that every cancellable read also waits on, so a cancel that lands just
// before the read or during it ends the read at once. Windows: the reading thread, whose blocked read is cancelled.
extern we_os_cancel_target we_input_cancel_target;

[[nodiscard]] int we_os_input_cancel_arm();
int we_os_input_cancel();
int we_os_input_cancel_reset();
bool we_os_input_cancelled();
