/*
 * Builds each diagnostic event as one text line of key=value items and hands it to a sink in a
 * single call. The event name, the severity, any present fields and the two stored version strings
 * are appended in a fixed order to a bounded line buffer that truncates silently.
 * we_diag_set_versions and we_diag_set_sink change module-wide state that every later we_diag_emit
 * reads.
 */
#include "host/diag.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/io.h"
#include "foundation/platform.h"

namespace {

// Indexed by we_diag_event, so the order must match the enum values 0 to 28 exactly; a missing or
// extra name shifts every later event.
constexpr const char* kEventNames[WE_DIAG_EVENT_COUNT] = {
    "host_started",
    "frame_received",
    "frame_rejected",
    "frame_sent",
    "reply_replaced_too_large",
    "request_rejected",
    "shutdown_complete",
    "fatal_invalid_streams",
    "fatal_dependency",
    "fatal_input_error",
    "fatal_write_failure",
    "fatal_internal",
    "pcsc_context_established",
    "pcsc_watch_pnp",
    "pcsc_watch_fallback",
    "pcsc_service_lost",
    "pcsc_recovery_retry",
    "pcsc_service_recovered",
    "fatal_pcsc_unavailable",
    "key_store_unavailable",
    "transaction_queued",
    "transaction_waiting_ack",
    "transaction_resumed",
    "trace_refused",
    "trace_enabled",
    "trace_cap_reached",
    "trace_expired",
    "trace_closed",
    "trace_stale_removed",
};

constexpr const char* kSeverityNames[3] = {"info", "warning", "error"};

constexpr size_t kVersionCapacity = 32;
constexpr size_t kIdWhole = 128;  // ids up to this length are written whole
constexpr size_t kIdCut = 125;    // longer ones keep this many bytes and an ellipsis

// While null, emit calls we_diag_default_sink and passes it a null context instead of
// sink_context.
we_diag_sink_fn sink_fn = nullptr;
void* sink_context = nullptr;
char bridge_version[kVersionCapacity] = "unknown";
char contract_version[kVersionCapacity] = "unknown";

// strnlen caps the copy at kVersionCapacity - 1 so the terminator always fits; a 40-byte version
// keeps its first 31 bytes.
void store_version(char* buffer, const char* text) {
  if (!text) text = "unknown";
  size_t n = strnlen(text, kVersionCapacity - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// The line under construction: once an item does not fit, everything after it is dropped.
struct Line {
  char bytes[WE_DIAG_LINE_CAPACITY];
  size_t position = 0;

  // n < room keeps one byte for the terminator. At position 1020 of 1024, room is 4: three bytes
  // fit and position becomes 1023, while four bytes are cut to three. From then on room is 1 and
  // every later item copies nothing.
  void append(const char* text, size_t n) {
    size_t room = sizeof bytes - position;
    if (n < room) {
      memcpy(bytes + position, text, n);
      position += n;
      bytes[position] = '\0';
    } else {
      // Like a bounded format call: what fits is kept, and the line ends at the last byte before the terminator.
      memcpy(bytes + position, text, room - 1);
      position = sizeof bytes - 1;
      bytes[position] = '\0';
    }
  }
  void append(const char* text) { append(text, strlen(text)); }
};

// Only ASCII letters, digits, '-', '.' and '_' pass; every other byte, including each byte of a
// multi-byte character, becomes '_'.
bool id_byte_kept(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '.' || byte == '_';
}

void append_sanitised_id(Line* line, const char* id) {
  char clean[kIdWhole + 3];
  size_t length = strlen(id);
  // A 128-byte id is written whole; a 129-byte id keeps 125 bytes plus the three marker bytes, so
  // at most 128 bytes reach clean's 131.
  size_t taken = length <= kIdWhole ? length : kIdCut;
  for (size_t k = 0; k < taken; ++k) {
    uint8_t byte = static_cast<uint8_t>(id[k]);
    clean[k] = id_byte_kept(byte) ? static_cast<char>(byte) : '_';
  }
  if (length > kIdWhole) {
    memcpy(clean + taken, "\xE2\x80\xA6", 3);
    taken += 3;
  }
  line->append(clean, taken);
}

void append_number(Line* line, const char* format, ...) WE_PRINTF_LIKE(2, 3);
void append_number(Line* line, const char* format, ...) {
  char scratch[64];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf returns the length it would have written, so 64 or more is clamped to the 63 bytes
  // in scratch; a negative result appends nothing.
  int n = vsnprintf(scratch, sizeof scratch, format, arguments);
  va_end(arguments);
  if (n < 0) return;
  line->append(scratch, static_cast<size_t>(n) < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch - 1);
}

void append_text_field(Line* line, const char* prefix, const char* value) {
  // A null value drops its prefix too, so absent fields leave no empty key.
  if (!value) return;
  line->append(prefix);
  line->append(value);
}

}  // namespace

int we_diag_emit(int severity, int event, const we_diag_fields* fields) {
  // An out-of-range event is written as fatal_internal at error severity instead of indexing past
  // the name table; an unknown severity alone is written as info.
  if (event < 0 || event >= WE_DIAG_EVENT_COUNT) {
    event = WE_DIAG_FATAL_INTERNAL;
    severity = WE_DIAG_ERROR;
  }
  const char* severity_name = (severity >= 0 && severity <= 2) ? kSeverityNames[severity] : kSeverityNames[0];
  Line line;
  line.append("event=");
  line.append(kEventNames[event]);
  line.append(" severity=");
  line.append(severity_name);
  if (fields) {
    if (fields->has_frame_bytes) append_number(&line, " frameBytes=%zu", fields->frame_bytes);
    if (fields->direction == WE_DIAG_DIRECTION_IN) line.append(" direction=in");
    if (fields->direction == WE_DIAG_DIRECTION_OUT) line.append(" direction=out");
    if (fields->has_command) append_number(&line, " command=%" PRIu32, fields->command);
    if (fields->correlation_id) {
      line.append(" correlationId=");
      append_sanitised_id(&line, fields->correlation_id);
    }
    append_text_field(&line, " errorCode=", fields->error_code);
    append_text_field(&line, " pcscOperation=", fields->pcsc_operation);
    if (fields->has_pcsc_code) append_number(&line, " pcscCode=%lld", static_cast<long long>(fields->pcsc_code));
    append_text_field(&line, " reason=", fields->reason);
    if (fields->has_elapsed_ms)
      append_number(&line, " elapsedMs=%llu", static_cast<unsigned long long>(fields->elapsed_ms));
    if (fields->has_exit_code) append_number(&line, " exitCode=%d", fields->exit_code);
  }
  line.append(" bridge=");
  line.append(bridge_version);
  line.append(" contract=");
  line.append(contract_version);
  // The newline is appended like any other item, so a line that already filled the buffer ends
  // without it.
  line.append("\n");
  we_diag_sink_fn fn = sink_fn ? sink_fn : we_diag_default_sink;
  return fn(sink_fn ? sink_context : nullptr, line.bytes, line.position);
}

void we_diag_set_sink(we_diag_sink_fn fn, void* context) {
  sink_fn = fn;
  sink_context = fn ? context : nullptr;
}

void we_diag_set_versions(const char* bridge, const char* contract) {
  store_version(bridge_version, bridge);
  store_version(contract_version, contract);
}

int we_diag_default_sink(void*, const char* bytes, size_t length) {
  return we_os_stderr_write(bytes, length);
}
