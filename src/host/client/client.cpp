// fenu-bridge-client HOST [ARGS...]: talks to a native-messaging host without a browser. Each line of standard
// input goes out as one frame; each frame the host sends is printed as one line as it arrives; the host's
// standard error is passed through unchanged; after end of input the client waits for the host and exits with
// its status.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/thread.h"
#include "host/framing.h"

namespace {

constexpr size_t kChunk = 65536;

bool write_all(int fd, const void* bytes, size_t length) {
  auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    ssize_t put = write(fd, p, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// 1 when all n bytes were read, 0 at end of input (or a short frame), -1 on error.
int read_exact(int fd, void* bytes, size_t n) {
  auto* p = static_cast<uint8_t*>(bytes);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return 0;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

// Prints every frame of the host as one line, as it arrives.
void* print_frames(void* argument) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  for (;;) {
    uint32_t length = 0;
    if (read_exact(fd, &length, sizeof length) <= 0) break;
    // A host that announces more than any native-messaging frame may hold is broken; it gets no memory for it.
    if (length > WE_FRAME_MAX_PAYLOAD) {
      fprintf(stderr, "fenu-bridge-client: the host announced a frame of %u bytes, over the limit of %u\n",
              static_cast<unsigned>(length), static_cast<unsigned>(WE_FRAME_MAX_PAYLOAD));
      break;
    }
    auto* payload = static_cast<uint8_t*>(we_malloc(static_cast<size_t>(length) + 1));
    if (!payload) break;
    int got = read_exact(fd, payload, length);
    if (got > 0) {
      payload[length] = '\n';
      got = write_all(1, payload, static_cast<size_t>(length) + 1) ? 1 : -1;
    }
    we_free(payload);
    if (got <= 0) break;
  }
  close(fd);
  return nullptr;
}

bool send_frame(int fd, const uint8_t* bytes, size_t length) {
  if (length > UINT32_MAX) return false;
  uint32_t prefix = static_cast<uint32_t>(length);
  uint8_t* frame = static_cast<uint8_t*>(we_malloc(length + sizeof prefix));
  if (!frame) return false;
  memcpy(frame, &prefix, sizeof prefix);
  if (length) memcpy(frame + sizeof prefix, bytes, length);
  bool ok = write_all(fd, frame, length + sizeof prefix);
  we_free(frame);
  return ok;
}

// Sends every line of standard input (without its line feed) as one frame.
bool send_lines(int host_in) {
  uint8_t* line = nullptr;
  size_t used = 0, capacity = 0;
  uint8_t chunk[kChunk];
  bool ok = true;
  for (;;) {
    ssize_t got = read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t k = 0; ok && k < got; ++k) {
      if (chunk[k] == '\n') {
        ok = send_frame(host_in, line, used);
        used = 0;
        continue;
      }
      if (used == capacity) {
        size_t grown = capacity ? capacity * 2 : 256;
        auto* bigger = static_cast<uint8_t*>(we_realloc(line, grown));
        if (!bigger) {
          ok = false;
          break;
        }
        line = bigger;
        capacity = grown;
      }
      line[used++] = chunk[k];
    }
    if (!ok) break;
  }
  if (ok && used > 0) ok = send_frame(host_in, line, used);  // a last line without a line feed
  we_free(line);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s HOST [ARGS...]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int to_host[2], from_host[2];
  if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
    perror("pipe");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    dup2(to_host[0], 0);
    dup2(from_host[1], 1);
    execv(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], argv[1], strerror(errno));
    _exit(127);
  }
  close(to_host[0]);
  close(from_host[1]);

  we_thread printer{};
  bool printing = we_thread_start(&printer, print_frames, reinterpret_cast<void*>(intptr_t{from_host[0]})) == 0;
  if (!printing) close(from_host[0]);
  send_lines(to_host[1]);
  close(to_host[1]);  // end of input for the host
  if (printing) we_thread_join(&printer, nullptr);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
