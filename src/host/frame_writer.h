#pragma once
// The outbound queue: producers on any thread copy frames in, one writer thread drains them to the output
// stream. Bounded (backpressure) and latched on the first write failure.

#include <cstddef>
#include <cstdint>

#include "foundation/io.h"
#include "foundation/thread.h"
#include "host/framing.h"

enum we_writer_status : int {
  WE_WRITER_QUEUED = 0,
  WE_WRITER_TOO_LARGE = 1,
  WE_WRITER_CLOSED = 2,
  WE_WRITER_FAILED = 3,
  WE_WRITER_NO_MEMORY = 4,
  WE_WRITER_EMPTY = 5,
};

struct we_frame_entry {
  uint8_t* frame;     // prefix and payload, owned
  size_t frame_size;  // including the prefix
  size_t payload_length;
};

struct we_frame_writer {
  we_stream* stream;  // not owned
  we_mutex lock;      // guards everything below
  we_cond not_empty;
  we_cond space;
  we_frame_entry ring[WE_FRAME_QUEUE_ENTRIES];
  size_t head;
  size_t count;
  size_t queued_bytes;
  // Frames taken off the ring by the writer and not yet written still count against the bound, so that no more
  // than the ring's frames and bytes ever wait in memory.
  size_t in_flight;
  size_t in_flight_bytes;
  size_t waiting_producers;
  int closed;
  int failed;
  int initialised;
};

// 0, or -1 when a lock or signal cannot be created.
[[nodiscard]] int we_frame_writer_init(we_frame_writer* writer, we_stream* stream);
// Copies one payload into the queue; may block while the queue is full.
int we_frame_writer_enqueue(we_frame_writer* writer, const uint8_t* bytes, size_t length);
// Body of the writer thread: 0 after a clean close, -1 after a failure.
int we_frame_writer_run(we_frame_writer* writer);
// Writes the oldest frame on the calling thread: 1 written, 0 queue empty, -1 failed.
int we_frame_writer_drain_once(we_frame_writer* writer);
void we_frame_writer_close(we_frame_writer* writer);
int we_frame_writer_failed(we_frame_writer* writer);
size_t we_frame_writer_waiting_producers(we_frame_writer* writer);
void we_frame_writer_destroy(we_frame_writer* writer);
