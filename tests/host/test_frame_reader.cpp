// The frame reader over scripted streams: every chunking of the input gives the same results.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/frame_reader.h"
#include "support/frames.h"

namespace {

// A stream that hands out its script one chunk per read; after the script: end of input, or an error.
struct Script {
  // The script to hand out; next is the chunk being read and offset is the position inside it.
  std::vector<std::string> chunks;
  size_t next = 0;
  size_t offset = 0;
  // Once the chunks run out, a value of 0 gives end of input (read returns 0) and anything else
  // makes every further read fail with that errno.
  int final_errno = 0;  // 0: end of input
  // The number of reads that fail with EINTR before any data is handed out.
  int interruptions = 0;
};

// Points at read_all's local script, so it is valid only during that call.
Script* current = nullptr;

int scripted_read(we_os_handle, void* buffer, size_t capacity) {
  Script& s = *current;
  if (s.interruptions > 0) {
    --s.interruptions;
    errno = EINTR;
    return -1;
  }
  // Exhausted and empty chunks are skipped, so a return of 0 only ever means the script has ended.
  while (s.next < s.chunks.size() && s.offset == s.chunks[s.next].size()) {
    ++s.next;
    s.offset = 0;
  }
  if (s.next == s.chunks.size()) {
    if (s.final_errno == 0) return 0;
    errno = s.final_errno;
    return -1;
  }
  const std::string& chunk = s.chunks[s.next];
  // At most capacity bytes are handed out, so a chunk larger than the reader's request is spread
  // over several reads.
  size_t n = std::min(capacity, chunk.size() - s.offset);
  memcpy(buffer, chunk.data() + s.offset, n);
  s.offset += n;
  return static_cast<int>(n);
}

// Results as text: "frame:<payload>", "empty:<value>", "large:<length>", "end:<value>", "error:<errno>".
std::vector<std::string> read_all(Script script, size_t limit = 16) {
  current = &script;
  we_stream stream{0, scripted_read, nullptr};
  we_frame_reader* reader = new we_frame_reader;
  we_frame_reader_init(reader, &stream);
  std::vector<std::string> out;
  // limit bounds the loop, so a reader that never reaches a final result ends the test instead of
  // hanging it.
  for (size_t k = 0; k < limit; ++k) {
    we_frame_result r;
    we_frame_reader_next(reader, &r);
    switch (r.kind) {
      case WE_FRAME:
        out.push_back("frame:" + std::string(reinterpret_cast<const char*>(r.value), r.length));
        break;
      case WE_FRAME_EMPTY:
        out.push_back("empty:" + std::to_string(r.value));
        break;
      case WE_FRAME_TOO_LARGE:
        out.push_back("large:" + std::to_string(r.value));
        break;
      case WE_FRAME_END_OF_INPUT:
        out.push_back("end:" + std::to_string(r.value));
        break;
      default:
        out.push_back("error:" + std::to_string(r.value));
        break;
    }
    // Kinds ordered at or after end of input are treated as final, and a second call must give the
    // same kind again.
    if (r.kind >= WE_FRAME_END_OF_INPUT) {
      // Latched: a second call returns the same result without reading.
      we_frame_reader_next(reader, &r);
      // Both "error:..." and the error kind's check start with "err", so three characters are
      // enough to tell the two apart.
      EXPECT_EQ(out.back().substr(0, 3), r.kind == WE_FRAME_END_OF_INPUT ? "end" : "err");
      break;
    }
  }
  we_frame_reader_destroy(reader);
  delete reader;
  return out;
}

// Splits bytes into chunks of the given size.
std::vector<std::string> chunked(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t k = 0; k < bytes.size(); k += size) out.push_back(bytes.substr(k, size));
  return out;
}

}  // namespace

TEST(FrameReader, ResultsDoNotDependOnHowTheInputIsChunked) {
  std::string big(5000, 'b');
  // The oversized frame declares 1048577 bytes, one past 1 MiB, and carries them all; the expected
  // results show it reported as large and its payload skipped, so "two" still follows.
  std::string input =
      frame("one") + prefix(0) + frame(big) + prefix(1048577) + std::string(1048577, 'x') + frame("two");
  const std::vector<std::string> expected = {"frame:one",     "empty:0",   "frame:" + big,
                                             "large:1048577", "frame:two", "end:0"};
  // Sizes 1, 3 and 7 split the 4-byte prefixes at different offsets, 4 aligns with them, and the
  // last size delivers everything in one read.
  for (size_t size : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{4096}, size_t{5000}, input.size()}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_all(Script{chunked(input, size)}), expected);
  }
}

TEST(FrameReader, LimitsAndEndings) {
  std::string mib(1048576, 'm');
  struct Row {
    const char* name;
    Script script;
    std::vector<std::string> results;
  };
  const Row kRows[] = {
      {"empty input", Script{{}}, {"end:0"}},
      {"exactly one mebibyte is a frame", Script{{frame(mib)}}, {"frame:" + mib, "end:0"}},
      {"ends inside a prefix", Script{{prefix(5).substr(0, 2)}}, {"end:1"}},
      {"ends inside a payload", Script{{prefix(5) + "ab"}}, {"end:1"}},
      {"ends inside an oversized payload", Script{{prefix(2097152) + "abc"}}, {"end:1"}},
      {"two frames in one read", Script{{frame("a") + frame("b")}}, {"frame:a", "frame:b", "end:0"}},
      {"a prefix split over reads",
       Script{{"\x02", std::string("\0\0", 2), std::string("\0hi", 3)}},
       {"frame:hi", "end:0"}},
      {"all-ones prefix reported at once", Script{{prefix(0xFFFFFFFFu) + "abc"}}, {"empty:4294967295", "end:1"}},
      {"read error is latched", Script{{frame("a")}, 0, 0, EIO}, {"frame:a", "error:" + std::to_string(EIO)}},
      {"interrupted reads are repeated", Script{{frame("a")}, 0, 0, 0, 3}, {"frame:a", "end:0"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_all(row.script), row.results);
  }
}

// 0 is classed as 1 (empty), lengths from 1 up to 1048576 as 0 (a frame) and anything larger as 2
// (too large).
TEST(FrameReader, PrefixClassification) {
  EXPECT_EQ(we_frame_classify_prefix(0), 1);
  EXPECT_EQ(we_frame_classify_prefix(1), 0);
  EXPECT_EQ(we_frame_classify_prefix(1048576), 0);
  EXPECT_EQ(we_frame_classify_prefix(1048577), 2);
  EXPECT_EQ(we_frame_classify_prefix(0xFFFFFFFFu), 2);
}
