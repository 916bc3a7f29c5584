#pragma once
// fenu-bridge as a child on real pipes, driven one request at a time: write a frame, read the next frame back.
// Standard error is collected by a thread of its own, so the log never blocks the host.

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HostPipe {
 public:
  // argv[0] is the program; env entries NAME=VALUE are added to the current environment.
  explicit HostPipe(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~HostPipe();
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  // Sends one payload as a frame and returns the next frame's payload that is not an event ({"e":…}), or
  // "<none>" when nothing came in time. Events read meanwhile are kept for next_event.
  std::string request(const std::string& payload, int timeout_ms = 20000);
  void send(const std::string& payload);
  // The next frame that is not an event, as request reads it.
  std::string next_reply(int timeout_ms = 20000);
  // The next event, or "<none>"; replies read meanwhile are kept for next_reply.
  std::string next_event(int timeout_ms = 20000);
  // The next frame as it comes, whatever it is.
  std::string next_frame(int timeout_ms = 20000);
  // Closes standard input and waits for the exit status (-1 after the timeout, when the child is killed).
  int finish(int timeout_ms = 20000);
  std::string log() const;

 private:
  bool read_exact(char* into, size_t length, int timeout_ms);
  std::string next_kept(std::deque<std::string>& wanted, int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread err_reader_;
  mutable std::mutex err_mutex_;
  std::string err_;
  std::deque<std::string> replies_;
  std::deque<std::string> events_;
};
