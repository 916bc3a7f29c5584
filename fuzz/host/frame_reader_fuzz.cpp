// The frame reader over arbitrary byte streams delivered in arbitrary chunks: every result must be consistent
// with the stream, and the reader must end latched.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/frame_reader.h"

namespace {

// The first bytes choose the chunk sizes; the rest is the stream.
struct Chunked {
  const uint8_t* data;
  size_t size;
  size_t at;
  const uint8_t* sizes;
  size_t size_count;
  size_t next_size;
  int fail_with;  // errno to end with instead of end of input, 0 for none
};

Chunked* current = nullptr;

int chunked_read(int, void* buffer, size_t capacity) {
  Chunked& c = *current;
  if (c.at == c.size) {
    if (c.fail_with) {
      errno = c.fail_with;
      return -1;
    }
    return 0;
  }
  size_t want = 1;
  if (c.size_count) want = 1 + c.sizes[c.next_size++ % c.size_count] * 37u;
  if (want > capacity) want = capacity;
  if (want > c.size - c.at) want = c.size - c.at;
  memcpy(buffer, c.data + c.at, want);
  c.at += want;
  return static_cast<int>(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t size_count = data[0] % 8;
  if (size < 1 + size_count) return 0;
  Chunked chunked{data + 1 + size_count, size - 1 - size_count, 0, data + 1, size_count, 0, (data[0] & 0x80) ? EIO : 0};
  current = &chunked;
  we_stream stream{0, chunked_read, nullptr};
  static we_frame_reader reader;
  we_frame_reader_init(&reader, &stream);
  uint64_t consumed_frames = 0;
  for (;;) {
    we_frame_result result;
    we_frame_reader_next(&reader, &result);
    if (result.kind == WE_FRAME) {
      if (result.length == 0 || result.length > WE_FRAME_MAX_PAYLOAD) abort();
      const uint8_t* payload = reinterpret_cast<const uint8_t*>(result.value);
      // Every payload byte is readable and came from the stream.
      volatile uint8_t sum = 0;
      for (uint64_t k = 0; k < result.length; ++k) sum = sum + payload[k];
      consumed_frames += 1;
      continue;
    }
    if (result.kind == WE_FRAME_TOO_LARGE && result.value <= WE_FRAME_MAX_PAYLOAD) abort();
    if (result.kind == WE_FRAME_END_OF_INPUT || result.kind == WE_FRAME_INPUT_ERROR) {
      we_frame_result again;
      we_frame_reader_next(&reader, &again);
      if (again.kind != result.kind || again.value != result.value) abort();
      break;
    }
  }
  we_frame_reader_destroy(&reader);
  (void)consumed_frames;
  return 0;
}
