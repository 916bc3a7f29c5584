// The protocol loop in process, over pipes, with an injected fake PC/SC adapter: dispatch, acknowledgements,
// oversized replies, unbound PC/SC commands, and every start-up ending.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/key_store.h"
#include "foundation/alloc.h"
#include "host/reply.h"
#include "host/runtime.h"
#include "host_fixture.h"
#include "json/json.h"
#include "support/test_pipe.h"

namespace {

// Expected reply to a command 10 request with correlation id 1.a; several tests compare reply
// frames against this text.
const std::string kVersion = R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";

// Builds the expected frame_sent line for a reply, where frameBytes is the byte length of the
// reply's JSON text. For example, a 90-character reply gives frameBytes=90.
std::string sent(const std::string& reply) {
  return line("frame_sent severity=info frameBytes=" + std::to_string(reply.size()) + " direction=out");
}

// A success reply {"i":ID,"d":"xxx…"} of about the given size; without "i" when id is null.
JsonObject* big_reply(const char* id, size_t size) {
  // Local result object that holds only the "d" filler. It is destroyed at the end of this
  // function, after the reply has been built from it.
  JsonObject result;
  JsonObject_init(&result);
  // The filler alone is size bytes long, so the serialised reply is larger than size by the keys,
  // quotes and braces. For example, 1048577 already puts the "d" value one byte past 1048576.
  std::string filler(size, 'x');
  JsonValue value;
  JsonValue_init(&value);
  EXPECT_TRUE(JsonValue_setString(&value, filler.data(), filler.size()));
  EXPECT_TRUE(JsonObject_appendMove(&result, "d", &value));
  JsonObject* reply = nullptr;
  // With an id, the success builder adds "i". Without one, a hand-made copy of result is used, so
  // the reply has no "i" key at all.
  if (id) {
    reply = we_reply_success(id, &result);
  } else {
    // Built by hand with we_malloc and a copy of result, so this reply carries only the "d" key.
    reply = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
    JsonObject_init(reply);
    EXPECT_TRUE(JsonObject_copy(reply, &result));
  }
  JsonObject_destroy(&result);
  return reply;
}

// Test handlers fill *out and return it. The second field marks an answer that comes later:
// nullptr with 1 sends nothing and the loop goes on (answered_later), while nullptr with 0 ends
// the host (no_reply). This handler echoes the request's id, so the replacement error keeps "5.a".
we_command_result* oversized_with_id(we_command_result* out, we_dispatch_context*, const we_inbound* inbound) {
  *out = we_command_result{big_reply(inbound->correlation_id, 1048577), 0};
  return out;
}
// A 2 MiB reply with no "i". The loop logs reply_replaced_too_large for it but sends no frame, as
// the expected log for 5.b shows.
we_command_result* oversized_without_id(we_command_result* out, we_dispatch_context*, const we_inbound*) {
  *out = we_command_result{big_reply(nullptr, 2 * 1048576), 0};
  return out;
}
// The reply is oversized through its id alone, an id of just over 1 MiB with only 10 filler bytes.
// The replacement error cannot carry that id and goes out with "i":null.
we_command_result* oversized_id(we_command_result* out, we_dispatch_context*, const we_inbound*) {
  std::string id = "9." + std::string(1048576, 'q');
  *out = we_command_result{big_reply(id.c_str(), 10), 0};
  return out;
}
// Stands for a transmit that will answer later. Nothing is sent or logged for 5.d, and the loop
// goes straight on to 5.e.
we_command_result* answered_later(we_command_result* out, we_dispatch_context*, const we_inbound*) {
  *out = we_command_result{nullptr, 1};
  return out;
}
// Returns neither a reply nor a later answer, which the loop treats as fatal.
we_command_result* no_reply(we_command_result* out, we_dispatch_context*, const we_inbound*) {
  *out = we_command_result{nullptr, 0};
  return out;
}

}  // namespace

// Each command number reaches its handler. The fake adapter lists successfully but yields no
// readers, so every reader command fails at list_readers. The last frame has no "c" and acts as an
// acknowledgement while none is pending.
TEST(ProtocolLoop, DispatchesVersionReaderCommandsTransmitAndAcknowledgements) {
  FakeAdapter adapter;
  HostSetup setup;
  setup.adapter = &adapter;
  // Commands used: 10 version, 1 list readers, 2 connect, 3 disconnect, 4 transmit. The "a" of 1.e
  // is a well-formed envelope: 24 hex characters followed by 24 base64 characters.
  std::string input = frame(R"({"i":"1.a","c":10})") + frame(R"({"i":"1.b","c":1})") +
                      frame(R"({"i":"1.c","c":2,"r":0})") + frame(R"({"i":"1.d","c":3,"readerId":"abcdefgh"})") +
                      frame(R"({"i":"1.e","c":4,"r":1,"a":"0123456789abcdef01234567QUJDREVGR0hJSktMTU5PUFFS"})") +
                      frame(R"({"i":"1.f","a":"yes"})");
  // All six frames are read from one input; the end of input then ends the loop with status 0.
  HostRun run = run_host(input, setup);
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> replies = {
      kVersion,
      // The fake adapter lists successfully but hands out no list.
      R"({"i":"1.b","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
      R"("detail":{"operation":"list_readers","retryable":false}}})",
      // connect, disconnect and transmit resolve their reader through the same listing first.
      R"({"i":"1.c","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
      R"("detail":{"operation":"list_readers","retryable":false}}})",
      R"({"i":"1.d","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
      R"("detail":{"operation":"list_readers","retryable":false}}})",
      R"({"i":"1.e","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
      R"("detail":{"operation":"list_readers","retryable":false}}})",
      R"({"i":"1.f","error":{"code":"invalid_request","message":"Invalid request.",)"
      R"("detail":{"reason":"acknowledgement_not_pending"}}})",
  };
  // One reply per request, in arrival order. The adapter sees five list calls: one at start-up and
  // one for each of the four reader commands. The version and acknowledgement frames make no
  // adapter call.
  EXPECT_EQ(frames_of(run.out), replies);
  // Stopping the watcher cancels its wait before the context is released.
  EXPECT_EQ(adapter.calls,
            (std::vector<std::string>{"establish", "list", "list", "list", "list", "list", "cancel", "release"}));
  // frameBytes counts the request's JSON text. For example, {"i":"1.a","c":10} is 18 bytes. The
  // 1.f frame has no command field, so its line carries no command=.
  const std::vector<std::string> log = {
      line("pcsc_context_established severity=info"),
      line("pcsc_watch_fallback severity=info"),
      line("host_started severity=info"),
      line("frame_received severity=info frameBytes=18 direction=in command=10 correlationId=1.a"),
      sent(replies[0]),
      line("frame_received severity=info frameBytes=17 direction=in command=1 correlationId=1.b"),
      sent(replies[1]),
      line("frame_received severity=info frameBytes=23 direction=in command=2 correlationId=1.c"),
      sent(replies[2]),
      line("frame_received severity=info frameBytes=39 direction=in command=3 correlationId=1.d"),
      sent(replies[3]),
      line("frame_received severity=info frameBytes=78 direction=in command=4 correlationId=1.e"),
      sent(replies[4]),
      line("frame_received severity=info frameBytes=21 direction=in correlationId=1.f"),
      sent(replies[5]),
      line("shutdown_complete severity=info exitCode=0"),
  };
  // Every frame_received line is followed directly by its frame_sent line, because each reply here
  // is sent at once.
  EXPECT_EQ(run.log, log);
}

// Replaced replies keep the request id where possible. A reply without an id is dropped after the
// warning, and a deferred answer produces nothing.
TEST(ProtocolLoop, OversizedRepliesAreReplacedOrDropped) {
  HostSetup setup;
  // after_start runs once the host is up and swaps the four PC/SC handlers in app->dispatch, so
  // those commands never reach the adapter.
  setup.after_start = [](we_app* app) {
    app->dispatch.list_readers = oversized_with_id;
    app->dispatch.connect = oversized_without_id;
    app->dispatch.disconnect = oversized_id;
    app->dispatch.transmit = answered_later;
  };
  std::string input = frame(R"({"i":"5.a","c":1})") + frame(R"({"i":"5.b","c":2,"r":0})") +
                      frame(R"({"i":"5.c","c":3,"r":0})") +
                      frame(R"({"i":"5.d","c":4,"r":0,"a":"0123456789abcdef01234567QUJDREVGR0hJSktMTU5PUFFS"})") +
                      frame(R"({"i":"5.e","c":10})");
  HostRun run = run_host(input, setup);
  // Oversized replies are not fatal: the loop goes on to answer 5.e and exits with 0.
  EXPECT_EQ(run.status, 0);
  const std::string too_large_5a =
      R"({"i":"5.a","error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})";
  const std::string too_large_null =
      R"({"i":null,"error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})";
  const std::string version_5e =
      R"({"i":"5.e","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";
  // Only three frames go out. 5.b's replacement is dropped, 5.c's replacement goes out with a null
  // id, and 5.d is deferred.
  EXPECT_EQ(frames_of(run.out), (std::vector<std::string>{too_large_5a, too_large_null, version_5e}));
  // This warning appears once each for 5.a, 5.b and 5.c, and always before any frame_sent for that
  // request.
  const std::string replaced = line("reply_replaced_too_large severity=warning direction=out");
  const std::vector<std::string> log = {
      line("pcsc_context_established severity=info"),
      line("pcsc_watch_fallback severity=info"),
      line("host_started severity=info"),
      line("frame_received severity=info frameBytes=17 direction=in command=1 correlationId=5.a"),
      replaced,
      sent(too_large_5a),
      line("frame_received severity=info frameBytes=23 direction=in command=2 correlationId=5.b"),
      replaced,
      line("frame_received severity=info frameBytes=23 direction=in command=3 correlationId=5.c"),
      replaced,
      sent(too_large_null),
      line("frame_received severity=info frameBytes=78 direction=in command=4 correlationId=5.d"),
      line("frame_received severity=info frameBytes=18 direction=in command=10 correlationId=5.e"),
      sent(version_5e),
      line("shutdown_complete severity=info exitCode=0"),
  };
  EXPECT_EQ(run.log, log);
}

// The first frame's handler returns nothing, so the host stops before reading 6.b.
TEST(ProtocolLoop, AHandlerWithoutReplyEndsTheHost) {
  HostSetup setup;
  setup.after_start = [](we_app* app) { app->dispatch.list_readers = no_reply; };
  HostRun run = run_host(frame(R"({"i":"6.a","c":1})") + frame(R"({"i":"6.b","c":10})"), setup);
  EXPECT_EQ(run.status, 1);
  // No frame at all is written, not even an error for 6.a.
  EXPECT_EQ(run.out, "");
  ASSERT_FALSE(run.log.empty());
  // Only the last log line is checked; it carries the fatal event and exit code 1.
  EXPECT_EQ(run.log.back(), line("fatal_internal severity=error exitCode=1"));
}

// Drives the loop without run_host: raw pipes are wrapped as we_stream, the app is opened on them,
// its writer is started, and the loop runs until end of input.
TEST(ProtocolLoop, EmbeddersDriveTheLoopOverTheirOwnStreams) {
  int in[2], out[2];
  ASSERT_EQ(test_pipe(in), 0);
  ASSERT_EQ(test_pipe(out), 0);
  std::string request = frame(R"({"i":"1.a","c":10})");
  // The whole request is written and the write end closed before the loop runs, so the loop sees
  // end of input right after one frame.
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<int>(request.size()));
  close(in[1]);
  we_stream input, output;
  we_os_fd_stream(in[0], &input);
  we_os_fd_stream(out[1], &output);
  // Read while the host writes: a flush on a Windows pipe waits until the reader has taken the bytes.
  std::string written;
  // Drains the output pipe until read returns 0, which only happens once every write end of that
  // pipe is closed.
  std::thread reader([fd = out[0], &written] {
    char buffer[512];
    int got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(got));
  });
  // The app is initialised before being opened on the two streams.
  auto* app = new we_app;
  we_app_init(app);
  ASSERT_EQ(we_app_open(app, &input, &output), 0);
  // The writer must run before the loop, since replies are written through it.
  ASSERT_EQ(we_app_start_writer(app), 0);
  we_protocol_outcome outcome = we_protocol_run_until_eof(&app->protocol);
  EXPECT_EQ(outcome.ending, WE_PROTOCOL_END_OF_INPUT);
  // The app is closed before the test closes out[1]. Only after that can the reader thread see end
  // of file and be joined.
  we_app_close(app);
  delete app;
  close(out[1]);
  reader.join();
  // Exactly one framed version reply was written.
  EXPECT_EQ(written, frame(kVersion));
  close(in[0]);
  close(out[0]);
}

// A key store that cannot be used adds a warning during start-up, but the host still starts,
// answers and exits with 0.
TEST(StartUp, AnUnavailableKeyStoreIsOnlyAWarning) {
  HostSetup setup;
  setup.key_store = we_key_store_unavailable();
  HostRun run = run_host(frame(R"({"i":"1.a","c":10})"), setup);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(frames_of(run.out), std::vector<std::string>{kVersion});
  // Only the first four start-up lines are compared; the warning sits between pcsc_watch_fallback
  // and host_started.
  ASSERT_GE(run.log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(run.log.begin(), run.log.begin() + 4),
            (std::vector<std::string>{line("pcsc_context_established severity=info"),
                                      line("pcsc_watch_fallback severity=info"),
                                      line("key_store_unavailable severity=warning reason=unsupported_platform"),
                                      line("host_started severity=info")}));
}

// Each start-up row ends either in one fatal line with status 1, or in a normal start and shutdown
// on empty input with status 0.
TEST(StartUp, EveryEndingHasItsEventAndStatus) {
  // stream_check and dependency are what the injected checks return. A nonzero stream check (2
  // here) or a dependency start of -1 ends start-up before any adapter call.
  struct Row {
    const char* name;
    int stream_check;
    int dependency;
    we_pcsc_result establish;
    we_pcsc_result list;
    std::vector<std::string> log;
    std::vector<std::string> calls;
  };
  // A successful establish and list result with no code.
  const we_pcsc_result ok_establish{WE_PCSC_OK, "establish_context", 0, 0, nullptr};
  const we_pcsc_result ok_list{WE_PCSC_OK, "list_readers", 0, 0, nullptr};
  const std::string started = line("host_started severity=info");
  const std::string shutdown = line("shutdown_complete severity=info exitCode=0");
  const std::string established = line("pcsc_context_established severity=info");
  const std::string fallback = line("pcsc_watch_fallback severity=info");
  // A failed listing whose fourth field is 1 still lets the host start, while the same listing
  // with 0 is fatal. pcscCode is logged as an unsigned decimal: 0x8010001D prints as 2148532253
  // and 0x80100001 as 2148532225. A code of 0 leaves pcscCode out.
  const Row kRows[] = {
      {"streams unusable", 2, 0, ok_establish, ok_list, {line("fatal_invalid_streams severity=error exitCode=1")}, {}},
      {"cryptographic library fails",
       0,
       -1,
       ok_establish,
       ok_list,
       {line("fatal_dependency severity=error exitCode=1")},
       {}},
      {"no service",
       0,
       0,
       {WE_PCSC_FAILURE, "establish_context", 0x8010001D, 1, nullptr},
       ok_list,
       {line("fatal_pcsc_unavailable severity=error pcscOperation=establish_context pcscCode=2148532253 "
             "exitCode=1")},
       {"establish", "release"}},
      {"context refused without a code",
       0,
       0,
       {WE_PCSC_FAILURE, "establish_context", 0, 0, nullptr},
       ok_list,
       {line("fatal_pcsc_unavailable severity=error pcscOperation=establish_context exitCode=1")},
       {"establish", "release"}},
      {"first listing fails",
       0,
       0,
       ok_establish,
       {WE_PCSC_FAILURE, "list_readers", 0x80100001, 0, nullptr},
       {line("fatal_pcsc_unavailable severity=error pcscOperation=list_readers pcscCode=2148532225 exitCode=1")},
       {"establish", "list", "release"}},
      {"service lost at the first listing",
       0,
       0,
       ok_establish,
       {WE_PCSC_FAILURE, "list_readers", 0x8010001D, 1, nullptr},
       {established, fallback, started, shutdown},
       {"establish", "list", "cancel", "release"}},
      {"no readers",
       0,
       0,
       ok_establish,
       ok_list,
       {established, fallback, started, shutdown},
       {"establish", "list", "cancel", "release"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A fresh adapter for each row, so its recorded calls belong to that row only.
    FakeAdapter adapter;
    adapter.establish_result = row.establish;
    adapter.list_result = row.list;
    HostSetup setup;
    setup.adapter = &adapter;
    // Copied into locals so that each lambda captures plain ints by value.
    int stream_check = row.stream_check, dependency = row.dependency;
    setup.stream_check = [stream_check] { return stream_check; };
    setup.dependency_start = [dependency] { return dependency; };
    // Empty input: a host that starts reaches end of input at once.
    HostRun run = run_host("", setup);
    // A row counts as started when its expected log ends with shutdown_complete. Its bootstrap and
    // status are then 0, and 1 otherwise.
    bool up = row.log.back() == shutdown;
    EXPECT_EQ(run.bootstrap, up ? 0 : 1);
    EXPECT_EQ(run.status, up ? 0 : 1);
    EXPECT_EQ(run.out, "");
    // The watcher meets the lost service too and starts recovering, unless the end of input stops it first.
    std::vector<std::string> log;
    // Recovery retries depend on timing, so they are dropped. A service-lost line may or may not
    // appear, but if it does, its text must match exactly.
    for (const std::string& entry : run.log) {
      if (entry.rfind("event=pcsc_recovery_retry ", 0) == 0) continue;
      if (entry.rfind("event=pcsc_service_lost ", 0) == 0) {
        EXPECT_EQ(entry, line("pcsc_service_lost severity=error pcscOperation=list_readers pcscCode=2148532253"));
        continue;
      }
      log.push_back(entry);
    }
    EXPECT_EQ(log, row.log);
    // A failed establish is still followed by a release. cancel appears only in rows where the
    // host came up.
    EXPECT_EQ(adapter.calls, row.calls);
  }
}
