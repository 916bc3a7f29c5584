#pragma once
// The request head of the issuing server's HTTP/1.x, read strictly: a request line, header lines ended by CR LF,
// a blank line, and a body of exactly Content-Length bytes. No chunked bodies, no folded headers, no bare CR or
// LF. The parse only reads the caller's buffer and returns offsets into it.

#include <cstddef>
#include <cstdint>

enum we_http_parse_status : int {
  WE_HTTP_COMPLETE = 0,    // head and whole body are in the buffer
  WE_HTTP_INCOMPLETE = 1,  // more bytes are needed
  WE_HTTP_BAD = 2,         // answer 400
  WE_HTTP_TOO_LARGE = 3,   // head or declared body beyond the limits: answer 413
};

enum we_http_method : int {
  WE_HTTP_GET = 0,
  WE_HTTP_HEAD = 1,
  WE_HTTP_POST = 2,
  WE_HTTP_OTHER = 3,  // a well-formed method we do not serve: answer 405
};

constexpr size_t WE_HTTP_HEAD_MAX = 8192;
constexpr size_t WE_HTTP_TARGET_MAX = 1024;
constexpr size_t WE_HTTP_BODY_MAX = 1114112;  // a bundle of 1 MiB and the rest of a /sign body

struct we_http_span {
  size_t offset;
  size_t length;
};

struct we_http_request {
  we_http_method method;
  we_http_span path;          // the target up to any '?'
  we_http_span host;          // the Host header's value, length 0 when absent
  we_http_span content_type;  // the Content-Type header's value, length 0 when absent
  size_t head_length;         // bytes up to and including the blank line
  size_t body_length;         // Content-Length, 0 when absent
};

// Reads the request at the start of bytes. Bytes after the body are left alone. *out is cleared on entry and
// filled only for WE_HTTP_COMPLETE.
[[nodiscard]] we_http_parse_status we_http_request_parse(const uint8_t* bytes, size_t length, we_http_request* out);
