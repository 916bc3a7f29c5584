// fenu-bridge-issue-server --port N --www DIR --signing-key PREFIX.pem --envelope-key PREFIX.json
// Prints the port it listens on (127.0.0.1 only; --port 0 takes a free one) as one line, then serves until SIGTERM
// or SIGINT. Exit status: 0 stopped, 1 usage, 2 the keys, the folder or the port cannot be used.
#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "issue/issue_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

constexpr const char* kUsage =
    "usage: fenu-bridge-issue-server --port N --www DIR --signing-key PREFIX.pem --envelope-key PREFIX.json\n";

int usage(const char* problem) {
  std::fprintf(stderr, "fenu-bridge-issue-server: %s\n%s", problem, kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_text = nullptr;
  const char* www = nullptr;
  const char* signing_key = nullptr;
  const char* envelope_key = nullptr;
  struct {
    const char* name;
    const char** slot;
  } options[] = {
      {"--port", &port_text}, {"--www", &www}, {"--signing-key", &signing_key}, {"--envelope-key", &envelope_key}};
  for (int i = 1; i < argc; i += 2) {
    const char** slot = nullptr;
    for (auto& option : options)
      if (std::strcmp(argv[i], option.name) == 0) slot = option.slot;
    if (!slot) return usage("unknown option");
    if (i + 1 >= argc) return usage("option without a value");
    if (*slot) return usage("option given twice");
    *slot = argv[i + 1];
  }
  if (!port_text || !www || !signing_key || !envelope_key) return usage("every option is required");
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text, &end, 10);
  if (!*port_text || *end || port > 65535 || port_text[0] == '-' || port_text[0] == '+') {
    return usage("--port must be 0 to 65535");
  }
  if (sodium_init() < 0) {
    std::fputs("fenu-bridge-issue-server: the cryptographic library cannot start\n", stderr);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait for a connection must return on the signal
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  we_issue_server server;
  switch (we_issue_server_open(&server, static_cast<uint16_t>(port), www, signing_key, envelope_key)) {
    case WE_ISSUE_SERVER_OK:
      break;
    case WE_ISSUE_SERVER_KEYS:
      std::fputs("fenu-bridge-issue-server: the signing key or envelope record cannot be read or used\n", stderr);
      return 2;
    case WE_ISSUE_SERVER_WWW:
      std::fprintf(stderr, "fenu-bridge-issue-server: cannot open the folder %s\n", www);
      return 2;
    default:
      std::fprintf(stderr, "fenu-bridge-issue-server: cannot listen on 127.0.0.1:%lu\n", port);
      return 2;
  }
  std::printf("%u\n", static_cast<unsigned>(server.port));
  std::fflush(stdout);
  we_issue_server_serve(&server, &g_stop);
  we_issue_server_close(&server);
  return 0;
}
