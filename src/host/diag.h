#pragma once
// One-line diagnostic events on standard error: a fixed name, a severity, typed fields and the versions.

#include <cstddef>
#include <cstdint>

enum we_diag_severity : int {
  WE_DIAG_INFO = 0,
  WE_DIAG_WARNING = 1,
  WE_DIAG_ERROR = 2,
};

enum we_diag_event : int {
  WE_DIAG_HOST_STARTED = 0,
  WE_DIAG_FRAME_RECEIVED = 1,
  WE_DIAG_FRAME_REJECTED = 2,
  WE_DIAG_FRAME_SENT = 3,
  WE_DIAG_REPLY_REPLACED_TOO_LARGE = 4,
  WE_DIAG_REQUEST_REJECTED = 5,
  WE_DIAG_SHUTDOWN_COMPLETE = 6,
  WE_DIAG_FATAL_INVALID_STREAMS = 7,
  WE_DIAG_FATAL_DEPENDENCY = 8,
  WE_DIAG_FATAL_INPUT_ERROR = 9,
  WE_DIAG_FATAL_WRITE_FAILURE = 10,
  WE_DIAG_FATAL_INTERNAL = 11,
  WE_DIAG_PCSC_CONTEXT_ESTABLISHED = 12,
  WE_DIAG_PCSC_WATCH_PNP = 13,
  WE_DIAG_PCSC_WATCH_FALLBACK = 14,
  WE_DIAG_PCSC_SERVICE_LOST = 15,
  WE_DIAG_PCSC_RECOVERY_RETRY = 16,
  WE_DIAG_PCSC_SERVICE_RECOVERED = 17,
  WE_DIAG_FATAL_PCSC_UNAVAILABLE = 18,
  WE_DIAG_KEY_STORE_UNAVAILABLE = 19,
  WE_DIAG_TRANSACTION_QUEUED = 20,
  WE_DIAG_TRANSACTION_WAITING_ACK = 21,
  WE_DIAG_TRANSACTION_RESUMED = 22,
  WE_DIAG_TRACE_REFUSED = 23,
  WE_DIAG_TRACE_ENABLED = 24,
  WE_DIAG_TRACE_CAP_REACHED = 25,
  WE_DIAG_TRACE_EXPIRED = 26,
  WE_DIAG_TRACE_CLOSED = 27,
  WE_DIAG_TRACE_STALE_REMOVED = 28,
};

constexpr int WE_DIAG_EVENT_COUNT = 29;

// Direction values of an event.
enum : int {
  WE_DIAG_DIRECTION_IN = 1,
  WE_DIAG_DIRECTION_OUT = 2,
};

struct we_diag_fields {
  bool has_frame_bytes;
  size_t frame_bytes;
  int direction;  // 1 in, 2 out, anything else not written
  bool has_command;
  uint32_t command;
  const char* correlation_id;  // sanitised when written
  const char* error_code;
  const char* pcsc_operation;
  bool has_pcsc_code;
  int64_t pcsc_code;
  const char* reason;
  bool has_elapsed_ms;
  uint64_t elapsed_ms;
  bool has_exit_code;
  int exit_code;
};

// Writes one complete line; the result is the sink's own.
using we_diag_sink_fn = int (*)(void* context, const char* bytes, size_t length);

constexpr size_t WE_DIAG_LINE_CAPACITY = 1024;

int we_diag_emit(int severity, int event, const we_diag_fields* fields);
// A null function restores the default sink.
void we_diag_set_sink(we_diag_sink_fn fn, void* context);
// Each text is cut to 31 bytes; null stores "unknown".
void we_diag_set_versions(const char* bridge, const char* contract);
// One write(2) call to descriptor 2; a failed or short write is not retried.
int we_diag_default_sink(void* context, const char* bytes, size_t length);
