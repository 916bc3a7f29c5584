// Drives a native-messaging host on pipes and measures it.
//   host_bench_driver first HOST        one version request, exits after the reply and the host's exit
//   host_bench_driver first-ms HOST N   median of N runs: start to first reply, in microseconds
//   host_bench_driver throughput HOST N requests per second with 64 requests in flight
//   host_bench_driver shutdown HOST N   median of N runs: end of input to exit with 64 replies pending, in µs

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest = R"({"i":"1.bench","c":10})";

struct Host {
  pid_t pid;
  int in;   // the host's standard input
  int out;  // the host's standard output
};

Host spawn(const char* path) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC)) exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(path, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return Host{pid, to[1], from[0]};
}

std::string frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Reads whole frames and counts them; false at end of output.
struct FrameCounter {
  explicit FrameCounter(int descriptor) : fd(descriptor) {}
  int fd;
  std::vector<char> buffer = std::vector<char>(1 << 16);
  std::string pending;
  size_t read_some() {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) return SIZE_MAX;
    pending.append(buffer.data(), static_cast<size_t>(got));
    size_t frames = 0, at = 0;
    while (pending.size() - at >= 4) {
      uint32_t n;
      memcpy(&n, pending.data() + at, 4);
      if (pending.size() - at < 4 + n) break;
      at += 4 + n;
      ++frames;
    }
    pending.erase(0, at);
    return frames;
  }
};

int reap(const Host& host) {
  close(host.in);
  FrameCounter rest(host.out);
  while (rest.read_some() != SIZE_MAX) {
  }
  close(host.out);
  int status = 0;
  waitpid(host.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int64_t first_reply_us(const char* path) {
  auto start = Clock::now();
  Host host = spawn(path);
  write_all(host.in, frame(kRequest));
  FrameCounter counter(host.out);
  size_t got = 0;
  while (got == 0) {
    size_t n = counter.read_some();
    if (n == SIZE_MAX) break;
    got += n;
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  reap(host);
  return took;
}

double throughput(const char* path, long total) {
  Host host = spawn(path);
  std::mutex lock;
  std::condition_variable room;
  long received = 0;
  std::thread reader([&] {
    FrameCounter counter(host.out);
    for (;;) {
      size_t n = counter.read_some();
      if (n == SIZE_MAX) break;
      std::lock_guard<std::mutex> guard(lock);
      received += static_cast<long>(n);
      room.notify_one();
      if (received >= total) break;
    }
  });
  const std::string one = frame(kRequest);
  auto start = Clock::now();
  for (long sent = 0; sent < total; ++sent) {
    {
      std::unique_lock<std::mutex> guard(lock);
      room.wait(guard, [&] { return sent - received < 64; });
    }
    write_all(host.in, one);
  }
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reap(host);
  return static_cast<double>(total) / seconds;
}

int64_t shutdown_us(const char* path) {
  Host host = spawn(path);
  // Wait until the host is up, then queue 64 requests and end the input at once.
  write_all(host.in, frame(kRequest));
  FrameCounter counter(host.out);
  while (counter.read_some() == 0) {
  }
  std::string burst;
  for (int k = 0; k < 64; ++k) burst += frame(kRequest);
  write_all(host.in, burst);
  auto closed = Clock::now();
  close(host.in);
  while (counter.read_some() != SIZE_MAX) {
  }
  int status = 0;
  waitpid(host.pid, &status, 0);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - closed).count();
  close(host.out);
  return took;
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    fprintf(stderr, "usage: %s first|first-ms|throughput|shutdown HOST [N]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  const char* path = argv[2];
  long n = argc > 3 ? atol(argv[3]) : 1;
  if (mode == "first") {
    first_reply_us(path);
    return 0;
  }
  if (mode == "first-ms") {
    std::vector<int64_t> runs;
    for (long k = 0; k < n; ++k) runs.push_back(first_reply_us(path));
    printf("%lld\n", static_cast<long long>(median(runs)));
    return 0;
  }
  if (mode == "throughput") {
    printf("%.0f\n", throughput(path, n));
    return 0;
  }
  if (mode == "shutdown") {
    std::vector<int64_t> runs;
    for (long k = 0; k < n; ++k) runs.push_back(shutdown_us(path));
    printf("%lld\n", static_cast<long long>(median(runs)));
    return 0;
  }
  return 2;
}
