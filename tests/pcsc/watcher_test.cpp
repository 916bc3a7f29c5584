// The reader watcher over a scripted PC/SC service: which listing changes become which events and in what order,
// recovery of a lost service with its back-off and log lines, stopping (at once during a back-off, and when a
// cancel is lost), the availability the handlers see, and running out of memory while publishing. The real
// service, with a real card and a real pcscd killed and restarted, is in watcher_process_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "host/diag.h"
#include "json/json.h"
#include "pcsc/events.h"
#include "pcsc/watcher.h"
#include "support/alloc_sweep.h"

namespace {

using namespace std::chrono_literals;

struct Reader {
  std::string name;
  std::string atr;  // raw bytes; empty: no card
};

we_pcsc_result ok(const char* operation) {
  return we_pcsc_result{WE_PCSC_OK, operation, 0, 0, nullptr};
}

we_pcsc_result lost(const char* operation, uint64_t code, we_pcsc_kind kind = WE_PCSC_FAILURE) {
  return we_pcsc_result{kind, operation, code, kind == WE_PCSC_FAILURE ? 1u : 0u, nullptr};
}

// A PC/SC service the test changes at will. A wait returns when the readers changed since the last wait returned,
// when cancelled, or with the next scripted failure.
class ScriptedService {
 public:
  ScriptedService() {
    table_.context = this;
    table_.establish = [](we_pcsc_result* out, we_pcsc_adapter* a) { self(a)->establish(out); };
    table_.release = [](we_pcsc_result* out, we_pcsc_adapter* a) { self(a)->release(out); };
    table_.list = [](we_pcsc_result* out, we_pcsc_adapter* a, we_reader_list** list) { self(a)->list(out, list); };
    table_.wait = [](we_pcsc_result* out, we_pcsc_adapter* a, uint64_t, uint32_t* event) { self(a)->wait(out, event); };
    table_.cancel = [](we_pcsc_result* out, we_pcsc_adapter* a) { self(a)->cancel(out); };
  }

  we_pcsc_adapter* adapter() { return &table_; }

  void set_readers(std::vector<Reader> readers) {
    std::lock_guard<std::mutex> hold(mutex_);
    readers_ = std::move(readers);
    ++version_;
    changed_.notify_all();
  }
  void fail_next_wait(we_pcsc_result result) {
    std::lock_guard<std::mutex> hold(mutex_);
    wait_failures_.push_back(result);
    changed_.notify_all();
  }
  void fail_next_lists(std::vector<we_pcsc_result> results) {
    std::lock_guard<std::mutex> hold(mutex_);
    list_failures_.insert(list_failures_.end(), results.begin(), results.end());
  }
  void fail_next_establishes(int count, we_pcsc_result result) {
    std::lock_guard<std::mutex> hold(mutex_);
    establish_failures_ = count;
    establish_failure_ = result;
  }
  // Establish blocks until opened again.
  void hold_establish(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    establish_held_ = hold;
    changed_.notify_all();
  }
  void lose_cancels(int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    cancels_to_lose_ = count;
  }
  // The allocation budget of the watcher thread from the end of the next listing to the next wait.
  void budget_after_next_list(int budget) {
    std::lock_guard<std::mutex> hold(mutex_);
    budget_ = budget;
  }
  int refused_before_last_wait() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refused_;
  }

  // Blocks until the watcher has entered its wait `count` times in all (it has handled what came before).
  bool until_waits(int count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return entered_.wait_for(hold, timeout, [&] { return waits_ >= count; });
  }
  int waits() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waits_;
  }
  bool until_establishing(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return entered_.wait_for(hold, timeout, [&] { return establishing_; });
  }
  int establishes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return establishes_;
  }
  bool established() {
    std::lock_guard<std::mutex> hold(mutex_);
    return established_;
  }

 private:
  static ScriptedService* self(we_pcsc_adapter* adapter) { return static_cast<ScriptedService*>(adapter->context); }

  void establish(we_pcsc_result* out) {
    std::unique_lock<std::mutex> hold(mutex_);
    ++establishes_;
    establishing_ = true;
    entered_.notify_all();
    changed_.wait(hold, [&] { return !establish_held_; });
    establishing_ = false;
    if (establish_failures_ > 0) {
      --establish_failures_;
      *out = establish_failure_;
      return;
    }
    established_ = true;
    first_list_ = true;
    *out = ok("establish_context");
  }

  void release(we_pcsc_result* out) {
    std::lock_guard<std::mutex> hold(mutex_);
    established_ = false;
    *out = ok("release_context");
  }

  void list(we_pcsc_result* out, we_reader_list** list) {
    std::lock_guard<std::mutex> hold(mutex_);
    *list = nullptr;
    if (!list_failures_.empty()) {
      *out = list_failures_.front();
      list_failures_.pop_front();
      return;
    }
    if (!established_) {
      *out = lost("list_readers", 0);
      return;
    }
    // Test storage, not the heap the budget governs: only the watcher's own allocations meet the budget.
    names_.clear();
    for (const Reader& r : readers_) names_.push_back(r.name);
    infos_.assign(readers_.size(), we_reader_info{});
    for (size_t k = 0; k < readers_.size(); ++k) {
      we_reader_info& info = infos_[k];
      info.id = id_for(readers_[k].name);
      info.name = names_[k].c_str();
      info.card_present = readers_[k].atr.empty() ? 0 : 1;
      info.atr_length = readers_[k].atr.size();
      memcpy(info.atr, readers_[k].atr.data(), readers_[k].atr.size());
    }
    listed_ = we_reader_list{infos_.data(), infos_.size()};
    // Like the service, a wait compares against what the first listing of a context saw.
    if (first_list_) seen_ = version_;
    first_list_ = false;
    *list = &listed_;
    *out = ok("list_readers");
    if (budget_ >= 0) {
      we_alloc_fail_after_here(budget_);
      budget_ = -1;
    }
  }

  void wait(we_pcsc_result* out, uint32_t* event) {
    std::unique_lock<std::mutex> hold(mutex_);
    refused_ = we_alloc_refused_here;
    we_alloc_fail_after_here(-1);
    ++waits_;
    entered_.notify_all();
    changed_.wait(hold, [&] { return cancel_pending_ || seen_ != version_ || !wait_failures_.empty(); });
    if (!wait_failures_.empty()) {
      *out = wait_failures_.front();
      wait_failures_.pop_front();
      return;
    }
    *out = ok("wait_status");
    if (cancel_pending_) {
      cancel_pending_ = false;
      *event = WE_PCSC_WAIT_CANCELLED;
      return;
    }
    seen_ = version_;
    *event = WE_PCSC_WAIT_CHANGED;
  }

  void cancel(we_pcsc_result* out) {
    std::lock_guard<std::mutex> hold(mutex_);
    *out = ok("cancel_status_wait");
    if (cancels_to_lose_ > 0) {
      --cancels_to_lose_;
      return;
    }
    cancel_pending_ = true;
    changed_.notify_all();
  }

  we_reader_id id_for(const std::string& name) {
    for (size_t k = 0; k < ids_.size(); ++k)
      if (ids_[k] == name) return we_reader_id{{static_cast<uint8_t>(k + 1)}};
    ids_.push_back(name);
    return we_reader_id{{static_cast<uint8_t>(ids_.size())}};
  }

  we_pcsc_adapter table_{};
  std::mutex mutex_;
  std::condition_variable changed_, entered_;
  std::vector<Reader> readers_;
  uint64_t version_ = 0, seen_ = 0;
  std::deque<we_pcsc_result> wait_failures_, list_failures_;
  int establish_failures_ = 0;
  we_pcsc_result establish_failure_{};
  bool establish_held_ = false, establishing_ = false, established_ = true, cancel_pending_ = false;
  bool first_list_ = true;
  int cancels_to_lose_ = 0, budget_ = -1, refused_ = 0, waits_ = 0, establishes_ = 0;
  std::vector<std::string> ids_, names_;
  std::vector<we_reader_info> infos_;
  we_reader_list listed_{};
};

// The events as their exact text, and the watcher's log lines without the version fields. Events are written out
// on the test's thread, so an allocation budget set for the watcher thread meets only the watcher's own work.
class Sink {
 public:
  ~Sink() {
    for (JsonObject* event : events_) we_event_destroy(event);
  }
  static int send(void* context, JsonObject* message) {
    auto* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> hold(sink->mutex_);
    sink->events_.push_back(message);
    return 0;
  }
  we_outbound outbound() { return we_outbound{send, this}; }
  std::vector<std::string> take() {
    std::vector<JsonObject*> events;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events.swap(events_);
    }
    std::vector<std::string> out;
    for (JsonObject* event : events) {
      UTF8String text;
      UTF8String_init(&text);
      bool ok = JsonObject_toString(event, &text);
      out.push_back(ok ? std::string(reinterpret_cast<const char*>(text.data), text.length) : "<unwritable>");
      UTF8String_destroy(&text);
      we_event_destroy(event);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<JsonObject*> events_;
};

std::mutex log_mutex;
std::vector<std::string> log_lines;

int capture(void*, const char* bytes, size_t length) {
  std::string entry(bytes, length);
  entry = entry.substr(0, entry.find(" bridge="));
  std::lock_guard<std::mutex> hold(log_mutex);
  log_lines.push_back(entry);
  return 0;
}

std::vector<std::string> take_log() {
  std::lock_guard<std::mutex> hold(log_mutex);
  std::vector<std::string> out;
  out.swap(log_lines);
  return out;
}

bool log_has(const std::string& entry, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    {
      std::lock_guard<std::mutex> hold(log_mutex);
      for (const auto& line : log_lines)
        if (line == entry) return true;
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

int64_t real_clock(void*) {
  return we_os_monotonic_ms();
}

// A clock that leaps ten seconds at every reading while leaping is set, so back-offs end at once.
std::atomic<bool> leaping{true};
std::atomic<int64_t> leap_offset{0};
int64_t leaping_clock(void*) {
  if (leaping) leap_offset += 10000;
  return we_os_monotonic_ms() + leap_offset;
}

// A watcher over its own scripted service, stopped when it goes.
struct Harness {
  Harness() { EXPECT_EQ(we_session_table_init(&sessions), 0); }
  ~Harness() {
    we_watcher_stop(&watcher);
    we_session_table_destroy(&sessions);
  }
  bool start(we_watcher_clock_fn clock = leaping_clock) {
    return we_watcher_start(&watcher, service.adapter(), &sessions, sink.outbound(), clock, nullptr) == 0;
  }

  ScriptedService service;
  Sink sink;
  we_session_table sessions{};
  we_watcher watcher{};
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    take_log();
    we_diag_set_sink(capture, nullptr);
    leaping = true;
  }
  void TearDown() override { we_diag_set_sink(nullptr, nullptr); }
};

const std::string kAtr = "\x3B\x80\x80\x01\x01";
const std::string kShortAtr("\x3B\x00", 2);

TEST(Events, HaveTheirExactText) {
  const char* two[] = {"Reader A", "Reader \"B\""};
  const uint8_t atr[] = {0x3B, 0x8A, 0x00};
  struct Row {
    JsonObject* event;
    const char* text;
  };
  const Row rows[] = {
      {we_event_card_inserted(1, atr, sizeof atr), R"({"e":1,"r":1,"d":"3B8A00"})"},
      {we_event_card_inserted(0, nullptr, 0), R"({"e":1,"r":0,"d":""})"},
      {we_event_card_removed(7), R"({"e":2,"r":7})"},
      {we_event_readers_added(two, 2), R"({"e":3,"n":["Reader A","Reader \"B\""]})"},
      {we_event_readers_removed(two, 1), R"({"e":4,"n":["Reader A"]})"},
  };
  for (const Row& row : rows) {
    ASSERT_NE(row.event, nullptr) << row.text;
    UTF8String text;
    UTF8String_init(&text);
    ASSERT_TRUE(JsonObject_toString(row.event, &text));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data), text.length), row.text);
    UTF8String_destroy(&text);
    we_event_destroy(row.event);
  }
  EXPECT_EQ(we_event_readers_added(two, 0), nullptr);
  EXPECT_EQ(we_event_readers_removed(nullptr, 2), nullptr);
  we_event_destroy(nullptr);
}

// One change of the readers between two listings, and what the extension hears of it. The readers at the
// start are never announced.
TEST_F(Watcher, ChangesBecomeEventsInTheirOrder) {
  struct Row {
    const char* name;
    std::vector<Reader> before, after;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"card inserted into the second reader",
       {{"A", kAtr}, {"B", ""}},
       {{"A", kAtr}, {"B", kShortAtr}},
       {R"({"e":1,"r":1,"d":"3B00"})"}},
      {"card removed", {{"A", ""}, {"B", kAtr}}, {{"A", ""}, {"B", ""}}, {R"({"e":2,"r":1})"}},
      {"card exchanged between two listings", {{"A", kAtr}}, {{"A", kShortAtr}}, {}},
      {"nothing changed", {{"A", kAtr}, {"B", ""}}, {{"A", kAtr}, {"B", ""}}, {}},
      {"two readers removed at once", {{"A", ""}, {"B", kAtr}, {"C", ""}}, {{"C", ""}}, {R"({"e":4,"n":["A","B"]})"}},
      {"a reader plugged in with a card", {{"A", ""}}, {{"A", ""}, {"B", kAtr}}, {R"({"e":3,"n":["B"]})"}},
      {"the first readers", {}, {{"A", ""}, {"B", ""}}, {R"({"e":3,"n":["A","B"]})"}},
      {"every kind at once, indexes in the new list",
       {{"A", ""}, {"B", kAtr}, {"C", ""}, {"D", kAtr}},
       {{"E", ""}, {"D", ""}, {"C", kAtr}, {"B", ""}},
       {R"({"e":4,"n":["A"]})", R"({"e":2,"r":3})", R"({"e":2,"r":1})", R"({"e":1,"r":2,"d":"3B80800101"})",
        R"({"e":3,"n":["E"]})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.service.set_readers(row.before);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.service.until_waits(1));
    EXPECT_EQ(h.sink.take(), std::vector<std::string>{});
    h.service.set_readers(row.after);
    ASSERT_TRUE(h.service.until_waits(2));
    EXPECT_EQ(h.sink.take(), row.events);
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

// A lost service: the lost line with the failed operation and its code, every session poisoned, the context
// released, re-established with back-off, and the changes made during the outage reported once it is back.
TEST_F(Watcher, RecoversALostServiceWithBackOff) {
  struct Row {
    const char* name;
    we_pcsc_result wait_failure;
    int establish_failures;
    std::vector<we_pcsc_result> list_failures;  // met by the listings after establish
    std::vector<std::string> log;
  };
  const std::string recovered = "event=pcsc_service_recovered severity=info";
  auto retry = [](int ms) { return "event=pcsc_recovery_retry severity=warning elapsedMs=" + std::to_string(ms); };
  const Row rows[] = {
      {"pcscd died under the wait",
       lost("wait_status", 0x80100013),
       2,
       {},
       {"event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532243", retry(100), retry(250),
        recovered}},
      {"a wait failing for another reason still recovers",
       lost("wait_status", 0x8010000C, WE_PCSC_NO_CARD),
       0,
       {},
       {"event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532236", recovered}},
      {"a failure without a code",
       lost("wait_status", 0),
       0,
       {},
       {"event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=0", recovered}},
      {"the listing after establish fails: lost again",
       lost("wait_status", 0x80100013),
       0,
       {lost("list_readers", 0x8010001D)},
       {"event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532243", retry(100),
        "event=pcsc_service_lost severity=error pcscOperation=list_readers pcscCode=2148532253", recovered}},
      {"the back-off grows to five seconds and stays there",
       lost("wait_status", 0x8010001D),
       8,
       {},
       {"event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532253", retry(100), retry(250),
        retry(500), retry(1000), retry(2000), retry(5000), retry(5000), retry(5000), recovered}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    take_log();
    Harness h;
    h.service.set_readers({{"A", kAtr}, {"B", ""}});
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.service.until_waits(1));
    h.service.fail_next_establishes(row.establish_failures, lost("establish_context", 0x8010001D));
    h.service.fail_next_lists(row.list_failures);
    h.service.hold_establish(true);
    h.service.fail_next_wait(row.wait_failure);
    // While the service is lost the handlers are told so, and the context is released before it is re-established.
    ASSERT_TRUE(h.service.until_establishing());
    EXPECT_FALSE(we_watcher_pcsc_available(&h.watcher));
    EXPECT_FALSE(h.service.established());
    // Reader A went away and C came during the outage.
    h.service.set_readers({{"B", ""}, {"C", kAtr}});
    h.service.hold_establish(false);
    ASSERT_TRUE(h.service.until_waits(2));
    EXPECT_TRUE(we_watcher_pcsc_available(&h.watcher));
    EXPECT_EQ(take_log(), row.log);
    EXPECT_EQ(h.sink.take(), (std::vector<std::string>{R"({"e":4,"n":["A"]})", R"({"e":3,"n":["C"]})"}));
  }
}

// A failed first listing is a lost service too; the readers found once it is back are announced.
TEST_F(Watcher, AFailedFirstListingRecovers) {
  Harness h;
  h.service.set_readers({{"A", ""}});
  h.service.fail_next_lists({lost("list_readers", 0x8010001D)});
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.service.until_waits(1));
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "event=pcsc_service_lost severity=error pcscOperation=list_readers pcscCode=2148532253",
                            "event=pcsc_service_recovered severity=info"}));
  EXPECT_EQ(h.sink.take(), std::vector<std::string>{R"({"e":3,"n":["A"]})"});
}

// Stopping ends a five-second back-off at once, and a wait even when the service lost the first cancels.
TEST_F(Watcher, StopsPromptly) {
  struct Row {
    const char* name;
    bool in_back_off;
    int cancels_lost;
  };
  const Row rows[] = {{"waiting for a change", false, 0},
                      {"two cancels lost by the service", false, 2},
                      {"between two retries five seconds apart", true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    take_log();
    Harness h;
    h.service.set_readers({{"A", ""}});
    ASSERT_TRUE(h.start(real_clock));
    ASSERT_TRUE(h.service.until_waits(1));
    if (row.in_back_off) {
      // Five failed attempts reach the longest delay; a leaping clock would end it, so the real one runs here.
      h.service.fail_next_establishes(1000, lost("establish_context", 0x8010001D));
      h.service.fail_next_wait(lost("wait_status", 0x80100013));
      ASSERT_TRUE(log_has("event=pcsc_recovery_retry severity=warning elapsedMs=5000", 10s));
    }
    h.service.lose_cancels(row.cancels_lost);
    auto begun = std::chrono::steady_clock::now();
    we_watcher_stop(&h.watcher);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // A generous bound: the watcher needs milliseconds, a cancel repeated every 50 ms included.
    EXPECT_LT(took.count(), 1000);
    EXPECT_FALSE(h.watcher.started);
  }
}

TEST_F(Watcher, StartRefusesWhatItCannotRun) {
  ScriptedService service;
  Sink sink;
  we_session_table sessions{};
  ASSERT_EQ(we_session_table_init(&sessions), 0);
  we_watcher watcher{};
  EXPECT_EQ(we_watcher_start(&watcher, nullptr, &sessions, sink.outbound(), real_clock, nullptr), -1);
  EXPECT_EQ(we_watcher_start(&watcher, service.adapter(), nullptr, sink.outbound(), real_clock, nullptr), -1);
  EXPECT_EQ(we_watcher_start(&watcher, service.adapter(), &sessions, we_outbound{}, real_clock, nullptr), -1);
  EXPECT_EQ(we_watcher_start(&watcher, service.adapter(), &sessions, sink.outbound(), nullptr, nullptr), -1);
  EXPECT_EQ(we_watcher_start(nullptr, service.adapter(), &sessions, sink.outbound(), real_clock, nullptr), -1);
  EXPECT_TRUE(we_watcher_pcsc_available(nullptr));
  we_watcher_stop(nullptr);
  we_watcher_stop(&watcher);  // never started
  // The mutex or condition variable refused: nothing is left running or initialised.
  primitive_sweep([&] {
    if (we_watcher_start(&watcher, service.adapter(), &sessions, sink.outbound(), real_clock, nullptr) != 0) {
      EXPECT_FALSE(watcher.started);
      EXPECT_FALSE(watcher.sync_ready);
      return false;
    }
    we_watcher_stop(&watcher);
    return true;
  });
  we_session_table_destroy(&sessions);
}

// Memory running out while one listing is published loses that listing's events and nothing else: the known
// readers stay as they were, so the next listing reports the whole difference.
TEST_F(Watcher, RunningOutOfMemoryLosesOnlyThatListingsEvents) {
  const std::vector<std::string> all = {R"({"e":4,"n":["A"]})", R"({"e":2,"r":0})", R"({"e":1,"r":1,"d":"3B00"})",
                                        R"({"e":3,"n":["D"]})"};
  for (int budget = 0;; ++budget) {
    SCOPED_TRACE(budget);
    ASSERT_LT(budget, 200);
    Harness h;
    h.service.set_readers({{"A", ""}, {"B", kAtr}, {"C", ""}});
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.service.until_waits(1));
    h.service.budget_after_next_list(budget);
    h.service.set_readers({{"B", ""}, {"C", kShortAtr}, {"D", ""}});
    ASSERT_TRUE(h.service.until_waits(2));
    bool refused = h.service.refused_before_last_wait() > 0;
    std::vector<std::string> first = h.sink.take();
    if (!refused) {
      EXPECT_EQ(first, all);
      break;
    }
    EXPECT_EQ(first, std::vector<std::string>{});
    // The next listing, with nothing changed meanwhile, reports everything.
    h.service.set_readers({{"B", ""}, {"C", kShortAtr}, {"D", ""}});
    ASSERT_TRUE(h.service.until_waits(3));
    EXPECT_EQ(h.sink.take(), all);
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

}  // namespace
