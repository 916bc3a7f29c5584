#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/io.h"
#include "foundation/random.h"
#include "foundation/wait.h"

namespace {

// An anonymous pipe, as a browser hands one to the host, with a runtime-library descriptor on each end.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    fds[0] = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY);
    fds[1] = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY);
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) _close(fd);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  void close_end(int which) {
    _close(fds[which]);
    fds[which] = -1;
  }
};

// A fresh empty file in the temporary folder, deleted when closed.
int temporary_file() {
  char folder[MAX_PATH], path[MAX_PATH];
  if (!GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, "fen", 0, path)) return -1;
  return _open(path, _O_RDWR | _O_BINARY | _O_TEMPORARY);
}

int null_device() {
  return _open("NUL", _O_RDWR);
}

// Puts in and out on descriptors 0 and 1 for the length of one call, then puts the test's own back.
int with_standard_streams(int in, int out, int (*body)()) {
  int saved_in = _dup(0), saved_out = _dup(1);
  fflush(stdout);
  _dup2(in, 0);
  _dup2(out, 1);
  int result = body();
  _dup2(saved_in, 0);
  _dup2(saved_out, 1);
  _close(saved_in);
  _close(saved_out);
  return result;
}

TEST(StreamKinds, FollowWhatTheHandleIs) {
  Pipe p;
  int file = temporary_file();
  ASSERT_GE(file, 0);
  int device = null_device();
  ASSERT_GE(device, 0);
  EXPECT_EQ(we_os_stream_kind(p.read_end()), WE_STREAM_PIPE);
  EXPECT_EQ(we_os_stream_kind(p.write_end()), WE_STREAM_PIPE);
  EXPECT_EQ(we_os_stream_kind(file), WE_STREAM_FILE);
  EXPECT_EQ(we_os_stream_kind(device), WE_STREAM_CHAR);
  EXPECT_EQ(we_os_stream_kind(-1), WE_STREAM_UNKNOWN);
  EXPECT_EQ(we_os_stream_kind(1000), WE_STREAM_UNKNOWN);
  _close(file);
  _close(device);
}

TEST(StandardStreams, InputIsTestedFirstAndOnlyPipesPass) {
  Pipe in, out;
  int file = temporary_file();
  ASSERT_GE(file, 0);
  int device = null_device();
  ASSERT_GE(device, 0);
  auto validate = [] { return we_os_validate_standard_streams(); };
  struct Case {
    int in, out, kind;
  } cases[] = {
      {in.read_end(), out.write_end(), 0},
      {file, device, 2},  // input from a file: output not even looked at
      {in.read_end(), device, 3},
      {device, out.write_end(), 3},
      {in.read_end(), file, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(with_standard_streams(c.in, c.out, validate), c.kind);
  }
  _close(file);
  _close(device);
}

// A frame's length prefix can hold 0x0A; text mode would send 0x0D 0x0A for it.
TEST(StandardStreams, ValidationSwitchesOutputToBinary) {
  Pipe in, out;
  ASSERT_NE(_setmode(out.write_end(), _O_TEXT), -1);
  EXPECT_EQ(
      with_standard_streams(in.read_end(), out.write_end(),
                            [] { return we_os_validate_standard_streams() == 0 && _write(1, "a\nb", 3) == 3 ? 0 : 1; }),
      0);
  out.close_end(1);
  char buffer[8];
  EXPECT_EQ(_read(out.read_end(), buffer, sizeof buffer), 3);
}

// Run in a fresh process (the death-test runner starts this binary anew), since other tests arm the cancel.
TEST(CancellingDeathTest, NothingArmedIsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(we_input_cancel_armed == 0 && we_os_input_cancel() == -1 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

class Cancel : public ::testing::Test {
 protected:
  void TearDown() override { we_os_input_cancel_reset(); }
};

TEST_F(Cancel, ReadAfterCancelFailsAtOnceWithoutReading) {
  ASSERT_EQ(we_os_input_cancel_arm(), 0);
  Pipe p;
  ASSERT_EQ(_write(p.write_end(), "abc", 3), 3);
  we_stream stream;
  we_os_fd_stream(p.read_end(), &stream);
  EXPECT_EQ(we_os_input_cancel(), 0);  // nobody is blocked in a read: the flag alone stops the next one
  EXPECT_TRUE(we_os_input_cancelled());
  char buffer[8];
  errno = 0;
  EXPECT_EQ(stream.read(stream.handle, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(we_os_input_cancel_reset(), 1);
  EXPECT_EQ(stream.read(stream.handle, buffer, sizeof buffer), 3);  // the data was left in the pipe
}

// The cancel reaches the thread that armed it, so each reader arms first; cancel_after_arming runs on the test's
// thread once the reader has armed.
struct ArmedReader {
  std::atomic<bool> armed{false};
  int result = 0, error = 0;
  int64_t ended = 0;
  std::thread thread;
  explicit ArmedReader(const we_stream& stream) {
    thread = std::thread([this, stream] {
      if (we_os_input_cancel_arm() != 0) {
        result = -2;
        armed = true;
        return;
      }
      armed = true;
      char buffer[8];
      result = stream.read(stream.handle, buffer, sizeof buffer);
      error = errno;
      ended = we_os_monotonic_ms();
    });
    while (!armed) std::this_thread::yield();
  }
};

TEST_F(Cancel, CancelEndsABlockedReadPromptly) {
  Pipe p;  // nobody ever writes: the read blocks until cancelled
  we_stream stream;
  we_os_fd_stream(p.read_end(), &stream);
  ArmedReader reader(stream);
  Sleep(50);
  int64_t cancelled = we_os_monotonic_ms();
  EXPECT_EQ(we_os_input_cancel(), 0);
  reader.thread.join();
  EXPECT_EQ(reader.result, -1);
  EXPECT_EQ(reader.error, ECANCELED);
  EXPECT_LT(reader.ended - cancelled, 100);
}

TEST_F(Cancel, RacingCancelsNeverLeaveAReadBlocked) {
  // The cancel lands at every moment relative to the reader's flag test and its ReadFile; each read must end.
  for (int round = 0; round < 200; ++round) {
    Pipe p;
    we_stream stream;
    we_os_fd_stream(p.read_end(), &stream);
    ArmedReader reader(stream);
    if (round % 2) std::this_thread::yield();
    EXPECT_EQ(we_os_input_cancel(), 0);
    reader.thread.join();
    EXPECT_EQ(reader.result, -1);
    EXPECT_EQ(reader.error, ECANCELED);
    we_os_input_cancel_reset();
  }
}

// Windows reports the writer's close as ERROR_BROKEN_PIPE; a read that succeeds with no bytes (the end of a file,
// or a POSIX pipe under a compatibility layer) is the other form. Both are end of input, not an error.
TEST(Streams, BothFormsOfEndOfInputReadAsZero) {
  Pipe p;
  p.close_end(1);
  int file = temporary_file();
  ASSERT_GE(file, 0);
  for (int descriptor : {p.read_end(), file}) {
    SCOPED_TRACE(descriptor);
    we_stream stream;
    we_os_fd_stream(descriptor, &stream);
    char c;
    errno = 0;
    EXPECT_EQ(stream.read(stream.handle, &c, 1), 0);
    EXPECT_EQ(errno, 0);
  }
  _close(file);
}

// The write returns only once its flush has waited for the reader to take the bytes, so the reader runs beside it.
TEST(Streams, WrittenBytesReachTheReader) {
  Pipe p;
  we_stream out, in;
  we_os_fd_stream(p.write_end(), &out);
  we_os_fd_stream(p.read_end(), &in);
  const std::string frame("\x03\x00\x00\x00{}\n", 7);
  int written = 0;
  std::thread writer([&] { written = out.write(out.handle, frame.data(), frame.size()); });
  std::string got;
  char buffer[16];
  while (got.size() < frame.size()) {
    int n = in.read(in.handle, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(written, 7);
  EXPECT_EQ(got, frame);
}

TEST(Streams, WriteToAVanishedReaderFailsWithEpipe) {
  ASSERT_EQ(we_os_ignore_sigpipe(), 0);
  Pipe p;
  p.close_end(0);
  we_stream stream;
  we_os_fd_stream(p.write_end(), &stream);
  errno = 0;
  EXPECT_EQ(stream.write(stream.handle, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Streams, StandardRecordsAreRefilledOnEveryCall) {
  we_stream* in = we_os_stdin_stream();
  we_stream* out = we_os_stdout_stream();
  EXPECT_EQ(in->handle, _get_osfhandle(0));
  EXPECT_EQ(out->handle, _get_osfhandle(1));
  in->handle = 7;
  EXPECT_EQ(we_os_stdin_stream()->handle, _get_osfhandle(0));
}

// Every byte asked for is written (a byte left at zero through eight fills has odds of 2^-64), and none beyond.
TEST(Random, FillsTheWholeBuffer) {
  for (size_t length : {1u, 7u, 32u, 64u, 300u}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> seen(length, 0);
    std::vector<unsigned char> buffer(length + 8);
    for (int round = 0; round < 8; ++round) {
      std::fill(buffer.begin(), buffer.end(), 0);
      EXPECT_EQ(we_os_random_bytes(buffer.data(), length), 0);
      for (size_t k = 0; k < length; ++k) seen[k] |= buffer[k];
      for (size_t k = length; k < buffer.size(); ++k) EXPECT_EQ(buffer[k], 0) << "written past the end at " << k;
    }
    for (size_t k = 0; k < length; ++k) EXPECT_NE(seen[k], 0) << "byte " << k << " never written";
  }
  EXPECT_EQ(we_os_random_bytes(nullptr, 0), 0);
}

}  // namespace
