#pragma once
// Native-messaging frames: a 4-byte native-order length, then that many payload bytes.

#include <cstddef>
#include <cstdint>

constexpr uint32_t WE_FRAME_MAX_PAYLOAD = 0x100000;  // a payload of exactly this size is allowed
constexpr size_t WE_FRAME_QUEUE_ENTRIES = 64;
constexpr size_t WE_FRAME_QUEUE_BYTES = 0x400000;  // payload bytes, prefixes not counted
constexpr size_t WE_FRAME_READ_BUFFER = 4096;
constexpr int WE_FRAME_ZERO_WRITES_TOLERATED = 7;  // the next one fails the writer
constexpr size_t WE_FRAME_PREFIX_BYTES = 4;

enum we_frame_kind : int {
  WE_FRAME = 0,
  WE_FRAME_EMPTY = 1,
  WE_FRAME_TOO_LARGE = 2,
  WE_FRAME_END_OF_INPUT = 3,
  WE_FRAME_INPUT_ERROR = 4,
};

struct we_frame_result {
  int kind;         // we_frame_kind
  uint64_t value;   // payload pointer, empty marker, announced length, truncation flag or errno
  uint64_t length;  // payload length of a frame
};

// 0 fits, 1 empty, 2 too large.
int we_frame_classify_prefix(uint32_t length);
