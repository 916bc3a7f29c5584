#include "host/frame_writer.h"

#include <cerrno>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/wait.h"

namespace {

constexpr size_t kBatchBytes = 65536;

// Frees every queued frame; the lock is held.
void drop_queue(we_frame_writer* writer) {
  for (size_t k = 0; k < writer->count; ++k) {
    we_frame_entry* entry = &writer->ring[(writer->head + k) % WE_FRAME_QUEUE_ENTRIES];
    we_free(entry->frame);
    *entry = we_frame_entry{};
  }
  writer->head = 0;
  writer->count = 0;
  writer->queued_bytes = 0;
}

// The frames written (or dropped) leave the bound and make room; the lock is not held.
void release_in_flight(we_frame_writer* writer, size_t frames, size_t bytes) {
  we_mutex_lock(&writer->lock);
  writer->in_flight -= frames;
  writer->in_flight_bytes -= bytes;
  if (writer->waiting_producers > 0) we_cond_broadcast(&writer->space);
  we_mutex_unlock(&writer->lock);
}

// Takes the head entry for writing; it stays in the bound until released. The lock is held and the ring is not
// empty.
we_frame_entry take_head(we_frame_writer* writer) {
  we_frame_entry entry = writer->ring[writer->head];
  writer->ring[writer->head] = we_frame_entry{};
  writer->head = (writer->head + 1) % WE_FRAME_QUEUE_ENTRIES;
  writer->count -= 1;
  writer->queued_bytes -= entry.payload_length;
  writer->in_flight += 1;
  writer->in_flight_bytes += entry.payload_length;
  return entry;
}

// Writes one whole frame block; false when the stream failed for good.
bool write_block(we_frame_writer* writer, const uint8_t* bytes, size_t size) {
  int zero_writes = 0;
  size_t done = 0;
  while (done < size) {
    int n = writer->stream->write(writer->stream->handle, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      zero_writes = 0;
    } else if (n == 0) {
      if (++zero_writes > WE_FRAME_ZERO_WRITES_TOLERATED) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Latches the failure, drops the queue, wakes everyone, and cancels the main thread's blocked read so that
// the host ends instead of waiting for input it can no longer answer.
void fail(we_frame_writer* writer) {
  we_mutex_lock(&writer->lock);
  writer->failed = 1;
  drop_queue(writer);
  we_cond_broadcast(&writer->not_empty);
  we_cond_broadcast(&writer->space);
  we_mutex_unlock(&writer->lock);
  we_os_input_cancel();
}

// Writes an entry taken off the ring: 1 written, -1 failed.
int write_entry(we_frame_writer* writer, we_frame_entry entry) {
  bool ok = write_block(writer, entry.frame, entry.frame_size);
  // On failure the latch is set first, so a producer woken by the release finds it.
  if (!ok) fail(writer);
  we_free(entry.frame);
  release_in_flight(writer, 1, entry.payload_length);
  return ok ? 1 : -1;
}

}  // namespace

int we_frame_writer_init(we_frame_writer* writer, we_stream* stream) {
  memset(writer, 0, sizeof *writer);
  writer->stream = stream;
  if (we_mutex_init(&writer->lock) != 0) return -1;
  if (we_cond_init(&writer->not_empty) != 0) {
    we_mutex_destroy(&writer->lock);
    return -1;
  }
  if (we_cond_init(&writer->space) != 0) {
    we_cond_destroy(&writer->not_empty);
    we_mutex_destroy(&writer->lock);
    return -1;
  }
  writer->initialised = 1;
  return 0;
}

int we_frame_writer_enqueue(we_frame_writer* writer, const uint8_t* bytes, size_t length) {
  if (length == 0) return WE_WRITER_EMPTY;
  uint64_t frame_size = 0;
  if (length > WE_FRAME_MAX_PAYLOAD || we_size_add_overflows(length, WE_FRAME_PREFIX_BYTES, &frame_size))
    return WE_WRITER_TOO_LARGE;
  if (!writer || !writer->initialised || we_mutex_lock(&writer->lock) != 0) return WE_WRITER_FAILED;
  for (;;) {
    if (writer->failed) {
      we_mutex_unlock(&writer->lock);
      return WE_WRITER_FAILED;
    }
    if (writer->closed) {
      we_mutex_unlock(&writer->lock);
      return WE_WRITER_CLOSED;
    }
    uint64_t total = 0;
    if (writer->count + writer->in_flight < WE_FRAME_QUEUE_ENTRIES &&
        !we_size_add_overflows(writer->queued_bytes + writer->in_flight_bytes, length, &total) &&
        total <= WE_FRAME_QUEUE_BYTES)
      break;
    writer->waiting_producers += 1;
    int waited = we_cond_wait(&writer->space, &writer->lock);
    writer->waiting_producers -= 1;
    if (waited != 0) {
      we_mutex_unlock(&writer->lock);
      return WE_WRITER_FAILED;
    }
  }
  auto* frame = static_cast<uint8_t*>(we_malloc(frame_size));
  if (!frame) {
    we_mutex_unlock(&writer->lock);
    return WE_WRITER_NO_MEMORY;
  }
  uint32_t prefix = static_cast<uint32_t>(length);
  memcpy(frame, &prefix, sizeof prefix);
  memcpy(frame + WE_FRAME_PREFIX_BYTES, bytes, length);
  writer->ring[(writer->head + writer->count) % WE_FRAME_QUEUE_ENTRIES] = we_frame_entry{frame, frame_size, length};
  writer->count += 1;
  writer->queued_bytes += length;
  // The writer only ever waits on an empty ring. Waking it after the unlock spares it waking into a held lock.
  bool wake = writer->count == 1;
  we_mutex_unlock(&writer->lock);
  if (wake) we_cond_signal(&writer->not_empty);
  return WE_WRITER_QUEUED;
}

int we_frame_writer_run(we_frame_writer* writer) {
  // Everything queued is taken at once, and small frames leave together in one write: a busy host then pays
  // one lock round and one system call per batch instead of per frame, with the same order and whole frames.
  we_frame_entry taken[WE_FRAME_QUEUE_ENTRIES];
  uint8_t batch[kBatchBytes];
  for (;;) {
    we_mutex_lock(&writer->lock);
    while (writer->count == 0) {
      if (writer->closed || writer->failed) {
        int result = writer->failed ? -1 : 0;
        we_mutex_unlock(&writer->lock);
        return result;
      }
      if (we_cond_wait(&writer->not_empty, &writer->lock) != 0) {
        we_mutex_unlock(&writer->lock);
        fail(writer);
        return -1;
      }
    }
    if (writer->failed) {
      we_mutex_unlock(&writer->lock);
      return -1;
    }
    size_t count = 0;
    while (writer->count > 0) taken[count++] = take_head(writer);
    we_mutex_unlock(&writer->lock);

    size_t filled = 0;
    bool ok = true;
    for (size_t k = 0; ok && k < count; ++k) {
      we_frame_entry& entry = taken[k];
      if (filled + entry.frame_size > sizeof batch) {
        ok = write_block(writer, batch, filled);
        filled = 0;
      }
      if (!ok) break;
      if (entry.frame_size > sizeof batch) {
        ok = write_block(writer, entry.frame, entry.frame_size);
      } else {
        memcpy(batch + filled, entry.frame, entry.frame_size);
        filled += entry.frame_size;
      }
    }
    if (ok && filled > 0) ok = write_block(writer, batch, filled);
    if (!ok) fail(writer);
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) {
      bytes += taken[k].payload_length;
      we_free(taken[k].frame);
    }
    release_in_flight(writer, count, bytes);
    if (!ok) return -1;
  }
}

int we_frame_writer_drain_once(we_frame_writer* writer) {
  we_mutex_lock(&writer->lock);
  if (writer->failed) {
    we_mutex_unlock(&writer->lock);
    return -1;
  }
  if (writer->count == 0) {
    we_mutex_unlock(&writer->lock);
    return 0;
  }
  we_frame_entry entry = take_head(writer);
  we_mutex_unlock(&writer->lock);
  return write_entry(writer, entry);
}

void we_frame_writer_close(we_frame_writer* writer) {
  if (!writer->initialised) return;
  we_mutex_lock(&writer->lock);
  writer->closed = 1;
  we_cond_broadcast(&writer->not_empty);
  we_cond_broadcast(&writer->space);
  we_mutex_unlock(&writer->lock);
}

int we_frame_writer_failed(we_frame_writer* writer) {
  if (!writer->initialised) return 0;
  we_lock_guard guard(&writer->lock);
  return writer->failed;
}

size_t we_frame_writer_waiting_producers(we_frame_writer* writer) {
  if (!writer->initialised) return 0;
  we_lock_guard guard(&writer->lock);
  return writer->waiting_producers;
}

void we_frame_writer_destroy(we_frame_writer* writer) {
  if (!writer->initialised) return;
  we_mutex_lock(&writer->lock);
  drop_queue(writer);
  we_mutex_unlock(&writer->lock);
  we_cond_destroy(&writer->space);
  we_cond_destroy(&writer->not_empty);
  we_mutex_destroy(&writer->lock);
  writer->initialised = 0;
}
