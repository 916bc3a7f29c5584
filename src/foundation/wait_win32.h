#pragma once
// Between the Windows read and the cancel: whether the registered thread is inside a read (from its test of the
// cancel flag until ReadFile returns), so that a cancel landing before ReadFile blocks is repeated until it ends it.

#include <atomic>

extern std::atomic<int> we_win_input_reading;
