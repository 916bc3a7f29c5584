/*
 * Runs the fenu-bridge-issue command line. we_issue_tool_run picks the verb from kVerbs and hands
 * it the remaining arguments, the three streams and the wall time. keygen creates new keys through
 * we_issue_keygen_* and writes them to files named from --out with mode 0600. sign checks its
 * options, reads the key file, the envelope record and the bundle from standard input into wiped
 * blocks, and calls we_issue_sign. It prints the signed object, or with --request the transmit
 * request built by we_issue_request. Option errors print the usage text and return
 * WE_ISSUE_TOOL_USAGE; failures to read, sign or write return WE_ISSUE_TOOL_FAILED.
 */
#include "issue/issue_tool.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "auth/signature_input.h"
#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "issue/issue.h"
#include "json/json.h"

namespace {

constexpr const char* kUsage =
    "usage: fenu-bridge-issue keygen signing [--bits 2048|3072|4096] [--id ID] --out PREFIX\n"
    "       fenu-bridge-issue keygen envelope --id ID --out PREFIX\n"
    "       fenu-bridge-issue sign --signing-key PREFIX.pem --envelope-key PREFIX.json --nonce NONCE --counter N\n"
    "                 [--card-uuid UUID --fenu-id UUID] [--expires-in MS | --expires-at MS]\n"
    "                 [--request I (--reader-id ID | --reader INDEX)] < BUNDLE.json\n";

constexpr const char kContractVersion[] = "v1";
// read_stream refuses any input above this limit; run_sign then holds the bundle to
// WE_SIGNED_PAYLOAD_MAX itself.
constexpr size_t kInputMax = 2 * WE_SIGNED_PAYLOAD_MAX;  // more than any bundle or key file can be

// Prints the problem and the full usage text.
int usage(std::FILE* err, const char* problem) {
  std::fprintf(err, "fenu-bridge-issue: %s\n%s", problem, kUsage);
  return WE_ISSUE_TOOL_USAGE;
}

// Prints one line, with the file or detail after a colon when one is given.
int failed(std::FILE* err, const char* problem, const char* what = nullptr) {
  if (what) {
    std::fprintf(err, "fenu-bridge-issue: %s: %s\n", problem, what);
  } else {
    std::fprintf(err, "fenu-bridge-issue: %s\n", problem);
  }
  return WE_ISSUE_TOOL_FAILED;
}

// A we_malloc block wiped and freed when it goes out of scope: key files and bundles are secrets.
struct secret_bytes {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  secret_bytes() = default;
  secret_bytes(const secret_bytes&) = delete;
  secret_bytes& operator=(const secret_bytes&) = delete;
  ~secret_bytes() {
    if (data) sodium_memzero(data, capacity);
    we_free(data);
  }
};

// Capacity grows 4096, 8192, 16384 and so on, doubling with an overflow check; growth beyond
// kInputMax + 4096 is refused. Each old block is wiped before it is freed. On false, partial data
// stays in out and its destructor wipes it.
bool read_stream(std::FILE* in, secret_bytes* out) {
  while (true) {
    if (out->length == out->capacity) {
      uint64_t grown = out->capacity ? 0 : 4096;
      if (out->capacity && we_size_mul_overflows(out->capacity, 2, &grown)) return false;
      if (grown > kInputMax + 4096) return false;
      auto* bigger = static_cast<uint8_t*>(we_malloc(grown));
      if (!bigger) return false;
      if (out->length) std::memcpy(bigger, out->data, out->length);
      if (out->data) sodium_memzero(out->data, out->capacity);
      we_free(out->data);
      out->data = bigger;
      out->capacity = grown;
    }
    // fread may return fewer bytes than asked; the loop ends only when a read returns nothing, at
    // end of input or on an error that ferror then reports.
    size_t n = std::fread(out->data + out->length, 1, out->capacity - out->length, in);
    out->length += n;
    if (n == 0) break;
  }
  return !std::ferror(in) && out->length <= kInputMax;
}

// The whole file goes through read_stream, so the same size limit and wiping apply.
bool read_file(const char* path, secret_bytes* out) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  bool ok = read_stream(file, out);
  std::fclose(file);
  return ok;
}

// Writes the whole text to path, created or replaced with mode 0600 before any byte is written. A symbolic link at
// path is refused rather than followed, so a planted link cannot send a private key to a file of its choosing.
bool write_private_file(const char* path, const UTF8String* text) {
  // O_NOFOLLOW refuses a symbolic link at the path; the 0600 mode given here applies only when the
  // file is created.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fchmod also narrows an existing file to 0600 before any byte is written to it.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text->length) {
    ssize_t n = ::write(fd, text->data + done, text->length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error as well, so its failure fails the whole write.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Only decimal digits are accepted: no sign, no space, no empty text. "007" gives 7, while
// "18446744073709551616" overflows and is refused before the comparison with max.
bool parse_u64(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    if (we_size_mul_overflows(value, 10, &value) ||
        we_size_add_overflows(value, static_cast<uint64_t>(*text - '0'), &value)) {
      return false;
    }
  }
  if (value > max) return false;
  *out = value;
  return true;
}

// The text of each option, null when the option was not given; read_options fills the fields
// through the member pointers in kOptions.
struct options {
  const char* bits = nullptr;
  const char* id = nullptr;
  const char* out = nullptr;
  const char* signing_key = nullptr;
  const char* envelope_key = nullptr;
  const char* nonce = nullptr;
  const char* counter = nullptr;
  const char* card_uuid = nullptr;
  const char* fenu_id = nullptr;
  const char* expires_in = nullptr;
  const char* expires_at = nullptr;
  const char* request = nullptr;
  const char* reader_id = nullptr;
  const char* reader = nullptr;
};

struct option_row {
  const char* name;
  const char* options::*slot;
};

constexpr option_row kOptions[] = {
    {"--bits", &options::bits},
    {"--id", &options::id},
    {"--out", &options::out},
    {"--signing-key", &options::signing_key},
    {"--envelope-key", &options::envelope_key},
    {"--nonce", &options::nonce},
    {"--counter", &options::counter},
    {"--card-uuid", &options::card_uuid},
    {"--fenu-id", &options::fenu_id},
    {"--expires-in", &options::expires_in},
    {"--expires-at", &options::expires_at},
    {"--request", &options::request},
    {"--reader-id", &options::reader_id},
    {"--reader", &options::reader},
};

// Every argument is an option with a value, each at most once, and only the allowed ones.
const char* read_options(int argc, const char* const* argv, options* o, std::initializer_list<const char*> allowed) {
  // argv starts after the verb and is read in name, value pairs. A name missing from kOptions and
  // a name not allowed for this verb both give "unknown option", and the next argument is taken as
  // the value whatever it looks like.
  for (int i = 0; i < argc; i += 2) {
    const option_row* row = nullptr;
    for (const option_row& candidate : kOptions) {
      if (std::strcmp(argv[i], candidate.name) == 0) row = &candidate;
    }
    bool permitted = false;
    for (const char* name : allowed) permitted = permitted || (row && std::strcmp(name, row->name) == 0);
    if (!permitted) return "unknown option";
    if (i + 1 >= argc) return "option without a value";
    if (o->*(row->slot)) return "option given twice";
    o->*(row->slot) = argv[i + 1];
  }
  return nullptr;
}

int keygen_signing(int argc, const char* const* argv, std::FILE* err) {
  options o;
  if (const char* problem = read_options(argc, argv, &o, {"--bits", "--id", "--out"})) return usage(err, problem);
  if (!o.out || !*o.out) return usage(err, "--out is required");
  uint64_t bits = 2048;
  // parse_u64 caps the value at 4096, and the set test then leaves exactly the three sizes.
  if (o.bits && (!parse_u64(o.bits, 4096, &bits) || (bits != 2048 && bits != 3072 && bits != 4096))) {
    return usage(err, "--bits must be 2048, 3072 or 4096");
  }
  // Without --id the key is named "fallback".
  const char* id = o.id ? o.id : "fallback";
  if (!we_signed_key_id_valid(id)) return usage(err, "--id must be 1 to 64 of A-Z a-z 0-9 - . _");

  UTF8String pem;
  UTF8String record;
  UTF8String_init(&pem);
  UTF8String_init(&record);
  // The PEM holds the private key, so its whole capacity is zeroed before the string is released.
  auto release = we_scope_exit([&] {
    if (pem.data) sodium_memzero(pem.data, pem.capacity);
    UTF8String_destroy(&pem);
    UTF8String_destroy(&record);
  });
  if (we_issue_keygen_signing(static_cast<unsigned>(bits), id, &pem, &record) != WE_ISSUE_OK) {
    return failed(err, "key generation failed");
  }
  secret_bytes path_pem;
  secret_bytes path_json;
  UTF8String name;
  UTF8String_init(&name);
  auto release_name = we_scope_exit([&] { UTF8String_destroy(&name); });
  // The prefix plus ".pem" names the private key file.
  if (!UTF8String_pushText(&name, o.out, std::strlen(o.out)) || !UTF8String_pushText(&name, ".pem", 4)) {
    return failed(err, "out of memory");
  }
  if (!write_private_file(reinterpret_cast<const char*>(name.data), &pem)) {
    return failed(err, "cannot write", reinterpret_cast<const char*>(name.data));
  }
  // Dropping the four bytes of ".pem" reuses the prefix: "keys/a" gives "keys/a.pem", then
  // "keys/a.json".
  name.length -= 4;
  if (!UTF8String_pushText(&name, ".json", 5)) return failed(err, "out of memory");
  if (!write_private_file(reinterpret_cast<const char*>(name.data), &record)) {
    return failed(err, "cannot write", reinterpret_cast<const char*>(name.data));
  }
  return WE_ISSUE_TOOL_OK;
}

// Unlike the signing key, the envelope key has no default id; its record holds the key itself and
// is wiped over its whole capacity.
int keygen_envelope(int argc, const char* const* argv, std::FILE* err) {
  options o;
  if (const char* problem = read_options(argc, argv, &o, {"--id", "--out"})) return usage(err, problem);
  if (!o.out || !*o.out) return usage(err, "--out is required");
  if (!o.id) return usage(err, "--id is required");
  if (!we_signed_key_id_valid(o.id)) return usage(err, "--id must be 1 to 64 of A-Z a-z 0-9 - . _");
  UTF8String record;
  UTF8String_init(&record);
  auto release = we_scope_exit([&] {
    if (record.data) sodium_memzero(record.data, record.capacity);
    UTF8String_destroy(&record);
  });
  if (we_issue_keygen_envelope(o.id, &record) != WE_ISSUE_OK) return failed(err, "key generation failed");
  UTF8String name;
  UTF8String_init(&name);
  auto release_name = we_scope_exit([&] { UTF8String_destroy(&name); });
  if (!UTF8String_pushText(&name, o.out, std::strlen(o.out)) || !UTF8String_pushText(&name, ".json", 5)) {
    return failed(err, "out of memory");
  }
  if (!write_private_file(reinterpret_cast<const char*>(name.data), &record)) {
    return failed(err, "cannot write", reinterpret_cast<const char*>(name.data));
  }
  return WE_ISSUE_TOOL_OK;
}

// keygen reads no stream and no time; it hands the arguments after "signing" or "envelope" to that
// subcommand.
int run_keygen(int argc, const char* const* argv, std::FILE*, std::FILE*, std::FILE* err, uint64_t) {
  if (argc < 1) return usage(err, "keygen needs signing or envelope");
  if (std::strcmp(argv[0], "signing") == 0) return keygen_signing(argc - 1, argv + 1, err);
  if (std::strcmp(argv[0], "envelope") == 0) return keygen_envelope(argc - 1, argv + 1, err);
  return usage(err, "keygen needs signing or envelope");
}

// 8 to 64 characters of letters, digits, '-' and '_'; unlike a key id, a dot is not allowed.
bool is_reader_id(const char* text) {
  size_t n = std::strlen(text);
  if (n < 8 || n > 64) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

int run_sign(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err, uint64_t now_ms) {
  options o;
  if (const char* problem =
          read_options(argc, argv, &o,
                       {"--signing-key", "--envelope-key", "--nonce", "--counter", "--card-uuid", "--fenu-id",
                        "--expires-in", "--expires-at", "--request", "--reader-id", "--reader"})) {
    return usage(err, problem);
  }
  if (!o.signing_key || !o.envelope_key || !o.nonce || !o.counter) {
    return usage(err, "--signing-key, --envelope-key, --nonce and --counter are required");
  }
  // True when exactly one of the two identities is given.
  if (!o.card_uuid != !o.fenu_id) return usage(err, "--card-uuid and --fenu-id go together");
  if (o.expires_in && o.expires_at) return usage(err, "--expires-in and --expires-at exclude each other");
  // True when both or neither of --reader-id and --reader is given.
  if (o.request && !o.reader_id == !o.reader) return usage(err, "--request needs one of --reader-id and --reader");
  if (!o.request && (o.reader_id || o.reader)) return usage(err, "--reader-id and --reader need --request");

  uint64_t counter = 0;
  // The counter must lie from 1 to 2^53 - 1.
  if (!parse_u64(o.counter, WE_SIGNED_INTEGER_MAX, &counter) || counter == 0) {
    return failed(err, "--counter must be 1 to 9007199254740991");
  }
  uint64_t expires_at = 0;
  if (o.expires_at) {
    if (!parse_u64(o.expires_at, WE_SIGNED_INTEGER_MAX, &expires_at) || expires_at == 0) {
      return failed(err, "--expires-at must be 1 to 9007199254740991");
    }
  } else {
    // Without --expires-at, the expiry is now plus the lifetime, five minutes by default: at now
    // 1700000000000 with --expires-in 60000 it is 1700000060000, and it must stay at most 2^53 -
    // 1.
    uint64_t lifetime = WE_ISSUE_DEFAULT_LIFETIME_MS;
    if (o.expires_in && !parse_u64(o.expires_in, WE_SIGNED_INTEGER_MAX, &lifetime)) {
      return failed(err, "--expires-in must be a number of milliseconds");
    }
    if (we_size_add_overflows(now_ms, lifetime, &expires_at) || expires_at > WE_SIGNED_INTEGER_MAX) {
      return failed(err, "the expiry is beyond 9007199254740991");
    }
  }
  uint64_t reader_index = 0;
  // The reader index may reach INT64_MAX.
  if (o.reader && !parse_u64(o.reader, INT64_MAX, &reader_index)) return failed(err, "--reader must be an index");
  if (o.reader_id && !is_reader_id(o.reader_id)) return failed(err, "--reader-id is not a reader identifier");

  // The key, the envelope record and the bundle are wiped on every return by their destructors.
  secret_bytes key;
  secret_bytes envelope;
  secret_bytes bundle;
  if (!read_file(o.signing_key, &key)) return failed(err, "cannot read", o.signing_key);
  if (!read_file(o.envelope_key, &envelope)) return failed(err, "cannot read", o.envelope_key);
  if (!read_stream(in, &bundle)) return failed(err, "cannot read the bundle on standard input");
  if (bundle.length > WE_SIGNED_PAYLOAD_MAX) return failed(err, "the bundle is larger than 1048576 bytes");

  // Value-initialized, so an omitted --card-uuid and --fenu-id stay null.
  we_issue_command command{};
  command.signing_key_pem = key.data;
  command.signing_key_length = key.length;
  command.envelope_record = reinterpret_cast<const char*>(envelope.data);
  command.envelope_record_length = envelope.length;
  command.contract_version = kContractVersion;
  command.session_nonce = o.nonce;
  command.session_counter = counter;
  command.card_uuid = o.card_uuid;
  command.fenu_id = o.fenu_id;
  command.expires_at = expires_at;
  command.bundle = bundle.data;
  command.bundle_length = bundle.length;

  UTF8String signed_text;
  UTF8String_init(&signed_text);
  auto release = we_scope_exit([&] { UTF8String_destroy(&signed_text); });
  switch (we_issue_sign(&command, &signed_text)) {
    case WE_ISSUE_OK:
      break;
    case WE_ISSUE_BAD_INPUT:
      return failed(err, "the signing key, envelope record, nonce or card identity cannot be used");
    default:
      return failed(err, "signing failed");
  }

  // Without --request, the signed object is printed on one line; the result of fflush reports
  // whether standard output took it.
  if (!o.request) {
    std::fwrite(signed_text.data, 1, signed_text.length, out);
    std::fputc('\n', out);
    return std::fflush(out) == 0 ? WE_ISSUE_TOOL_OK : failed(err, "cannot write standard output");
  }
  UTF8String request;
  UTF8String_init(&request);
  auto release_request = we_scope_exit([&] { UTF8String_destroy(&request); });
  // A null reader_id makes we_issue_request address the reader by reader_index.
  switch (we_issue_request(o.request, o.reader_id, reader_index, &signed_text, &request)) {
    case WE_ISSUE_OK:
      break;
    case WE_ISSUE_BAD_INPUT:
      return failed(err, "the correlation id is not valid text");
    default:
      return failed(err, "out of memory");
  }
  std::fwrite(request.data, 1, request.length, out);
  std::fputc('\n', out);
  return std::fflush(out) == 0 ? WE_ISSUE_TOOL_OK : failed(err, "cannot write standard output");
}

using VerbFn = int (*)(int, const char* const*, std::FILE*, std::FILE*, std::FILE*, uint64_t);

// A verb name and the function that runs it, called with the arguments that follow the verb.
struct Verb {
  const char* name;
  VerbFn run;
};

constexpr Verb kVerbs[] = {
    {"keygen", run_keygen},
    {"sign", run_sign},
};

}  // namespace

// argv[0] is the program name and argv[1] the verb; the verb receives argc - 2 arguments starting
// at argv[2].
int we_issue_tool_run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err,
                      uint64_t now_ms) {
  if (argc < 2) return usage(err, "missing verb");
  for (const Verb& verb : kVerbs) {
    if (std::strcmp(argv[1], verb.name) == 0) return verb.run(argc - 2, argv + 2, in, out, err, now_ms);
  }
  return usage(err, "unknown verb");
}
