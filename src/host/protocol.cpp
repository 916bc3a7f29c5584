/*
 * Runs the main-thread request loop. It reads frames, answers empty and oversized frames with
 * error replies, validates each whole payload, and passes accepted records to the command handler.
 * Every reply goes through we_protocol_enqueue_outbound, which other threads also reach through
 * the we_outbound pair; it serialises, swaps text that outgrows a frame for a FRAME_TOO_LARGE
 * error, and queues on the writer. The loop ends on end of input, an input error, or the first
 * reply that cannot be built or queued.
 */
#include "host/protocol.h"

#include <cerrno>
#include <cstring>

#include "foundation/alloc.h"
#include "host/diag.h"
#include "host/error.h"
#include "host/reply.h"
#include "json/json_object.h"

namespace {

// Logs a fatal event with exit code 1; the caller still sets the outcome.
void emit_fatal(int event) {
  we_diag_fields fields{};
  fields.has_exit_code = true;
  fields.exit_code = 1;
  we_diag_emit(WE_DIAG_ERROR, event, &fields);
}

void emit_frame_rejected(int code) {
  we_diag_fields fields{};
  fields.direction = WE_DIAG_DIRECTION_IN;
  fields.error_code = we_error_code_name(code);
  we_diag_emit(WE_DIAG_WARNING, WE_DIAG_FRAME_REJECTED, &fields);
}

// Serialises a reply; false (text emptied) when it cannot be written.
bool serialise(const JsonObject* reply, UTF8String* text) {
  UTF8String_init(text);
  // Most replies fit at once; the text still grows when one does not.
  if (UTF8String_assertCapacity(text, 512) && we_reply_serialize(reply, text)) return true;
  UTF8String_destroy(text);
  return false;
}

// The error reply that stands in for a reply that outgrew a frame: 1 built, 0 still too large, -1 failure.
int build_replacement(const char* id, UTF8String* text) {
  JsonObject* replacement = we_reply_error(id, WE_ERROR_FRAME_TOO_LARGE, nullptr);
  if (!replacement) return -1;
  bool ok = serialise(replacement, text);
  we_reply_destroy(replacement);
  if (!ok) return -1;
  // Example: an id so long that even this error text exceeds the limit returns 0, and the caller
  // retries with a null id.
  if (text->length <= WE_FRAME_MAX_PAYLOAD) return 1;
  UTF8String_destroy(text);
  return 0;
}

// Every writer status other than QUEUED counts as REFUSED, and the sent event is logged only after
// queuing succeeds.
int queue_text(we_protocol* protocol, const UTF8String* text) {
  if (we_frame_writer_enqueue(protocol->writer, text->data, text->length) != WE_WRITER_QUEUED)
    return WE_OUTBOUND_REFUSED;
  we_diag_fields fields{};
  fields.has_frame_bytes = true;
  fields.frame_bytes = text->length;
  fields.direction = WE_DIAG_DIRECTION_OUT;
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_SENT, &fields);
  return WE_OUTBOUND_QUEUED;
}

// What to do after one reply: keep reading, or end the loop with its outcome.
bool send_reply(we_protocol* protocol, JsonObject* reply, we_protocol_outcome* outcome) {
  // A null reply, including a handler result with neither reply nor handled_without_reply, ends
  // the loop as fatal.
  if (!reply) {
    emit_fatal(WE_DIAG_FATAL_INTERNAL);
    *outcome = we_protocol_outcome{WE_PROTOCOL_FATAL, 0, 0};
    return false;
  }
  int sent = we_protocol_enqueue_outbound(protocol, reply);
  // A dropped reply, oversized and without an "i", keeps the loop reading.
  if (sent == WE_OUTBOUND_QUEUED || sent == WE_OUTBOUND_DROPPED) return true;
  // REFUSED came from the writer; FAILED means serialisation or memory failed.
  emit_fatal(sent == WE_OUTBOUND_REFUSED ? WE_DIAG_FATAL_WRITE_FAILURE : WE_DIAG_FATAL_INTERNAL);
  *outcome = we_protocol_outcome{WE_PROTOCOL_FATAL, 0, 0};
  return false;
}

bool handle_frame(we_protocol* protocol, const uint8_t* payload, size_t length, we_protocol_outcome* outcome) {
  we_inbound inbound;
  // The record starts rejected, so any path through validation that never sets kind is answered as
  // a rejection.
  we_inbound_init(&inbound);
  we_validate_inbound(payload, length, &inbound);

  // Logged before the verdict, so rejected frames still report their size and whatever command and
  // id validation recovered.
  we_diag_fields received{};
  received.has_frame_bytes = true;
  received.frame_bytes = length;
  received.direction = WE_DIAG_DIRECTION_IN;
  received.has_command = inbound.has_command;
  received.command = static_cast<uint32_t>(inbound.command);
  received.correlation_id = inbound.correlation_id;
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_RECEIVED, &received);

  if (inbound.kind == WE_INBOUND_REJECTED) {
    we_diag_fields rejected{};
    rejected.direction = WE_DIAG_DIRECTION_IN;
    rejected.error_code = we_error_code_name(inbound.error_code);
    we_diag_emit(WE_DIAG_WARNING, WE_DIAG_REQUEST_REJECTED, &rejected);
    we_error_detail detail{};
    if (inbound.field[0]) detail.field = inbound.field;
    detail.reason = inbound.reason;
    JsonObject* reply = we_reply_error(inbound.correlation_id, inbound.error_code, &detail);
    we_inbound_destroy(&inbound);
    return send_reply(protocol, reply, outcome);
  }

  we_command_result result{};
  // The record's owned fields are freed right after this call, so anything the handler keeps must
  // be its own copy.
  protocol->handler(&result, protocol->context, &inbound);
  we_inbound_destroy(&inbound);
  // With handled_without_reply and no reply, nothing is sent and reading continues.
  if (!result.reply && result.handled_without_reply) return true;
  return send_reply(protocol, result.reply, outcome);
}

}  // namespace

void we_protocol_init(we_protocol* protocol, we_frame_reader* reader, we_frame_writer* writer,
                      we_command_handler handler, we_dispatch_context* context) {
  protocol->reader = reader;
  protocol->writer = writer;
  protocol->handler = handler;
  protocol->context = context;
}

we_protocol_outcome we_protocol_run_until_eof(we_protocol* protocol) {
  we_protocol_outcome outcome{};
  for (;;) {
    we_frame_result frame;
    we_frame_reader_next(protocol->reader, &frame);
    switch (frame.kind) {
      case WE_FRAME_END_OF_INPUT:
        // Here frame.value is the truncation flag, telling whether input ended inside a frame.
        return we_protocol_outcome{WE_PROTOCOL_END_OF_INPUT, static_cast<int>(frame.value), 0};
      case WE_FRAME_INPUT_ERROR: {
        int error = static_cast<int>(frame.value);
        // An ECANCELED read while the writer has latched a failure is reported as a fatal write
        // failure; every other read error ends as an input error.
        if (error == ECANCELED && we_frame_writer_failed(protocol->writer)) {
          emit_fatal(WE_DIAG_FATAL_WRITE_FAILURE);
          return we_protocol_outcome{WE_PROTOCOL_FATAL, 0, error};
        }
        emit_fatal(WE_DIAG_FATAL_INPUT_ERROR);
        return we_protocol_outcome{WE_PROTOCOL_INPUT_ERROR, 0, error};
      }
      case WE_FRAME_EMPTY:
        emit_frame_rejected(WE_ERROR_MALFORMED_FRAME);
        // No payload was parsed, so the error reply carries a null id; the loop keeps reading
        // unless sending fails.
        if (!send_reply(protocol, we_reply_error(nullptr, WE_ERROR_MALFORMED_FRAME, nullptr), &outcome)) return outcome;
        break;
      case WE_FRAME_TOO_LARGE: {
        emit_frame_rejected(WE_ERROR_FRAME_TOO_LARGE);
        we_error_detail detail{};
        detail.has_limit_bytes = true;
        detail.limit_bytes = WE_FRAME_MAX_PAYLOAD;
        detail.has_actual_bytes = true;
        // For this kind frame.value is the length the prefix announced.
        detail.actual_bytes = frame.value;
        if (!send_reply(protocol, we_reply_error(nullptr, WE_ERROR_FRAME_TOO_LARGE, &detail), &outcome)) return outcome;
        break;
      }
      default: {
        // For a whole frame, value carries the payload address as an integer and length its size.
        auto* payload = reinterpret_cast<const uint8_t*>(frame.value);
        if (!handle_frame(protocol, payload, static_cast<size_t>(frame.length), &outcome)) return outcome;
        break;
      }
    }
  }
}

namespace {

// Adapts to the we_outbound signature; only QUEUED is success, so a dropped reply is -1 to those
// callers.
int send_outbound(void* protocol, JsonObject* message) {
  return we_protocol_enqueue_outbound(static_cast<we_protocol*>(protocol), message) == WE_OUTBOUND_QUEUED ? 0 : -1;
}

}  // namespace

we_outbound we_protocol_outbound(we_protocol* protocol) {
  return we_outbound{send_outbound, protocol};
}

int we_protocol_enqueue_outbound(we_protocol* protocol, JsonObject* reply) {
  // A null reply has nothing to free; every later early return destroys the reply, keeping the
  // ownership promise.
  if (!reply) return WE_OUTBOUND_FAILED;
  if (!protocol || !protocol->writer) {
    we_reply_destroy(reply);
    return WE_OUTBOUND_FAILED;
  }
  // The id is copied out because the reply is destroyed before any replacement is built.
  JsonValue id;
  bool has_id = JsonObject_getValue(reply, &id, "i");
  char* id_text = nullptr;
  // A non-string "i", such as null, leaves has_id true and id_text null, so the replacement
  // carries a null id.
  if (has_id && id.kind == JSON_STRING) {
    std::string_view view = UTF8String_view(id.string);
    id_text = static_cast<char*>(we_malloc(view.size() + 1));
    if (!id_text) {
      we_reply_destroy(reply);
      return WE_OUTBOUND_FAILED;
    }
    if (!view.empty()) memcpy(id_text, view.data(), view.size());
    id_text[view.size()] = '\0';
  }
  auto free_id = [&] { we_free(id_text); };

  UTF8String text;
  bool serialised = serialise(reply, &text);
  we_reply_destroy(reply);
  if (!serialised) {
    free_id();
    return WE_OUTBOUND_FAILED;
  }
  // A text one byte over WE_FRAME_MAX_PAYLOAD is replaced; one of exactly that length is queued as
  // it is.
  if (text.length > WE_FRAME_MAX_PAYLOAD) {
    UTF8String_destroy(&text);
    we_diag_fields fields{};
    fields.direction = WE_DIAG_DIRECTION_OUT;
    we_diag_emit(WE_DIAG_WARNING, WE_DIAG_REPLY_REPLACED_TOO_LARGE, &fields);
    // With no "i" member there is nothing to correlate, so the reply is dropped after the warning.
    if (!has_id) {
      free_id();
      return WE_OUTBOUND_DROPPED;
    }
    // An id too large for any frame falls back to a reply without one.
    int built = build_replacement(id_text, &text);
    // Only 0, meaning the id made even the error too large, is retried; -1 is not.
    if (built == 0) built = build_replacement(nullptr, &text);
    free_id();
    if (built != 1) return WE_OUTBOUND_FAILED;
  } else {
    free_id();
  }
  // The writer copies the text, so the local text is destroyed whatever the result.
  int queued = queue_text(protocol, &text);
  UTF8String_destroy(&text);
  return queued;
}
