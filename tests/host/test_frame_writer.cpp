// The outbound queue: backpressure, draining on close, ordering and the failure latch, with real threads.

#include <gtest/gtest.h>

#include <iterator>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_writer.h"
#include "support/frames.h"

namespace {

// A stream that collects what is written, after answering a number of writes with 0 (or with an error).
struct Sink {
  // Guards every field below, because sink_write takes it on each call. A test thread that changes
  // fail_errno while a writer runs must therefore take it too.
  std::mutex lock;
  std::string bytes;
  // The number of calls still to be answered with 0 before any bytes are taken. Each such call
  // lowers it by one.
  int zero_writes = 0;
  // When this is nonzero and zero_writes is used up, each write sets errno to this value and
  // returns -1.
  int fail_errno = 0;
  // The most bytes accepted in one call. A small value forces short writes: with 3, a 10-byte
  // buffer is taken as 3, 3, 3 and 1 only if the caller continues.
  size_t max_chunk = SIZE_MAX;
};

// sink_write is called through a plain function pointer and ignores its handle. It reaches the
// current fixture's Sink through this global, which SetUp sets.
Sink* sink = nullptr;

// The checks run in a fixed order: pending zero-byte answers first, then the error, then a normal
// write. A test can therefore combine them.
int sink_write(we_os_handle, const void* buffer, size_t length) {
  std::lock_guard<std::mutex> guard(sink->lock);
  if (sink->zero_writes > 0) {
    --sink->zero_writes;
    return 0;
  }
  if (sink->fail_errno) {
    errno = sink->fail_errno;
    return -1;
  }
  // Appends at most max_chunk bytes and returns that count, so the caller sees a short write
  // whenever length exceeds it.
  size_t n = std::min(length, sink->max_chunk);
  sink->bytes.append(static_cast<const char*>(buffer), n);
  return static_cast<int>(n);
}

// Wraps the byte-pointer API for string payloads and returns the status of we_frame_writer_enqueue
// unchanged.
int enqueue(we_frame_writer* writer, const std::string& payload) {
  return we_frame_writer_enqueue(writer, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

// Gives each test a fresh writer bound to a stream that writes into sink_. No writer thread runs
// unless a test starts one.
class FrameWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the global at this fixture's sink before the stream can be used.
    sink = &sink_;
    stream_ = we_stream{0, nullptr, sink_write};
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
  }
  void TearDown() override { we_frame_writer_destroy(&writer_); }

  // Polls once a millisecond, for up to 10 seconds, until exactly n producers are blocked in
  // enqueue. It then asserts the count, so a timeout fails the test instead of letting it run on.
  void wait_for_blocked_producers(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (we_frame_writer_waiting_producers(&writer_) != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(we_frame_writer_waiting_producers(&writer_), n);
  }

  Sink sink_;
  we_stream stream_{};
  we_frame_writer writer_{};
};

}  // namespace

TEST_F(FrameWriter, RefusesEmptyAndOversizedPayloads) {
  // 1048577 bytes is one byte over the 1048576-byte payload limit; the third call shows that
  // 1048576 itself is accepted.
  std::string over(1048577, 'x');
  // A zero length is refused as empty even with a valid pointer.
  EXPECT_EQ(we_frame_writer_enqueue(&writer_, reinterpret_cast<const uint8_t*>("x"), 0), WE_WRITER_EMPTY);
  EXPECT_EQ(enqueue(&writer_, over), WE_WRITER_TOO_LARGE);
  EXPECT_EQ(enqueue(&writer_, std::string(1048576, 'y')), WE_WRITER_QUEUED);
  // Only the accepted payload entered the queue; the two refused ones left no entry.
  EXPECT_EQ(writer_.count, 1u);
}

TEST_F(FrameWriter, The65thEnqueueBlocksUntilAFrameIsDrained) {
  // Fills the queue to its 64-frame bound. The payloads are tiny, so the byte bound plays no part.
  for (int k = 0; k < 64; ++k) ASSERT_EQ(enqueue(&writer_, "f" + std::to_string(k)), WE_WRITER_QUEUED);
  std::atomic<int> status{-1};
  std::thread producer([&] { status = enqueue(&writer_, "f64"); });
  wait_for_blocked_producers(1);
  // A value of -1 means the 65th enqueue has not returned while it is counted as waiting.
  EXPECT_EQ(status.load(), -1);
  // drain_once writes one frame and returns 1. That frees one slot and lets the blocked producer
  // in.
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  producer.join();
  EXPECT_EQ(status.load(), WE_WRITER_QUEUED);
  // Only the oldest frame was written, so draining takes frames from the front of the queue.
  EXPECT_EQ(sink_.bytes, frame("f0"));
}

// A stream whose writes wait at a gate: the writer thread holds the frames it took while the browser is slow.
struct Gate {
  std::mutex lock;
  std::condition_variable opened_signal;
  // Set under the lock before notify_all. Each gated_write waits until it is true.
  bool opened = false;
  std::string bytes;
};
// Like sink, this is reached from the write function through a global that each table row sets.
Gate* gate = nullptr;

int gated_write(we_os_handle, const void* buffer, size_t length) {
  std::unique_lock<std::mutex> guard(gate->lock);
  // Holds the write, and with it the writer thread, until the gate opens. It then accepts the
  // whole buffer in one call.
  gate->opened_signal.wait(guard, [] { return gate->opened; });
  gate->bytes.append(static_cast<const char*>(buffer), length);
  return static_cast<int>(length);
}

// Adapts we_frame_writer_run to the thread entry signature by returning its int status as a
// pointer-sized integer.
void* run_writer(void* w) {
  return reinterpret_cast<void*>(intptr_t{we_frame_writer_run(static_cast<we_frame_writer*>(w))});
}

// With the writer thread running and stuck in a write, the frames it holds still count: producers may queue no
// more than 64 frames (or 4 MiB) in all, and every frame is written once the stream moves again.
TEST(FrameWriterBound, FramesBeingWrittenCountAgainstTheBound) {
  struct Row {
    const char* name;
    size_t payload;
    size_t admitted;  // how many frames fit before a producer must wait
  };
  // Sixty-four 10-byte frames stay far under the byte bound. Four 1048576-byte frames reach
  // 4194304 bytes, the byte bound, long before the frame bound matters.
  const Row kRows[] = {{"frames", 10, 64}, {"bytes", 1048576, 4}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Gate g;
    gate = &g;
    we_stream stream{0, nullptr, gated_write};
    we_frame_writer writer{};
    ASSERT_EQ(we_frame_writer_init(&writer, &stream), 0);
    we_thread thread{};
    ASSERT_EQ(we_thread_start(&thread, run_writer, &writer), 0);
    std::atomic<size_t> queued{0};
    std::string expected;
    // Builds admitted+1 payloads, each filled with a letter that cycles every 26. That is 65
    // frames in the first row and 5 in the second, so the one that blocks is checked too.
    for (size_t k = 0; k <= row.admitted; ++k)
      expected += frame(std::string(row.payload, static_cast<char>('a' + k % 26)));
    std::thread producer([&] {
      for (size_t k = 0; k <= row.admitted; ++k) {
        EXPECT_EQ(enqueue(&writer, std::string(row.payload, static_cast<char>('a' + k % 26))), WE_WRITER_QUEUED);
        queued = k + 1;
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (we_frame_writer_waiting_producers(&writer) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(we_frame_writer_waiting_producers(&writer), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer has taken what it takes by now
    // Exactly admitted calls returned. The frames the writer thread took off the queue did not
    // make room for more.
    EXPECT_EQ(queued.load(), row.admitted);
    {
      // Sets the flag under the gate's lock, so a writer checking the predicate cannot miss it.
      std::lock_guard<std::mutex> guard(g.lock);
      g.opened = true;
    }
    g.opened_signal.notify_all();
    producer.join();
    // Closes only after the producer finished, so the run loop writes what remains and returns.
    // Joining before the byte check makes sure every write has ended.
    we_frame_writer_close(&writer);
    we_thread_join(&thread, nullptr);
    EXPECT_TRUE(g.bytes == expected) << "written frames differ from those queued";
    we_frame_writer_destroy(&writer);
    gate = nullptr;
  }
}

// Frames taken together are copied into one 64 KiB block; one that fills it exactly, one that overflows into the
// next block and one larger than the block (written on its own) must all arrive whole and in order.
TEST_F(FrameWriter, BatchesAroundTheBlockSizeArriveByteForByte) {
  // Each frame carries the 4-byte length prefix read in the many-threads test below. So 30000+4,
  // 30000+4 and 5524+4 sum to exactly 65536. 65532+4 is 65536 on its own, 65533+4 is one byte over
  // and 70000 exceeds a block.
  const size_t kSizes[] = {30000, 30000, 5524, 10, 65532, 65533, 70000, 10, 1, 65000, 600};
  std::string expected;
  for (size_t k = 0; k < std::size(kSizes); ++k) {
    std::string payload(kSizes[k], static_cast<char>('A' + k));
    ASSERT_EQ(enqueue(&writer_, payload), WE_WRITER_QUEUED);
    expected += frame(payload);
  }
  // Closes before the writer thread starts: run must still write every queued frame and then end.
  we_frame_writer_close(&writer_);
  we_thread thread{};
  ASSERT_EQ(we_thread_start(&thread, run_writer, &writer_), 0);
  // A sentinel other than 0, so the check below proves the join stored the thread's result.
  void* result = reinterpret_cast<void*>(intptr_t{-7});
  we_thread_join(&thread, &result);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
  EXPECT_TRUE(sink_.bytes == expected) << "written " << sink_.bytes.size() << " bytes, expected " << expected.size();
}

TEST_F(FrameWriter, QueuedBytesAreBoundedToFourMebibytes) {
  std::string mib(1048576, 'm');
  // Four 1048576-byte payloads make 4194304 queued bytes. The one-byte fifth payload must wait
  // even though only 4 of the 64 frame slots are in use.
  for (int k = 0; k < 4; ++k) ASSERT_EQ(enqueue(&writer_, mib), WE_WRITER_QUEUED);
  std::atomic<int> status{-1};
  std::thread producer([&] { status = enqueue(&writer_, "x"); });
  wait_for_blocked_producers(1);
  // Close wakes the blocked producer, which returns WE_WRITER_CLOSED instead of queueing.
  we_frame_writer_close(&writer_);
  producer.join();
  EXPECT_EQ(status.load(), WE_WRITER_CLOSED);
}

TEST_F(FrameWriter, CloseDrainsEveryQueuedFrameInOrder) {
  sink_.max_chunk = 3;  // partial writes are continued
  std::string expected;
  for (int k = 0; k < 64; ++k) {
    std::string payload = "frame-" + std::to_string(k);
    ASSERT_EQ(enqueue(&writer_, payload), WE_WRITER_QUEUED);
    expected += frame(payload);
  }
  std::atomic<int> late{-1};
  // The 65th frame blocks; close must refuse it while keeping the 64 already queued.
  std::thread producer([&] { late = enqueue(&writer_, "late"); });
  wait_for_blocked_producers(1);
  we_frame_writer_close(&writer_);
  producer.join();
  EXPECT_EQ(late.load(), WE_WRITER_CLOSED);
  we_thread thread{};
  // The writer thread starts only after close. This run drains the whole queue through three-byte
  // writes and returns 0.
  ASSERT_EQ(we_thread_start(
                &thread,
                [](void* w) -> void* {
                  return reinterpret_cast<void*>(intptr_t{we_frame_writer_run(static_cast<we_frame_writer*>(w))});
                },
                &writer_),
            0);
  void* result = reinterpret_cast<void*>(intptr_t{-7});
  we_thread_join(&thread, &result);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
  EXPECT_EQ(sink_.bytes, expected);
  // A closed writer keeps refusing new frames after it has drained.
  EXPECT_EQ(enqueue(&writer_, "after"), WE_WRITER_CLOSED);
}

TEST_F(FrameWriter, ProducersOnManyThreadsKeepEachFrameWhole) {
  we_thread thread{};
  ASSERT_EQ(we_thread_start(
                &thread,
                [](void* w) -> void* {
                  return reinterpret_cast<void*>(intptr_t{we_frame_writer_run(static_cast<we_frame_writer*>(w))});
                },
                &writer_),
            0);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // Expects status 0 for each of the 800 enqueues. Payload lengths run from 10 to 209, which
      // makes each producer's order visible.
      for (int k = 0; k < 200; ++k) EXPECT_EQ(enqueue(&writer_, std::string(10 + k, static_cast<char>('a' + p))), 0);
    });
  for (auto& t : producers) t.join();
  we_frame_writer_close(&writer_);
  we_thread_join(&thread, nullptr);
  // Each producer's frames arrive whole and in its own order.
  size_t at = 0;
  int next[4] = {0, 0, 0, 0};
  // Walks the written bytes as length-prefixed frames; the first payload byte tells which producer
  // sent each one.
  while (at < sink_.bytes.size()) {
    uint32_t length;
    memcpy(&length, sink_.bytes.data() + at, 4);
    std::string payload = sink_.bytes.substr(at + 4, length);
    int p = payload[0] - 'a';
    ASSERT_TRUE(p >= 0 && p < 4);
    // The nth frame seen from producer p must be 10+n bytes long. Any reordering, or any frame cut
    // into by another, fails here.
    EXPECT_EQ(payload, std::string(10 + next[p], payload[0]));
    ++next[p];
    at += 4 + length;
  }
  for (int n : next) EXPECT_EQ(n, 200);
}

TEST_F(FrameWriter, SevenZeroByteWritesAreTolerated) {
  // Seven zero-byte answers in a row are absorbed, and the eighth call writes normally.
  sink_.zero_writes = 7;
  ASSERT_EQ(enqueue(&writer_, "hello"), WE_WRITER_QUEUED);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(we_frame_writer_failed(&writer_), 0);
  EXPECT_EQ(sink_.bytes, frame("hello"));
}

TEST_F(FrameWriter, EightZeroByteWritesFailTheWriterForGood) {
  // Eight zero-byte answers make the writer give up before writing a single byte.
  sink_.zero_writes = 8;
  ASSERT_EQ(enqueue(&writer_, "hello"), WE_WRITER_QUEUED);
  ASSERT_EQ(enqueue(&writer_, "dropped"), WE_WRITER_QUEUED);
  we_thread thread{};
  ASSERT_EQ(we_thread_start(
                &thread,
                [](void* w) -> void* {
                  return reinterpret_cast<void*>(intptr_t{we_frame_writer_run(static_cast<we_frame_writer*>(w))});
                },
                &writer_),
            0);
  void* result = nullptr;
  we_thread_join(&thread, &result);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), -1);
  EXPECT_EQ(we_frame_writer_failed(&writer_), 1);
  // The failure discards every queued frame, including the untouched second one, and its byte
  // count with them.
  EXPECT_EQ(writer_.count, 0u);
  EXPECT_EQ(writer_.queued_bytes, 0u);
  EXPECT_EQ(enqueue(&writer_, "later"), WE_WRITER_FAILED);
  // Once failed, drain_once returns -1 without writing.
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), -1);
  EXPECT_EQ(sink_.bytes, "");
}

TEST_F(FrameWriter, AFailingWriteWakesBlockedProducersWithFailure) {
  for (int k = 0; k < 64; ++k) ASSERT_EQ(enqueue(&writer_, "f"), WE_WRITER_QUEUED);
  std::atomic<int> first{-1}, second{-1};
  std::thread producer1([&] { first = enqueue(&writer_, "blocked"); });
  std::thread producer2([&] { second = enqueue(&writer_, "blocked"); });
  wait_for_blocked_producers(2);
  // sink_write reads fail_errno under this lock, so it is changed under the lock too.
  sink_.lock.lock();
  sink_.fail_errno = EPIPE;
  sink_.lock.unlock();
  // The next write fails with EPIPE, so drain_once returns -1 and latches the failure.
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), -1);
  producer1.join();
  producer2.join();
  // The failing frame counts against the bound until its write ended, so no producer got in before the failure.
  EXPECT_EQ(first.load(), WE_WRITER_FAILED);
  EXPECT_EQ(second.load(), WE_WRITER_FAILED);
  EXPECT_EQ(writer_.count, 0u);
  EXPECT_EQ(enqueue(&writer_, "later"), WE_WRITER_FAILED);
}

TEST(FrameWriterSetup, LockCreationFailureLeavesNothingBehind) {
  we_frame_writer writer{};
  we_stream stream{0, nullptr, sink_write};
  for (int budget = 0; budget < 3; ++budget) {
    // Passes each budget from 0 to 2 to we_thread_primitives_fail_after before init. Init must
    // fail every time and leave initialised at 0.
    we_thread_primitives_fail_after(budget);
    EXPECT_EQ(we_frame_writer_init(&writer, &stream), -1);
    EXPECT_EQ(writer.initialised, 0);
  }
  // After -1 is passed, the same writer object must initialise normally; it is then destroyed.
  we_thread_primitives_fail_after(-1);
  EXPECT_EQ(we_frame_writer_init(&writer, &stream), 0);
  we_frame_writer_destroy(&writer);
}
