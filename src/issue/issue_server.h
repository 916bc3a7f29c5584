#pragma once
// fenu-bridge-issue-server: the issuing library behind a small HTTP server on 127.0.0.1, for the demo page and
// browser tests. One thread, one connection at a time, closed after its answer. It serves the files of one folder
// (GET and HEAD) and POST /sign, which answers the transmit request that `fenu-bridge-issue sign --request` would
// print for the nonce, counter, reader and correlation id in the body (see sign_body.h), with the server's keys.

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "foundation/utf.h"

enum we_issue_server_status : int {
  WE_ISSUE_SERVER_OK = 0,
  WE_ISSUE_SERVER_KEYS = 1,    // a key file cannot be read, or the keys cannot sign
  WE_ISSUE_SERVER_WWW = 2,     // the folder cannot be opened
  WE_ISSUE_SERVER_SOCKET = 3,  // the port cannot be bound
};

struct we_issue_server {
  int listen_fd;
  int www_fd;
  uint16_t port;
  uint8_t* signing_key;  // PEM, a secret: wiped at close
  size_t signing_key_length;
  uint8_t* envelope_record;  // a secret: wiped at close
  size_t envelope_record_length;
  uint64_t (*now_ms)();  // wall clock for the expiry
  int io_timeout_ms;     // how long one connection may take to send its request and read the answer
};

// Reads both keys, checks that they sign, opens the folder and binds 127.0.0.1:port (0: a free port).
[[nodiscard]] we_issue_server_status we_issue_server_open(we_issue_server* server, uint16_t port, const char* www,
                                                          const char* signing_key_path, const char* envelope_key_path);
// Serves connections until *stop is set (a signal handler sets it; the wait returns on the signal).
void we_issue_server_serve(we_issue_server* server, const volatile sig_atomic_t* stop);
void we_issue_server_close(we_issue_server* server);

// The whole answer to one complete request buffer, appended to response (status line, headers, body). false only
// when memory ran out.
[[nodiscard]] bool we_issue_server_answer(we_issue_server* server, const uint8_t* request, size_t length,
                                          UTF8String* response);
