// connect and disconnect over an injected adapter: the fault paths the rig cannot make on demand (a failing
// connect or disconnect, memory running out while the replies are built).
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "host/reply.h"
#include "json/json.h"
#include "pcsc/connect.h"
#include "pcsc/disconnect.h"
#include "pcsc/list_readers.h"
#include "pcsc/session.h"
#include "support/alloc_sweep.h"
#include "support/reply_text.h"

namespace {

// One reader holding a card; connect and disconnect answer what the test sets and count their calls.
struct CardAdapter {
  // Callbacks the commands call; each one finds this object again through ops.context, which the
  // constructor sets to this.
  we_pcsc_adapter ops{};
  we_reader_info reader{};
  // A one-entry list pointing at reader, so the list callback returns the same entry on every call
  // without allocating.
  we_reader_list list{&reader, 1};
  we_pcsc_result connect_result{};
  we_pcsc_result disconnect_result{};
  int connects = 0;
  int disconnects = 0;
  // Connections handed out and not yet disconnected; TearDown expects zero, so a session left
  // behind by a test shows up there.
  int open = 0;
  // Only the address of this byte is used, as the opaque connection handle; its value is never
  // read.
  char connection_token = 0;

  CardAdapter() {
    memset(reader.id.bytes, 7, sizeof reader.id.bytes);
    reader.name = "Card Reader";
    reader.card_present = 1;
    // The same ATR that kConnected expects as "3B80800101".
    const uint8_t atr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
    memcpy(reader.atr, atr, sizeof atr);
    reader.atr_length = sizeof atr;
    ops.context = this;
    ops.list = [](we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list_out) {
      *out = we_pcsc_result{};
      *list_out = &static_cast<CardAdapter*>(adapter->context)->list;
    };
    ops.connect = [](we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t, const uint8_t*, int, uint64_t,
                     we_pcsc_connection** connection, we_pcsc_connect_info* info) {
      auto* self = static_cast<CardAdapter*>(adapter->context);
      ++self->connects;
      *out = self->connect_result;
      // A failed connect leaves connection and info untouched and does not count as open, so only
      // successful connects need a matching disconnect.
      if (out->kind != WE_PCSC_OK) return;
      *info = we_pcsc_connect_info{};
      info->protocol = 2;
      *connection = reinterpret_cast<we_pcsc_connection*>(&self->connection_token);
      ++self->open;
    };
    ops.disconnect = [](we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t, we_pcsc_connection*, int) {
      auto* self = static_cast<CardAdapter*>(adapter->context);
      ++self->disconnects;
      // open drops even when disconnect_result reports a failure, which lets the tests check that
      // a failed disconnect still ends the session.
      --self->open;
      *out = self->disconnect_result;
    };
  }
};

struct ConnectCommands : ::testing::Test {
  CardAdapter adapter;
  we_session_table sessions{};
  we_caller_orders orders{};
  we_dispatch_context context{};

  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&sessions), 0);
    we_caller_orders_init(&orders);
    context.binding.adapter = &adapter.ops;
    context.binding.sessions = &sessions;
    context.binding.caller_orders = &orders;
  }
  void TearDown() override {
    // Sessions still open are disconnected through the adapter before the check, so open must
    // return to zero unless something leaked.
    we_session_close_all(&sessions, &adapter.ops);
    EXPECT_EQ(adapter.open, 0);
    we_caller_orders_destroy(&orders);
    we_session_table_destroy(&sessions);
  }

  // Builds a request for reader index index, defaulting to 0, with exclusive sharing; the command
  // code is chosen by comparing the handler pointer with we_command_connect.
  std::string run(we_command_handler handler, const char* correlation, int64_t index = 0) {
    we_inbound inbound{};
    inbound.kind = WE_INBOUND_REQUEST;
    inbound.correlation_id = const_cast<char*>(correlation);
    inbound.has_command = true;
    inbound.command = handler == we_command_connect ? WE_COMMAND_CONNECT : WE_COMMAND_DISCONNECT;
    inbound.reader_reference = WE_READER_REF_INDEX;
    inbound.reader_index = index;
    inbound.share_mode = WE_SHARE_EXCLUSIVE;
    // handled_without_reply starts at 9, so the check below passes only if the handler sets it to
    // 0.
    we_command_result out{nullptr, 9};
    handler(&out, &context, &inbound);
    EXPECT_EQ(out.handled_without_reply, 0);
    return reply_text(out.reply);
  }
};

// Matches only a successful connect for correlation "1.a": the reader's ATR, a 43-character
// URL-safe nonce and a next counter of 1.
const std::regex kConnected(
    R"re(\{"i":"1\.a","d":"3B80800101","sessionNonce":"[A-Za-z0-9_-]{43}","nextSessionCounter":1\})re");

TEST_F(ConnectCommands, AdapterFailuresAreMappedReplies) {
  // 0x8010000B is 2148532235 in decimal, the pcscCode the reply must carry.
  adapter.connect_result = we_pcsc_result{WE_PCSC_SHARING_VIOLATION, "connect", 0x8010000B, 0, nullptr};
  EXPECT_EQ(run(we_command_connect, "1.a"),
            R"({"i":"1.a","error":{"code":"sharing_violation","message":)"
            R"("Reader is in use.","detail":{"operation":"connect","pcscCode":2148532235}}})");
  adapter.connect_result = we_pcsc_result{};
  EXPECT_TRUE(std::regex_match(run(we_command_connect, "1.a"), kConnected));
  // A failed disconnect is reported, and the session is gone all the same.
  adapter.disconnect_result = we_pcsc_result{WE_PCSC_FAILURE, "disconnect", 0x80100003, 1, nullptr};
  // 0x80100003 is 2148532227; the fourth field, 1, shows up as "retryable":true.
  EXPECT_EQ(run(we_command_disconnect, "1.b"), R"({"i":"1.b","error":{"code":"pcsc_error","message":)"
                                               R"("PC/SC operation failed.","detail":{"operation":"disconnect",)"
                                               R"("retryable":true,"pcscCode":2148532227}}})");
  EXPECT_EQ(adapter.open, 0);
  // The failed disconnect removed the session, so a second disconnect finds no connection.
  EXPECT_EQ(run(we_command_disconnect, "1.c"), R"({"i":"1.c","error":{"code":"invalid_request","message":)"
                                               R"("Invalid request.","detail":{"reason":"connection_required"}}})");
  // A correlation id without a caller number cannot own a connection.
  EXPECT_EQ(run(we_command_connect, "x.a"), R"({"i":"x.a","error":{"code":"internal_error","message":)"
                                            R"("Internal bridge error."}})");
  // Only the two connects for "1.a" reached the adapter; "x.a" was refused before any connect.
  EXPECT_EQ(adapter.connects, 2);
}

// Out of memory a connect answers internal_error (or nothing at all), and the card session it opened stays with
// its caller: the next connect reuses it without another PC/SC connect.
TEST_F(ConnectCommands, ConnectOutOfMemoryKeepsTheSession) {
  // The lambda returns whether this run produced the full connect reply; any other reply must be
  // one of the internal-error forms.
  alloc_sweep([&] {
    std::string reply = run(we_command_connect, "1.a");
    bool ok = std::regex_match(reply, kConnected);
    if (!ok) {
      EXPECT_TRUE(reply == "<null>" || reply == "<unserialisable>" ||
                  reply == R"({"i":"1.a","error":{"code":"internal_error","message":"Internal bridge error."}})")
          << reply;
    }
    // A session opened in an earlier run is reused, so the adapter never sees more than one
    // connect.
    EXPECT_LE(adapter.connects, 1);
    return ok;
  });
  EXPECT_EQ(adapter.connects, 1);
}

// Every run starts from an open session, connected outside the budget, so only the disconnect is refused memory.
TEST_F(ConnectCommands, DisconnectOutOfMemoryStillClosesTheSession) {
  // Connected before the sweep so the first run has a session to close.
  ASSERT_TRUE(std::regex_match(run(we_command_connect, "1.a"), kConnected));
  alloc_sweep(
      [&] {
        std::string reply = run(we_command_disconnect, "1.d");
        EXPECT_EQ(adapter.open, 0);
        bool ok = reply == R"({"i":"1.d"})";
        if (!ok) {
          EXPECT_TRUE(reply == "<null>" || reply == "<unserialisable>" ||
                      reply == R"({"i":"1.d","error":{"code":"internal_error","message":"Internal bridge error."}})")
              << reply;
        }
        return ok;
      },
      [&](bool ok, const SweepRun& sweep) {
        // A run succeeds exactly when no allocation was refused.
        EXPECT_EQ(ok, !sweep.refused) << "budget " << sweep.budget;
        if (sweep.refused) {
          // A refused run still closed the session, so it is reconnected here for the next run.
          EXPECT_TRUE(std::regex_match(run(we_command_connect, "1.a"), kConnected));
        }
      });
  // Every adapter connect was matched by one disconnect.
  EXPECT_EQ(adapter.disconnects, adapter.connects);
}

}  // namespace
