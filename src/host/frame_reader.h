#pragma once
// Turns the input stream into whole payloads, skipping oversized ones. Used by the main thread alone.

#include <cstddef>
#include <cstdint>

#include "foundation/io.h"
#include "host/framing.h"

enum : int {
  WE_READER_PREFIX = 0,
  WE_READER_PAYLOAD = 1,
  WE_READER_DISCARD = 2,
};

struct we_frame_reader {
  we_stream* stream;  // not owned
  int state;
  uint8_t prefix[WE_FRAME_PREFIX_BYTES];
  size_t prefix_count;
  uint8_t* payload;  // owned, exactly the announced length
  size_t payload_length;
  size_t payload_received;
  uint64_t discard_remaining;
  uint32_t discard_report;  // announced length to report once skipped; 0 nothing
  uint8_t buffer[WE_FRAME_READ_BUFFER];
  size_t buffer_fill;
  size_t buffer_position;
  int latched;
  we_frame_result latched_result;
};

void we_frame_reader_init(we_frame_reader* reader, we_stream* stream);
void we_frame_reader_destroy(we_frame_reader* reader);
// Blocks until one result is available. A frame's payload stays valid until the next call or destroy.
void we_frame_reader_next(we_frame_reader* reader, we_frame_result* result);
