/*
 * Runs the provisioning tool's two verbs and turns each outcome into an exit code. For "put",
 * read_record pulls the whole record from input into one heap buffer, record_kind finds its kind
 * with a first parse, we_key_record_parse then checks it as the host would, and only then are the
 * raw input bytes written to the key store and a "stored" line printed. For "delete", kind and id
 * are checked before the store's remove is called. The input buffer and every parsed key are wiped
 * on each way out of "put".
 */
#include "provision/provision_main.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "json/json.h"

namespace {

constexpr char kMalformed[] = "record: malformed\n";
constexpr char kUnavailable[] = "store: unavailable\n";
constexpr size_t kMessageSize = 128;

// Walks every integer from WE_KEY_KIND_ENVELOPE to WE_KEY_KIND_BOOTSTRAP inclusive and compares
// its name; -1 when none matches.
int kind_of(std::string_view name) {
  for (int kind = WE_KEY_KIND_ENVELOPE; kind <= WE_KEY_KIND_BOOTSTRAP; ++kind) {
    if (name == we_key_store_kind_name(kind)) return kind;
  }
  return -1;
}

// Accepts 1 to WE_KEY_ID_MAX characters from ASCII letters, digits, '-', '.' and '_'; "a/b" or any
// byte above 127 is refused.
bool is_id(std::string_view id) {
  if (id.empty() || id.size() > WE_KEY_ID_MAX) return false;
  for (char c : id) {
    bool name_character =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!name_character) return false;
  }
  return true;
}

// The whole message or nothing more: a write that fails or makes no progress ends the program with 1.
int write_message(we_stream* output, const char* message, size_t length, int code) {
  while (length > 0) {
    int put = output->write(output->handle, message, length);
    // An interrupted write is retried; any other failure, or a write of 0 bytes, returns
    // WE_PROVISION_FAILED instead of code.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return WE_PROVISION_FAILED;
    message += put;
    length -= static_cast<size_t>(put);
  }
  return code;
}

int say(we_stream* output, const char* message, int code) {
  return write_message(output, message, strlen(message), code);
}

// One read, retrying when a signal interrupts it: a byte count, 0 at end of input, or -1.
int read_once(we_stream* input, uint8_t* buffer, size_t length) {
  for (;;) {
    int got = input->read(input->handle, buffer, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Reads all of input into buffer (WE_PROVISION_INPUT_MAX bytes). 1 for a record that fits, 0 for one that is too
// long, -1 for a read error.
int read_record(we_stream* input, uint8_t* buffer, size_t* length) {
  *length = 0;
  while (*length < WE_PROVISION_INPUT_MAX) {
    int got = read_once(input, buffer + *length, WE_PROVISION_INPUT_MAX - *length);
    if (got < 0) return -1;
    if (got == 0) return 1;
    *length += static_cast<size_t>(got);
  }
  // With the buffer exactly full, one more read decides: a record of exactly 65536 bytes followed
  // by end of input fits (1), a 65537th byte makes it too long (0).
  uint8_t extra = 0;
  int got = read_once(input, &extra, 1);
  // The extra byte may be part of the secret record, so it is wiped like the buffer.
  sodium_memzero(&extra, 1);
  if (got < 0) return -1;
  return got == 0 ? 1 : 0;
}

// The record's kind, from a first parse that only looks for it; -1 when the text is no object with a kind.
int record_kind(const uint8_t* text, size_t length) {
  // Text must begin with '{' at its first byte; leading whitespace is refused here.
  if (length == 0 || text[0] != '{') return -1;
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, length);
  JsonObject* object = nullptr;
  // Wipes the parsed tree on every return, so key values seen by this first parse do not outlive
  // it.
  auto wipe_tree = we_scope_exit([&] { JsonObject_wipeAndFree(object); });
  if (!JsonObject_parse(&object, &stream) || JsonByteStream_skipWhitespace(&stream)) return -1;
  JsonValue kind;
  if (!JsonObject_getValue(object, &kind, "kind") || kind.kind != JSON_STRING) return -1;
  return kind_of(UTF8String_view(kind.string));
}

int tool_put(we_stream* input, we_stream* output, const we_key_store_ops* key_store) {
  auto* buffer = static_cast<uint8_t*>(we_malloc(WE_PROVISION_INPUT_MAX));
  if (!buffer) return WE_PROVISION_FAILED;
  size_t length = 0;
  auto wipe_input = we_scope_exit([&] {
    sodium_memzero(buffer, WE_PROVISION_INPUT_MAX);
    we_free(buffer);
  });

  int fits = read_record(input, buffer, &length);
  if (fits < 0) return WE_PROVISION_FAILED;
  // A record too long for the buffer is reported as malformed without being parsed.
  int kind = fits ? record_kind(buffer, length) : -1;
  if (kind < 0) return say(output, kMalformed, WE_PROVISION_MALFORMED);

  we_key_record_meta meta;
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  // Zeroed so the releases below act on known contents whichever kind the parse filled.
  memset(&envelope, 0, sizeof envelope);
  memset(&signing, 0, sizeof signing);
  memset(&bootstrap, 0, sizeof bootstrap);
  we_key_store_status parsed =
      we_key_record_parse(kind, reinterpret_cast<const char*>(buffer), length, &meta, &envelope, &signing, &bootstrap);
  // Only the verdict and meta are kept: the parsed keys are released at once, and the store
  // receives the raw input bytes.
  we_envelope_key_release(&envelope);
  we_public_key_clear(&signing.key);
  sodium_memzero(&signing, sizeof signing);
  sodium_memzero(&bootstrap, sizeof bootstrap);
  if (parsed != WE_KEY_STORE_OK) return say(output, kMalformed, WE_PROVISION_MALFORMED);

  // The length cannot exceed WE_PROVISION_INPUT_MAX (65536), so the cast to uint32_t keeps it
  // whole.
  if (key_store->write(key_store->context, kind, meta.id, buffer, static_cast<uint32_t>(length)) != WE_KEY_STORE_OK) {
    return say(output, kUnavailable, WE_PROVISION_UNAVAILABLE);
  }
  char message[kMessageSize];
  int n = snprintf(message, sizeof message, "stored %s %s\n", we_key_store_kind_name(kind), meta.id);
  // A message cut short by the 128-byte buffer fails the run rather than printing a partial line.
  if (n < 0 || static_cast<size_t>(n) >= sizeof message) return WE_PROVISION_FAILED;
  return write_message(output, message, static_cast<size_t>(n), WE_PROVISION_OK);
}

int tool_delete(const char* kind_name, const char* id, const we_key_store_ops* key_store) {
  int kind = kind_of(kind_name);
  // A bad kind or id is a usage error (1) and prints nothing.
  if (kind < 0 || !is_id(id)) return WE_PROVISION_FAILED;
  // Any store status other than OK or NOT_FOUND becomes UNAVAILABLE.
  switch (key_store->remove(key_store->context, kind, id)) {
    case WE_KEY_STORE_OK:
      return WE_PROVISION_OK;
    case WE_KEY_STORE_NOT_FOUND:
      return WE_PROVISION_NOT_FOUND;
    default:
      return WE_PROVISION_UNAVAILABLE;
  }
}

}  // namespace

int we_provision_main(int argc, const char* const* argv, we_stream* input, we_stream* output,
                      const we_key_store_ops* key_store) {
  if (!argv || !input || !output || !key_store) return WE_PROVISION_FAILED;
  // Every entry is checked before any strcmp reads one.
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) return WE_PROVISION_FAILED;
  }
  // argv[0] is ignored; the verb needs exactly 2 or 4 arguments.
  if (argc == 2 && strcmp(argv[1], "put") == 0) return tool_put(input, output, key_store);
  if (argc == 4 && strcmp(argv[1], "delete") == 0) return tool_delete(argv[2], argv[3], key_store);
  return WE_PROVISION_FAILED;
}
