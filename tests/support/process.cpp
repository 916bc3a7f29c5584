/*
 * Runs one program with its three standard streams on pipes and collects its output and status in
 * a single poll loop, under a timeout. build_environment gives the child the current environment
 * minus any names in unset or overridden by env, with the env entries appended last. The parent
 * then writes input and reads both outputs as each becomes ready, until both outputs end or the
 * deadline passes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& u : options.unset) dropped |= (u == name);
    // An env entry replaces any inherited entry of the same name; for example, HOME=/tmp drops the
    // current HOME.
    for (const auto& o : options.env) dropped |= (o.substr(0, o.find('=')) == name);
    if (!dropped) env.push_back(entry);
  }
  for (const auto& o : options.env) env.push_back(o);
  return env;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // The pipes were opened close-on-exec, but dup2 gives descriptors 0, 1 and 2 without that
    // flag, so only those three survive execve.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : options.closed) close(fd);
    execve(args[0], args.data(), envp.data());
    // A failed execve shows up as status 127.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With SIGPIPE ignored, writing to a child that has stopped reading fails with EPIPE instead of
  // ending the test program.
  signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    // With no input, the child sees end of stream at once.
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a full input pipe never stalls the loop while output waits to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t put = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        // Any write error other than EAGAIN abandons the remaining input and closes the pipe.
        if (put < 0 && errno != EAGAIN) written = options.input.size();
        if (written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (fds[i].fd == out[0]) out_open = false;
        if (fds[i].fd == err[0]) err_open = false;
        continue;
      }
      (fds[i].fd == out[0] ? result.out : result.err).append(buffer, static_cast<size_t>(got));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed child reports 128 plus the signal number, which gives 137 for the timeout's SIGKILL.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string program_path(const std::string& name) {
  const char* dir = std::getenv("FENU_BIN_DIR");
  std::string base = dir ? dir : FENU_DEFAULT_BIN_DIR;
  return base + "/" + name;
}
