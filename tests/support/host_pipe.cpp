/*
 * Starts a child process on three pipes and exchanges length-prefixed frames with it over its
 * standard input and output. A background thread drains standard error into err_, which log()
 * reads under err_mutex_. Frames are sorted into replies and events by their prefix and queued, so
 * request, next_reply and next_event can each wait for their own kind without dropping the other.
 * finish closes input and reaps the child, after which the destructor has nothing left to kill.
 */
#include "support/host_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/frames.h"

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HostPipe::HostPipe(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program. The dup2 copies onto 0, 1 and 2 do
  // not carry the flag, so the child keeps only those.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
  // With SIGPIPE ignored, writing to a child that has exited makes write fail instead of killing
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is built before the fork: other threads may hold the heap's locks.
  std::vector<std::string> environment;
  // An inherited entry is dropped when its NAME= prefix matches an entry of env. With env {"A=1"},
  // "A=0" is dropped but "AB=2" is kept, and "A=1" is appended afterwards.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : env)
      replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // execve does not search PATH, so argv[0] must be a path. If exec fails, _exit(127) ends the
    // child without running the parent's atexit handlers or destructors.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Closing the parent's copies of the child's ends lets reads see EOF once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  // Standard error is read continuously, so the child never blocks on a full pipe. The thread ends
  // when it reads EOF or gets an error.
  err_reader_ = std::thread([this, fd = err[0]] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> hold(err_mutex_);
      err_.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
  });
}

HostPipe::~HostPipe() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (err_reader_.joinable()) err_reader_.join();
}

// Partial writes are resumed. A failed write, such as to an exited child, ends the send silently.
void HostPipe::send(const std::string& payload) {
  std::string bytes = frame(payload);
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t put = write(in_, bytes.data() + at, bytes.size() - at);
    if (put <= 0) return;
    at += static_cast<size_t>(put);
  }
}

// One deadline covers the whole read. A poll that times out or fails only loops back to recheck
// the deadline, while EOF or a read error returns false.
bool HostPipe::read_exact(char* into, size_t length, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  size_t at = 0;
  while (at < length) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t got = read(out_, into + at, length - at);
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

std::string HostPipe::next_frame(int timeout_ms) {
  uint32_t length = 0;
  // The length prefix is read in native byte order, as prefix() writes it. The header and the body
  // each get their own timeout_ms, and a zero-length frame returns an empty payload without a
  // second read.
  if (!read_exact(reinterpret_cast<char*>(&length), 4, timeout_ms)) return "<none>";
  std::string payload(length, '\0');
  if (length && !read_exact(payload.data(), length, timeout_ms)) return "<none>";
  return payload;
}

namespace {

bool is_event(const std::string& frame) {
  // rfind at position 0 tests only whether the frame starts with {"e":.
  return frame.rfind(R"({"e":)", 0) == 0;
}

}  // namespace

std::string HostPipe::request(const std::string& payload, int timeout_ms) {
  send(payload);
  return next_reply(timeout_ms);
}

std::string HostPipe::next_reply(int timeout_ms) {
  return next_kept(replies_, timeout_ms);
}

std::string HostPipe::next_event(int timeout_ms) {
  return next_kept(events_, timeout_ms);
}

// Reads frames, keeping each in its queue, until the wanted queue has one.
std::string HostPipe::next_kept(std::deque<std::string>& wanted, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (wanted.empty()) {
    int64_t left = deadline - now_ms();
    std::string frame = left > 0 ? next_frame(static_cast<int>(left)) : "<none>";
    if (frame == "<none>") return frame;
    (is_event(frame) ? events_ : replies_).push_back(frame);
  }
  std::string frame = wanted.front();
  wanted.pop_front();
  return frame;
}

// Closing standard input tells the child no more requests are coming. The loop polls every
// millisecond, and on timeout it kills and reaps the child. A signal death maps to 128 plus the
// signal number, so SIGKILL gives 137.
int HostPipe::finish(int timeout_ms) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  int64_t deadline = now_ms() + timeout_ms;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (now_ms() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    usleep(1000);
  }
  pid_ = -1;
  // The reader is joined only after the child has exited, once its standard error has reached EOF.
  if (err_reader_.joinable()) err_reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The log is copied under the lock because the reader thread may still be appending.
std::string HostPipe::log() const {
  std::lock_guard<std::mutex> hold(err_mutex_);
  return err_;
}
