// Failure injection: every allocation (and lock creation) refused in turn over validation, reply building, the
// outbound path and the whole loop. Each refused run ends in its own error reply or "fatal_internal"; the
// sanitizer build catches leaks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "host/diag.h"
#include "host/dispatch.h"
#include "host/protocol.h"
#include "host/reply.h"
#include "host_fixture.h"
#include "json/json.h"
#include "support/alloc_sweep.h"
#include "support/reply_text.h"

namespace {

// The reply the loop would send for a validated record, or null when none could be built.
JsonObject* reply_to(we_inbound* inbound) {
  if (inbound->kind == WE_INBOUND_REJECTED) {
    we_error_detail detail{};
    if (inbound->field[0]) detail.field = inbound->field;
    detail.reason = inbound->reason;
    return we_reply_error(inbound->correlation_id, inbound->error_code, &detail);
  }
  we_dispatch_context context;
  we_dispatch_context_init(&context);
  we_command_result result{};
  we_dispatch(&result, &context, inbound);
  return result.reply;
}

void validate(const std::string& payload, we_inbound* inbound) {
  we_inbound_init(inbound);
  we_validate_inbound(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), inbound);
}

std::string reply_for(const std::string& payload) {
  we_inbound inbound;
  validate(payload, &inbound);
  std::string text = reply_text(reply_to(&inbound));
  we_inbound_destroy(&inbound);
  return text;
}

const std::string kInternalNoId = R"({"i":null,"error":{"code":"internal_error","message":"Internal bridge error."}})";
const std::string kMalformed =
    R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})";

const std::vector<std::string> kPayloads = {
    R"({"i":"1.a","c":10})",
    R"({"i":"1.a","c":2,"r":0,"p":"shared","o":{"x":[1,2,{"y":null}]}})",
    R"({"i":"1.a","c":4,"readerId":"abcdefgh","a":"0123456789abcdef01234567QUJDREVGR0hJSktMTU5PUFFS",)"
    R"("suppressExtensionPrompt":true,"signature":{"algorithm":"RSA-PSS-SHA256","signingKeyId":"s","envelopeKeyId":)"
    R"("e","contractVersion":"v1","sessionNonce":"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN","sessionCounter":1,)"
    R"("cardUuid":"0123abcd-0123-4567-89ab-0123456789ab","fenuId":"0123abcd-0123-4567-89ab-0123456789ab",)"
    R"("expiresAt":1,"value":"AA=="}})",
    R"({"i":"1.a","a":"ack"})",
    R"({"i":"1.a","c":10,"c":1})",
    R"({"i":"1.a","c":10,"zz":1})",
    R"({"i":"9","c":77})",
    "[1,2,3]",
};
// The correlation id each payload carries, or "" when it has none.
const char* const kIds[] = {"1.a", "1.a", "1.a", "1.a", "1.a", "1.a", "", ""};

}  // namespace

// Running out of memory in validation ends in "internal_error" with the correlation id if it was copied already
// (or null), or in "malformed_frame" when the parser itself ran out; never in the normal reply or anything else.
// Running out while the reply is built leaves no reply at all. Each budget governs one stage only, so that the
// stage's own outcome is seen, not the next stage running short too.
TEST(FailureInjection, ValidationAndReplyBuildingEndInAnErrorReplyOrNone) {
  for (size_t k = 0; k < kPayloads.size(); ++k) {
    const std::string& payload = kPayloads[k];
    SCOPED_TRACE(payload);
    const std::string expected = reply_for(payload);
    const std::string internal_with_id = R"({"i":")" + std::string(kIds[k]) +
                                         R"(","error":{"code":"internal_error","message":"Internal bridge error."}})";
    bool saw_internal = false;
    for (int n = 0;; ++n) {
      SCOPED_TRACE(n);
      we_inbound inbound;
      we_alloc_fail_after(n);
      validate(payload, &inbound);
      bool refused = we_alloc_refused > 0;
      we_alloc_fail_after(-1);
      std::string outcome = reply_text(reply_to(&inbound));
      we_inbound_destroy(&inbound);
      if (!refused) {
        EXPECT_EQ(outcome, expected);
        break;
      }
      bool internal = outcome == kInternalNoId || (kIds[k][0] && outcome == internal_with_id);
      saw_internal |= internal;
      EXPECT_TRUE(internal || outcome == kMalformed) << outcome;
      ASSERT_LT(n, 1000);
    }
    // A request with a correlation id copies it, and running out there is an internal error, not bad input.
    EXPECT_TRUE(saw_internal || !kIds[k][0]) << "no refusal during validation ended in internal_error";

    for (int n = 0;; ++n) {
      SCOPED_TRACE(n);
      we_inbound inbound;
      validate(payload, &inbound);
      we_alloc_fail_after(n);
      JsonObject* reply = reply_to(&inbound);
      bool refused = we_alloc_refused > 0;
      we_alloc_fail_after(-1);
      std::string outcome = reply_text(reply);
      we_inbound_destroy(&inbound);
      if (!refused) {
        EXPECT_EQ(outcome, expected);
        break;
      }
      EXPECT_EQ(outcome, "<null>");
      ASSERT_LT(n, 1000);
    }
  }
}

namespace {

// A sink that keeps every frame written to it.
std::string written;
int keep(we_os_handle, const void* bytes, size_t length) {
  written.append(static_cast<const char*>(bytes), length);
  return static_cast<int>(length);
}

// Builds a reply and sends it through the outbound path: the result, and what reached the stream.
int send_one(const std::string& id, size_t filler) {
  we_frame_writer writer;
  we_stream stream{0, nullptr, keep};
  if (we_frame_writer_init(&writer, &stream) != 0) return -9;
  we_protocol protocol;
  we_protocol_init(&protocol, nullptr, &writer, nullptr, nullptr);
  JsonObject* reply = nullptr;
  JsonObject result;
  JsonObject_init(&result);
  JsonValue value;
  JsonValue_init(&value);
  std::string text(filler, 'x');
  if (JsonValue_setString(&value, text.data(), text.size()) && JsonObject_appendMove(&result, "d", &value))
    reply = we_reply_success(id.c_str(), &result);
  JsonValue_destroy(&value);
  JsonObject_destroy(&result);
  int sent = we_protocol_enqueue_outbound(&protocol, reply);
  while (we_frame_writer_drain_once(&writer) > 0) {
  }
  we_frame_writer_destroy(&writer);
  return sent;
}

}  // namespace

TEST(FailureInjection, TheOutboundPathFailsCleanly) {
  struct Row {
    size_t filler;
    std::string frame_payload;
  };
  const Row kRows[] = {
      {3, R"({"i":"3.a","d":"xxx"})"},
      {1048576, R"({"i":"3.a","error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})"},
  };
  we_diag_set_sink([](void*, const char*, size_t) { return 0; }, nullptr);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.filler);
    int sent = 0;
    alloc_sweep(
        [&] {
          written.clear();
          sent = send_one("3.a", row.filler);
          return sent == WE_OUTBOUND_QUEUED;
        },
        [&](bool ok, const SweepRun& run) {
          if (!run.refused) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(written, frame(row.frame_payload));
            return;
          }
          // Refused: nothing half-written; either the frame went out whole or the path reported failure.
          EXPECT_TRUE(sent == WE_OUTBOUND_QUEUED || sent == WE_OUTBOUND_FAILED || sent == WE_OUTBOUND_REFUSED ||
                      sent == -9)
              << sent;
          if (sent == WE_OUTBOUND_QUEUED) {
            EXPECT_EQ(written, frame(row.frame_payload));
          } else {
            EXPECT_EQ(written, "");
          }
        });
  }
  we_diag_set_sink(nullptr, nullptr);
}

TEST(FailureInjection, TheWholeLoopEndsInAReplyOrAFatalEvent) {
  const std::vector<std::string> requests = {R"({"i":"1.a","c":10})", R"({"i":"1.b","c":1})",
                                             R"({"i":"1.c","c":10,"zz":0})", R"({"i":"1.d","a":"x"})"};
  std::string input = frame("") + frame("not json");
  for (const auto& r : requests) input += frame(r);
  HostRun good = run_host(input);
  ASSERT_EQ(good.status, 0);
  HostRun run;
  alloc_sweep(
      [&] {
        run = run_host(input);
        return run.status == 0 && run.out == good.out;
      },
      [&](bool ok, const SweepRun& sweep) {
        if (!sweep.refused) {
          EXPECT_TRUE(ok);
          return;
        }
        ASSERT_FALSE(run.log.empty());
        const std::string& last = run.log.back();
        if (run.status == 0) {
          // Every request still got one whole reply, some of them internal_error.
          EXPECT_EQ(frames_of(run.out).size(), good.out.empty() ? 0 : frames_of(good.out).size());
          EXPECT_EQ(last, line("shutdown_complete severity=info exitCode=0"));
        } else {
          // A payload buffer that cannot be allocated is an input error of the reader.
          EXPECT_TRUE(last == line("fatal_internal severity=error exitCode=1") ||
                      last == line("fatal_input_error severity=error exitCode=1") ||
                      last == line("fatal_write_failure severity=error exitCode=1") ||
                      last == line("fatal_dependency severity=error exitCode=1"))
              << sweep.budget << ": " << last;
        }
      });
}

TEST(FailureInjection, LockCreationFailureAtStartUpIsADependencyFailure) {
  HostRun run;
  primitive_sweep([&] {
    run = run_host(frame(R"({"i":"1.a","c":10})"));
    if (run.status != 0) {
      EXPECT_FALSE(run.log.empty());
      if (!run.log.empty()) {
        EXPECT_EQ(run.log.back(), line("fatal_dependency severity=error exitCode=1"));
      }
    }
    return run.status == 0;
  });
}
