#pragma once
// The platform's part of fenu-bridge-doctor: starting the host as a browser starts it, on pipes and within a
// deadline, and running a check that may hang within a bound. POSIX (doctor_run_posix.cpp): fork and exec, a
// process group, a child process for the bounded check. Windows (doctor_run_win32.cpp): CreateProcessW on
// anonymous pipes inside a job object, a thread for the bounded check.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct we_doctor_capture {
  uint8_t* data;
  size_t length;
  size_t capacity;
  bool overflow;  // more came than capacity holds
};

struct we_doctor_host_run {
  bool started;
  bool timed_out;         // still running (or its pipes still held) at the deadline: killed
  bool crashed;           // ended by a signal (POSIX) or an unhandled exception (Windows); see crash
  int exit_code;          // when it exited on its own
  char crash[48];         // "SIGSEGV (11)", "exception 0xC0000005"
  char start_error[128];  // why it could not be started
  we_doctor_capture out;  // its standard output
  we_doctor_capture log;  // its standard error
};

// What the doctor's advice names on this platform: the PC/SC service and the key store, in its checks' lines.
struct we_doctor_wording {
  const char* pcsc_service;       // "pcscd"
  const char* key_store_check;    // the check's name: "secret service"
  const char* key_store_missing;  // fix when the platform has no key store
  const char* key_store_down;     // fix when it does not answer
  const char* key_store_down_detail;
  const char* key_store_up_detail;
  const char* key_store_check_fix;  // fix when the keys cannot be listed
};
extern const we_doctor_wording we_doctor_platform_wording;

// The argument a Chromium-family browser adds after the origin on this platform ("--parent-window=0" on
// Windows); null where it adds none.
extern const char* const we_doctor_chromium_extra;

// Starts argv[0] (absolute) with argv in its own folder on fresh pipes, writes request to its standard input and
// closes it, and collects its output and log until it has exited and closed both, or deadline_ms has passed; then
// it is killed, with everything it started. run's captures are the caller's buffers.
void we_doctor_run_host(const char* const* argv, const uint8_t* request, size_t request_length, int64_t deadline_ms,
                        we_doctor_host_run* run);

enum we_doctor_bounded_status : int {
  WE_DOCTOR_BOUNDED_DONE = 0,
  WE_DOCTOR_BOUNDED_TIMED_OUT = 1,    // the check did not finish in time; result holds nothing usable
  WE_DOCTOR_BOUNDED_NOT_STARTED = 2,  // no process or thread for it; error tells why
};

// Runs check(context, block) on a block of size bytes that starts as a copy of result, and gives that block back
// in result when the check ends within deadline_ms. On a time-out the check is stopped (POSIX) or left running to the
// process's end (Windows): then context must stay untouched and alive until the process ends, and the caller must
// not release what it points to.
[[nodiscard]] int we_doctor_run_bounded(void (*check)(void* context, void* result), void* context, void* result,
                                        size_t size, int64_t deadline_ms, char* error, size_t error_size);

// The UTC calendar time of seconds since 1970; false when it has none.
bool we_doctor_utc(time_t seconds, struct tm* out);
