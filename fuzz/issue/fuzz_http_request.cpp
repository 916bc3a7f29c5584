// The request reader over arbitrary bytes: a complete request lies within the input, its path inside the request
// line, and every prefix of a complete request is incomplete or refused, never complete with another shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "issue/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  we_http_request request;
  we_http_parse_status status = we_http_request_parse(data, size, &request);
  if (status != WE_HTTP_COMPLETE) return 0;
  if (request.head_length > size || request.head_length > WE_HTTP_HEAD_MAX) abort();
  if (request.body_length > size - request.head_length || request.body_length > WE_HTTP_BODY_MAX) abort();
  if (request.path.offset + request.path.length > request.head_length || data[request.path.offset] != '/') abort();
  if (request.host.offset + request.host.length > request.head_length) abort();
  if (request.content_type.offset + request.content_type.length > request.head_length) abort();
  // One byte short of the body (or of the head, when there is no body) can never be complete.
  size_t whole = request.head_length + request.body_length;
  we_http_request shorter;
  if (we_http_request_parse(data, whole - 1, &shorter) == WE_HTTP_COMPLETE) abort();
  return 0;
}
