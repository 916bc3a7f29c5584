// fenu-vcard: a virtual smart card for the vpcd reader driver, for tests and benchmarks.
//
//   fenu-vcard --port P [--host ADDR] [--atr HEX] [--remove-after MS] [--record FILE] [--quiet]
//              [--exact CMD=ANSWER]... [--prefix CMD=ANSWER]...
//
// The card connects to the driver's TCP port (retrying until the driver listens) and stays inserted until it
// is stopped (SIGTERM or SIGINT), until --remove-after MS have passed, or until a command answered "remove"
// arrives. Rules are tried in the order given; the first match answers, and an unmatched command gets 6D 00.
// ANSWER is one of
//   HEX        these bytes
//   size:N     N bytes: N - 2 bytes counting up from 00, then 90 00
//   remove     no answer: the card is pulled while the command is in flight
// optionally followed by @MS, a delay before the answer. --record appends one line per message from the driver:
// the command in hex, or "control XX" for power off (00), power on (01), reset (02) and ATR requests (04).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Rule {
  bool prefix = false;
  Bytes command;
  enum { kBytes, kSize, kRemove } kind = kBytes;
  Bytes answer;
  size_t size = 0;
  int delay_ms = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  int remove_after_ms = -1;
  std::string record;
  bool quiet = false;
  std::vector<Rule> rules;
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

bool parse_hex(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    unsigned long value = strtoul(pair.c_str(), &end, 16);
    if (*end || !isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool parse_rule(const std::string& text, bool prefix, Rule* rule) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  rule->prefix = prefix;
  if (!parse_hex(text.substr(0, eq), &rule->command)) return false;
  std::string answer = text.substr(eq + 1);
  size_t at = answer.find('@');
  if (at != std::string::npos) {
    rule->delay_ms = atoi(answer.c_str() + at + 1);
    answer.resize(at);
  }
  if (answer == "remove") {
    rule->kind = Rule::kRemove;
  } else if (answer.rfind("size:", 0) == 0) {
    rule->kind = Rule::kSize;
    rule->size = strtoul(answer.c_str() + 5, nullptr, 10);
    if (rule->size < 2 || rule->size > 65535) return false;
  } else {
    rule->kind = Rule::kBytes;
    if (!parse_hex(answer, &rule->answer)) return false;
  }
  return true;
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--quiet") {
      options->quiet = true;
    } else if (!value(&v)) {
      return false;
    } else if (arg == "--port") {
      options->port = atoi(v.c_str());
    } else if (arg == "--host") {
      options->host = v;
    } else if (arg == "--atr") {
      if (!parse_hex(v, &options->atr) || options->atr.empty() || options->atr.size() > 33) return false;
    } else if (arg == "--remove-after") {
      options->remove_after_ms = atoi(v.c_str());
    } else if (arg == "--record") {
      options->record = v;
    } else if (arg == "--exact" || arg == "--prefix") {
      Rule rule;
      if (!parse_rule(v, arg == "--prefix", &rule)) return false;
      options->rules.push_back(rule);
    } else {
      return false;
    }
  }
  return options->port > 0 && options->port < 65536;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The driver sends length and body in two writes with Nagle on: acknowledging at once keeps a round trip
// well under a millisecond instead of a delayed-ACK interval.
void quickack(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// 1 when all bytes arrived, 0 on end of stream or stop, -1 on error or deadline.
int read_exact(int fd, uint8_t* buffer, size_t length, int64_t deadline) {
  size_t done = 0;
  while (done < length) {
    if (g_stop) return 0;
    int timeout = 100;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return -1;
      if (left < timeout) timeout = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    quickack(fd);
    ssize_t n = read(fd, buffer + done, length - done);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

bool send_message(int fd, const Bytes& payload) {
  Bytes frame;
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t done = 0;
  while (done < frame.size()) {
    quickack(fd);
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int connect_driver(const Options& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) return -1;
  int64_t give_up = now_ms() + 10000;
  while (!g_stop && now_ms() < give_up) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

const Rule* match(const Options& options, const Bytes& command) {
  for (const Rule& rule : options.rules) {
    if (rule.prefix) {
      if (command.size() >= rule.command.size() &&
          std::equal(rule.command.begin(), rule.command.end(), command.begin()))
        return &rule;
    } else if (command == rule.command) {
      return &rule;
    }
  }
  return nullptr;
}

void record(FILE* file, const std::string& line) {
  if (!file) return;
  fprintf(file, "%s\n", line.c_str());
  fflush(file);
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    fprintf(stderr,
            "usage: fenu-vcard --port P [--host ADDR] [--atr HEX] [--remove-after MS] [--record FILE]\n"
            "                  [--exact CMD=ANSWER]... [--prefix CMD=ANSWER]...\n"
            "ANSWER: HEX | size:N | remove, optionally followed by @MS\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FILE* log = options.record.empty() ? nullptr : fopen(options.record.c_str(), "a");
  int fd = connect_driver(options);
  if (fd < 0) {
    if (!options.quiet) fprintf(stderr, "fenu-vcard: cannot reach the reader driver on port %d\n", options.port);
    return 1;
  }
  int64_t removal = options.remove_after_ms >= 0 ? now_ms() + options.remove_after_ms : -1;
  int status = 0;
  for (;;) {
    uint8_t head[2];
    int got = read_exact(fd, head, 2, removal);
    if (got <= 0) {
      if (got < 0 && (removal < 0 || now_ms() < removal)) status = 1;
      break;
    }
    size_t length = static_cast<size_t>(head[0]) << 8 | head[1];
    Bytes payload(length);
    if (length && read_exact(fd, payload.data(), length, -1) <= 0) break;
    if (length == 1) {
      char line[16];
      snprintf(line, sizeof line, "control %02X", payload[0]);
      record(log, line);
      if (payload[0] == 0x04 && !send_message(fd, options.atr)) break;
      continue;
    }
    record(log, hex(payload));
    const Rule* rule = match(options, payload);
    if (rule && rule->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
    Bytes answer;
    if (!rule) {
      answer = {0x6D, 0x00};
    } else if (rule->kind == Rule::kRemove) {
      break;
    } else if (rule->kind == Rule::kSize) {
      answer.resize(rule->size);
      for (size_t i = 0; i + 2 < rule->size; ++i) answer[i] = static_cast<uint8_t>(i);
      answer[rule->size - 2] = 0x90;
      answer[rule->size - 1] = 0x00;
    } else {
      answer = rule->answer;
    }
    if (!send_message(fd, answer)) break;
  }
  close(fd);
  if (log) fclose(log);
  return status;
}
