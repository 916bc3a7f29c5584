// Caller orders, reader resolution and the list_readers reply over an injected adapter: the cases the rig cannot
// make on demand (33 callers, vanished readers by index, failed listings, exhausted memory).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/reply.h"
#include "json/json.h"
#include "pcsc/connect.h"
#include "pcsc/disconnect.h"
#include "pcsc/list_readers.h"
#include "pcsc/session.h"
#include "pcsc/watcher.h"
#include "support/alloc_sweep.h"
#include "support/reply_text.h"

namespace {

// Fills every identifier byte with the tag, so bytes[0] recovers the tag when a resolved
// identifier is checked.
we_reader_id id_of(uint8_t tag) {
  we_reader_id id{};
  memset(id.bytes, tag, sizeof id.bytes);
  return id;
}

// The buffer holds the encoded text and its terminator; the result is copied into a std::string
// before the buffer goes out of scope.
std::string text_of(const we_reader_id& id) {
  char text[WE_READER_ID_TEXT_LENGTH + 1];
  return we_reader_id_encode(&id, text);
}

// An adapter whose list operation hands out what the test put in.
struct ListingAdapter {
  we_pcsc_adapter ops{};
  std::vector<we_reader_info> readers;
  // The view handed to the command points into readers, so readers must not change while a
  // handed-out list is still in use.
  we_reader_list list{};
  we_pcsc_result result{};
  // When set, an OK result comes back with no list, which the command reports as a failure that is
  // not retryable.
  bool no_list = false;
  // Counts list calls, so a test can prove whether the adapter was consulted at all.
  int calls = 0;

  ListingAdapter() {
    ops.context = this;
    ops.list = [](we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list_out) {
      auto* self = static_cast<ListingAdapter*>(adapter->context);
      ++self->calls;
      *out = self->result;
      // The result is copied out first, so a failure is reported without the list pointer ever
      // being written.
      if (out->kind != WE_PCSC_OK || self->no_list) return;
      self->list = we_reader_list{self->readers.data(), self->readers.size()};
      *list_out = &self->list;
    };
  }
  // card_present follows whether an ATR was given, and atr_length is the given length, so a reader
  // added without an ATR shows an empty "a".
  void add(uint8_t tag, const char* name, std::vector<uint8_t> atr = {}) {
    we_reader_info info{};
    info.id = id_of(tag);
    info.name = name;
    info.card_present = !atr.empty();
    if (!atr.empty()) memcpy(info.atr, atr.data(), atr.size());
    info.atr_length = atr.size();
    readers.push_back(info);
  }
  // Removes only the first reader whose tag matches and keeps the others in order, as when a
  // reader vanishes from the service.
  void drop(uint8_t tag) {
    for (auto it = readers.begin(); it != readers.end(); ++it)
      if (it->id.bytes[0] == tag) {
        readers.erase(it);
        return;
      }
  }
};

// Wires one adapter, session table and caller-order store into the dispatch binding; the watcher
// stays unset unless a test sets it.
struct Commands : ::testing::Test {
  ListingAdapter adapter;
  we_session_table sessions{};
  we_caller_orders orders{};
  we_dispatch_context context{};

  // A failed init aborts the test here, before any command can touch an uninitialised table.
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&sessions), 0);
    we_caller_orders_init(&orders);
    context.binding.adapter = &adapter.ops;
    context.binding.sessions = &sessions;
    context.binding.caller_orders = &orders;
  }
  void TearDown() override {
    we_caller_orders_destroy(&orders);
    we_session_table_destroy(&sessions);
  }

  // Builds a list_readers request that borrows its strings; they are cast from const only because
  // the struct holds char pointers, and they must outlive the call.
  static we_inbound request(const char* correlation, int reference = WE_READER_REF_NONE, int64_t index = 0,
                            const char* reader_id = nullptr) {
    we_inbound inbound{};
    inbound.kind = WE_INBOUND_REQUEST;
    inbound.correlation_id = const_cast<char*>(correlation);
    inbound.has_command = true;
    inbound.command = WE_COMMAND_LIST_READERS;
    inbound.reader_reference = reference;
    inbound.reader_index = index;
    inbound.reader_id = const_cast<char*>(reader_id);
    return inbound;
  }

  std::string list_readers(const char* correlation) {
    we_inbound inbound = request(correlation);
    // handled_without_reply starts at 9, so the check below proves the handler cleared it.
    we_command_result out{nullptr, 9};
    we_command_list_readers(&out, &context, &inbound);
    EXPECT_EQ(out.handled_without_reply, 0);
    return reply_text(out.reply);
  }

  // "found <tag>", "rejected <code> <field>" or "pcsc <kind> <operation>".
  std::string resolve(uint32_t caller, int reference, int64_t index = 0, const char* reader_id = nullptr) {
    we_inbound inbound = request("1.r", reference, index, reader_id);
    we_reader_resolution r;
    we_command_resolve_reader(&r, &context.binding, caller, &inbound);
    switch (r.status) {
      case WE_RESOLVE_FOUND:
        // A resolved reader carries only its identifier, so its name is expected to be null.
        EXPECT_EQ(r.reader.name, nullptr);
        return "found " + std::to_string(r.reader.id.bytes[0]);
      case WE_RESOLVE_REJECTED:
        return std::string("rejected ") + we_error_code_name(r.error_code) + " " +
               (r.error_detail.field ? r.error_detail.field : "-");
      default:
        // Any other status is a PC/SC failure, printed with its numeric kind and its operation.
        return "pcsc " + std::to_string(r.pcsc_result.kind) + " " + r.pcsc_result.operation;
    }
  }
};

TEST_F(Commands, ListingRepliesInListOrder) {
  // An empty adapter list gives an empty "d" array; the next listing shows quotes escaped, UTF-8
  // kept as is, the ATR in upper-case hex and a null name as "".
  EXPECT_EQ(list_readers("1.a"), R"({"i":"1.a","d":[]})");
  adapter.add(1, "Reader \"A\" \xC3\xA9", {0x3B, 0x8f, 0x80});
  adapter.add(2, nullptr);
  EXPECT_EQ(list_readers("2.b"), R"({"i":"2.b","d":[{"n":"Reader \"A\" é","a":"3B8F80","readerId":")" +
                                     text_of(id_of(1)) + R"("},{"n":"","a":"","readerId":")" + text_of(id_of(2)) +
                                     R"("}]})");
}

TEST_F(Commands, FailedListingsAreMappedReplies) {
  // A failure with retryable set and code 0x8010001D is reported as retryable, with the code
  // written in decimal as 2148532253.
  adapter.result = we_pcsc_result{WE_PCSC_FAILURE, "list_readers", 0x8010001D, 1, nullptr};
  EXPECT_EQ(list_readers("1.a"), R"({"i":"1.a","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
                                 R"("detail":{"operation":"list_readers","retryable":true,"pcscCode":2148532253}}})");
  adapter.result = we_pcsc_result{};
  // An OK result that hands back no list is a failure that is not retryable, and resolving a
  // reader by index runs into the same failed listing.
  adapter.no_list = true;
  EXPECT_EQ(list_readers("1.b"), R"({"i":"1.b","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
                                 R"("detail":{"operation":"list_readers","retryable":false}}})");
  EXPECT_EQ(resolve(1, WE_READER_REF_INDEX), "pcsc 7 list_readers");
  // Without an adapter or a session table nothing is called.
  context.binding.sessions = nullptr;
  EXPECT_EQ(list_readers("1.c"),
            R"({"i":"1.c","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
            R"("detail":{"operation":"list_readers","reason":"adapter_unbound","retryable":false}}})");
  // Three adapter calls: the two listings above and the index resolution; the unbound listing made
  // none.
  EXPECT_EQ(adapter.calls, 3);
}

// While the watcher reports the service lost, the reader commands answer "retryable" without calling the adapter.
TEST_F(Commands, ALostServiceIsAnsweredWithoutTheAdapter) {
  adapter.add(1, "A", {0x3B, 0x00});
  we_watcher watcher{};  // never started: its available flag is 0, as during a recovery
  context.binding.watcher = &watcher;
  struct Row {
    uint64_t command;
    we_command_handler handler;
    const char* operation;
  };
  // All three reader commands are checked against the same watcher gate, each naming its own
  // operation in the reply.
  const Row rows[] = {{WE_COMMAND_LIST_READERS, we_command_list_readers, "list_readers"},
                      {WE_COMMAND_CONNECT, we_command_connect, "connect"},
                      {WE_COMMAND_DISCONNECT, we_command_disconnect, "disconnect"}};
  for (const Row& row : rows) {
    we_inbound inbound = request("1.a", WE_READER_REF_INDEX, 0);
    inbound.command = row.command;
    we_command_result out{nullptr, 9};
    row.handler(&out, &context, &inbound);
    EXPECT_EQ(reply_text(out.reply), std::string(R"({"i":"1.a","error":{"code":"pcsc_error",)") +
                                         R"("message":"PC/SC operation failed.","detail":{"operation":")" +
                                         row.operation + R"(","retryable":true}}})");
  }
  // None of the three handlers reached the adapter while the service was lost.
  EXPECT_EQ(adapter.calls, 0);
  // Once the flag is set, listing goes to the adapter again and its first reader is "A".
  watcher.available = 1;
  EXPECT_EQ(list_readers("1.b").rfind(R"({"i":"1.b","d":[{"n":"A")", 0), 0u);
}

// A caller keeps addressing readers by the order it last received; a vanished reader is not found, and a caller
// that never listed (or whose correlation id has no number) addresses the current list.
TEST_F(Commands, IndexesFollowTheCallersLastListing) {
  adapter.add(1, "R1", {0x3B, 0x00});
  adapter.add(2, "R2");
  // Caller 5 records the order R1, R2.
  list_readers("5.a");
  list_readers("x.a");  // no caller id: answered, not recorded
  // From here the current list is R2, R3, while caller 5 still holds R1, R2.
  adapter.drop(1);
  adapter.add(3, "R3");
  // Caller 6 never listed, so its indexes follow the current list R2, R3; every miss, including a
  // negative index, is reported against field "r".
  const struct {
    uint32_t caller;
    int64_t index;
    const char* outcome;
  } kCases[] = {
      {5, 0, "rejected reader_not_found r"},  // R1 is gone
      {5, 1, "found 2"},
      {5, 2, "rejected reader_not_found r"},  // R3 came after caller 5 listed
      {5, -1, "rejected reader_not_found r"},
      {6, 0, "found 2"},
      {6, 1, "found 3"},
      {6, 2, "rejected reader_not_found r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.caller) + " r " + std::to_string(c.index));
    EXPECT_EQ(resolve(c.caller, WE_READER_REF_INDEX, c.index), c.outcome);
  }
  // A new listing replaces caller 5's order with R2, R3, so index 1 now finds R3.
  list_readers("5.b");
  EXPECT_EQ(resolve(5, WE_READER_REF_INDEX, 1), "found 3");
}

TEST_F(Commands, IdentifiersAreDecodedThenLookedUp) {
  adapter.add(1, "R1");
  // The unlisted text decodes cleanly but names no reader, so it is not found; malformed texts
  // fail to decode first and are reported as invalid_request.
  const std::string listed = text_of(id_of(1)), unlisted = text_of(id_of(9));
  const struct {
    const char* reader_id;
    const char* outcome;
  } kCases[] = {
      {listed.c_str(), "found 1"},
      {unlisted.c_str(), "rejected reader_not_found readerId"},
      {"AAAAAAAAAAAAAAAAAAAAA", "rejected invalid_request readerId"},
      {"AAAAAAAAAAAAAAAAAAAAAAA", "rejected invalid_request readerId"},
      {"AAAAAAAAAAAAAAAAAAAA+A", "rejected invalid_request readerId"},
      {"", "rejected invalid_request readerId"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reader_id);
    EXPECT_EQ(resolve(1, WE_READER_REF_ID, 0, c.reader_id), c.outcome);
  }
  // A request that gives neither an index nor an identifier is rejected without naming a field.
  EXPECT_EQ(resolve(1, WE_READER_REF_NONE), "rejected invalid_request -");
}

// 32 callers fit; the 33rd takes the slot updated longest ago, and a refresh counts as an update.
TEST_F(Commands, TheThirtyThirdCallerTakesTheOldestSlot) {
  adapter.add(1, "R1");
  we_reader_list first{adapter.readers.data(), adapter.readers.size()};
  // Callers 100 to 131 fill all 32 slots in that order before caller 1 lists.
  for (uint32_t caller = 100; caller < 132; ++caller) we_caller_orders_publish(&orders, caller, &first);
  // Caller 1's listing is the 33rd publish, so it evicts caller 100, the slot published longest
  // ago.
  list_readers("1.a");  // the 33rd caller
  adapter.drop(1);
  adapter.add(2, "R2");
  we_reader_list current{adapter.readers.data(), adapter.readers.size()};
  // Returns the tag of the reader at index 0 for this caller, or -1 when resolution fails; a
  // caller without a slot resolves against the list passed in.
  const auto first_of = [&](uint32_t caller, const we_reader_list* list) {
    we_reader_id id{};
    return we_caller_orders_resolve(&orders, caller, 0, list, &id) == 0 ? int{id.bytes[0]} : -1;
  };
  EXPECT_EQ(first_of(100, &current), 2) << "caller 100 lost its slot and addresses the current list";
  EXPECT_EQ(first_of(101, &current), 1) << "caller 101 keeps its order";
  EXPECT_EQ(first_of(1, &current), 1);
  // Refreshing 101 makes 102 the oldest.
  we_caller_orders_publish(&orders, 101, &current);
  we_caller_orders_publish(&orders, 200, &current);
  // With a null list only callers that hold a slot can resolve; caller 101 now holds the R2 order,
  // caller 103 still the R1 order.
  EXPECT_EQ(first_of(101, nullptr), 2);
  EXPECT_EQ(first_of(103, nullptr), 1);
  EXPECT_EQ(first_of(102, nullptr), -1) << "caller 102 was evicted";
}

// Out of memory a publish changes nothing: the caller keeps its previous order and no other caller is evicted.
TEST_F(Commands, PublishOutOfMemoryKeepsEveryOrder) {
  adapter.add(1, "R1");
  adapter.add(2, "R2");
  we_reader_list first{adapter.readers.data(), adapter.readers.size()};
  // Every slot is filled with the order R1, R2; "swapped" is that order reversed, so a stored
  // publish shows up as tag 2 at index 0.
  for (uint32_t caller = 0; caller < WE_CALLER_ORDER_SLOTS; ++caller) we_caller_orders_publish(&orders, caller, &first);
  std::vector<we_reader_info> swapped = {adapter.readers[1], adapter.readers[0]};
  we_reader_list second{swapped.data(), swapped.size()};
  we_reader_id id{};
  // Each run checks that a publish either took full effect or left every order as it was; the run
  // succeeds only when both publishes took effect.
  alloc_sweep([&] {
    we_caller_orders_publish(&orders, 0, &second);   // an own slot
    we_caller_orders_publish(&orders, 99, &second);  // a newcomer that must evict someone
    // own is true only if caller 0's index 0 now names reader 2, meaning the swapped order was
    // stored.
    bool own = we_caller_orders_resolve(&orders, 0, 0, nullptr, &id) == 0 && id.bytes[0] == 2;
    bool newcomer = we_caller_orders_resolve(&orders, 99, 0, nullptr, &id) == 0;
    int evicted = 0;
    for (uint32_t caller = 1; caller < WE_CALLER_ORDER_SLOTS; ++caller)
      evicted += we_caller_orders_resolve(&orders, caller, 0, nullptr, &id) != 0;
    if (!own) {
      EXPECT_EQ(we_caller_orders_resolve(&orders, 0, 0, nullptr, &id), 0);
      EXPECT_EQ(id.bytes[0], 1) << "caller 0 keeps its previous order";
    }
    // A newcomer that got a slot must have evicted exactly one caller; one that did not must have
    // evicted none.
    EXPECT_EQ(evicted, newcomer ? 1 : 0);
    return own && newcomer;
  });
}

TEST_F(Commands, ListingOutOfMemoryIsInternalError) {
  adapter.add(1, "R1", {0x3B, 0x00});
  adapter.add(2, "R2");
  const std::string full = R"({"i":"7.a","d":[{"n":"R1","a":"3B00","readerId":")" + text_of(id_of(1)) +
                           R"("},{"n":"R2","a":"","readerId":")" + text_of(id_of(2)) + R"("}]})";
  alloc_sweep([&] {
    // Resets the orders on each run so that a publish from an earlier run cannot make published
    // true.
    we_caller_orders_destroy(&orders);
    we_caller_orders_init(&orders);
    we_inbound inbound = request("7.a");
    we_command_result out{nullptr, 9};
    we_command_list_readers(&out, &context, &inbound);
    if (!out.reply) return false;  // not even the internal_error reply could be built
    UTF8String text;
    UTF8String_init(&text);
    bool written = we_reply_serialize(out.reply, &text);
    std::string got = written ? std::string(UTF8String_view(&text)) : "";
    UTF8String_destroy(&text);
    we_reply_destroy(out.reply);
    we_reader_id id{};
    // The caller number 7 comes from the correlation id "7.a", and its order must be recorded only
    // alongside the full reply.
    bool published = we_caller_orders_resolve(&orders, 7, 0, nullptr, &id) == 0;
    const std::string fallback = R"({"i":"7.a","error":{"code":"internal_error","message":"Internal bridge error."}})";
    // "" when the reply could not be written out under the budget.
    EXPECT_TRUE(got == full || got == fallback || got.empty()) << got;
    if (got == fallback) {
      EXPECT_FALSE(published) << "an order recorded for a listing the caller never received";
    }
    // A run counts as success only when the full listing was written out and the order was
    // recorded.
    return got == full && published;
  });
}

}  // namespace
