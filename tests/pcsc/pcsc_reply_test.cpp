// Adapter results as error replies, the unavailable reply, and the JSON helpers of the reader commands.
#include <gtest/gtest.h>

#include <string>

#include "host/reply.h"
#include "json/json.h"
#include "pcsc/pcsc_reply.h"
#include "support/alloc_sweep.h"
#include "support/reply_text.h"

namespace {

// handled_without_reply starts at 7 and must come back cleared; the reply uses correlation id
// "3.c", which kHead begins with.
std::string reply_for(const we_pcsc_result& result) {
  we_command_result out{nullptr, 7};
  we_pcsc_error_reply(&out, "3.c", &result);
  EXPECT_EQ(out.handled_without_reply, 0);
  return reply_text(out.reply);
}

struct MapCase {
  we_pcsc_result result;
  const char* reply;
};

// Each expected text is kHead followed by the error object and the closing braces of both objects.
constexpr const char* kHead = R"({"i":"3.c","error":)";

TEST(PcscErrorReply, EveryKindMapsToItsCodeWithItsDetail) {
  // Each kind maps to its own code and message; a nonzero PC/SC code is written in decimal, for
  // example 0x80100009 as 2148532233, and a null operation drops the whole detail object.
  const MapCase kCases[] = {
      {{WE_PCSC_READER_UNKNOWN, "connect", 0x80100009, 0, nullptr},
       R"({"code":"reader_not_found","message":"Reader not found.","detail":{"operation":"connect","pcscCode":2148532233}}})"},
      {{WE_PCSC_NO_CARD, "connect", 0x8010000C, 0, nullptr},
       R"({"code":"no_card","message":"No card is present.","detail":{"operation":"connect","pcscCode":2148532236}}})"},
      {{WE_PCSC_SHARING_VIOLATION, "connect", 0x8010000B, 0, nullptr},
       R"({"code":"sharing_violation","message":"Reader is in use.","detail":{"operation":"connect","pcscCode":2148532235}}})"},
      {{WE_PCSC_TIMEOUT, "transmit", 0, 0, nullptr},
       R"({"code":"timeout","message":"Operation timed out.","detail":{"operation":"transmit"}}})"},
      {{WE_PCSC_NOT_OWNER, "disconnect", 0, 0, nullptr},
       R"({"code":"not_owner","message":"Caller does not own the connection.","detail":{"operation":"disconnect"}}})"},
      {{WE_PCSC_CARD_PROTOCOL, "transmit", 0, 0, "response_overflow"},
       R"({"code":"card_protocol_error","message":"Card protocol error.","detail":{"operation":"transmit","reason":"response_overflow"}}})"},
      // Only a general failure says whether a retry may help, true or false.
      {{WE_PCSC_FAILURE, "list_readers", 0x8010001D, 1, nullptr},
       R"({"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"list_readers","retryable":true,"pcscCode":2148532253}}})"},
      {{WE_PCSC_FAILURE, "connect", 0, 0, "session_limit"},
       R"({"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"connect","reason":"session_limit","retryable":false}}})"},
      // A retryable flag on another kind is not reported.
      {{WE_PCSC_NO_CARD, "transmit", 0, 1, nullptr},
       R"({"code":"no_card","message":"No card is present.","detail":{"operation":"transmit"}}})"},
      // Kind 0 handed over as a failure, and kinds beyond the table, are general failures without "retryable".
      {{WE_PCSC_OK, "connect", 0, 0, nullptr},
       R"({"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"connect"}}})"},
      {{static_cast<we_pcsc_kind>(8), "connect", 0x80100001, 0, nullptr},
       R"({"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"connect","pcscCode":2148532225}}})"},
      {{static_cast<we_pcsc_kind>(0xFFFFFFFF), nullptr, 0, 0, nullptr},
       R"({"code":"pcsc_error","message":"PC/SC operation failed."}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(reply_for(c.result), std::string(kHead) + c.reply);
  }
}

// Every field is preset to something the mapping must clear, so reusing a detail cannot carry a
// field name or a byte limit into another reply.
TEST(PcscErrorReply, MapClearsWhatTheCallerPassedIn) {
  we_error_detail detail{};
  detail.field = "r";
  detail.has_limit_bytes = true;
  we_error_code code = WE_ERROR_REPLAY;
  const we_pcsc_result result{WE_PCSC_NO_CARD, "connect", 0, 0, nullptr};
  we_pcsc_error_map(&result, &code, &detail);
  EXPECT_EQ(code, WE_ERROR_NO_CARD);
  EXPECT_EQ(detail.field, nullptr);
  EXPECT_FALSE(detail.has_limit_bytes);
  EXPECT_FALSE(detail.has_retryable);
  EXPECT_FALSE(detail.has_pcsc_code);
}

TEST(PcscErrorReply, UnavailableServiceSaysRetryable) {
  we_command_result out{nullptr, 1};
  // Built without any adapter result and always marked retryable, for the time when the service is
  // lost.
  we_command_pcsc_unavailable(&out, "5.a", "list_readers");
  EXPECT_EQ(out.handled_without_reply, 0);
  EXPECT_EQ(reply_text(out.reply), R"({"i":"5.a","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
                                   R"("detail":{"operation":"list_readers","retryable":true}}})");
}

// Out of memory the mapped reply gives way to internal_error, and with nothing left the result is empty.
TEST(PcscErrorReply, ExhaustedMemoryFallsBackToInternalError) {
  const we_pcsc_result result{WE_PCSC_FAILURE, "connect", 0x8010001D, 1, nullptr};
  const std::string full =
      std::string(kHead) +
      R"({"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"connect","retryable":true,"pcscCode":2148532253}}})";
  const std::string fallback = std::string(kHead) + R"({"code":"internal_error","message":"Internal bridge error."}})";
  alloc_sweep(
      [&] {
        we_command_result out{nullptr, 1};
        we_pcsc_error_reply(&out, "3.c", &result);
        EXPECT_EQ(out.handled_without_reply, 0);
        if (!out.reply) return false;
        JsonObject* reply = out.reply;
        UTF8String text;
        UTF8String_init(&text);
        bool written = we_reply_serialize(reply, &text);
        std::string got = written ? std::string(UTF8String_view(&text)) : "";
        UTF8String_destroy(&text);
        we_reply_destroy(reply);
        // An unserialisable reply under the budget reads as "".
        EXPECT_TRUE(got == full || got == fallback || got.empty()) << got;
        // Only the full mapped reply counts as success for the run.
        return got == full;
      },
      [&](bool ok, const SweepRun& run) {
        // Unless the run had an allocation refused, the full reply must have been produced.
        if (!run.refused) {
          EXPECT_TRUE(ok);
        }
      });
}

struct HexCase {
  const uint8_t* bytes;
  uint64_t length;
  const char* object;
};

TEST(CommandMembers, AtrIsUpperCaseHexOrEmpty) {
  // The lower-case literal 0x0c still renders as upper-case "0C".
  static const uint8_t kAtr[] = {0x3B, 0x8A, 0x80, 0x01, 0xFE, 0x0c};
  // The length limits how many bytes are read; a length of zero or a null pointer gives an empty
  // string and still returns 0.
  const HexCase kCases[] = {
      {kAtr, sizeof kAtr, R"({"a":"3B8A8001FE0C"})"},
      {kAtr, 1, R"({"a":"3B"})"},
      {kAtr, 0, R"({"a":""})"},
      {nullptr, 6, R"({"a":""})"},
  };
  for (const auto& c : kCases) {
    JsonObject object;
    JsonObject_init(&object);
    EXPECT_EQ(we_command_append_atr_hex(&object, "a", c.bytes, c.length), 0);
    UTF8String text;
    UTF8String_init(&text);
    ASSERT_TRUE(JsonObject_toString(&object, &text));
    EXPECT_EQ(UTF8String_view(&text), c.object);
    UTF8String_destroy(&text);
    JsonObject_destroy(&object);
  }
}

TEST(CommandMembers, NullTextIsEmptyAndFailuresReportMinusOne) {
  JsonObject object;
  JsonObject_init(&object);
  // Null text is appended as the empty string rather than being rejected.
  EXPECT_EQ(we_command_append_string(&object, "n", nullptr), 0);
  EXPECT_EQ(we_command_append_string(&object, "m", "Virtual PCD 00 00"), 0);
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(JsonObject_toString(&object, &text));
  EXPECT_EQ(UTF8String_view(&text), R"({"n":"","m":"Virtual PCD 00 00"})");
  UTF8String_destroy(&text);
  JsonObject_destroy(&object);

  static const uint8_t kAtr[] = {0x3B, 0x00};
  // Under the sweep each helper's return value decides the run's outcome, so a refused allocation
  // has to surface as a nonzero result.
  alloc_sweep([&] {
    JsonObject built;
    JsonObject_init(&built);
    bool ok = we_command_append_string(&built, "n", "reader") == 0 &&
              we_command_append_atr_hex(&built, "a", kAtr, sizeof kAtr) == 0;
    JsonObject_destroy(&built);
    return ok;
  });
}

}  // namespace
