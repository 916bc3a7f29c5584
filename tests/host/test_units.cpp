// Reply building, error table, diagnostic line format and the text rules of the request schema.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "host/diag.h"
#include "host/error.h"
#include "host/reply.h"
#include "host/validation.h"
#include "json/json.h"
#include "support/json_text.h"
#include "support/reply_text.h"

namespace {

// Returns nullptr when the text does not parse. Otherwise it returns a we_malloc'd copy of the
// root object, which the caller frees with we_reply_destroy.
JsonObject* parse_object(const std::string& text) {
  JsonPtr value = parse_json(text);
  if (!value) return nullptr;
  auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  JsonObject_init(object);
  EXPECT_TRUE(JsonObject_copy(object, value->object));
  return object;
}

// Shared by capture and DiagCapture; each entry is one emitted line including its newline.
std::vector<std::string> lines;
// Sink installed by DiagCapture; it stores the bytes of each line exactly as passed.
int capture(void*, const char* bytes, size_t length) {
  lines.emplace_back(bytes, length);
  return 0;
}

// While alive, it routes diagnostic lines into lines, which is cleared first.
struct DiagCapture {
  DiagCapture() {
    lines.clear();
    we_diag_set_sink(capture, nullptr);
  }
  ~DiagCapture() {
    we_diag_set_sink(nullptr, nullptr);
    // Versions are reset so the next test starts with bridge=unknown and contract=unknown until it
    // sets them.
    we_diag_set_versions(nullptr, nullptr);
  }
};

}  // namespace

// Codes 0 to 16 map to fixed names and messages; 17 and -1 fall outside the table and give
// nullptr.
TEST(ErrorTable, NamesAndMessagesFollowTheCodeNumbers) {
  struct Row {
    int code;
    const char* name;
    const char* message;
  };
  constexpr Row kRows[] = {
      {0, "invalid_request", "Invalid request."},
      {1, "unknown_command", "Unknown command."},
      {2, "frame_too_large", "Frame exceeds the size limit."},
      {3, "malformed_frame", "Malformed native-messaging frame."},
      {4, "reader_not_found", "Reader not found."},
      {5, "no_card", "No card is present."},
      {6, "sharing_violation", "Reader is in use."},
      {7, "not_owner", "Caller does not own the connection."},
      {8, "pcsc_error", "PC/SC operation failed."},
      {9, "card_protocol_error", "Card protocol error."},
      {10, "envelope_invalid", "Command envelope is invalid."},
      {11, "signature_invalid", "Command signature is invalid."},
      {12, "replay", "Command has already been used."},
      {13, "invalid_bundle", "Command bundle is invalid."},
      {14, "parse_error", "Card response could not be parsed."},
      {15, "timeout", "Operation timed out."},
      {16, "internal_error", "Internal bridge error."},
  };
  for (const Row& row : kRows) {
    EXPECT_STREQ(we_error_code_name(row.code), row.name);
    EXPECT_STREQ(we_error_message(row.code), row.message);
  }
  EXPECT_EQ(we_error_code_name(17), nullptr);
  EXPECT_EQ(we_error_message(-1), nullptr);
}

// Detail fields appear only when their has_ flag is set or their pointer is non-null, and always
// in the order operation, field, reason, retryable, pcscCode, limitBytes, actualBytes.
TEST(Replies, ErrorRepliesSerialiseWithTheirDetail) {
  we_error_detail sizes{};
  sizes.has_limit_bytes = true;
  sizes.limit_bytes = 1048576;
  sizes.has_actual_bytes = true;
  sizes.actual_bytes = 2097152;
  we_error_detail retry_false{};
  retry_false.has_retryable = true;
  retry_false.retryable = 0;
  we_error_detail retry_two{};
  retry_two.has_retryable = true;
  // Any nonzero retryable prints true, as this 2 shows.
  retry_two.retryable = 2;
  we_error_detail code_without_flag{};
  // pcsc_code is set without has_pcsc_code, so no detail key appears at all, not even an empty
  // object.
  code_without_flag.pcsc_code = 5;
  we_error_detail all{};
  all.operation = "connect";
  all.field = "r";
  all.reason = "why";
  all.has_retryable = true;
  all.retryable = 1;
  all.has_pcsc_code = true;
  // A negative code prints signed.
  all.pcsc_code = -2146435062;
  all.has_limit_bytes = true;
  all.limit_bytes = 1;
  all.has_actual_bytes = true;
  all.actual_bytes = 2;

  // A null id gives "i":null, and a null detail gives no "detail" key.
  EXPECT_EQ(reply_text(we_reply_error(nullptr, 3, nullptr)),
            R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})");
  EXPECT_EQ(reply_text(we_reply_error("1.a", 2, &sizes)),
            R"({"i":"1.a","error":{"code":"frame_too_large","message":"Frame exceeds the size limit.",)"
            R"("detail":{"limitBytes":1048576,"actualBytes":2097152}}})");
  EXPECT_EQ(reply_text(we_reply_error("1.a", 8, &retry_false)),
            R"({"i":"1.a","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
            R"("detail":{"retryable":false}}})");
  EXPECT_EQ(reply_text(we_reply_error("1.a", 8, &retry_two)),
            R"({"i":"1.a","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
            R"("detail":{"retryable":true}}})");
  EXPECT_EQ(reply_text(we_reply_error("1.a", 16, &code_without_flag)),
            R"({"i":"1.a","error":{"code":"internal_error","message":"Internal bridge error."}})");
  EXPECT_EQ(reply_text(we_reply_error("2.b", 0, &all)),
            R"({"i":"2.b","error":{"code":"invalid_request","message":"Invalid request.","detail":{)"
            R"("operation":"connect","field":"r","reason":"why","retryable":true,"pcscCode":-2146435062,)"
            R"("limitBytes":1,"actualBytes":2}}})");
  // An unknown code yields no reply.
  EXPECT_EQ(we_reply_error("1.a", 17, nullptr), nullptr);
}

// A result key that the reply itself uses ("i", "e", "error", "incomplete") makes the builder
// return nullptr. Near names such as "errors", "I" and "" pass, placed after "i" in their own
// order.
TEST(Replies, SuccessRepliesRefuseReservedKeysOnly) {
  struct Row {
    const char* result;
    const char* reply;
  };
  const Row kRows[] = {
      {R"({"d":[1,2],"x":"y"})", R"({"i":"1.a","d":[1,2],"x":"y"})"},
      {R"({"incomplete":true})", "<null>"},
      {R"({"e":1})", "<null>"},
      {R"({"error":1})", "<null>"},
      {R"({"ok":1,"i":"2.x"})", "<null>"},
      {R"({"errors":1,"I":2,"":3})", R"({"i":"1.a","errors":1,"I":2,"":3})"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.result);
    JsonObject* result = parse_object(row.result);
    ASSERT_NE(result, nullptr);
    // reply_text shows a null reply as "<null>". result stays the caller's to destroy after the
    // call.
    EXPECT_EQ(reply_text(we_reply_success("1.a", result)), row.reply);
    we_reply_destroy(result);
  }
  // A null result gives a reply holding only "i".
  EXPECT_EQ(reply_text(we_reply_success("3.z", nullptr)), R"({"i":"3.z"})");
  EXPECT_EQ(reply_text(we_reply_success(nullptr, nullptr)), R"({"i":null})");
}

// A line is the event name, then severity, then the set fields in fixed order, then bridge and
// contract, then a newline.
TEST(DiagnosticLog, LinesFollowTheFixedFormat) {
  DiagCapture capture;
  // Emitted before any versions are set, so both print unknown.
  we_diag_emit(0, 0, nullptr);
  we_diag_set_versions("1.0.0", "v1");
  we_diag_fields received{};
  received.has_frame_bytes = true;
  received.frame_bytes = 57;
  // Direction 1 prints as in.
  received.direction = 1;
  received.has_command = true;
  received.command = 10;
  received.correlation_id = "12.ab9";
  we_diag_emit(0, 1, &received);
  // Event 29 prints severity=error although 0 is passed.
  we_diag_emit(0, 29, nullptr);
  we_diag_fields odd{};
  // Direction 3 prints nothing, and command is left out without has_command. The 7 passed below
  // still prints severity=info, and an empty correlation id still prints as correlationId=.
  odd.direction = 3;
  odd.command = 4;
  odd.correlation_id = "";
  odd.error_code = "malformed_frame";
  odd.pcsc_operation = "list_readers";
  odd.has_pcsc_code = true;
  // A pcsc code above the signed 32-bit range prints unsigned.
  odd.pcsc_code = 2148532270;
  odd.reason = "unsupported_platform";
  odd.has_elapsed_ms = true;
  odd.elapsed_ms = 250;
  odd.has_exit_code = true;
  odd.exit_code = 1;
  we_diag_emit(7, 16, &odd);
  we_diag_fields spaced{};
  // Spaces, '=' and each byte of a multi-byte character become '_'. For example, "a b=c" plus two
  // bytes gives a_b_c__.
  spaced.correlation_id = "a b=c\xC3\xA9";
  we_diag_emit(1, 5, &spaced);
  // A 40-character bridge version is cut to its first 31 characters, and a null contract prints
  // unknown.
  we_diag_set_versions("0123456789012345678901234567890123456789", nullptr);
  we_diag_emit(2, 6, nullptr);

  const std::vector<std::string> expected = {
      "event=host_started severity=info bridge=unknown contract=unknown\n",
      "event=frame_received severity=info frameBytes=57 direction=in command=10 correlationId=12.ab9 bridge=1.0.0 "
      "contract=v1\n",
      "event=fatal_internal severity=error bridge=1.0.0 contract=v1\n",
      "event=pcsc_recovery_retry severity=info correlationId= errorCode=malformed_frame pcscOperation=list_readers "
      "pcscCode=2148532270 reason=unsupported_platform elapsedMs=250 exitCode=1 bridge=1.0.0 contract=v1\n",
      "event=request_rejected severity=warning correlationId=a_b_c__ bridge=1.0.0 contract=v1\n",
      "event=shutdown_complete severity=error bridge=0123456789012345678901234567890 contract=unknown\n",
  };
  EXPECT_EQ(lines, expected);
}

// Ids up to 128 bytes are kept whole. A 129-byte id keeps 125 bytes plus the 3-byte ellipsis,
// which is again 128.
TEST(DiagnosticLog, LongCorrelationIdsAreCutWithAnEllipsis) {
  DiagCapture capture;
  we_diag_set_versions("1.0.0", "v1");
  std::string whole(128, 'x');
  std::string longer = std::string(125, 'y') + "zzzz";
  we_diag_fields fields{};
  fields.correlation_id = whole.c_str();
  we_diag_emit(0, 1, &fields);
  fields.correlation_id = longer.c_str();
  we_diag_emit(0, 1, &fields);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event=frame_received severity=info correlationId=" + whole + " bridge=1.0.0 contract=v1\n");
  EXPECT_EQ(lines[1], "event=frame_received severity=info correlationId=" + std::string(125, 'y') +
                          "\xE2\x80\xA6 bridge=1.0.0 contract=v1\n");
}

// A line longer than the limit is cut to 1023 bytes, losing the exit code, both versions and the
// newline.
TEST(DiagnosticLog, AnOverlongLineIsCutAt1023BytesWithoutVersionsOrNewline) {
  DiagCapture capture;
  we_diag_set_versions("1.0.0", "v1");
  std::string reason(2000, 'r');
  we_diag_fields fields{};
  fields.reason = reason.c_str();
  fields.has_exit_code = true;
  fields.exit_code = 1;
  we_diag_emit(1, 19, &fields);
  ASSERT_EQ(lines.size(), 1u);
  std::string head = "event=key_store_unavailable severity=warning reason=";
  EXPECT_EQ(lines[0], head + std::string(1023 - head.size(), 'r'));
}

// A valid id is decimal digits, a '.', and a non-empty rest. Spaces, tabs, the listed multi-byte
// sequences and an embedded NUL make it invalid, while a control byte such as \x01 passes.
TEST(RequestSchema, CorrelationIdFormat) {
  struct Row {
    std::string id;
    bool valid;
  };
  const Row kRows[] = {
      {"1.a", true},
      {"12.ab9", true},
      {"0.x.y", true},
      {"1.\xC3\xA9", true},
      {"1.a\x01", true},
      {"1", false},
      {"1.", false},
      {".1", false},
      {"a.1", false},
      {"1. a", false},
      {"1.a\t", false},
      {"1.\xC2\xA0", false},
      {"1.a\xE2\x80\x8A", false},
      {"1.\xE2\x80\xA8", false},
      {"1.\xEF\xBB\xBF", false},
      {"1.\xE3\x80\x80", false},
      {"1.\xE2\x81\x9F", false},
      {"1.\xE1\x9A\x80", false},
      {"1.\xE2\x80\xAF", false},
      {"1.\xE2\x80\x8B", true},
      {"", false},
      {std::string("1.a\0b", 5), false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(packed_id_valid(reinterpret_cast<const uint8_t*>(row.id.data()), row.id.size()), row.valid);
  }
}

// The digits before '.' must fit in uint32_t: 4294967295 is accepted and 4294967296 gives -1. An
// id with no '.' such as "7" is all caller number. A leading non-digit or a null id gives -1.
TEST(RequestSchema, CallerNumbersFitIn32Bits) {
  struct Row {
    const char* id;
    int result;
    uint32_t caller;
  };
  constexpr Row kRows[] = {
      {"12.ab", 0, 12},
      {"0.x", 0, 0},
      {"4294967295.x", 0, 4294967295u},
      {"4294967296.x", -1, 0},
      {"42949672950.x", -1, 0},
      {"x.1", -1, 0},
      {"7", 0, 7},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    uint32_t caller = 0;
    EXPECT_EQ(we_caller_id_of(row.id, &caller), row.result);
    if (row.result == 0) {
      EXPECT_EQ(caller, row.caller);
    }
  }
  uint32_t caller = 0;
  EXPECT_EQ(we_caller_id_of(nullptr, &caller), -1);
}

// An envelope is 24 lowercase hex characters followed by 24 standard base64 characters, with at
// most two '=' and only at the end. Uppercase hex, '-' and '_' are refused, and 23 characters are
// too short.
TEST(RequestSchema, EnvelopeAndIdentityTexts) {
  const std::string hex = "0123456789abcdef01234567";
  struct Row {
    std::string text;
    bool envelope;
  };
  const Row kRows[] = {
      {hex + "QUJDREVGR0hJSktMTU5PUFFS", true},
      {hex + "QUJDREVGR0hJSktMTU5PUFF", false},
      {hex + "QUJDREVGR0hJSktMTU5PUF==", true},
      {hex + "QUJDREVGR0hJSktMTU5PUFE=", true},
      {hex + "QUJDREVGR0hJSktMTU5PU===", false},
      {hex + "QUJD=VGR0hJSktMTU5PUFFS", false},
      {"0123456789ABCDEF01234567QUJDREVGR0hJSktMTU5PUFFS", false},
      {hex + "QUJDREVGR0hJSktMTU5PUF-_", false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(envelope_format_valid(reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size()), row.envelope);
  }
  // An identity is lowercase hex in 8-4-4-4-12 groups joined by hyphens; uppercase, a missing
  // hyphen or a short last group fails.
  auto identity = [](const std::string& s) {
    return identity_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(identity("0123abcd-0123-4567-89ab-0123456789ab"));
  EXPECT_FALSE(identity("0123ABCD-0123-4567-89ab-0123456789ab"));
  EXPECT_FALSE(identity("0123abcd00123-4567-89ab-0123456789ab"));
  EXPECT_FALSE(identity("0123abcd-0123-4567-89ab-0123456789a"));
}
