// The doctor's processes on POSIX: the host forked and executed in a process group of its own, the bounded check
// in a forked child whose result comes back over a pipe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/scope.h"
#include "register/doctor_run.h"
#include "register/registration.h"

const char* const we_doctor_chromium_extra = nullptr;

const we_doctor_wording we_doctor_platform_wording = {
    "pcscd",
    "secret service",
    "run in a desktop session with a Secret Service (gnome-keyring)",
    "start the Secret Service (gnome-keyring) in this session and unlock its default collection",
    "the Secret Service does not answer, or its default collection is locked",
    "reachable, default collection unlocked",
    "check the Secret Service",
};

namespace {

// Reads what is there; false at end of input or on an error.
bool drain(int fd, we_doctor_capture* capture) {
  uint8_t scratch[4096];
  ssize_t got = read(fd, scratch, sizeof scratch);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  size_t room = capture->capacity - capture->length;
  size_t take = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
  memcpy(capture->data + capture->length, scratch, take);
  capture->length += take;
  if (take < static_cast<size_t>(got)) capture->overflow = true;
  return true;
}

void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

const char* signal_name(int number) {
  switch (number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGKILL:
      return "SIGKILL";
    case SIGTERM:
      return "SIGTERM";
    case SIGBUS:
      return "SIGBUS";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "a signal";
  }
}

void start_failed(we_doctor_host_run* run) {
  snprintf(run->start_error, sizeof run->start_error, "%s", strerror(errno));
}

}  // namespace

void we_doctor_run_host(const char* const* argv, const uint8_t* request, size_t request_length, int64_t deadline_ms,
                        we_doctor_host_run* run) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, log[2] = {-1, -1};
  auto close_all = we_scope_exit([&] {
    close_pipe(in);
    close_pipe(out);
    close_pipe(log);
  });
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0) {
    start_failed(run);
    return;
  }
  // The folder, prepared before the fork: the child only calls what is safe there.
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", argv[0]);
  char* slash = strrchr(folder, '/');
  if (slash && slash != folder) *slash = '\0';
  int64_t start = we_os_monotonic_ms();
  pid_t pid = fork();
  if (pid < 0) {
    start_failed(run);
    return;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(log[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(folder) != 0) _exit(126);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  run->started = true;
  close(in[0]);
  in[0] = -1;
  close(out[1]);
  out[1] = -1;
  close(log[1]);
  log[1] = -1;
  // A host that dies before reading must not end the doctor with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  (void)we_write_all(in[1], request, request_length);
  close(in[1]);
  in[1] = -1;
  sigaction(SIGPIPE, &saved, nullptr);

  int wait_status = 0;
  bool out_open = true, log_open = true, exited = false;
  int64_t deadline = start + deadline_ms;
  while (!exited || out_open || log_open) {
    int64_t left = deadline - we_os_monotonic_ms();
    if (left <= 0) break;
    if (!exited) {
      pid_t done = waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) exited = true;
    }
    struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {log_open ? log[0] : -1, POLLIN, 0}};
    if (!out_open && !log_open) {
      // Both closed: only the exit is awaited.
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    int ready = poll(fds, 2, static_cast<int>(left < 10 ? left : 10));
    if (ready < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(out[0], &run->out);
    if (log_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) log_open = drain(log[0], &run->log);
  }
  if (!exited) {
    run->timed_out = true;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  } else if (out_open || log_open) {
    // Exited, but something it left behind in its group still holds the pipes.
    run->timed_out = true;
    kill(-pid, SIGKILL);
  }
  if (WIFSIGNALED(wait_status)) {
    run->crashed = true;
    snprintf(run->crash, sizeof run->crash, "%s (%d)", signal_name(WTERMSIG(wait_status)), WTERMSIG(wait_status));
  } else {
    run->exit_code = WEXITSTATUS(wait_status);
  }
}

// A PC/SC service that is frozen (stopped, or stuck in a driver) never answers, and pcsc-lite has no deadline of
// its own: the check runs in a child process that is killed when it has not reported within the bound.
int we_doctor_run_bounded(void (*check)(void* context, void* result), void* context, void* result, size_t size,
                          int64_t deadline_ms, char* error, size_t error_size) {
  int channel[2] = {-1, -1};
  auto close_channel = we_scope_exit([&] { close_pipe(channel); });
  if (pipe2(channel, O_CLOEXEC) != 0) {
    snprintf(error, error_size, "%s", strerror(errno));
    return WE_DOCTOR_BOUNDED_NOT_STARTED;
  }
  pid_t pid = fork();
  if (pid < 0) {
    snprintf(error, error_size, "%s", strerror(errno));
    return WE_DOCTOR_BOUNDED_NOT_STARTED;
  }
  if (pid == 0) {
    close(channel[0]);
    check(context, result);
    _exit(we_write_all(channel[1], static_cast<const uint8_t*>(result), size) ? 0 : 1);
  }
  close(channel[1]);
  channel[1] = -1;
  size_t got = 0;
  auto* bytes = static_cast<uint8_t*>(result);
  int64_t deadline = we_os_monotonic_ms() + deadline_ms;
  while (got < size) {
    int64_t left = deadline - we_os_monotonic_ms();
    if (left <= 0) break;
    struct pollfd fd = {channel[0], POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(channel[0], bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < size) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got < size ? WE_DOCTOR_BOUNDED_TIMED_OUT : WE_DOCTOR_BOUNDED_DONE;
}

bool we_doctor_utc(time_t seconds, struct tm* out) {
  return gmtime_r(&seconds, out) != nullptr;
}
