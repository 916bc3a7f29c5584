// The /sign body reader over arbitrary bytes: an accepted body holds a well-formed correlation id, nonce, counter
// and exactly one way to name the reader; a refused one names a member and keeps nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "issue/sign_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  we_sign_body body;
  we_sign_body_init(&body);
  const char* field = nullptr;
  we_sign_body_status status = we_sign_body_parse(data, size, &body, &field);
  if (status == WE_SIGN_BODY_OK) {
    if (field || std::strlen(body.nonce) != WE_SIGN_NONCE_LENGTH || body.counter == 0) abort();
    if (body.request_id[0] < '0' || body.request_id[0] > '9' || !std::strchr(body.request_id, '.')) abort();
    if (body.by_reader_id != (body.reader_id[0] != 0)) abort();
    if (body.has_bundle != (body.bundle.length > 0) || (body.has_bundle && body.bundle.data[0] != '[')) abort();
  } else {
    if (!field || body.has_bundle || body.bundle.length) abort();
  }
  we_sign_body_destroy(&body);
  return 0;
}
