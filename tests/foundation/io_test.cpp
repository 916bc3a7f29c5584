/*
 * Tests the POSIX stream layer: descriptor classification, validation of the standard streams, the
 * input cancel, stream records backed by descriptors, and random bytes. Validation runs in a
 * forked child whose descriptors 0 and 1 are replaced, and the test reads the child's exit code,
 * so the test process's own streams stay untouched. The Cancel fixture arms the cancel before each
 * test and resets it afterwards, while a death test checks the unarmed case in a fresh process.
 * Reads go through the record's read function pointer with its handle.
 */
#include "foundation/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/random.h"
#include "foundation/wait.h"

namespace {

// Owns both ends of a pipe and closes whichever ends are still open; an end set to -1 is skipped.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  // Marking the end as -1 stops the destructor from closing the descriptor a second time.
  void close_read() {
    close(fds[0]);
    fds[0] = -1;
  }
};

// Runs body in a child whose descriptors 0 and 1 are replaced, and returns what the child exits with.
int in_child_with_streams(int in, int out, int (*body)()) {
  pid_t pid = fork();
  // In the child, a negative descriptor leaves the inherited stream in place; _exit skips the
  // parent's atexit handlers and buffered output.
  if (pid == 0) {
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An abnormal end, such as death by a signal, gives -1, which no expected code matches.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StreamKinds, FollowWhatTheDescriptorIs) {
  Pipe p;
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  char path[] = "/tmp/fenu-io-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Unlinking at once leaves an anonymous regular file that disappears when closed.
  unlink(path);
  int device = open("/dev/null", O_RDWR);
  EXPECT_EQ(we_os_stream_kind(p.read_end()), WE_STREAM_PIPE);
  // A stream socket pair is classed together with pipes.
  EXPECT_EQ(we_os_stream_kind(sockets[0]), WE_STREAM_PIPE);
  EXPECT_EQ(we_os_stream_kind(file), WE_STREAM_FILE);
  EXPECT_EQ(we_os_stream_kind(device), WE_STREAM_CHAR);
  EXPECT_EQ(we_os_stream_kind(-1), WE_STREAM_UNKNOWN);
  EXPECT_EQ(we_os_stream_kind(1000), WE_STREAM_UNKNOWN);
  close(sockets[0]);
  close(sockets[1]);
  close(file);
  close(device);
}

TEST(StandardStreams, InputIsTestedFirstAndOnlyPipesPass) {
  Pipe in, out;
  char path[] = "/tmp/fenu-io-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  int device = open("/dev/null", O_RDWR);
  auto validate = [] { return we_os_validate_standard_streams(); };
  // Exit code 0 means both streams are pipes; 2 means the first failing stream is a file, and 3
  // means it is a character device. Input is checked before output.
  EXPECT_EQ(in_child_with_streams(in.read_end(), out.write_end(), validate), 0);
  EXPECT_EQ(in_child_with_streams(file, device, validate), 2);  // input from a file: output not even looked at
  EXPECT_EQ(in_child_with_streams(in.read_end(), device, validate), 3);
  EXPECT_EQ(in_child_with_streams(device, out.write_end(), validate), 3);
  EXPECT_EQ(in_child_with_streams(in.read_end(), file, validate), 2);
  close(file);
  close(device);
}

// Run in a fresh process (the death-test runner starts this binary anew), since other tests arm the cancel.
TEST(CancellingDeathTest, NothingArmedIsAFailure) {
  // The threadsafe style re-executes the binary for the death test, so the child starts with the
  // cancel unarmed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if nothing is armed and cancelling then reports -1.
  EXPECT_EXIT(std::_Exit(we_input_cancel_armed == 0 && we_os_input_cancel() == -1 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

class Cancel : public ::testing::Test {
 protected:
  // Arming must succeed before any cancel, since a cancel without arming returns -1.
  void SetUp() override { ASSERT_EQ(we_os_input_cancel_arm(), 0); }
  void TearDown() override { we_os_input_cancel_reset(); }
};

TEST_F(Cancel, ReadAfterCancelFailsAtOnceWithoutReading) {
  Pipe p;
  ASSERT_EQ(write(p.write_end(), "abc", 3), 3);
  we_stream stream;
  we_os_fd_stream(p.read_end(), &stream);
  EXPECT_EQ(we_os_input_cancel(), 0);
  EXPECT_TRUE(we_os_input_cancelled());
  char buffer[8];
  errno = 0;
  // The read checks the cancelled state before touching the descriptor, so it fails with ECANCELED
  // and the three bytes stay queued.
  EXPECT_EQ(stream.read(stream.handle, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ECANCELED);
  // The reset reports 1 here because a cancel had been issued.
  EXPECT_EQ(we_os_input_cancel_reset(), 1);
  EXPECT_EQ(stream.read(stream.handle, buffer, sizeof buffer), 3);  // the data was left in the pipe
}

TEST_F(Cancel, CancelEndsABlockedReadPromptly) {
  Pipe p;  // nobody ever writes: the read blocks until cancelled
  we_stream stream;
  we_os_fd_stream(p.read_end(), &stream);
  int result = 0, error = 0;
  int64_t ended = 0;
  std::thread reader([&] {
    char buffer[8];
    result = stream.read(stream.handle, buffer, sizeof buffer);
    error = errno;
    ended = we_os_monotonic_ms();
  });
  // 50 ms gives the reader time to block inside the read before the cancel is sent.
  usleep(50 * 1000);
  int64_t cancelled = we_os_monotonic_ms();
  EXPECT_EQ(we_os_input_cancel(), 0);
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECANCELED);
  // The read must end within 100 ms of the cancel.
  EXPECT_LT(ended - cancelled, 100);
}

TEST_F(Cancel, RacingCancelsNeverLeaveAReadBlocked) {
  // The cancel lands at every moment relative to the reader's flag test; each read must still end.
  for (int round = 0; round < 200; ++round) {
    Pipe p;
    we_stream stream;
    we_os_fd_stream(p.read_end(), &stream);
    int result = 0;
    std::thread reader([&] {
      char c;
      result = stream.read(stream.handle, &c, 1);
    });
    // Yielding on odd rounds only, shifts when the cancel lands relative to the reader's start.
    if (round % 2) std::this_thread::yield();
    EXPECT_EQ(we_os_input_cancel(), 0);
    reader.join();
    EXPECT_EQ(result, -1);
    // Resetting each round lets the next round's read block again.
    we_os_input_cancel_reset();
  }
}

TEST(Streams, ReadReportsEndOfInputAsZero) {
  Pipe p;
  // Closing the only write end makes the read see end of input.
  close(p.fds[1]);
  p.fds[1] = -1;
  we_stream stream;
  we_os_fd_stream(p.read_end(), &stream);
  char c;
  EXPECT_EQ(stream.read(stream.handle, &c, 1), 0);
}

TEST(Streams, WriteToAVanishedReaderFailsWithEpipe) {
  // With SIGPIPE ignored, a write to a pipe with no reader returns -1 with EPIPE instead of ending
  // the process.
  ASSERT_EQ(we_os_ignore_sigpipe(), 0);
  Pipe p;
  p.close_read();
  we_stream stream;
  we_os_fd_stream(p.write_end(), &stream);
  errno = 0;
  EXPECT_EQ(stream.write(stream.handle, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Streams, StandardRecordsAreRefilledOnEveryCall) {
  we_stream* in = we_os_stdin_stream();
  we_stream* out = we_os_stdout_stream();
  EXPECT_EQ(in->handle, 0);
  EXPECT_EQ(out->handle, 1);
  // The change to the returned record is undone by the next call, which fills in descriptor 0
  // again.
  in->handle = 7;
  EXPECT_EQ(we_os_stdin_stream()->handle, 0);
}

// Every byte asked for is written (a byte left at zero through eight fills has odds of 2^-64), and none beyond.
TEST(Random, FillsTheWholeBuffer) {
  for (size_t length : {1u, 7u, 32u, 64u, 300u}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> seen(length, 0);
    // Eight spare bytes past the requested length catch any write beyond it.
    std::vector<unsigned char> buffer(length + 8);
    for (int round = 0; round < 8; ++round) {
      std::fill(buffer.begin(), buffer.end(), 0);
      EXPECT_EQ(we_os_random_bytes(buffer.data(), length), 0);
      for (size_t k = 0; k < length; ++k) seen[k] |= buffer[k];
      for (size_t k = length; k < buffer.size(); ++k) EXPECT_EQ(buffer[k], 0) << "written past the end at " << k;
    }
    for (size_t k = 0; k < length; ++k) EXPECT_NE(seen[k], 0) << "byte " << k << " never written";
  }
  // A zero-length request with a null buffer succeeds.
  EXPECT_EQ(we_os_random_bytes(nullptr, 0), 0);
}

}  // namespace
