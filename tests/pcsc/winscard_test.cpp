// The real adapter on WinSCard's W functions, over the stand-in winscard.dll (tests/support/winscard) that the
// test scripts: readers and cards, answers and timings, and the codes of a Windows service that Wine's own
// WinSCard cannot give.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter_support.h"

namespace {

using ScriptFn = int (*)(const char*);
using CallsFn = int64_t (*)(const char*);

constexpr uint32_t kOwner = 7;
constexpr uint32_t kStranger = 8;

ScriptFn script_fn() {
  HMODULE module = GetModuleHandleW(L"winscard.dll");
  return module ? reinterpret_cast<ScriptFn>(reinterpret_cast<void*>(GetProcAddress(module, "fenu_winscard_script")))
                : nullptr;
}

void script(const std::string& lines) {
  ScriptFn fn = script_fn();
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(fn(lines.c_str()), 0) << lines;
}

int64_t calls(const char* function) {
  HMODULE module = GetModuleHandleW(L"winscard.dll");
  auto fn = reinterpret_cast<CallsFn>(reinterpret_cast<void*>(GetProcAddress(module, "fenu_winscard_calls")));
  return fn ? fn(function) : -1;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Scripts the stand-in (fresh for every test) and establishes the adapter over it.
class WinScard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(script_fn(), nullptr) << "winscard.dll is not the stand-in: run with WINEDLLOVERRIDES=winscard=n";
    script("reset");
    ASSERT_NE(adapter.a, nullptr);
  }
  void TearDown() override { script("reset"); }
  void establish() { ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -"); }
  // Connects the owner to the reader of that name; the connection or null.
  we_pcsc_connection* open(const char* name, int share = 0, we_pcsc_connect_info* info = nullptr) {
    we_pcsc_connection* connection = nullptr;
    we_pcsc_result r = adapter.connect(kOwner, adapter.id_of(name), share, &connection, info);
    EXPECT_EQ(describe(r), "0 connect 0 0 -");
    return connection;
  }
  RealAdapter adapter;
};

TEST_F(WinScard, ReaderNamesRoundTripBetweenUtf16AndUtf8) {
  struct Case {
    const char* scripted;  // as the service names it (UTF-16 from this UTF-8, \uXXXX one unit)
    const char* listed;    // as the registry lists it
  };
  const Case kCases[] = {
      {"Plain Reader 0", "Plain Reader 0"},
      {"Lecteur \xC3\xA9tendu", "Lecteur \xC3\xA9tendu"},
      {"Snow \xE2\x98\x83 clef \xF0\x9D\x84\x9E", "Snow \xE2\x98\x83 clef \xF0\x9D\x84\x9E"},  // a surrogate pair
      {"Lone \\uD800 half", "Lone \xEF\xBF\xBD half"},
      {"Late \\uDC00", "Late \xEF\xBF\xBD"},
  };
  std::string lines, expected;
  int index = 0;
  for (const Case& c : kCases) {
    lines += std::string("reader ") + c.scripted + "\ninsert " + std::to_string(index++) + " 3B00 t0\n";
    expected += std::string(expected.empty() ? "" : "; ") + c.listed + " 1 3B00";
  }
  script(lines);
  establish();
  EXPECT_EQ(adapter.listing(), expected);
  EXPECT_EQ(we_pcsc_real_pnp_supported(adapter.a), 1u);
  // Connect finds each reader again under its UTF-16 name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listed);
    we_pcsc_connection* connection = open(c.listed);
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
  }
}

TEST_F(WinScard, ListingWithoutReadersOrPlugAndPlay) {
  script("pnp off");
  establish();
  EXPECT_EQ(adapter.listing(), "");
  EXPECT_EQ(we_pcsc_real_pnp_supported(adapter.a), 0u);
  script("reader Late Reader\ninsert 0 3B80800101");
  EXPECT_EQ(adapter.listing(), "Late Reader 1 3B80800101");
  script("unplug 0");
  EXPECT_EQ(adapter.listing(), "");
}

TEST_F(WinScard, ShareModesDecideWhoElseMayConnect) {
  struct Case {
    int first;
    int second;
    const char* second_result;
  };
  const Case kCases[] = {
      {WE_PCSC_SHARE_SHARED, WE_PCSC_SHARE_SHARED, "0 connect 0 0 -"},
      {WE_PCSC_SHARE_SHARED, 0, "3 connect 8010000B 0 -"},
      {0, WE_PCSC_SHARE_SHARED, "3 connect 8010000B 0 -"},
      {0, 0, "3 connect 8010000B 0 -"},
  };
  script("reader R\ninsert 0 3B80800101");
  establish();
  we_reader_id id = adapter.id_of("R");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    we_pcsc_connection* first = nullptr;
    we_pcsc_connection* second = nullptr;
    we_pcsc_connect_info info{};
    ASSERT_EQ(describe(adapter.connect(kOwner, id, c.first, &first, &info)), "0 connect 0 0 -");
    EXPECT_EQ(info.shared, c.first == WE_PCSC_SHARE_SHARED ? 1u : 0u);
    EXPECT_EQ(info.protocol, 2u);
    EXPECT_EQ(hex_of(info.atr, info.atr_length), "3B80800101");
    EXPECT_EQ(describe(adapter.connect(kStranger, id, c.second, &second)), c.second_result);
    if (second) {
      EXPECT_EQ(describe(adapter.disconnect(kStranger, second)), "0 disconnect 0 0 -");
    }
    EXPECT_EQ(describe(adapter.disconnect(kStranger, first)), "5 disconnect 0 0 -");
    EXPECT_EQ(describe(adapter.disconnect(kOwner, first)), "0 disconnect 0 0 -");
  }
}

TEST_F(WinScard, ConnectFailuresAreClassified) {
  script("reader Empty\nreader Full\ninsert 1 3B00 t0");
  establish();
  we_pcsc_connection* connection = nullptr;
  EXPECT_EQ(describe(adapter.connect(kOwner, adapter.id_of("Empty"), 0, &connection)), "2 connect 8010000C 0 -");
  we_reader_id full = adapter.id_of("Full");
  script("unplug 1");
  EXPECT_EQ(describe(adapter.connect(kOwner, full, 0, &connection)), "1 connect 80100009 0 -");
  EXPECT_EQ(connection, nullptr);
}

TEST_F(WinScard, TransmitAnswersChainsAndFailures) {
  struct Case {
    const char* rules;  // "answer 0 …" lines for the card in reader 0
    const char* command;
    uint64_t capacity;
    const char* expected;
  };
  std::string big;
  for (int i = 0; i < 4096; ++i) big += hex_of(std::vector<uint8_t>{static_cast<uint8_t>(i)}.data(), 1);
  const std::string big_answer = big + "9000";
  const Case kCases[] = {
      {"answer 0 00A4040000 9000", "00A4040000", 258, "9000"},
      {"answer 0 00B0* 0102039000", "00B0000003", 258, "0102039000"},
      {"answer 0 00B0000000 fill:4096:9000", "00B0000000", 65538, big_answer.c_str()},
      {"answer 0 00B0000000 fill:4096:9000", "00B0000000", 4000, "6 transmit 0 0 response_overflow"},
      {"answer 0 00B0000000 0102036103\nanswer 0 00C0000003 0405069000", "00B0000000", 258, "0102030405069000"},
      {"answer 0 00B0000000 AA6100\nanswer 0 00C0000000 BB9000", "00B0000000", 258, "AABB9000"},
      {"", "00CA000000", 258, "6D00"},
      {"answer 0 0001000000 empty", "0001000000", 258, "6 transmit 0 0 short_response"},
      {"answer 0 0001000000 pull", "0001000000", 258, "2 transmit 80100069 0 -"},
      {"fail SCardTransmit 80100068", "0001000000", 258, "6 transmit 80100068 0 -"},
      {"fail SCardTransmit 80100016", "0001000000", 258, "6 transmit 80100016 0 -"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rules);
    script(std::string("reset\nreader R\ninsert 0 3B80800101\n") + c.rules);
    establish();
    we_pcsc_connection* connection = open("R");
    EXPECT_EQ(adapter.transmit(kOwner, connection, c.command, c.capacity), c.expected);
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
    EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  }
}

TEST_F(WinScard, TheActiveProtocolPicksTheProtocolInformation) {
  script("reader T0\ninsert 0 3B00 t0\nanswer 0 0001* 9000\nreader T1\ninsert 1 3B80800101\nanswer 1 0001* 9000");
  establish();
  for (const char* name : {"T0", "T1"}) {
    SCOPED_TRACE(name);
    we_pcsc_connect_info info{};
    we_pcsc_connection* connection = open(name, 0, &info);
    EXPECT_EQ(info.protocol, strcmp(name, "T1") == 0 ? 2u : 1u);
    // The stand-in refuses a command sent with the other protocol's information.
    EXPECT_EQ(adapter.transmit(kOwner, connection, "0001000000"), "9000");
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
  }
}

TEST_F(WinScard, ACardPulledMidCommandEndsItAndTheListingFollows) {
  script("reader R\ninsert 0 3B80800101\nanswer 0 0001000000 hang");
  establish();
  we_pcsc_connection* connection = open("R");
  std::string answer;
  std::thread command([&] { answer = adapter.transmit(kOwner, connection, "0001000000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  script("remove 0");
  command.join();
  EXPECT_EQ(answer, "2 transmit 80100069 0 -");
  EXPECT_EQ(adapter.transmit(kOwner, connection, "0001000000"), "2 transmit 80100069 0 -");
  EXPECT_EQ(adapter.listing(), "R 0 ");
  EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
}

// Every code that means the service went away is a retryable failure wherever it shows, and the adapter
// establishes again once the service is back.
TEST_F(WinScard, ServiceLossCodesAreRetryableAndEstablishWorksAgain) {
  struct Case {
    const char* stop;         // "stop CODE WAITCODE"
    const char* wait_result;  // of a wait running when it stops
    const char* transmit;     // on a connection made before
    const char* list_result;  // on the old context
    const char* establish;    // while stopped
  };
  const Case kCases[] = {
      {"stop 8010001E", "7 wait_status 8010001E 1 -", "7 transmit 8010001E 1 -", "7 list_readers 8010001E 1 -",
       "7 establish_context 8010001E 1 -"},
      {"stop 8010001D 80100013", "7 wait_status 80100013 1 -", "7 transmit 8010001D 1 -", "7 list_readers 8010001D 1 -",
       "7 establish_context 8010001D 1 -"},
      {"stop 80100013", "7 wait_status 80100013 1 -", "7 transmit 80100013 1 -", "7 list_readers 80100013 1 -",
       "7 establish_context 80100013 1 -"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stop);
    script("reset\nreader R\ninsert 0 3B80800101\nanswer 0 0001* 9000");
    establish();
    ASSERT_EQ(adapter.listing(), "R 1 3B80800101");
    we_pcsc_connection* connection = open("R");
    uint32_t event = 0;
    we_pcsc_result waited{};
    std::thread waiter([&] { waited = adapter.wait(WE_PCSC_NO_DEADLINE, &event); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    script(c.stop);
    waiter.join();
    EXPECT_EQ(describe(waited), c.wait_result);
    EXPECT_EQ(adapter.transmit(kOwner, connection, "0001000000"), c.transmit);
    EXPECT_EQ(adapter.listing(), c.list_result);
    EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
    EXPECT_EQ(describe(adapter.establish()), c.establish);
    script("start");
    establish();
    EXPECT_EQ(adapter.listing(), "R 1 3B80800101");
    // The connection's context went with the service: disconnect only frees it.
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
    connection = open("R");
    EXPECT_EQ(adapter.transmit(kOwner, connection, "0001000000"), "9000");
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
    EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  }
}

// A call cut short answers 0x8010006A; asking the service again tells a lost service from a refusal.
TEST_F(WinScard, SecurityViolationIsALossOnlyWhenTheServiceIsGone) {
  struct Case {
    const char* call;    // the adapter's operation whose service call answers 0x8010006A
    const char* before;  // further script lines before it
    const char* expected;
  };
  const Case kCases[] = {
      {"transmit", "fail SCardTransmit 8010006A", "7 transmit 8010006A 0 -"},
      {"transmit", "fail SCardTransmit 8010006A\nstop 8010001D", "7 transmit 8010001D 1 -"},
      {"list", "fail SCardListReadersW 8010006A", "7 list_readers 8010006A 0 -"},
      {"list", "fail SCardListReadersW 8010006A\nstop 8010001D", "7 list_readers 8010001D 1 -"},
      {"connect", "fail SCardConnectW 8010006A", "7 connect 8010006A 0 -"},
      // The service stops after the connection's own context was made.
      {"connect", "fail SCardConnectW 8010006A\non SCardConnectW stop 8010001D", "7 connect 8010001D 1 -"},
      {"wait", "fail SCardGetStatusChangeW 8010006A", "7 wait_status 8010006A 0 -"},
      {"wait", "fail SCardGetStatusChangeW 8010006A\nstop 8010001D", "7 wait_status 8010001D 1 -"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before);
    script("reset\nreader R\ninsert 0 3B80800101\nanswer 0 0001* 9000");
    establish();
    we_reader_id id = adapter.id_of("R");
    we_pcsc_connection* connection = open("R", WE_PCSC_SHARE_SHARED);
    script(c.before);
    std::string result;
    we_pcsc_connection* other = nullptr;
    uint32_t event = 0;
    if (strcmp(c.call, "transmit") == 0)
      result = adapter.transmit(kOwner, connection, "0001000000");
    else if (strcmp(c.call, "list") == 0)
      result = adapter.listing();
    else if (strcmp(c.call, "connect") == 0)
      result = describe(adapter.connect(kStranger, id, WE_PCSC_SHARE_SHARED, &other));
    else
      result = describe(adapter.wait(deadline_in(1000), &event));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(other, nullptr);
    adapter.disconnect(kOwner, connection);
    script("start");
    EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  }
}

// Changes that end a wait: cards in and out, readers coming and going (seen through the pseudo-reader).
TEST_F(WinScard, ChangesWakeTheWait) {
  struct Case {
    const char* change;
    const char* listing_after;
  };
  const Case kCases[] = {
      {"insert 0 3B00", "A 1 3B00"},
      {"remove 0", "A 0 "},
      {"reader B", "A 0 ; B 0 "},
      {"unplug 1", "A 0 "},
  };
  script("reader A");
  establish();
  ASSERT_EQ(adapter.listing(), "A 0 ");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.change);
    uint32_t event = 0;
    we_pcsc_result r{};
    std::thread waiter([&] { r = adapter.wait(deadline_in(5000), &event); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    script(c.change);
    waiter.join();
    EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
    EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
    EXPECT_EQ(adapter.listing(), c.listing_after);
    EXPECT_EQ(describe(adapter.wait(deadline_in(300), &event)), "0 wait_status 0 0 -");
    EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  }
}

// A wait the service would never end by itself (timeouts ignored) ends by cancel, with and without the
// plug-and-play pseudo-reader; a cancel before the wait is kept for it.
TEST_F(WinScard, CancelEndsAReaderWait) {
  for (const char* pnp : {"pnp on", "pnp off"}) {
    SCOPED_TRACE(pnp);
    script(std::string("reset\n") + pnp + "\nreader A\ntimeouts off");
    establish();
    ASSERT_EQ(adapter.listing(), "A 0 ");
    uint32_t event = 0;
    we_pcsc_result r{};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      r = adapter.wait(WE_PCSC_NO_DEADLINE, &event);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
    waiter.join();
    EXPECT_LT(elapsed_ms(started), 1000);
    EXPECT_EQ(describe(r), "0 wait_status 0 0 -");
    EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
    EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
    EXPECT_EQ(describe(adapter.wait(WE_PCSC_NO_DEADLINE, &event)), "0 wait_status 0 0 -");
    EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);
    EXPECT_EQ(describe(adapter.release()), "0 release_context 0 0 -");
  }
}

// A service that answers every wait at once with CHANGED, whatever the caller knew (Wine 10.0 over real readers):
// the wait reports only real changes and asks the service at a bounded pace instead of spinning.
TEST_F(WinScard, AWaitThatNeverBlocksNeitherSpinsNorReportsFalseChanges) {
  script("reader A\ninsert 0 3B80800101\nreader B\nwine10 on");
  establish();
  ASSERT_EQ(adapter.listing(), "A 1 3B80800101; B 0 ");
  uint32_t event = 0;
  int64_t before = calls("SCardGetStatusChangeW");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.wait(deadline_in(1000), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  EXPECT_GE(elapsed_ms(started), 900);
  // At most one question per 100 ms, and a few over for slice edges.
  EXPECT_LE(calls("SCardGetStatusChangeW") - before, 14);

  // A watcher's endless wait: still paced, still cancellable, and a real change still ends it.
  we_pcsc_result r{};
  std::thread waiter([&] { r = adapter.wait(WE_PCSC_NO_DEADLINE, &event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = calls("SCardGetStatusChangeW");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(calls("SCardGetStatusChangeW") - before, 7);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.cancel()), "0 cancel_status_wait 0 0 -");
  waiter.join();
  EXPECT_LT(elapsed_ms(started), 500);
  EXPECT_EQ(event, WE_PCSC_WAIT_CANCELLED);

  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    script("insert 1 3B00");
  });
  EXPECT_EQ(describe(adapter.wait(deadline_in(5000), &event)), "0 wait_status 0 0 -");
  changer.join();
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  EXPECT_EQ(adapter.listing(), "A 1 3B80800101; B 1 3B00");

  // A change a command's listing saw first still wakes the next wait, though the service wrote over what the
  // listing passed as known.
  script("remove 0");
  EXPECT_EQ(adapter.listing(), "A 0 ; B 1 3B00");
  EXPECT_EQ(describe(adapter.wait(deadline_in(1000), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_CHANGED);
  EXPECT_EQ(describe(adapter.wait(deadline_in(300), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
}

}  // namespace
