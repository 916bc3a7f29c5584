// fenu-bridge as a process on real pipes: reply bytes, log lines and exit status on every ending.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Every log line the host writes ends with these version fields and a newline.
const std::string kVersions = " bridge=1.0.0 contract=v1\n";
// Start-up against the private pcscd (see with-pcscd.sh), whose service reports plug-and-play changes.
const std::string kStarted = "event=pcsc_context_established severity=info" + kVersions +
                             "event=pcsc_watch_pnp severity=info" + kVersions + "event=host_started severity=info" +
                             kVersions;
const std::string kShutdown = "event=shutdown_complete severity=info exitCode=0" + kVersions;

// The exact reply to command 10 for a given correlation id, with no spaces.
std::string version_reply(const std::string& id) {
  return R"({"i":")" + id + R"(","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";
}

// Builds an error reply as the host prints it. An empty id becomes JSON null, and detail is raw
// JSON placed after message. For example, error_reply("", "x", "M.") gives
// {"i":null,"error":{"code":"x","message":"M."}}.
std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                        const std::string& detail = "") {
  std::string i = id.empty() ? "null" : "\"" + id + "\"";
  std::string out = R"({"i":)" + i + R"(,"error":{"code":")" + code + R"(","message":")" + message + "\"";
  if (!detail.empty()) out += R"(,"detail":)" + detail;
  return out + "}}";
}

// Shorthand for the invalid_request error, which most validation rows expect.
std::string invalid(const std::string& id, const std::string& detail = "") {
  return error_reply(id, "invalid_request", "Invalid request.", detail);
}

// A listing of the rig's two readers with no card in either; their identifiers are random.
const std::regex kEmptyListing(
    R"re(\{"i":"[^"]*","d":\[\{"n":"Virtual PCD 00 00","a":"","readerId":"[A-Za-z0-9_-]{22}"\},)re"
    R"re(\{"n":"Virtual PCD 00 01","a":"","readerId":"[A-Za-z0-9_-]{22}"\}\]\})re");

std::string host() {
  return program_path("fenu-bridge");
}

// Builds ProcessOptions that only feed the given bytes to standard input.
ProcessOptions with_input(std::string input) {
  ProcessOptions options;
  options.input = std::move(input);
  return options;
}

// The host on pipes driven step by step: writes at chosen moments, standard output read by a thread.
class LiveHost {
 public:
  // Forks the host with three pipes. If keep_stdout is false, the parent closes the read end of
  // standard output at once. If close_stderr is true, the child closes descriptor 2 after
  // redirecting it, so the host starts without one.
  explicit LiveHost(bool keep_stdout = true, bool close_stderr = false) {
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the original pipe ends in the child at exec. The copies that dup2 makes on
    // 0, 1 and 2 stay open, since dup2 does not carry the flag.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (close_stderr) close(2);
      std::string path = host();
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. Status 127 tells that apart from the host's own exit
      // statuses.
      _exit(127);
    }
    // The parent drops the child's ends so that its readers see end of file once the host exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Ignoring SIGPIPE makes a write into a host that has gone return an error to send, rather
    // than ending the test process.
    signal(SIGPIPE, SIG_IGN);
    in_ = in[1];
    if (keep_stdout) {
      // Output is collected on its own thread, so the host does not stall on a full pipe while the
      // test waits.
      out_reader_ = std::thread([this, fd = out[0]] { drain(fd, &out_); });
    } else {
      close(out[0]);  // the reader of the host's standard output is gone
    }
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, &err_); });
  }
  // A host still running when the object is destroyed is killed and reaped; reaping also joins
  // both readers.
  ~LiveHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
  }
  // A short or failed write fails the test.
  void send(const std::string& bytes) { ASSERT_EQ(write(in_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Closing the write end gives the host end of file on standard input. A second call does
  // nothing.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Exit status, or -1 when the host is still running after the timeout.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    // Calls waitpid without blocking, once a millisecond. On timeout pid_ is kept, so the
    // destructor still kills the host.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(1ms);
    }
    // Once the host is reaped, input is closed and both readers are joined, so out() and err()
    // hold everything it wrote.
    exited_ = std::chrono::steady_clock::now();
    pid_ = -1;
    close_input();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // A death by signal maps to 128 plus the signal number; after SIGKILL, for example, this gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Valid only after wait_exit has seen the host exit.
  std::chrono::milliseconds lifetime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(exited_ - started_);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads until end of file or an error, then closes the descriptor it was given.
  static void drain(int fd, std::string* into) {
    char buffer[65536];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      into->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
  }
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  std::chrono::steady_clock::time_point started_, exited_;
};

// Runs the host with descriptors of the caller's choosing as standard input and output.
struct Ended {
  // The host's exit status, or -1 when it did not exit normally.
  int status;
  std::string err;
};
// The caller keeps in_fd and out_fd open; only the child's copies become standard input and
// output. Standard error is read to end of file before waitpid, so a host that logs a lot cannot
// block on a full pipe.
Ended run_with(int in_fd, int out_fd) {
  int err[2];
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err[1], 2);
    std::string path = host();
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this close, the read loop below would never see end of file.
  close(err[1]);
  Ended ended{};
  char buffer[4096];
  ssize_t got;
  while ((got = read(err[0], buffer, sizeof buffer)) > 0) ended.err.append(buffer, static_cast<size_t>(got));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

}  // namespace

// The extra argument is an extension origin; the exact log below shows it is not logged.
TEST(HostProcess, VersionExchangeByteForByteWithItsLog) {
  ProcessResult r = run_process({host(), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                                with_input(frame(R"({"i":"12.ab9","c":10})")));
  EXPECT_EQ(r.status, 0);
  std::string reply = version_reply("12.ab9");
  EXPECT_EQ(r.out, frame(reply));
  // frameBytes=21 is the request payload's length: {"i":"12.ab9","c":10} has 21 characters.
  EXPECT_EQ(r.err, kStarted +
                       "event=frame_received severity=info frameBytes=21 direction=in command=10 "
                       "correlationId=12.ab9" +
                       kVersions + "event=frame_sent severity=info frameBytes=" + std::to_string(reply.size()) +
                       " direction=out" + kVersions + kShutdown);
}

TEST(HostProcess, SessionLogLinesAreExact) {
  // One session, in this order: a version request, text that is not JSON, an empty frame, an
  // unknown command, a listing and a 2097152-byte frame.
  std::string input = frame(R"({"i":"1.a","c":10})") + frame("not json") + prefix(0) + frame(R"({"i":"1.b","c":11})") +
                      frame(R"({"i":"1.c","c":1})") + prefix(2097152) + std::string(2097152, ' ');
  ProcessResult r = run_process({host()}, with_input(input));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> replies = frames_of(r.out);
  // "listing" stands for the reader listing. Its identifiers differ on each run, so it is checked
  // by regex.
  const std::vector<std::string> expected_replies = {
      version_reply("1.a"),
      error_reply("", "malformed_frame", "Malformed native-messaging frame."),
      error_reply("", "malformed_frame", "Malformed native-messaging frame."),
      error_reply("1.b", "unknown_command", "Unknown command."),
      "listing",
      error_reply("", "frame_too_large", "Frame exceeds the size limit.",
                  R"({"limitBytes":1048576,"actualBytes":2097152})"),
  };
  ASSERT_EQ(replies.size(), expected_replies.size());
  EXPECT_TRUE(std::regex_match(replies[4], kEmptyListing)) << replies[4];
  // The first 11 characters are {"i":"1.c", which shows the listing answers the right request.
  EXPECT_EQ(replies[4].substr(0, 11), R"({"i":"1.c",)");
  std::vector<std::string> shown = replies;
  // Swaps the listing for its placeholder so that all replies can be compared at once.
  shown[4] = "listing";
  ASSERT_EQ(shown, expected_replies);
  auto sent = [&](size_t k) {
    return "event=frame_sent severity=info frameBytes=" + std::to_string(replies[k].size()) + " direction=out" +
           kVersions;
  };
  // Text that is not JSON is logged as received and then rejected as a request. An empty frame is
  // only rejected as a frame. The unknown command 11 is logged without a command field, unlike
  // commands 10 and 1.
  EXPECT_EQ(r.err,
            kStarted + "event=frame_received severity=info frameBytes=18 direction=in command=10 correlationId=1.a" +
                kVersions + sent(0) + "event=frame_received severity=info frameBytes=8 direction=in" + kVersions +
                "event=request_rejected severity=warning direction=in errorCode=malformed_frame" + kVersions + sent(1) +
                "event=frame_rejected severity=warning direction=in errorCode=malformed_frame" + kVersions + sent(2) +
                "event=frame_received severity=info frameBytes=18 direction=in correlationId=1.b" + kVersions +
                "event=request_rejected severity=warning direction=in errorCode=unknown_command" + kVersions + sent(3) +
                "event=frame_received severity=info frameBytes=17 direction=in command=1 correlationId=1.c" +
                kVersions + sent(4) + "event=frame_rejected severity=warning direction=in errorCode=frame_too_large" +
                kVersions + sent(5) + kShutdown);
}

TEST(HostProcess, FrameSizeLimits) {
  // A version request padded with an ignored member to exactly the largest allowed payload.
  std::string head = R"({"i":"1.m","c":10,"o":")";
  // head is 23 characters. The filler is therefore 1048576 - 23 - 2 = 1048551 x's, and the closing
  // quote and brace bring the payload to exactly 1048576 bytes.
  std::string mib = head + std::string(1048576 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(mib.size(), 1048576u);
  // Drops the last two characters and adds three, giving 1048577 bytes, one over the limit.
  std::string over = mib.substr(0, mib.size() - 2) + "x\"}";
  // Each empty or oversized frame is followed by a normal request, whose reply shows the stream
  // stayed in step. The 2097152 bytes of z are skipped, not parsed.
  std::string input = prefix(0) + frame(R"({"i":"1.a","c":10})") + prefix(2097152) + std::string(2097152, 'z') +
                      frame(R"({"i":"1.b","c":10})") + frame(mib) + frame(over) + frame(R"({"i":"1.c","c":10})");
  ProcessResult r = run_process({host()}, with_input(input));
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> expected = {
      error_reply("", "malformed_frame", "Malformed native-messaging frame."),
      version_reply("1.a"),
      error_reply("", "frame_too_large", "Frame exceeds the size limit.",
                  R"({"limitBytes":1048576,"actualBytes":2097152})"),
      version_reply("1.b"),
      version_reply("1.m"),
      error_reply("", "frame_too_large", "Frame exceeds the size limit.",
                  R"({"limitBytes":1048576,"actualBytes":1048577})"),
      version_reply("1.c"),
  };
  // Seven replies in input order: the 1048576-byte request is answered, and the 1048577-byte one
  // is refused with its actual size.
  EXPECT_EQ(frames_of(r.out), expected);
}

TEST(HostProcess, EndOfInputAnywhereIsACleanEnd) {
  struct Row {
    const char* name;
    std::string input;
    std::string out;
  };
  // Each row ends input at a different point in reading. A partial frame gets no reply, and the
  // host still exits 0.
  const Row kRows[] = {
      {"empty input", "", ""},
      {"inside a prefix", prefix(18).substr(0, 2), ""},
      {"inside a payload", prefix(18) + "{\"i\"", ""},
      {"inside an oversized payload", prefix(2097152) + "abc", ""},
      {"after a frame, inside the next prefix", frame(R"({"i":"1.a","c":10})") + "\x05", frame(version_reply("1.a"))},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = run_process({host()}, with_input(row.input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    // The start-up and shutdown lines bracket the log in every row.
    EXPECT_EQ(r.err.substr(0, kStarted.size()), kStarted);
    EXPECT_EQ(r.err.substr(r.err.size() - kShutdown.size()), kShutdown);
    if (row.out.empty()) {
      // With no reply, nothing is logged between start-up and shutdown, so a frame cut off by end
      // of input is neither received nor rejected.
      EXPECT_EQ(r.err, kStarted + kShutdown);
    }
  }
}

TEST(HostProcess, PrefixSplitOverWritesAndTwoFramesInOneWrite) {
  LiveHost live;
  std::string first = frame(R"({"i":"1.a","c":10})");
  // Cuts the first frame into bytes 0, 1–2, 3–7 and the rest, with 30 ms pauses between the early
  // pieces. This spreads the 4-byte length prefix over three writes.
  live.send(first.substr(0, 1));
  std::this_thread::sleep_for(30ms);
  live.send(first.substr(1, 2));
  std::this_thread::sleep_for(30ms);
  live.send(first.substr(3, 5));
  std::this_thread::sleep_for(30ms);
  live.send(first.substr(8));
  // Then two whole frames arrive in a single write and must yield two replies.
  live.send(frame(R"({"i":"1.b","c":10})") + frame(R"({"i":"1.c","c":10})"));
  live.close_input();
  EXPECT_EQ(live.wait_exit(), 0);
  EXPECT_EQ(frames_of(live.out()),
            (std::vector<std::string>{version_reply("1.a"), version_reply("1.b"), version_reply("1.c")}));
}

// Replies that pile up while the browser reads slowly leave in 64 KiB batches, and a reply larger than a batch
// leaves on its own: hundreds of KiB of them must arrive whole and in order.
TEST(HostProcess, RepliesFarBeyondOneWriteBatchArriveInOrder) {
  std::string requests;
  std::vector<std::string> expected;
  // 3000 version requests. At k equal to 500, 1500 and 2500, an extra request with command 11 is
  // added.
  for (int k = 0; k < 3000; ++k) {
    std::string id = "1." + std::to_string(k);
    requests += frame(R"({"i":")" + id + R"(","c":10})");
    expected.push_back(version_reply(id));
    if (k % 1000 == 500) {
      // A single reply larger than a whole batch, between small ones: its correlation id alone is 70,000 bytes.
      std::string long_id = "2." + std::string(70000, static_cast<char>('a' + k / 1000));
      requests += frame(R"({"i":")" + long_id + R"(","c":11})");
      // The unknown_command reply echoes the long id, which makes it over 70,000 bytes.
      expected.push_back(error_reply(long_id, "unknown_command", "Unknown command."));
    }
  }
  ProcessResult ended = run_process({host()}, with_input(requests));
  EXPECT_EQ(ended.status, 0);
  // More than 196608 bytes, three times 65536, so several batches were needed.
  EXPECT_GT(ended.out.size(), 3u * 65536);
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing every reply.
  EXPECT_TRUE(frames_of(ended.out) == expected);
}

TEST(HostProcess, EndsPromptlyAtEndOfInputWhileTheBrowserWaits) {
  LiveHost live;
  live.send(frame(R"({"i":"1.a","c":10})"));
  std::this_thread::sleep_for(50ms);
  // The clock starts when input is closed: the host must have exited and been reaped within one
  // second of that.
  auto closed = std::chrono::steady_clock::now();
  live.close_input();
  EXPECT_EQ(live.wait_exit(), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  EXPECT_LT(took.count(), 1000);
}

TEST(HostProcess, AVanishedReaderOfStandardOutputEndsTheHostAtOnce) {
  // The parent closes the read end of standard output, so the host's reply write fails.
  LiveHost live(/*keep_stdout=*/false);
  std::this_thread::sleep_for(50ms);
  live.send(frame(R"({"i":"1.a","c":10})"));
  // Standard input stays open: the writer's failure must end the blocked read by itself.
  int status = live.wait_exit(2s);
  // Status 1 within 2 seconds; a result of -1 here would mean the host was still running.
  EXPECT_EQ(status, 1);
  std::string err = live.err();
  // The fatal line must be the last log line, and no shutdown_complete line may appear.
  std::string last = "event=fatal_write_failure severity=error exitCode=1" + kVersions;
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last);
  EXPECT_EQ(err.find("shutdown_complete"), std::string::npos);
}

// Input that ends while (or after) the reply cannot be written is no clean end: every frame was not written.
TEST(HostProcess, EndOfInputAfterTheWriterFailedIsNoCleanEnd) {
  // A pause of 0 closes input right after the request, and 100 waits first. Either way the exit
  // status must be 1.
  for (int pause_ms : {0, 100}) {
    SCOPED_TRACE(pause_ms);
    LiveHost live(/*keep_stdout=*/false);
    live.send(frame(R"({"i":"1.a","c":10})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    live.close_input();
    EXPECT_EQ(live.wait_exit(), 1);
    EXPECT_NE(live.err().find("event=fatal_write_failure severity=error exitCode=1" + kVersions), std::string::npos)
        << live.err();
    // No exitCode=0 appears anywhere, so no path logged a clean end.
    EXPECT_EQ(live.err().find("exitCode=0"), std::string::npos) << live.err();
  }
}

TEST(HostProcess, FilesAndTerminalsAreNotNativeMessagingStreams) {
  const std::string fatal = "event=fatal_invalid_streams severity=error exitCode=1" + kVersions;
  // mkstemp replaces the six X's with a unique name. unlink then removes the name while the
  // descriptor stays usable as a regular file.
  char path[] = "/tmp/fenu-host-streamXXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  int pipe_in[2], pipe_out[2];
  ASSERT_EQ(pipe(pipe_in), 0);
  ASSERT_EQ(pipe(pipe_out), 0);
  // posix_openpt, grantpt and unlockpt create a pseudo-terminal pair, and opening ptsname gives
  // the terminal side used as a stream. O_NOCTTY keeps either side from becoming the test's
  // controlling terminal.
  int terminal_main = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal_main, 0);
  ASSERT_EQ(grantpt(terminal_main), 0);
  ASSERT_EQ(unlockpt(terminal_main), 0);
  int terminal = open(ptsname(terminal_main), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  struct Row {
    const char* name;
    int in;
    int out;
  };
  // Each row replaces one stream with a file or a terminal and gives the other a pipe.
  const Row kRows[] = {
      {"file as standard input", file, pipe_out[1]},
      {"file as standard output", pipe_in[0], file},
      {"terminal as standard input", terminal, pipe_out[1]},
      {"terminal as standard output", pipe_in[0], terminal},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Ended ended = run_with(row.in, row.out);
    EXPECT_EQ(ended.status, 1);
    // The log is exactly the fatal line, so no start-up line comes before it.
    EXPECT_EQ(ended.err, fatal);
  }
  // run_with leaves these descriptors open across the rows, so all of them are closed here.
  for (int fd : {file, pipe_in[0], pipe_in[1], pipe_out[0], pipe_out[1], terminal, terminal_main}) close(fd);
}

// A browser may start the host with a standard descriptor closed. Closed input or output is not a channel; a closed
// error stream must not be mistaken for anything the host opens later (its input-cancel signal among them).
TEST(HostProcess, StartsWithAClosedStandardDescriptor) {
  {
    // Standard output is kept, but the child closes descriptor 2 before exec.
    LiveHost live(/*keep_stdout=*/true, /*close_stderr=*/true);
    live.send(frame(R"({"i":"1.a","c":10})"));
    std::this_thread::sleep_for(300ms);  // start-up has opened everything it opens by now
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(live.pid()) + "/fd/2";
    // readlink adds no terminating NUL, so the buffer is zeroed and one byte of it is held back.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    // Descriptor 2 must lead to /dev/null, so nothing the host opens later can take number 2.
    EXPECT_STREQ(target, "/dev/null") << "the host's log goes into a descriptor it opened for itself";
    live.close_input();
    EXPECT_EQ(live.wait_exit(), 0);
    EXPECT_EQ(frames_of(live.out()), std::vector<std::string>{version_reply("1.a")});
  }
  ProcessOptions options = with_input(frame(R"({"i":"1.a","c":10})"));
  const std::string fatal = "event=fatal_invalid_streams severity=error exitCode=1" + kVersions;
  // Closes standard input, then standard output, in the child through options.closed. Each must
  // end the host with status 1, no reply and only the fatal line.
  for (int closed : {0, 1}) {
    SCOPED_TRACE(closed);
    options.closed = {closed};
    ProcessResult ended = run_process({host()}, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, fatal);
  }
}

TEST(HostProcess, ValidationRejectionsAndTheirReplies) {
  // A complete signature object up to the value of sessionCounter; sig_tail holds the members that
  // follow it.
  const std::string sig_head =
      R"({"algorithm":"RSA-PSS-SHA256","signingKeyId":"sign-1","envelopeKeyId":"env.key_1","contractVersion":"v1",)"
      R"("sessionNonce":")" +
      std::string(43, 'N') + R"(","sessionCounter":)";
  const std::string sig_tail =
      R"(,"cardUuid":"0123abcd-0123-4567-89ab-0123456789ab","fenuId":"fedcba98-7654-3210-fedc-ba9876543210",)"
      R"("expiresAt":1700000000000,"value":"c2lnbmF0dXJl=="})";
  // Joins head and tail around a raw counter text; signature("1"), for example, gives counter 1.
  auto signature = [&](const std::string& counter) { return sig_head + counter + sig_tail; };
  // The envelope is 48 characters, twelve groups of four, and short_envelope drops the last one,
  // leaving 47. Appending 1, 2 or 3 characters gives 49, 50 or 51 and is refused. "QU==" makes 52
  // and passes, while padding followed by more text is refused.
  const std::string envelope = "0123456789abcdef01234567QUJDREVGR0hJSktMTU5PUFFS";
  const std::string short_envelope = envelope.substr(0, 47);
  // Accepted by validation: the transmit handler then finds no connection on reader 0.
  const std::string passed = invalid("4.t", R"({"reason":"connection_required"})");
  // Builds a transmit request on reader 0 with the envelope, inserting any extra members before
  // the closing brace.
  auto transmit = [&](const std::string& extra) {
    return R"({"i":"4.t","c":4,"r":0,"a":")" + envelope + "\"" + extra + "}";
  };
  // The well-formed signature with one member's value replaced, or that member replaced by another key.
  auto signature_with = [&](const std::string& key, const std::string& value, const std::string& instead = "") {
    // The member order is fixed. When instead is set, the replaced member's key is renamed too. So
    // signature_with("value", "\"x\"", "extra") still has ten members, with extra in place of
    // value.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"algorithm", R"("RSA-PSS-SHA256")"},
        {"signingKeyId", R"("sign-1")"},
        {"envelopeKeyId", R"("env.key_1")"},
        {"contractVersion", R"("v1")"},
        {"sessionNonce", "\"" + std::string(43, 'N') + "\""},
        {"sessionCounter", "1"},
        {"cardUuid", R"("0123abcd-0123-4567-89ab-0123456789ab")"},
        {"fenuId", R"("fedcba98-7654-3210-fedc-ba9876543210")"},
        {"expiresAt", "1700000000000"},
        {"value", R"("c2lnbmF0dXJl==")"},
    };
    std::string out = "{";
    for (const auto& [name, text] : members) {
      // Adds a comma before every member but the first; out starts as "{", which has size 1.
      if (out.size() > 1) out += ",";
      bool replaced = name == key;
      out += "\"" + (replaced && !instead.empty() ? instead : name) + "\":" + (replaced ? value : text);
    }
    return out + "}";
  };
  const std::string bad_signature = invalid("4.t", R"({"field":"signature"})");
  // A version request with distinct filler members k00, k01, … before the given members.
  auto with_fillers = [](int count, const std::string& members) {
    // with_fillers(2, "\"zz\":1") gives {"i":"1.a","c":10,"k00":1,"k01":1,"zz":1}; 70 fillers make
    // the objects large.
    std::string out = R"({"i":"1.a","c":10)";
    for (int k = 0; k < count; ++k) out += ",\"k" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\":1";
    return out + "," + members + "}";
  };

  struct Row {
    std::string payload;
    std::string reply;
  };
  // All rows go to one host process, and each reply is matched to its row by position. An unusable
  // id, such as "123" or a repeated i, becomes null in the reply. Command 10 written as 10.0 or
  // 1e1 still counts as 10. sessionCounter accepts 9007199254740991, the largest integer a double
  // holds exactly, and refuses 0 and 9007199254740992.
  const std::vector<Row> rows = {
      // Not one JSON document, or not valid UTF-8.
      {R"({"i":"1.a","c":10} {})", error_reply("", "malformed_frame", "Malformed native-messaging frame.")},
      {"{\"i\":\"1.a\xff\",\"c\":10}", error_reply("", "malformed_frame", "Malformed native-messaging frame.")},
      {R"({"i":"1.a","c":10)", error_reply("", "malformed_frame", "Malformed native-messaging frame.")},
      // Not an object.
      {R"([{"i":"1.a","c":10}])", invalid("")},
      {R"("1.a")", invalid("")},
      // Duplicate keys.
      {R"({"i":"1.a","c":10,"i":"1.b"})", invalid("", R"({"field":"i","reason":"duplicate_key"})")},
      {R"({"i":"1.a","c":10,"c":10})", invalid("1.a", R"({"field":"c","reason":"duplicate_key"})")},
      {R"({"i":"1.a","c":10,"x":1,"x":2})", invalid("1.a", R"({"reason":"duplicate_key"})")},
      {R"({"i":"bad","c":10,"r":1,"r":2})", invalid("", R"({"field":"r","reason":"duplicate_key"})")},
      // Command number.
      {R"({"i":"1.a","c":11})", error_reply("1.a", "unknown_command", "Unknown command.")},
      {R"({"i":"1.a","c":0})", error_reply("1.a", "unknown_command", "Unknown command.")},
      {R"({"i":"7","c":99})", error_reply("", "unknown_command", "Unknown command.")},
      {R"({"i":"1.a","c":"10"})", invalid("1.a", R"({"field":"c"})")},
      {R"({"i":"1.a","c":10.5})", invalid("1.a", R"({"field":"c"})")},
      {R"({"i":"1.a"})", invalid("1.a", R"({"field":"c"})")},
      {R"({"i":"1.a","c":10.0})", version_reply("1.a")},
      {R"({"i":"1.a","c":1e1})", version_reply("1.a")},
      // Correlation id.
      {R"({"c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":12,"c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":"123","c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":"1.","c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":".1","c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":"1. a","c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":"1.\u00a0","c":10})", invalid("", R"({"field":"i"})")},
      {R"({"i":"1.a.b-c_d","c":10})", version_reply("1.a.b-c_d")},
      {R"({"i":"1.a\u0000b","c":10})", invalid("", R"({"field":"i"})")},
      // Members of a request.
      {R"({"i":"1.a","c":10,"zz":1})", invalid("1.a", R"({"reason":"unknown_key"})")},
      {R"({"i":"1.a","c":10,"r":"0"})", invalid("1.a", R"({"field":"r"})")},
      {R"({"i":"1.a","c":10,"readerId":"short"})", invalid("1.a", R"({"field":"readerId"})")},
      {R"({"i":"1.a","c":10,"readerId":"has space x"})", invalid("1.a", R"({"field":"readerId"})")},
      {R"({"i":"1.a","c":10,"a":1})", invalid("1.a", R"({"field":"a"})")},
      {R"({"i":"1.a","c":10,"b":1.5})", invalid("1.a", R"({"field":"b"})")},
      {R"({"i":"1.a","c":10,"p":true})", invalid("1.a", R"({"field":"p"})")},
      {R"({"i":"1.a","c":10,"p":[1]})", invalid("1.a", R"({"field":"p"})")},
      {R"({"i":"1.a","c":10,"suppressExtensionPrompt":1})", invalid("1.a", R"({"field":"suppressExtensionPrompt"})")},
      {R"({"i":"1.a","c":10,"suppressExtensionPrompt":true})",
       invalid("1.a", R"({"field":"suppressExtensionPrompt"})")},
      {R"({"i":"1.a","c":10,"r":0,"readerId":"abcdefgh","a":"x","b":-3,"p":{"q":1},"o":[null]})", version_reply("1.a")},
      // Reader reference of connect, disconnect and transmit.
      {R"({"i":"2.a","c":2})", invalid("2.a", R"({"field":"r"})")},
      {R"({"i":"2.a","c":2,"r":0,"readerId":"abcdefgh"})", invalid("2.a", R"({"field":"r"})")},
      {R"({"i":"2.a","c":2,"r":-1})", invalid("2.a", R"({"field":"r"})")},
      {R"({"i":"2.a","c":3})", invalid("2.a", R"({"field":"r"})")},
      // Share mode of connect.
      {R"({"i":"2.a","c":2,"r":0,"p":"Shared"})", invalid("2.a", R"({"field":"p"})")},
      {R"({"i":"2.a","c":2,"r":0,"p":null})", invalid("2.a", R"({"field":"p"})")},
      // Past validation: the rig's readers hold no card, and caller 2 has no connection.
      {R"({"i":"2.a","c":2,"r":0,"p":"shared"})", error_reply("2.a", "no_card", "No card is present.")},
      {R"({"i":"2.a","c":2,"readerId":"AZaz09-_"})", invalid("2.a", R"({"field":"readerId"})")},
      {R"({"i":"2.a","c":3,"r":0,"p":"anything"})", invalid("2.a", R"({"reason":"connection_required"})")},
      // Transmit-only members.
      {R"({"i":"1.a","c":1,"signature":{}})", invalid("1.a", R"({"field":"signature"})")},
      {R"({"i":"1.a","c":1,"signature":)" + signature("1") + "}", invalid("1.a", R"({"field":"signature"})")},
      {R"({"i":"1.a","c":1})", "listing"},
      // Transmit.
      {R"({"i":"4.t","c":4,"r":0})", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + short_envelope + "\"}", invalid("4.t", R"({"field":"a"})")},
      {transmit(""), passed},
      {transmit(R"(,"suppressExtensionPrompt":false,"signature":)" + signature("9007199254740991")), passed},
      {transmit(R"(,"signature":)" + signature("0")), invalid("4.t", R"({"field":"signature"})")},
      {transmit(R"(,"signature":)" + signature("9007199254740992")), invalid("4.t", R"({"field":"signature"})")},
      {transmit(R"(,"signature":{"algorithm":"RSA-PSS-SHA256"})"), invalid("4.t", R"({"field":"signature"})")},
      // Each member of the signature object.
      {transmit(R"(,"signature":)" + signature_with("algorithm", R"("RSA-PSS-SHA512")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("algorithm", R"("rsa-pss-sha256")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("signingKeyId", R"("")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("signingKeyId", "\"" + std::string(65, 'k') + "\"")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("signingKeyId", "\"" + std::string(64, 'k') + "\"")), passed},
      {transmit(R"(,"signature":)" + signature_with("envelopeKeyId", R"("env/key")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("contractVersion", R"("v")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("contractVersion", R"("1")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("contractVersion", R"("v1a")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("contractVersion", R"("v12345")")), passed},
      {transmit(R"(,"signature":)" + signature_with("sessionNonce", "\"" + std::string(42, 'N') + "\"")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("sessionNonce", "\"" + std::string(44, 'N') + "\"")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("sessionNonce", "\"" + std::string(42, 'N') + "+\"")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("sessionNonce", "\"" + std::string(41, 'N') + "-_\"")), passed},
      {transmit(R"(,"signature":)" + signature_with("cardUuid", R"("0123ABCD-0123-4567-89ab-0123456789ab")")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("fenuId", R"("fedcba98-7654-3210-fedc-ba9876543210x")")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("fenuId", R"("fedcba98_7654-3210-fedc-ba9876543210")")),
       bad_signature},
      {transmit(R"(,"signature":)" + signature_with("expiresAt", "0")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("expiresAt", R"("1700000000000")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("c2ln=bmF0dXJl")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("c2lnbmF0dXJl===")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("c2lnbmF0-XJl")")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("c2lnbmF0dXJl")")), passed},
      // Ten members, but one of them twice and another missing.
      {transmit(R"(,"signature":)" + signature_with("value", R"("RSA-PSS-SHA256")", "algorithm")), bad_signature},
      {transmit(R"(,"signature":)" + signature_with("value", R"("x")", "extra")), bad_signature},
      // Envelope texts that are not whole base64 groups, or padded inside.
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope + "Q\"}", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope + "QU\"}", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope + "QUJ\"}", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope + "QU==\"}", passed},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope.substr(0, 44) + "QU==QUJD\"}", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope.substr(0, 44) + "Q=JD\"}", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4.t","c":4,"r":0,"a":")" + envelope.substr(0, 44) + "QUJ=\"}", passed},
      // Duplicate keys: the earliest repeat decides, in small objects and in large ones alike.
      {with_fillers(0, R"("zz":1,"r":1,"zz":2,"r":2)"), invalid("1.a", R"({"reason":"duplicate_key"})")},
      {with_fillers(70, R"("zz":1,"r":1,"zz":2,"r":2)"), invalid("1.a", R"({"reason":"duplicate_key"})")},
      {with_fillers(0, R"("r":1,"zz":1,"r":2,"zz":2)"), invalid("1.a", R"({"field":"r","reason":"duplicate_key"})")},
      {with_fillers(70, R"("r":1,"zz":1,"r":2,"zz":2)"), invalid("1.a", R"({"field":"r","reason":"duplicate_key"})")},
      {with_fillers(70, R"("a":1,"a":2)"), invalid("1.a", R"({"field":"a","reason":"duplicate_key"})")},
      {with_fillers(70, R"("k05":2)"), invalid("1.a", R"({"reason":"duplicate_key"})")},
      {with_fillers(70, R"("b":1,"i":"1.b")"), invalid("", R"({"field":"i","reason":"duplicate_key"})")},
      {with_fillers(70, R"("zz":1)"), invalid("1.a", R"({"reason":"unknown_key"})")},
      // Acknowledgements.
      {R"({"i":"4.t","a":"ok"})", invalid("4.t", R"({"reason":"acknowledgement_not_pending"})")},
      {R"({"i":"4.t","a":"ok","x":1})", invalid("4.t", R"({"reason":"unknown_key"})")},
      {R"({"i":"4.t","a":1})", invalid("4.t", R"({"field":"a"})")},
      {R"({"i":"4","a":"ok"})", invalid("", R"({"field":"i"})")},
  };
  std::string input;
  // Each payload becomes one frame. Input ends after the last frame, so the host then ends as it
  // does at any end of input.
  for (const Row& row : rows) input += frame(row.payload);
  ProcessResult r = run_process({host()}, with_input(input));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> replies = frames_of(r.out);
  // One reply per row: a missing or extra reply fails before the per-row checks.
  ASSERT_EQ(replies.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    // Shows the payload with any failure, naming the row.
    SCOPED_TRACE(rows[k].payload);
    // Listing rows are matched by regex, since reader identifiers change on each run.
    if (rows[k].reply == "listing") {
      EXPECT_TRUE(std::regex_match(replies[k], kEmptyListing)) << replies[k];
    } else {
      EXPECT_EQ(replies[k], rows[k].reply);
    }
  }
}

TEST(DevelopmentClient, RelaysLinesAsFramesAndFramesAsLines) {
  // Each input line becomes a frame to the host, the last one too, though it has no newline. Each
  // reply frame comes back as a line.
  ProcessResult r = run_process({program_path("fenu-bridge-client"), host()},
                                with_input("{\"i\":\"1.a\",\"c\":10}\nnot json\n{\"i\":\"1.b\",\"c\":11}"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version_reply("1.a") + "\n" +
                       error_reply("", "malformed_frame", "Malformed native-messaging frame.") + "\n" +
                       error_reply("1.b", "unknown_command", "Unknown command.") + "\n");
  // The host's log reaches the client's standard error, with start-up first and shutdown last.
  EXPECT_EQ(r.err.substr(0, kStarted.size()), kStarted);
  EXPECT_EQ(r.err.substr(r.err.size() - kShutdown.size()), kShutdown);
}

TEST(DevelopmentClient, RefusesAFrameOverTheLimitWithoutReadingIt) {
  struct Row {
    const char* prefix;  // little-endian length the host announces
    const char* message;
  };
  // printf turns each prefix's octal escapes into raw bytes. The messages give the lengths those
  // bytes announce.
  const Row kRows[] = {
      {"\\377\\377\\377\\377", "the host announced a frame of 4294967295 bytes, over the limit of 1048576"},
      {"\\001\\000\\020\\000", "the host announced a frame of 1048577 bytes, over the limit of 1048576"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.message);
    // The script writes only the four prefix bytes and then discards its input, so no payload ever
    // follows.
    std::string script = std::string("printf '") + row.prefix + "'; cat >/dev/null";
    ProcessResult r = run_process({program_path("fenu-bridge-client"), "/bin/sh", "-c", script}, with_input("x\n"));
    // Status 0 is the script's own, since it ends normally after cat; the client prints only its
    // message.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("fenu-bridge-client: ") + row.message + "\n");
  }
}

TEST(DevelopmentClient, ExitsWithTheHostsStatus) {
  ProcessResult r =
      run_process({program_path("fenu-bridge-client"), "/bin/sh", "-c", "cat >/dev/null; exit 3"}, with_input("x\n"));
  EXPECT_EQ(r.status, 3);
}
