/*
 * Command-line front end that picks a verb by name and hands it the arguments after that name.
 * Every verb first reads all of standard input as a JSON array through load_bundle, which prints
 * its own failure line. "check" reports the command count; "parse" decodes one hex answer and
 * applies one command's plan to it; "run" executes the whole bundle against a scripted card that
 * replays the command-line answers in order. Results and bundle or parse failures go to out as one
 * JSON line with status 2, while argument problems go to err with the usage text and status 1.
 * Buffers holding bundle text or card answers are zeroed before they are freed.
 */
#include "bundle/bundle_tool.h"

#include <sodium.h>

#include <cstring>

#include "bundle/execute.h"
#include "bundle/model.h"
#include "bundle/parser.h"
#include "foundation/alloc.h"
#include "foundation/codec.h"
#include "foundation/scope.h"
#include "host/error.h"
#include "json/json.h"

namespace {

// Printed after every usage problem, so each argument error also shows the full synopsis.
constexpr const char* kUsage =
    "usage: fenu-bridge-bundle check < BUNDLE.json\n"
    "       fenu-bridge-bundle parse INDEX HEX < BUNDLE.json\n"
    "       fenu-bridge-bundle run [-v] ANSWER... < BUNDLE.json\n"
    "  check  reads the bundle and prints {\"commands\":N} when it is valid\n"
    "  parse  also parses HEX (the card answer's data without its status word) with the plan of command INDEX\n"
    "  run    executes the bundle as the host does, each ANSWER (hex, data and status word) answering the next\n"
    "         APDU, and prints the result text the extension receives; -v shows each exchange on standard error\n";

// The single line printed for out-of-memory and other failures that are not the bundle's fault.
constexpr const char* kInternalError = "{\"code\":\"internal_error\"}\n";

// Writes the problem and the synopsis to err and returns the usage status, so callers can return
// its result directly.
int usage(std::FILE* err, const char* problem) {
  std::fprintf(err, "fenu-bridge-bundle: %s\n%s", problem, kUsage);
  return WE_BUNDLE_TOOL_USAGE;
}

// The whole input in one owned buffer; false when out of memory or unreadable.
bool read_all(std::FILE* in, uint8_t** data, size_t* length) {
  // Grows the buffer by doubling: the first one is 4096 bytes, then 8192, 16384 and so on; a
  // doubling that overflows gives up.
  size_t capacity = 0;
  size_t used = 0;
  uint8_t* buffer = nullptr;
  auto wipe = we_scope_exit([&] {
    if (buffer) sodium_memzero(buffer, capacity);
    we_free(buffer);
  });
  while (true) {
    if (used == capacity) {
      // Zero here only for a grown buffer, where the overflow check below supplies capacity times
      // two.
      uint64_t grown = capacity ? 0 : 4096;
      if (capacity && we_size_mul_overflows(capacity, 2, &grown)) return false;
      auto* bigger = static_cast<uint8_t*>(we_malloc(grown));
      if (!bigger) return false;
      if (used) std::memcpy(bigger, buffer, used);
      // The old buffer is zeroed before it is freed so no copy of the bundle text is left behind
      // in freed memory.
      if (buffer) sodium_memzero(buffer, capacity);
      we_free(buffer);
      buffer = bigger;
      capacity = grown;
    }
    // A short read does not end the loop; only a read that returns nothing does, which happens at
    // end of input or on an error.
    size_t n = std::fread(buffer + used, 1, capacity - used, in);
    used += n;
    if (n == 0) break;
  }
  // Tells a read error apart from an ordinary end of input, since both end the loop the same way.
  if (std::ferror(in)) return false;
  // Cancels the wipe, because the buffer now belongs to the caller, who must zero and free it.
  wipe.release();
  *data = buffer;
  *length = used;
  return true;
}

// Only the four JSON whitespace characters are trimmed; any other leading byte makes the text fail
// to parse.
bool is_json_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Prints, for example, {"code":"invalid_bundle","detail":{"field":"F","reason":"R"},"index":3};
// "field" is left out when it is null, and "index" is left out when with_index is false.
void print_invalid(std::FILE* out, const we_apdu_error& error, bool with_index) {
  std::fputs("{\"code\":\"invalid_bundle\",\"detail\":{", out);
  if (error.field) std::fprintf(out, "\"field\":\"%s\",", error.field);
  std::fprintf(out, "\"reason\":\"%s\"}", error.reason ? error.reason : "");
  if (with_index) std::fprintf(out, ",\"index\":%llu", static_cast<unsigned long long>(error.index));
  std::fputs("}\n", out);
}

// Reads and checks the bundle on in. WE_BUNDLE_TOOL_OK with the bundle filled, or the exit status after the
// failure line was printed.
int load_bundle(std::FILE* in, std::FILE* out, we_apdu_bundle* bundle) {
  // Starts from an all-zero bundle before anything can fail.
  std::memset(bundle, 0, sizeof *bundle);
  uint8_t* text = nullptr;
  size_t length = 0;
  if (!read_all(in, &text, &length)) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  auto wipe_text = we_scope_exit([&] {
    if (text) sodium_memzero(text, length);
    we_free(text);
  });
  // Trims JSON whitespace at both ends; input made only of whitespace leaves start equal to end
  // and is reported as not_json.
  size_t start = 0;
  size_t end = length;
  while (start < end && is_json_space(text[start])) ++start;
  while (end > start && is_json_space(text[end - 1])) --end;
  JsonValue* value = nullptr;
  auto wipe_value = we_scope_exit([&] { JsonValue_wipeAndFree(value); });
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text + start, end - start);
  // The counter is read before parsing so that a parse which failed because an allocation failed
  // is reported as internal_error, not as not_json.
  uint64_t failures_before = we_alloc_failures.load();
  // stream.remaining must be zero, so text left over after the first value, such as "[] []",
  // counts as not JSON.
  bool parsed = end > start && JsonValue_parse(&value, true, &stream) && value && stream.remaining == 0;
  if (!parsed && we_alloc_failures.load() != failures_before) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  if (!parsed) {
    print_invalid(out, we_apdu_invalid(nullptr, "not_json"), true);
    return WE_BUNDLE_TOOL_FAILED;
  }
  if (value->kind != JSON_ARRAY) {
    print_invalid(out, we_apdu_invalid(nullptr, "not_array"), true);
    return WE_BUNDLE_TOOL_FAILED;
  }
  // Out of memory while converting becomes internal_error; any other conversion failure is printed
  // with the index of the offending command.
  we_apdu_error error = we_apdu_bundle_from_json(value->array, bundle);
  if (error.status == WE_APDU_NO_MEMORY) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  if (!we_apdu_error_ok(&error)) {
    print_invalid(out, error, true);
    return WE_BUNDLE_TOOL_FAILED;
  }
  return WE_BUNDLE_TOOL_OK;
}

// argc and argv count only the arguments after the verb.
int run_check(int argc, const char* const* /*argv*/, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (argc != 0) return usage(err, "check takes no arguments");
  we_apdu_bundle bundle;
  int status = load_bundle(in, out, &bundle);
  if (status != WE_BUNDLE_TOOL_OK) return status;
  std::fprintf(out, "{\"commands\":%llu}\n", static_cast<unsigned long long>(bundle.count));
  // The bundle is released only on success, after the count has been printed.
  we_apdu_bundle_destroy(&bundle);
  return WE_BUNDLE_TOOL_OK;
}

// Accepts decimal digits only, with no sign or spaces, and rejects an empty string or a value
// whose multiply or add overflows; "42" goes 0 to 4 to 42.
bool parse_index(const char* text, size_t* out) {
  size_t value = 0;
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    uint64_t next = 0;
    if (we_size_mul_overflows(value, 10, &next) ||
        we_size_add_overflows(next, static_cast<uint64_t>(*text - '0'), &next)) {
      return false;
    }
    value = next;
  }
  *out = value;
  return true;
}

// An empty string passes, since zero digits is an even count; it then stands for an answer of no
// bytes.
bool is_answer_hex(const char* text) {
  size_t n = 0;
  for (; text[n]; ++n) {
    if (we_hex_digit(static_cast<uint8_t>(text[n])) < 0) return false;
  }
  return n % 2 == 0;
}

// Both arguments are checked before standard input is read, but the index can be checked against
// the command count only after the bundle is loaded.
int run_parse(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (argc != 2) return usage(err, "parse takes INDEX and HEX");
  size_t index = 0;
  if (!parse_index(argv[0], &index)) return usage(err, "INDEX must be a command index in decimal");
  if (!is_answer_hex(argv[1])) return usage(err, "HEX must be an even number of hexadecimal digits");
  we_apdu_bundle bundle;
  int status = load_bundle(in, out, &bundle);
  if (status != WE_BUNDLE_TOOL_OK) return status;
  auto release_bundle = we_scope_exit([&] { we_apdu_bundle_destroy(&bundle); });
  if (index >= bundle.count) return usage(err, "INDEX is beyond the bundle's last command");

  // Two hex digits make one byte, so "9000" gives 2 bytes; empty HEX leaves answer null with
  // length 0.
  size_t length = std::strlen(argv[1]) / 2;
  uint8_t* answer = nullptr;
  if (length > 0) {
    answer = static_cast<uint8_t*>(we_malloc(length));
    if (!answer) {
      std::fputs(kInternalError, out);
      return WE_BUNDLE_TOOL_FAILED;
    }
    for (size_t i = 0; i < length; ++i) {
      (void)we_hex_pair(static_cast<uint8_t>(argv[1][2 * i]), static_cast<uint8_t>(argv[1][2 * i + 1]), &answer[i]);
    }
  }
  auto release_answer = we_scope_exit([&] {
    if (answer) sodium_memzero(answer, length);
    we_free(answer);
  });

  JsonObject* object = nullptr;
  auto release_object = we_scope_exit([&] { JsonObject_free(object); });
  // The plan of the chosen command is applied to the whole HEX, which is taken as data without a
  // status word.
  we_apdu_error error = we_apdu_parse(&bundle.commands[index].plan, we_window{answer, length}, &object);
  // Has the same shape as the parse_error status the executor returns for a failed plan, with
  // "transmit" as the operation.
  if (error.status == WE_APDU_UNPARSABLE) {
    std::fprintf(out, "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"%s\"}}\n",
                 error.reason ? error.reason : "");
    return WE_BUNDLE_TOOL_FAILED;
  }
  if (error.status == WE_APDU_INVALID) {
    // Unlike load_bundle's failures, this one carries no index, because the index was given on the
    // command line.
    print_invalid(out, error, false);
    return WE_BUNDLE_TOOL_FAILED;
  }
  if (error.status != WE_APDU_OK) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  // A successful plan can yield no object; that is printed as JSON null.
  if (!object) {
    std::fputs("null\n", out);
    return WE_BUNDLE_TOOL_OK;
  }
  UTF8String text;
  UTF8String_init(&text);
  auto release_text = we_scope_exit([&] { UTF8String_destroy(&text); });
  if (!JsonObject_toString(object, &text)) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  std::fwrite(text.data, 1, text.length, out);
  std::fputc('\n', out);
  return WE_BUNDLE_TOOL_OK;
}

// The card of "run": the answers given on the command line, one per APDU, in order.
struct scripted_card {
  // The ANSWER arguments, with -v left out when it was given.
  const char* const* answers;
  int count;
  // Index of the answer that the next APDU receives; it is advanced only when an answer is handed
  // out.
  int next;
  bool exhausted;  // the bundle sent more APDUs than there are answers
  std::FILE* trace;  // -v: each exchange, or null
};

// Prints the direction marker, a space and the bytes as uppercase hex, so '>' with bytes 00 A4
// gives "> 00A4".
void print_hex_line(std::FILE* to, char direction, const uint8_t* bytes, size_t length) {
  std::fputc(direction, to);
  std::fputc(' ', to);
  for (size_t i = 0; i < length; ++i) std::fprintf(to, "%02X", bytes[i]);
  std::fputc('\n', to);
}

// Matches the executor's transmit callback and ignores the deadline; the status and the response
// length are reset first so every return leaves them defined.
void scripted_transmit(we_session_status* status, void* context, const uint8_t* command, uint64_t command_length,
                       uint64_t /*deadline*/, uint8_t* response, uint64_t capacity, uint64_t* response_length) {
  auto* card = static_cast<scripted_card*>(context);
  *status = we_session_status{};
  *response_length = 0;
  // The command is traced before any answer is looked up, so the APDU that finds the answers
  // exhausted is still shown.
  if (card->trace) print_hex_line(card->trace, '>', command, command_length);
  if (card->next >= card->count) {
    card->exhausted = true;
    // This internal error is turned by run_run into a usage error through the exhausted flag,
    // rather than printed as a result.
    status->code = WE_ERROR_INTERNAL_ERROR;
    return;
  }
  const char* answer = card->answers[card->next++];
  // The answers were checked as even-length hex before the bundle was read, so decoding here
  // cannot meet a bad digit.
  size_t length = std::strlen(answer) / 2;
  // The capacity comes from the executor's answer buffer; an answer too long for it becomes the
  // same response_overflow failure the executor reports itself.
  if (length > capacity) {
    status->code = WE_ERROR_CARD_PROTOCOL_ERROR;
    status->detail.operation = "transmit";
    status->detail.reason = "response_overflow";
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    (void)we_hex_pair(static_cast<uint8_t>(answer[2 * i]), static_cast<uint8_t>(answer[2 * i + 1]), &response[i]);
  }
  *response_length = length;
  if (card->trace) print_hex_line(card->trace, '<', response, length);
  status->code = WE_STATUS_OK;
}

// {"code":NAME} with "detail" when the detail has members, as the host's error replies carry them.
void print_error(std::FILE* out, const we_session_status& status) {
  // The detail is serialized first and printed only when it has members, for example
  // {"code":"NAME","detail":{...}}.
  JsonObject detail;
  JsonObject_init(&detail);
  UTF8String text;
  UTF8String_init(&text);
  auto release = we_scope_exit([&] {
    JsonObject_destroy(&detail);
    UTF8String_destroy(&text);
  });
  const char* name = we_error_code_name(status.code);
  // An unnamed code, or a detail that cannot be converted or serialized, prints internal_error
  // instead of a partial line.
  if (!name || !we_error_detail_to_json(&status.detail, &detail) || !JsonObject_toString(&detail, &text)) {
    std::fputs(kInternalError, out);
    return;
  }
  std::fprintf(out, "{\"code\":\"%s\"", name);
  if (detail.count) {
    std::fputs(",\"detail\":", out);
    std::fwrite(text.data, 1, text.length, out);
  }
  std::fputs("}\n", out);
}

// -v is recognized only as the first argument; all the other arguments are answers, and all are
// checked before the bundle is read.
int run_run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  scripted_card card{argv, argc, 0, false, nullptr};
  if (argc > 0 && std::strcmp(argv[0], "-v") == 0) {
    card.trace = err;
    card.answers = argv + 1;
    card.count = argc - 1;
  }
  for (int i = 0; i < card.count; ++i) {
    if (!is_answer_hex(card.answers[i])) return usage(err, "each ANSWER must be an even number of hexadecimal digits");
  }
  we_apdu_bundle bundle;
  int status = load_bundle(in, out, &bundle);
  if (status != WE_BUNDLE_TOOL_OK) return status;
  auto release_bundle = we_scope_exit([&] { we_apdu_bundle_destroy(&bundle); });

  we_transceive_result result;
  // Base time 0 and no hooks, so commands that require a fingerprint run without any check.
  we_session_status outcome = we_execute_bundle_over(scripted_transmit, &card, &bundle, 0, nullptr, &result);
  // Destroying the result is valid on every path, because the executor zeroes the result before it
  // can fail.
  auto release_result = we_scope_exit([&] { we_transceive_result_destroy(&result); });
  // Checked before the outcome, so running out of answers is reported as a usage problem and not
  // as the internal error the scripted card returned.
  if (card.exhausted) return usage(err, "the bundle sent more APDUs than there are answers");
  if (outcome.code != WE_STATUS_OK) {
    print_error(out, outcome);
    return WE_BUNDLE_TOOL_FAILED;
  }
  UTF8String text;
  UTF8String_init(&text);
  auto release_text = we_scope_exit([&] { UTF8String_destroy(&text); });
  // Prints the same text the host would give the extension for this result.
  if (!we_transceive_result_to_text(&result, &text)) {
    std::fputs(kInternalError, out);
    return WE_BUNDLE_TOOL_FAILED;
  }
  std::fwrite(text.data, 1, text.length, out);
  std::fputc('\n', out);
  return WE_BUNDLE_TOOL_OK;
}

using VerbFn = int (*)(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err);

// One row of the verb table: the name matched against the first argument, and the function run for
// it.
struct Verb {
  const char* name;
  VerbFn run;
};

// One row per verb; a verb receives the arguments after its name.
constexpr Verb kVerbs[] = {
    {"check", run_check},
    {"parse", run_parse},
    {"run", run_run},
};

}  // namespace

// Looks up argv[1] in the table; out is flushed after the verb so its output is written before the
// exit status is returned.
int we_bundle_tool_run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (argc < 2) return usage(err, "missing verb");
  for (const Verb& verb : kVerbs) {
    if (std::strcmp(argv[1], verb.name) == 0) {
      int status = verb.run(argc - 2, argv + 2, in, out, err);
      std::fflush(out);
      return status;
    }
  }
  return usage(err, "unknown verb");
}
