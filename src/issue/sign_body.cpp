/*
 * Parses the strict JSON body of a signing request into a we_sign_body. we_sign_body_parse checks
 * the bytes as UTF-8, parses them with the JSON library and rejects any bytes left after the
 * object. It then walks the object's pairs once, matching each key against kMemberNames and
 * handing its value to read_member, which checks the value's shape or range and copies it into the
 * body's fixed buffers. After the walk it requires requestId, nonce and counter, and exactly one
 * of readerIndex and readerId. On any failure the body is destroyed, so the bundle text is wiped,
 * and *field keeps the member at fault; on success *field is null.
 */
#include "issue/sign_body.h"

#include <sodium.h>

#include <cstring>

#include "auth/signature_input.h"
#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "json/json.h"

namespace {

// Highest readerIndex accepted, 2^31 - 1, so the index fits a signed 32-bit integer.
constexpr int64_t kReaderIndexMax = 0x7FFFFFFF;

bool is_base64url(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "caller.suffix" as the host reads it, kept to printable ASCII so it goes back into JSON as it is.
bool request_id_valid(const UTF8String* s) {
  size_t n = s->length;
  // The bound keeps the text plus its NUL inside request_id, which has WE_SIGN_REQUEST_ID_MAX + 1
  // bytes.
  if (n == 0 || n > WE_SIGN_REQUEST_ID_MAX) return false;
  size_t k = 0;
  while (k < n && s->data[k] >= '0' && s->data[k] <= '9') ++k;
  // The text needs at least one digit, then a dot, then at least one more byte: for "12.ab" k
  // stops at 2 on the dot and passes; "12." fails because k + 1 equals n; ".a" fails because k is
  // 0.
  if (k == 0 || k + 1 >= n || s->data[k] != '.') return false;
  for (++k; k < n; ++k) {
    uint8_t c = s->data[k];
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

bool nonce_valid(const UTF8String* s) {
  // A nonce is exactly 43 base64url characters, with no padding.
  if (s->length != WE_SIGN_NONCE_LENGTH) return false;
  for (size_t k = 0; k < s->length; ++k)
    if (!is_base64url(s->data[k])) return false;
  return true;
}

bool reader_id_valid(const UTF8String* s) {
  // A reader id is 8 to WE_SIGN_READER_ID_MAX base64url characters.
  if (s->length < 8 || s->length > WE_SIGN_READER_ID_MAX) return false;
  for (size_t k = 0; k < s->length; ++k)
    if (!is_base64url(s->data[k])) return false;
  return true;
}

// Each caller has already bounded the length by the size of the target buffer minus one, so the
// NUL at out[length] stays inside it.
void copy_text(char* out, const UTF8String* s) {
  std::memcpy(out, s->data, s->length);
  out[s->length] = 0;
}

// The order of these values indexes both kMemberNames and the seen array in we_sign_body_parse.
enum member : int { kRequestId, kNonce, kCounter, kReaderIndex, kReaderId, kBundle, kMemberCount };

constexpr const char* kMemberNames[kMemberCount] = {"requestId",   "nonce",    "counter",
                                                    "readerIndex", "readerId", "bundle"};

// Reads one member into body; false when its value is not what the member takes.
bool read_member(member which, const JsonValue* value, we_sign_body* body, bool* no_memory) {
  int64_t number = 0;
  switch (which) {
    case kRequestId:
      if (value->kind != JSON_STRING || !request_id_valid(value->string)) return false;
      copy_text(body->request_id, value->string);
      return true;
    case kNonce:
      if (value->kind != JSON_STRING || !nonce_valid(value->string)) return false;
      copy_text(body->nonce, value->string);
      return true;
    case kCounter:
      // The cast to uint64_t is reached only once number is at least 1, so a negative value can
      // never wrap into range.
      if (!JsonValue_toInt64(value, &number) || number < 1 || static_cast<uint64_t>(number) > WE_SIGNED_INTEGER_MAX) {
        return false;
      }
      body->counter = static_cast<uint64_t>(number);
      return true;
    case kReaderIndex:
      if (!JsonValue_toInt64(value, &number) || number < 0 || number > kReaderIndexMax) return false;
      body->reader_index = static_cast<uint64_t>(number);
      return true;
    case kReaderId:
      if (value->kind != JSON_STRING || !reader_id_valid(value->string)) return false;
      copy_text(body->reader_id, value->string);
      body->by_reader_id = true;
      return true;
    case kBundle:
      // An empty bundle array is refused.
      if (value->kind != JSON_ARRAY || value->array->count == 0) return false;
      if (!JsonValue_toString(value, &body->bundle)) {
        *no_memory = true;  // the text was checked as UTF-8 already
        return false;
      }
      // The size limit is checked on the serialised text; a bundle that is too long is wiped when
      // the caller destroys the body on failure.
      if (body->bundle.length > WE_SIGNED_PAYLOAD_MAX) return false;
      body->has_bundle = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

void we_sign_body_init(we_sign_body* body) {
  std::memset(body, 0, sizeof *body);
  UTF8String_init(&body->bundle);
}

void we_sign_body_destroy(we_sign_body* body) {
  if (body->bundle.data) sodium_memzero(body->bundle.data, body->bundle.capacity);
  UTF8String_destroy(&body->bundle);
  we_sign_body_init(body);
}

we_sign_body_status we_sign_body_parse(const uint8_t* bytes, size_t length, we_sign_body* body, const char** field) {
  // Emptying first means a reused body cannot keep an earlier bundle; the body must already be
  // initialised.
  we_sign_body_destroy(body);
  *field = "body";
  if (!bytes || length == 0 || !we_utf8_validate(bytes, length)) return WE_SIGN_BODY_BAD;
  // A failed parse counts as out of memory only when the allocation failure counter moved during
  // it; otherwise the text is bad.
  uint64_t failures_before = we_alloc_failures.load();
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, bytes, length);
  JsonValue* document = nullptr;
  bool parsed = JsonValue_parse(&document, true, &stream);
  // skipWhitespace returns true when a byte remains, so anything but whitespace after the object
  // fails the parse.
  if (parsed && JsonByteStream_skipWhitespace(&stream)) parsed = false;
  JsonByteStream_destroy(&stream);
  // The document may hold the bundle: wiped, not only freed.
  auto release = we_scope_exit([&] { JsonValue_wipeAndFree(document); });
  if (!parsed || !document) {
    return we_alloc_failures.load() != failures_before ? WE_SIGN_BODY_NO_MEMORY : WE_SIGN_BODY_BAD;
  }
  if (document->kind != JSON_OBJECT) return WE_SIGN_BODY_BAD;

  bool seen[kMemberCount] = {};
  const JsonObject* object = document->object;
  we_sign_body_status status = WE_SIGN_BODY_OK;
  // The loop stops at the first failure, leaving *field on that member.
  for (size_t p = 0; p < object->count && status == WE_SIGN_BODY_OK; ++p) {
    const JsonPair& pair = object->pairs[p];
    int which = kMemberCount;
    for (int m = 0; m < kMemberCount; ++m)
      if (UTF8String_matches(&pair.key, kMemberNames[m])) which = m;
    if (which == kMemberCount) {  // a member we do not know
      *field = "body";
      status = WE_SIGN_BODY_BAD;
      break;
    }
    *field = kMemberNames[which];
    // A member given twice is refused, and *field names it.
    if (seen[which]) {
      status = WE_SIGN_BODY_BAD;
      break;
    }
    seen[which] = true;
    bool no_memory = false;
    if (!read_member(static_cast<member>(which), &pair.value, body, &no_memory)) {
      status = no_memory ? WE_SIGN_BODY_NO_MEMORY : WE_SIGN_BODY_BAD;
    }
  }
  if (status == WE_SIGN_BODY_OK) {
    // The required members are checked in this order, and the first one missing is named.
    for (int m : {kRequestId, kNonce, kCounter}) {
      if (!seen[m]) {
        *field = kMemberNames[m];
        status = WE_SIGN_BODY_BAD;
        break;
      }
    }
  }
  // Equal flags mean both or neither was given; either case is refused under the name readerIndex.
  if (status == WE_SIGN_BODY_OK && seen[kReaderIndex] == seen[kReaderId]) {
    *field = "readerIndex";
    status = WE_SIGN_BODY_BAD;
  }
  if (status != WE_SIGN_BODY_OK) {
    // Destroying here wipes any bundle already read and zeroes the other fields, so a failed parse
    // leaves no partial body.
    we_sign_body_destroy(body);
    return status;
  }
  *field = nullptr;
  return WE_SIGN_BODY_OK;
}
