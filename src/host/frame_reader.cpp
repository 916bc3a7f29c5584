/*
 * Reads length-prefixed frames from a stream through a fixed input buffer and returns one result
 * per we_frame_reader_next call. A small state machine moves from collecting the prefix bytes to
 * reading the payload or skipping an oversized one, keeping partial progress in the reader across
 * calls. End of input, read errors and allocation failure are latched, so every later call returns
 * that same result without reading.
 */
#include "host/frame_reader.h"

#include <cerrno>
#include <cstring>

#include "foundation/alloc.h"

namespace {

// Outcome of one stream read: bytes, end of input, or an error number.
enum class Fill { kBytes, kEnd, kError };

// Reads interrupted by EINTR are retried; a zero-byte read means end of input, and any other
// non-positive result hands errno back as the error number.
Fill read_some(we_frame_reader* reader, void* into, size_t capacity, size_t* got, int* error) {
  for (;;) {
    int n = reader->stream->read(reader->stream->handle, into, capacity);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Fill::kBytes;
    }
    if (n == 0) return Fill::kEnd;
    if (errno == EINTR) continue;
    *error = errno;
    return Fill::kError;
  }
}

void latch(we_frame_reader* reader, we_frame_result* result, int kind, uint64_t value) {
  reader->latched = 1;
  reader->latched_result = we_frame_result{kind, value, 0};
  *result = reader->latched_result;
}

// Refills an empty input buffer. False when a terminal result was latched; truncated tells whether input
// ended inside a frame.
bool refill(we_frame_reader* reader, we_frame_result* result, bool truncated) {
  size_t got = 0;
  int error = 0;
  switch (read_some(reader, reader->buffer, sizeof reader->buffer, &got, &error)) {
    case Fill::kBytes:
      reader->buffer_fill = got;
      reader->buffer_position = 0;
      return true;
    case Fill::kEnd:
      // A truncated end is reported with value 1 and a clean end between frames with 0.
      latch(reader, result, WE_FRAME_END_OF_INPUT, truncated ? 1 : 0);
      return false;
    case Fill::kError:
      latch(reader, result, WE_FRAME_INPUT_ERROR, static_cast<uint64_t>(error));
      return false;
  }
  return false;
}

size_t buffered(const we_frame_reader* reader) {
  return reader->buffer_fill - reader->buffer_position;
}

// Skips the rest of an oversized payload. False when a terminal result was latched.
bool discard(we_frame_reader* reader, we_frame_result* result) {
  // Each pass consumes at most discard_remaining of what is buffered, so bytes of the next frame
  // already in the buffer survive; input ending mid-skip latches a truncated end.
  while (reader->discard_remaining > 0) {
    if (buffered(reader) == 0 && !refill(reader, result, true)) return false;
    size_t take = buffered(reader);
    if (take > reader->discard_remaining) take = static_cast<size_t>(reader->discard_remaining);
    reader->buffer_position += take;
    reader->discard_remaining -= take;
  }
  reader->state = WE_READER_PREFIX;
  return true;
}

}  // namespace

void we_frame_reader_init(we_frame_reader* reader, we_stream* stream) {
  memset(reader, 0, sizeof *reader);
  reader->stream = stream;
}

void we_frame_reader_destroy(we_frame_reader* reader) {
  we_free(reader->payload);
  reader->payload = nullptr;
  reader->payload_length = 0;
  reader->payload_received = 0;
}

void we_frame_reader_next(we_frame_reader* reader, we_frame_result* result) {
  *result = we_frame_result{};
  if (reader->latched) {
    *result = reader->latched_result;
    return;
  }
  // The previous frame's payload is freed here, which is why it stays valid only until the next
  // call.
  we_free(reader->payload);
  reader->payload = nullptr;
  reader->payload_length = 0;
  reader->payload_received = 0;

  for (;;) {
    if (reader->state == WE_READER_DISCARD) {
      if (!discard(reader, result)) return;
      if (reader->discard_report != 0) {
        *result = we_frame_result{WE_FRAME_TOO_LARGE, reader->discard_report, 0};
        reader->discard_report = 0;
        return;
      }
    }
    if (reader->state == WE_READER_PREFIX) {
      while (reader->prefix_count < WE_FRAME_PREFIX_BYTES) {
        // Input ending after some prefix bytes counts as truncated; ending before any is a clean
        // end.
        if (buffered(reader) == 0 && !refill(reader, result, reader->prefix_count > 0)) return;
        reader->prefix[reader->prefix_count++] = reader->buffer[reader->buffer_position++];
      }
      uint32_t length;
      memcpy(&length, reader->prefix, sizeof length);
      reader->prefix_count = 0;
      switch (we_frame_classify_prefix(length)) {
        case 1:
          *result = we_frame_result{WE_FRAME_EMPTY, 0, 0};
          return;
        case 2:
          reader->state = WE_READER_DISCARD;
          reader->discard_remaining = length;
          // With this length, discard_report stays 0, so no too-large result follows once its
          // bytes are skipped.
          if (length == 0xFFFFFFFFu) {
            // Reported at once; the skip runs at the start of the following calls.
            *result = we_frame_result{WE_FRAME_EMPTY, 0xFFFFFFFFu, 0};
            return;
          }
          reader->discard_report = length;
          // Loops straight into the discard state, so the too-large result is returned only after
          // the whole payload has been skipped, within this same call.
          continue;
        default:
          // Allocation failure is latched as an input error with ENOMEM.
          reader->payload = static_cast<uint8_t*>(we_malloc(length));
          if (!reader->payload) {
            latch(reader, result, WE_FRAME_INPUT_ERROR, ENOMEM);
            return;
          }
          reader->payload_length = length;
          reader->payload_received = 0;
          reader->state = WE_READER_PAYLOAD;
          break;
      }
    }
    // Payload.
    while (reader->payload_received < reader->payload_length) {
      size_t missing = reader->payload_length - reader->payload_received;
      size_t take = buffered(reader);
      if (take > 0) {
        if (take > missing) take = missing;
        memcpy(reader->payload + reader->payload_received, reader->buffer + reader->buffer_position, take);
        reader->buffer_position += take;
        reader->payload_received += take;
        continue;
      }
      // A short remainder goes through the input buffer so bytes past the payload are kept for the
      // next prefix; only a longer one is read directly into the payload, capped at the missing
      // count.
      if (missing <= sizeof reader->buffer) {
        if (!refill(reader, result, true)) return;
        continue;
      }
      // The bulk of a large payload goes straight into its buffer.
      size_t got = 0;
      int error = 0;
      switch (read_some(reader, reader->payload + reader->payload_received, missing, &got, &error)) {
        case Fill::kBytes:
          reader->payload_received += got;
          break;
        case Fill::kEnd:
          latch(reader, result, WE_FRAME_END_OF_INPUT, 1);
          return;
        case Fill::kError:
          latch(reader, result, WE_FRAME_INPUT_ERROR, static_cast<uint64_t>(error));
          return;
      }
    }
    reader->state = WE_READER_PREFIX;
    *result = we_frame_result{WE_FRAME, reinterpret_cast<uint64_t>(reader->payload), reader->payload_length};
    return;
  }
}
