#pragma once
// The body of the issuing server's POST /sign: one JSON object
//   {"requestId":"1.a","nonce":NONCE,"counter":N,"readerIndex":0 | "readerId":ID[,"bundle":[…]]}
// read strictly: every member named here at most once, nothing else, exactly one of readerIndex and readerId.

#include <cstddef>
#include <cstdint>

#include "foundation/utf.h"

enum we_sign_body_status : int {
  WE_SIGN_BODY_OK = 0,
  WE_SIGN_BODY_BAD = 1,  // *field names the offending member ("body" for the document itself)
  WE_SIGN_BODY_NO_MEMORY = 2,
};

constexpr size_t WE_SIGN_NONCE_LENGTH = 43;
constexpr size_t WE_SIGN_REQUEST_ID_MAX = 64;
constexpr size_t WE_SIGN_READER_ID_MAX = 64;

struct we_sign_body {
  char request_id[WE_SIGN_REQUEST_ID_MAX + 1];
  char nonce[WE_SIGN_NONCE_LENGTH + 1];
  uint64_t counter;       // 1 to 2^53 - 1
  bool by_reader_id;      // readerId given, else readerIndex
  uint64_t reader_index;  // 0 to 2^31 - 1
  char reader_id[WE_SIGN_READER_ID_MAX + 1];
  bool has_bundle;
  UTF8String bundle;  // the bundle array as compact JSON text (a secret: wiped)
};

void we_sign_body_init(we_sign_body* body);
// Wipes the bundle text before freeing it.
void we_sign_body_destroy(we_sign_body* body);

// Fills an initialised body (emptied first). *field is set on WE_SIGN_BODY_BAD.
[[nodiscard]] we_sign_body_status we_sign_body_parse(const uint8_t* bytes, size_t length, we_sign_body* body,
                                                     const char** field);
