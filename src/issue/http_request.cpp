#include "issue/http_request.h"

#include <cstring>

namespace {

constexpr size_t kMethodMax = 16;

bool is_tchar(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_vchar(uint8_t c) {
  return c >= 0x21 && c <= 0x7E;
}

uint8_t lower(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

bool name_is(const uint8_t* name, size_t length, const char* wanted) {
  size_t n = std::strlen(wanted);
  if (n != length) return false;
  for (size_t k = 0; k < n; ++k)
    if (lower(name[k]) != static_cast<uint8_t>(wanted[k])) return false;
  return true;
}

// Where the head's blank line ends, or 0 when it is not within the bytes given.
size_t head_end(const uint8_t* bytes, size_t length) {
  for (size_t k = 3; k < length; ++k) {
    if (bytes[k] == '\n' && bytes[k - 1] == '\r' && bytes[k - 2] == '\n' && bytes[k - 3] == '\r') return k + 1;
  }
  return 0;
}

struct method_row {
  const char* name;
  we_http_method method;
};

constexpr method_row kMethods[] = {
    {"GET", WE_HTTP_GET},
    {"HEAD", WE_HTTP_HEAD},
    {"POST", WE_HTTP_POST},
};

// The request line: METHOD SP TARGET SP HTTP/1.0|HTTP/1.1, ending before `end` (its CR).
bool read_request_line(const uint8_t* line, size_t end, we_http_request* out) {
  size_t k = 0;
  while (k < end && line[k] >= 'A' && line[k] <= 'Z') ++k;
  if (k == 0 || k > kMethodMax || k >= end || line[k] != ' ') return false;
  out->method = WE_HTTP_OTHER;
  for (const method_row& row : kMethods) {
    if (std::strlen(row.name) == k && std::memcmp(row.name, line, k) == 0) out->method = row.method;
  }
  size_t target = ++k;
  if (k >= end || line[k] != '/') return false;
  size_t path_end = 0;
  while (k < end && is_vchar(line[k])) {
    if (line[k] == '?' && path_end == 0) path_end = k;
    if (line[k] == '#') return false;
    ++k;
  }
  if (k - target > WE_HTTP_TARGET_MAX || k >= end || line[k] != ' ') return false;
  out->path.offset = target;
  out->path.length = (path_end ? path_end : k) - target;
  ++k;
  constexpr char kVersion[] = "HTTP/1.";
  constexpr size_t kVersionLength = sizeof kVersion - 1;
  if (end - k != kVersionLength + 1 || std::memcmp(line + k, kVersion, kVersionLength) != 0) return false;
  uint8_t minor = line[k + kVersionLength];
  return minor == '0' || minor == '1';
}

bool read_length(const uint8_t* value, size_t length, size_t* out) {
  if (length == 0 || length > 9) return false;  // more than 999,999,999 is beyond any limit anyway
  size_t n = 0;
  for (size_t k = 0; k < length; ++k) {
    if (value[k] < '0' || value[k] > '9') return false;
    n = n * 10 + static_cast<size_t>(value[k] - '0');
  }
  *out = n;
  return true;
}

}  // namespace

we_http_parse_status we_http_request_parse(const uint8_t* bytes, size_t length, we_http_request* out) {
  *out = we_http_request{};
  if (!bytes) return WE_HTTP_INCOMPLETE;
  size_t window = length < WE_HTTP_HEAD_MAX ? length : WE_HTTP_HEAD_MAX;
  // A bare LF or CR anywhere in the head is refused as soon as it arrives, so a client cannot hide a second
  // request line behind one.
  size_t head = head_end(bytes, window);
  size_t scan = head ? head : window;
  for (size_t k = 0; k < scan; ++k) {
    if (bytes[k] == '\n' && (k == 0 || bytes[k - 1] != '\r')) return WE_HTTP_BAD;
    if (bytes[k] == '\r' && k + 1 < scan && bytes[k + 1] != '\n') return WE_HTTP_BAD;
  }
  if (!head) return length >= WE_HTTP_HEAD_MAX ? WE_HTTP_TOO_LARGE : WE_HTTP_INCOMPLETE;

  we_http_request request{};
  size_t line_end = 0;
  while (bytes[line_end] != '\r') ++line_end;
  if (!read_request_line(bytes, line_end, &request)) return WE_HTTP_BAD;

  bool have_length = false;
  size_t k = line_end + 2;
  while (k < head - 2) {
    size_t start = k;
    size_t end = k;
    while (bytes[end] != '\r') ++end;
    size_t colon = start;
    while (colon < end && is_tchar(bytes[colon])) ++colon;
    if (colon == start || colon >= end || bytes[colon] != ':') return WE_HTTP_BAD;
    size_t value = colon + 1;
    while (value < end && (bytes[value] == ' ' || bytes[value] == '\t')) ++value;
    size_t value_end = end;
    while (value_end > value && (bytes[value_end - 1] == ' ' || bytes[value_end - 1] == '\t')) --value_end;
    for (size_t v = value; v < value_end; ++v) {
      if (!is_vchar(bytes[v]) && bytes[v] != ' ' && bytes[v] != '\t') return WE_HTTP_BAD;
    }
    const uint8_t* name = bytes + start;
    size_t name_length = colon - start;
    we_http_span span{value, value_end - value};
    if (name_is(name, name_length, "content-length")) {
      if (have_length || !read_length(bytes + value, value_end - value, &request.body_length)) {
        return WE_HTTP_BAD;
      }
      have_length = true;
    } else if (name_is(name, name_length, "transfer-encoding")) {
      return WE_HTTP_BAD;
    } else if (name_is(name, name_length, "host")) {
      if (request.host.length) return WE_HTTP_BAD;
      request.host = span;
    } else if (name_is(name, name_length, "content-type")) {
      if (request.content_type.length) return WE_HTTP_BAD;
      request.content_type = span;
    }
    k = end + 2;
  }
  if (request.body_length > WE_HTTP_BODY_MAX) return WE_HTTP_TOO_LARGE;
  request.head_length = head;
  if (length - head < request.body_length) return WE_HTTP_INCOMPLETE;
  *out = request;
  return WE_HTTP_COMPLETE;
}
