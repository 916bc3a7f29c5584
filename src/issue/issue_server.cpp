/*
 * Serves a small HTTP endpoint on the loopback address, one connection at a time. Each request is
 * read into a growing buffer until we_http_request_parse stops reporting it incomplete.
 * we_issue_server_answer then either serves a regular file below the opened folder or turns a JSON
 * POST /sign body into a signed transmit request made with the keys loaded at open.
 * we_issue_server_open must succeed first: it reads both key files into blocks that are wiped
 * later, proves the keys sign with a probe command, opens the folder and binds the socket.
 * we_issue_server_serve accepts connections until the stop flag is set, and we_issue_server_close
 * releases the descriptors and wipes the keys.
 */
#include "issue/issue_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/scope.h"
#include "issue/http_request.h"
#include "issue/issue.h"
#include "issue/sign_body.h"

namespace {

// Size of every key block: read_key_file allocates exactly this much and wipe_key zeroes exactly
// this much, so the two must agree.
constexpr size_t kKeyFileMax = 65536;
// Regular files larger than 4 MiB are answered as not found rather than read into memory.
constexpr size_t kStaticFileMax = 4 * 1024 * 1024;
// Longest path segment relative_name accepts; a segment of 129 characters is refused.
constexpr size_t kSegmentMax = 128;
// How long a connection keeps being drained after its answer is sent.
constexpr int kDrainMs = 200;
// Contract version placed in every command, for both /sign and the start-up probe.
constexpr const char kContractVersion[] = "v1";

// Read by the card of the demo: READ BINARY of six bytes behind a fingerprint prompt, an id and a label cut from
// the answer.
constexpr const char kDemoBundle[] =
    R"([{"Name":"read","Apdu":"00B0 0000 06","RequireFingerPrint":1,"Timeout":30000,"ResponseType":"string",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},)"
    R"({"FN":"label","FP":"2","FL":"4"}]}}])";

// A nonce of the right form for the check at start-up; nothing signed with it leaves the process.
constexpr const char kProbeNonce[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// One reason phrase per status code; codes without a row get "Error" from status_text.
struct status_row {
  int code;
  const char* text;
};

// Each status code this file answers with has a row here.
constexpr status_row kStatuses[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Content Too Large"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
};

// Maps a file extension, including its dot, to the Content-Type sent for it.
struct type_row {
  const char* extension;
  const char* type;
};

// Matched case-sensitively against the text from the last dot of the name, so ".HTML" falls back
// to application/octet-stream.
constexpr type_row kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
};

// Appends a NUL-terminated text and passes on the result of UTF8String_pushText.
bool push(UTF8String* s, const char* text) {
  return UTF8String_pushText(s, text, std::strlen(text));
}

// 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator, so snprintf cannot
// truncate.
bool push_size(UTF8String* s, size_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%zu", value);
  return n > 0 && UTF8String_pushText(s, digits, static_cast<size_t>(n));
}

// Linear search of the small status table.
const char* status_text(int code) {
  for (const status_row& row : kStatuses)
    if (row.code == code) return row.text;
  return "Error";
}

// Status line and headers; the body, when there is one and the method is not HEAD, follows.
bool push_head(UTF8String* out, int code, const char* type, size_t body_length, const char* allow = nullptr) {
  // The appends are chained with &&, so the first failure stops the rest and false is returned.
  // Content-Length always carries the body size, including for HEAD, where answer_file adds no
  // body afterwards.
  bool ok = push(out, "HTTP/1.1 ") && push_size(out, static_cast<size_t>(code)) && push(out, " ") &&
            push(out, status_text(code)) && push(out, "\r\nContent-Type: ") && push(out, type) &&
            push(out, "\r\nContent-Length: ") && push_size(out, body_length) &&
            push(out,
                 "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                 "Connection: close\r\n");
  // Callers pass allow only together with a 405, naming the methods the path accepts.
  if (ok && allow) ok = push(out, "Allow: ") && push(out, allow) && push(out, "\r\n");
  return ok && push(out, "\r\n");
}

// An error answer {"error":REASON[,"field":FIELD]}; reasons and fields are our own constant texts.
bool push_error(UTF8String* out, int code, const char* reason, const char* field = nullptr,
                const char* allow = nullptr) {
  // Content-Length must be known before the body is pushed, so it is computed from the pieces: for
  // reason "not_found", the 12 fixed bytes of {"error":""} plus 9 gives 21, the length of
  // {"error":"not_found"}.
  size_t length = std::strlen("{\"error\":\"\"}") + std::strlen(reason);
  // A field adds the 11 bytes of ,"field":"" plus its own length; these sums must match exactly
  // what the pushes below write.
  if (field) length += std::strlen(",\"field\":\"\"") + std::strlen(field);
  return push_head(out, code, "application/json", length, allow) && push(out, "{\"error\":\"") && push(out, reason) &&
         (!field || (push(out, "\",\"field\":\"") && push(out, field))) && push(out, "\"}");
}

// Exact, case-sensitive byte comparison; the length is compared first, so memcmp never reads past
// the span.
bool span_is(const uint8_t* base, we_http_span span, const char* text) {
  size_t n = std::strlen(text);
  return span.length == n && std::memcmp(base + span.offset, text, n) == 0;
}

// Only our own origin: a page elsewhere that renames itself 127.0.0.1 through its DNS must not reach /sign.
bool host_allowed(const we_issue_server* server, const uint8_t* base, we_http_span host) {
  char expected[32];
  for (const char* name : {"127.0.0.1", "localhost"}) {
    std::snprintf(expected, sizeof expected, "%s:%u", name, static_cast<unsigned>(server->port));
    if (span_is(base, host, expected)) return true;
  }
  return false;
}

// application/json, with or without parameters: anything else from a browser is a cross-origin form post.
bool json_type(const uint8_t* base, we_http_span type) {
  // The 16 bytes of the media type are compared with ASCII upper case folded to lower, so
  // "Application/JSON" matches.
  constexpr char kJson[] = "application/json";
  constexpr size_t n = sizeof kJson - 1;
  if (type.length < n) return false;
  for (size_t k = 0; k < n; ++k) {
    uint8_t c = base[type.offset + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(kJson[k])) return false;
  }
  // After the name only the end, ';' or a space may follow: "application/json; charset=utf-8"
  // passes and "application/jsonx" does not.
  return type.length == n || base[type.offset + n] == ';' || base[type.offset + n] == ' ';
}

// Maps the path to a file below the folder: segments of letters, digits, '-', '_' and '.', none starting with a
// dot, so neither ".." nor hidden files are reachable. "/" and a path ending in "/" mean index.html. Writes the
// relative name into name (capacity bytes).
bool relative_name(const uint8_t* path, size_t length, char* name, size_t capacity) {
  // The name is the path without its leading slash, copied byte by byte as it is checked.
  constexpr char kIndex[] = "index.html";
  if (length == 0 || path[0] != '/') return false;
  size_t out = 0;
  size_t segment = 0;
  for (size_t k = 1; k < length; ++k) {
    uint8_t c = path[k];
    if (c == '/') {
      // An empty segment, as in "//" or "/a//b", is refused.
      if (segment == 0) return false;
      segment = 0;
    } else {
      bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.';
      // segment counts only the characters since the last slash, so the 128 limit is per segment,
      // and a dot is refused only as a segment's first character.
      if (!allowed || (segment == 0 && c == '.') || ++segment > kSegmentMax) return false;
    }
    // Keeps one byte free for the terminator written below.
    if (out + 1 >= capacity) return false;
    name[out++] = static_cast<char>(c);
  }
  // "/" leaves out at 0 and gives "index.html"; "/docs/" gives "docs/index.html". sizeof kIndex
  // counts the terminator, so all 11 bytes must fit.
  if (out == 0 || name[out - 1] == '/') {
    if (out + sizeof kIndex > capacity) return false;
    std::memcpy(name + out, kIndex, sizeof kIndex);
    return true;
  }
  name[out] = 0;
  return true;
}

// Looks at the last dot anywhere in the name, so "v1.2/readme" and "a.tar.gz" both fall back to
// application/octet-stream.
const char* type_of(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot) {
    for (const type_row& row : kTypes)
      if (std::strcmp(dot, row.extension) == 0) return row.type;
  }
  return "application/octet-stream";
}

// Each refusal, whether a bad name, a missing file, a link, a non-regular file or an oversized
// file, answers the same 404, so forbidden and absent files look alike.
bool answer_file(we_issue_server* server, const uint8_t* path, size_t path_length, bool head_only, UTF8String* out) {
  char name[WE_HTTP_TARGET_MAX + 16];
  if (!relative_name(path, path_length, name, sizeof name)) return push_error(out, 404, "not_found");
  // Opened relative to the folder descriptor. O_NOFOLLOW refuses a symbolic link as the last
  // component, and O_NONBLOCK keeps a FIFO from blocking the open; fstat below then requires a
  // regular file.
  int fd = ::openat(server->www_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return push_error(out, 404, "not_found");
  auto close_fd = we_scope_exit([&] { ::close(fd); });
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kStaticFileMax) {
    return push_error(out, 404, "not_found");
  }
  size_t size = static_cast<size_t>(info.st_size);
  // The head carries the size from fstat before any byte is read; a short read is handled below by
  // replacing the whole answer.
  if (!push_head(out, 200, type_of(name), size)) return false;
  if (head_only) return true;
  // Reserves room for the whole body at once, so read can fill the string's storage directly.
  if (!UTF8String_assertCapacity(out, out->length + size)) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out->data + out->length + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size) {  // the file changed under us: answer an error instead of a short body
    // Clearing the length drops the 200 head already pushed, so the 500 answer stands alone.
    out->length = 0;
    return push_error(out, 500, "read_failed");
  }
  // The length is advanced only once every byte is in place, then the text is terminated.
  out->length += size;
  out->data[out->length] = 0;
  return true;
}

// Parses the JSON body into we_sign_body. A BAD result answers 400 naming the field the parser
// reports, and any other failing result is answered as out of memory. The command then gets the
// server's keys and an expiry five minutes after now_ms. The signed object from we_issue_sign is
// wrapped by we_issue_request into the transmit request, which becomes the 200 body.
bool answer_sign(we_issue_server* server, const uint8_t* body, size_t length, UTF8String* out) {
  we_sign_body request;
  we_sign_body_init(&request);
  auto release = we_scope_exit([&] { we_sign_body_destroy(&request); });
  const char* field = nullptr;
  switch (we_sign_body_parse(body, length, &request, &field)) {
    case WE_SIGN_BODY_OK:
      break;
    case WE_SIGN_BODY_BAD:
      return push_error(out, 400, "bad_request", field);
    default:
      return push_error(out, 500, "out_of_memory");
  }
  uint64_t expires_at = 0;
  // Expiry is the wall clock from now_ms plus 300000 ms: at 1700000000000 it is 1700000300000.
  if (we_size_add_overflows(server->now_ms(), WE_ISSUE_DEFAULT_LIFETIME_MS, &expires_at)) {
    return push_error(out, 500, "clock");
  }
  // Value-initialized, so card_uuid and fenu_id stay null, which the issuing header defines as the
  // nil UUID.
  we_issue_command command{};
  command.signing_key_pem = server->signing_key;
  command.signing_key_length = server->signing_key_length;
  command.envelope_record = reinterpret_cast<const char*>(server->envelope_record);
  command.envelope_record_length = server->envelope_record_length;
  command.contract_version = kContractVersion;
  command.session_nonce = request.nonce;
  command.session_counter = request.counter;
  command.expires_at = expires_at;
  // A body without a bundle gets the demo bundle; sizeof - 1 leaves out the terminator, so only
  // the text is sealed.
  if (request.has_bundle) {
    command.bundle = request.bundle.data;
    command.bundle_length = request.bundle.length;
  } else {
    command.bundle = reinterpret_cast<const uint8_t*>(kDemoBundle);
    command.bundle_length = sizeof kDemoBundle - 1;
  }
  UTF8String signed_text;
  UTF8String transmit;
  UTF8String_init(&signed_text);
  UTF8String_init(&transmit);
  auto release_texts = we_scope_exit([&] {
    UTF8String_destroy(&signed_text);
    UTF8String_destroy(&transmit);
  });
  switch (we_issue_sign(&command, &signed_text)) {
    case WE_ISSUE_OK:
      break;
    case WE_ISSUE_BAD_INPUT:  // the nonce's form was checked, so this is a nonce that is not 32 bytes
      return push_error(out, 400, "bad_request", "nonce");
    default:
      return push_error(out, 500, "signing_failed");
  }
  // Passes the reader id only when the body addressed the reader by id; otherwise the reader index
  // is used.
  we_issue_status made = we_issue_request(request.request_id, request.by_reader_id ? request.reader_id : nullptr,
                                          request.reader_index, &signed_text, &transmit);
  if (made != WE_ISSUE_OK) return push_error(out, 500, "signing_failed");
  // The transmit request becomes the body, with its exact length in the head.
  return push_head(out, 200, "application/json", transmit.length) &&
         UTF8String_pushText(out, reinterpret_cast<const char*>(transmit.data), transmit.length);
}

// Reads the whole file into one kKeyFileMax block owned by the caller and later released by
// wipe_key. An empty file, a read error or a file of 65536 bytes or more is refused, and the block
// is wiped and freed first.
bool read_key_file(const char* path, uint8_t** out, size_t* out_length) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto close_fd = we_scope_exit([&] { ::close(fd); });
  auto* block = static_cast<uint8_t*>(we_malloc(kKeyFileMax));
  if (!block) return false;
  size_t length = 0;
  bool ok = true;
  while (ok) {
    // Reached before EOF can be seen, so a file of exactly 65536 bytes is refused as well.
    if (length == kKeyFileMax) {
      ok = false;  // larger than any key file
      break;
    }
    ssize_t n = ::read(fd, block + length, kKeyFileMax - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  if (!ok || length == 0) {
    sodium_memzero(block, kKeyFileMax);
    we_free(block);
    return false;
  }
  *out = block;
  *out_length = length;
  return true;
}

// Zeroes the full kKeyFileMax bytes, so only blocks from read_key_file may be passed. The pointer
// is cleared so a later close finds nothing to wipe.
void wipe_key(uint8_t** block) {
  if (*block) sodium_memzero(*block, kKeyFileMax);
  we_free(*block);
  *block = nullptr;
}

// Waits until fd is ready for events or the connection's time has run out.
bool wait_for(int fd, short events, int64_t deadline) {
  // The remaining time is recomputed on each pass, so repeated waits within one connection share a
  // single deadline. A poll timeout loops once more and then returns false because left is no
  // longer positive.
  while (true) {
    int64_t left = deadline - we_os_monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) return false;  // a signal: stopping
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

// Sends in non-blocking mode and waits for POLLOUT when the socket is full. MSG_NOSIGNAL keeps a
// peer that closed early from raising SIGPIPE.
bool send_all(int fd, const uint8_t* bytes, size_t length, int64_t deadline) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One connection: reads until the request is whole (or cannot become so), answers, and closes. The buffer may
// hold a bundle, so it is wiped.
void serve_connection(we_issue_server* server, int fd) {
  // This deadline covers receiving the request; sending the answer gets a further io_timeout_ms
  // past it.
  int64_t deadline = we_os_monotonic_ms() + server->io_timeout_ms;
  // Starts at 16 KiB and doubles, to 32768, 65536 and so on, until the head and body limits
  // together are reached.
  size_t capacity = 16384;
  auto* buffer = static_cast<uint8_t*>(we_malloc(capacity));
  size_t length = 0;
  UTF8String response;
  UTF8String_init(&response);
  auto release = we_scope_exit([&] {
    if (buffer) sodium_memzero(buffer, capacity);
    we_free(buffer);
    UTF8String_destroy(&response);
  });
  if (!buffer) return;
  bool ready = false;
  bool timed_out = false;
  // Each arrival is parsed again. Any result other than INCOMPLETE, including too large or
  // malformed, ends reading, and we_issue_server_answer parses once more to choose the answer.
  while (!ready) {
    we_http_request request;
    we_http_parse_status status = we_http_request_parse(buffer, length, &request);
    if (status != WE_HTTP_INCOMPLETE) {
      ready = true;
      break;
    }
    if (length == capacity) {
      // Room for the largest request that can still be whole; the parse refuses anything larger first.
      size_t grown = capacity * 2;
      if (grown > WE_HTTP_HEAD_MAX + WE_HTTP_BODY_MAX) grown = WE_HTTP_HEAD_MAX + WE_HTTP_BODY_MAX;
      // The buffer is already at its cap and full, yet the request is still incomplete: the loop
      // ends with ready false and timed_out false, which answers 413.
      if (grown == capacity) break;
      auto* bigger = static_cast<uint8_t*>(we_malloc(grown));
      // The connection closes with no answer; the old buffer is still wiped by the scope guard.
      if (!bigger) return;
      std::memcpy(bigger, buffer, length);
      sodium_memzero(buffer, capacity);
      we_free(buffer);
      buffer = bigger;
      capacity = grown;
    }
    if (!wait_for(fd, POLLIN, deadline)) {
      timed_out = true;
      break;
    }
    ssize_t n = ::recv(fd, buffer + length, capacity - length, MSG_DONTWAIT);
    // A spurious wake-up or interrupted receive just loops back to parse and wait again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;  // the client went away before its request was whole
    length += static_cast<size_t>(n);
  }
  // Not ready means either the deadline passed (408) or the buffer cap was reached (413).
  bool made = ready ? we_issue_server_answer(server, buffer, length, &response)
                    : push_error(&response, timed_out ? 408 : 413, timed_out ? "timeout" : "too_large");
  // An answer that could not be built completely is discarded and replaced by a 500; if even that
  // cannot be built, nothing is sent.
  if (!made) {
    response.length = 0;
    if (!push_error(&response, 500, "out_of_memory")) return;
  }
  if (!send_all(fd, response.data, response.length, deadline + server->io_timeout_ms)) return;
  // Reads what the client still sends for a moment, so that closing does not reset the connection before the
  // client has read a refusal.
  ::shutdown(fd, SHUT_WR);
  // The request buffer is reused as scratch space; whatever is drained is discarded and wiped at
  // exit.
  int64_t drain_until = we_os_monotonic_ms() + kDrainMs;
  while (wait_for(fd, POLLIN, drain_until)) {
    ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
}

}  // namespace

// Checks run in order: parse, Host, then routing. The Host check therefore guards static files as
// well as /sign. /sign accepts only POST with a JSON content type. Every other path accepts only
// GET or HEAD without a body.
bool we_issue_server_answer(we_issue_server* server, const uint8_t* bytes, size_t length, UTF8String* response) {
  we_http_request request;
  switch (we_http_request_parse(bytes, length, &request)) {
    case WE_HTTP_COMPLETE:
      break;
    case WE_HTTP_TOO_LARGE:
      return push_error(response, 413, "too_large");
    default:
      return push_error(response, 400, "bad_request");
  }
  if (!host_allowed(server, bytes, request.host)) return push_error(response, 400, "bad_request", "host");
  const uint8_t* path = bytes + request.path.offset;
  if (span_is(bytes, request.path, "/sign")) {
    // The Allow header names POST, the only method /sign accepts.
    if (request.method != WE_HTTP_POST) return push_error(response, 405, "method_not_allowed", nullptr, "POST");
    if (!json_type(bytes, request.content_type)) return push_error(response, 415, "unsupported_media_type");
    // The body starts right after the head_length bytes of the head.
    return answer_sign(server, bytes + request.head_length, request.body_length, response);
  }
  if (request.method != WE_HTTP_GET && request.method != WE_HTTP_HEAD) {
    return push_error(response, 405, "method_not_allowed", nullptr, "GET, HEAD");
  }
  // A GET or HEAD carrying a body is refused rather than served.
  if (request.body_length) return push_error(response, 400, "bad_request");
  return answer_file(server, path, request.path.length, request.method == WE_HTTP_HEAD, response);
}

we_issue_server_status we_issue_server_open(we_issue_server* server, uint16_t port, const char* www,
                                            const char* signing_key_path, const char* envelope_key_path) {
  // Zeroing the struct and setting the descriptors to -1 lets we_issue_server_close run safely
  // from any failure below.
  std::memset(server, 0, sizeof *server);
  server->listen_fd = -1;
  server->www_fd = -1;
  // Defaults: the wall clock for expiry and five seconds per connection.
  server->now_ms = we_os_wall_ms;
  server->io_timeout_ms = 5000;
  if (!read_key_file(signing_key_path, &server->signing_key, &server->signing_key_length) ||
      !read_key_file(envelope_key_path, &server->envelope_record, &server->envelope_record_length)) {
    we_issue_server_close(server);
    return WE_ISSUE_SERVER_KEYS;
  }
  // Signs the demo bundle once with a fixed nonce, counter 1 and expiry 1, then discards the
  // result, so keys that cannot sign are reported as WE_ISSUE_SERVER_KEYS at start rather than on
  // the first request.
  we_issue_command probe{};
  probe.signing_key_pem = server->signing_key;
  probe.signing_key_length = server->signing_key_length;
  probe.envelope_record = reinterpret_cast<const char*>(server->envelope_record);
  probe.envelope_record_length = server->envelope_record_length;
  probe.contract_version = kContractVersion;
  probe.session_nonce = kProbeNonce;
  probe.session_counter = 1;
  probe.expires_at = 1;
  probe.bundle = reinterpret_cast<const uint8_t*>(kDemoBundle);
  probe.bundle_length = sizeof kDemoBundle - 1;
  UTF8String probe_text;
  UTF8String_init(&probe_text);
  we_issue_status signed_status = we_issue_sign(&probe, &probe_text);
  UTF8String_destroy(&probe_text);
  if (signed_status != WE_ISSUE_OK) {
    we_issue_server_close(server);
    return WE_ISSUE_SERVER_KEYS;
  }
  // O_DIRECTORY refuses anything but a directory; answer_file opens every file relative to this
  // descriptor.
  server->www_fd = ::open(www, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (server->www_fd < 0) {
    we_issue_server_close(server);
    return WE_ISSUE_SERVER_WWW;
  }
  // Binds only the loopback address. With port 0 the kernel chooses, and getsockname reads back
  // the actual port, which is stored for host_allowed and printed by the caller.
  server->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (server->listen_fd < 0 || ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listen_fd, 16) != 0 ||
      ::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    we_issue_server_close(server);
    return WE_ISSUE_SERVER_SOCKET;
  }
  server->port = ntohs(address.sin_port);
  return WE_ISSUE_SERVER_OK;
}

// The poll waits without a timeout. A signal makes it return, because the handler is installed
// without restart, and the loop then checks stop again. Each accepted connection is answered fully
// and closed before the next is accepted.
void we_issue_server_serve(we_issue_server* server, const volatile sig_atomic_t* stop) {
  while (!*stop) {
    pollfd p{server->listen_fd, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n <= 0) continue;  // a signal: look at stop again
    int fd = ::accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(server, fd);
    ::close(fd);
  }
}

// Descriptors are reset to -1 and the key pointers are cleared by wipe_key, so a second call
// closes and wipes nothing further.
void we_issue_server_close(we_issue_server* server) {
  if (server->listen_fd >= 0) ::close(server->listen_fd);
  if (server->www_fd >= 0) ::close(server->www_fd);
  server->listen_fd = -1;
  server->www_fd = -1;
  wipe_key(&server->signing_key);
  wipe_key(&server->envelope_record);
  server->signing_key_length = 0;
  server->envelope_record_length = 0;
}
