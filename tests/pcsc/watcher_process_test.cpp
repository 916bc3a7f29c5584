// The reader watcher through the real fenu-bridge on pipes, beside the private pcscd: card events from the virtual
// card, sessions of pulled cards poisoned, pcscd killed and restarted (with the same readers and with others), the
// end of input during the longest back-off, and many card changes while a client lists readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_pipe.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kAtr = "3B80800101";  // the virtual card's default answer to reset

std::vector<std::string> host_argv() {
  return {program_path("fenu-bridge"), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
}

std::string unavailable(const std::string& id, const std::string& operation) {
  return R"({"i":")" + id + R"(","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":)" +
         R"({"operation":")" + operation + R"(","retryable":true}}})";
}

std::string not_found(const std::string& id, const std::string& field) {
  return R"({"i":")" + id + R"(","error":{"code":"reader_not_found","message":"Reader not found.","detail":)" +
         R"({"field":")" + field + R"("}}})";
}

std::vector<std::string> ids_of(const std::string& reply) {
  std::vector<std::string> ids;
  static const std::regex kId(R"re("readerId":"([A-Za-z0-9_-]{22})")re");
  for (std::sregex_iterator it(reply.begin(), reply.end(), kId), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

std::vector<std::string> names_of(const std::string& reply) {
  std::vector<std::string> names;
  static const std::regex kName(R"re("n":"([^"]*)")re");
  for (std::sregex_iterator it(reply.begin(), reply.end(), kName), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

bool is_connected(const std::string& reply, const std::string& id) {
  return std::regex_match(reply, std::regex(R"(\{"i":")" + id + R"(","d":")" + kAtr +
                                            R"(","sessionNonce":"[A-Za-z0-9_-]{43}","nextSessionCounter":1\})"));
}

// Waits until the host's log holds line (with the versions), up to timeout.
bool log_has(const HostPipe& host, const std::string& entry, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  const std::string wanted = "event=" + entry + " bridge=1.0.0 contract=v1\n";
  do {
    if (host.log().find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Every line a well-formed event, none with a payload, key or card data.
void expect_clean_log(const std::string& log) {
  static const std::regex kLine(
      R"(event=[a-z_]+ severity=(info|warning|error)( [A-Za-z]+=[A-Za-z0-9_.:-]*)* bridge=1\.0\.0 contract=v1)");
  std::istringstream lines(log);
  for (std::string entry; std::getline(lines, entry);) {
    EXPECT_TRUE(std::regex_match(entry, kLine)) << entry;
    EXPECT_EQ(entry.find(kAtr), std::string::npos) << entry;
  }
}

// The retry delays the log shows, in order.
std::vector<int> retry_delays(const std::string& log) {
  std::vector<int> delays;
  static const std::regex kRetry(R"(event=pcsc_recovery_retry severity=warning elapsedMs=([0-9]+) )");
  for (std::sregex_iterator it(log.begin(), log.end(), kRetry), end; it != end; ++it)
    delays.push_back(std::stoi((*it)[1]));
  return delays;
}

// The delays grow 100, 250, 500, 1000, 2000 and then stay at 5000, starting again at every outage.
void expect_back_off_order(const std::vector<int>& delays) {
  const int kSteps[] = {100, 250, 500, 1000, 2000, 5000};
  size_t step = 0;
  for (int delay : delays) {
    if (delay == 100) step = 0;
    EXPECT_EQ(delay, kSteps[step < 5 ? step : 5]);
    ++step;
  }
}

class WatcherProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh"; }
  void TearDown() override {
    // Every test leaves the rig as it found it: running, with its two readers under their usual names.
    unsetenv("FENU_VPCD_NAME");
    ASSERT_TRUE(pcsc_rig::start());
  }
};

// Readers present at start-up are not announced; a card put into the second reader and pulled again is; the
// session on the pulled card is poisoned, so its owner's disconnect succeeds and frees the reader, and a session
// nobody closed does not keep another caller out.
TEST_F(WatcherProcess, CardEventsAndPoisonedSessions) {
  VirtualCard first(0);
  ASSERT_TRUE(first.insert());
  HostPipe bridge(host_argv());
  ASSERT_EQ(ids_of(bridge.request(R"({"i":"1.a","c":1})")).size(), 2u);
  EXPECT_EQ(bridge.next_event(1500), "<none>");

  VirtualCard card(1);
  ASSERT_TRUE(card.insert());
  EXPECT_EQ(bridge.next_event(), R"({"e":1,"r":1,"d":")" + kAtr + "\"}");
  EXPECT_TRUE(is_connected(bridge.request(R"({"i":"1.b","c":2,"r":1})"), "1.b"));
  ASSERT_TRUE(card.remove());
  EXPECT_EQ(bridge.next_event(), R"({"e":2,"r":1})");
  EXPECT_EQ(bridge.request(R"({"i":"1.c","c":3,"r":1})"), R"({"i":"1.c"})");

  ASSERT_TRUE(card.insert());
  EXPECT_EQ(bridge.next_event(), R"({"e":1,"r":1,"d":")" + kAtr + "\"}");
  EXPECT_TRUE(is_connected(bridge.request(R"({"i":"2.a","c":2,"r":1})"), "2.a"));
  ASSERT_TRUE(card.remove());
  EXPECT_EQ(bridge.next_event(), R"({"e":2,"r":1})");
  ASSERT_TRUE(card.insert());
  EXPECT_EQ(bridge.next_event(), R"({"e":1,"r":1,"d":")" + kAtr + "\"}");
  // Caller 2 never disconnected; its poisoned session gives way to caller 3.
  EXPECT_TRUE(is_connected(bridge.request(R"({"i":"3.a","c":2,"r":1})"), "3.a"));
  EXPECT_EQ(bridge.finish(), 0);
  expect_clean_log(bridge.log());
}

// pcscd killed and started again, first with the same readers (identifiers kept, nothing announced), then with
// readers of other names (the old ones removed, the new ones added; old identifiers and caller orders no longer
// resolve), then with the first names again (new identifiers: a reader that went away is a new reader).
TEST_F(WatcherProcess, ServiceLostAndRecovered) {
  HostPipe bridge(host_argv());
  const std::string listed = bridge.request(R"({"i":"1.a","c":1})");
  const std::vector<std::string> ids = ids_of(listed);
  ASSERT_EQ(ids.size(), 2u) << listed;

  ASSERT_TRUE(pcsc_rig::kill_service());
  ASSERT_TRUE(log_has(bridge, "pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532243"));
  EXPECT_EQ(bridge.request(R"({"i":"1.b","c":1})"), unavailable("1.b", "list_readers"));
  EXPECT_EQ(bridge.request(R"({"i":"1.c","c":2,"r":0})"), unavailable("1.c", "connect"));
  EXPECT_EQ(bridge.request(R"({"i":"1.d","c":3,"r":0})"), unavailable("1.d", "disconnect"));
  ASSERT_TRUE(log_has(bridge, "pcsc_recovery_retry severity=warning elapsedMs=500"));
  ASSERT_TRUE(pcsc_rig::start());
  ASSERT_TRUE(log_has(bridge, "pcsc_service_recovered severity=info", 30s));
  EXPECT_EQ(bridge.request(R"({"i":"1.e","c":1})"),
            std::regex_replace(listed, std::regex(R"(^\{"i":"1\.a")"), R"({"i":"1.e")"));
  EXPECT_EQ(bridge.next_event(500), "<none>");

  ASSERT_TRUE(pcsc_rig::kill_service());
  setenv("FENU_VPCD_NAME", "Other PCD", 1);
  ASSERT_TRUE(pcsc_rig::start());
  unsetenv("FENU_VPCD_NAME");
  EXPECT_EQ(bridge.next_event(), R"({"e":4,"n":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
  EXPECT_EQ(bridge.next_event(), R"({"e":3,"n":["Other PCD 00 00","Other PCD 00 01"]})");
  EXPECT_EQ(bridge.request(R"({"i":"1.f","c":2,"readerId":")" + ids[0] + "\"}"), not_found("1.f", "readerId"));
  // Caller 1's order still names the readers it listed, which are gone.
  EXPECT_EQ(bridge.request(R"({"i":"1.g","c":3,"r":1})"), not_found("1.g", "r"));
  const std::string other = bridge.request(R"({"i":"2.a","c":1})");
  EXPECT_EQ(names_of(other), (std::vector<std::string>{"Other PCD 00 00", "Other PCD 00 01"}));

  ASSERT_TRUE(pcsc_rig::kill_service());
  ASSERT_TRUE(pcsc_rig::start());
  EXPECT_EQ(bridge.next_event(), R"({"e":4,"n":["Other PCD 00 00","Other PCD 00 01"]})");
  EXPECT_EQ(bridge.next_event(), R"({"e":3,"n":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
  const std::vector<std::string> again = ids_of(bridge.request(R"({"i":"3.a","c":1})"));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0], ids[0]);
  EXPECT_NE(again[1], ids[1]);
  EXPECT_EQ(bridge.request(R"({"i":"3.b","c":3,"readerId":")" + ids[1] + "\"}"), not_found("3.b", "readerId"));

  EXPECT_EQ(bridge.finish(), 0);
  const std::string log = bridge.log();
  expect_clean_log(log);
  expect_back_off_order(retry_delays(log));
}

// The end of input while the watcher waits five seconds between two retries ends the host at once.
TEST_F(WatcherProcess, EndOfInputDuringTheLongestBackOff) {
  HostPipe bridge(host_argv());
  ASSERT_EQ(ids_of(bridge.request(R"({"i":"1.a","c":1})")).size(), 2u);
  ASSERT_TRUE(pcsc_rig::kill_service());
  ASSERT_TRUE(log_has(bridge, "pcsc_recovery_retry severity=warning elapsedMs=5000", 15s));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.finish(), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // Generous: the host needs a few milliseconds (fenu-bench-pcsc measures it).
  EXPECT_LT(took.count(), 2000);
}

// A card going in and out of the second reader while a client keeps listing: every frame is a well-formed reply
// to its own request or event, the events alternate, and the last listing agrees with the last event.
TEST_F(WatcherProcess, ManyCardChangesWhileListing) {
  HostPipe bridge(host_argv());
  ASSERT_EQ(ids_of(bridge.request(R"({"i":"1.a","c":1})")).size(), 2u);
  std::vector<std::string> frames;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread lister([&] {
    while (!done) {
      bridge.send(R"({"i":"2.)" + std::to_string(sent++) + R"(","c":1})");
      std::this_thread::sleep_for(15ms);
    }
  });
  std::thread collector([&] {
    for (;;) {
      std::string frame = bridge.next_frame(3000);
      if (frame == "<none>") break;
      frames.push_back(frame);
    }
  });
  VirtualCard card(1);
  for (int cycle = 0; cycle < 8; ++cycle) {
    ASSERT_TRUE(card.insert());
    ASSERT_TRUE(card.remove());
  }
  std::this_thread::sleep_for(1s);
  done = true;
  lister.join();
  collector.join();

  static const std::regex kListing(
      R"re(\{"i":"2\.([0-9]+)","d":\[\{"n":"Virtual PCD 00 00","a":"","readerId":"[A-Za-z0-9_-]{22}"\},)re"
      R"re(\{"n":"Virtual PCD 00 01","a":"()re" +
      kAtr + R"re()?","readerId":"[A-Za-z0-9_-]{22}"\}\]\})re");
  std::vector<int> answered;
  std::string last_event, last_listing;
  for (const std::string& frame : frames) {
    std::smatch m;
    if (std::regex_match(frame, m, kListing)) {
      answered.push_back(std::stoi(m[1]));
      last_listing = frame;
      continue;
    }
    ASSERT_TRUE(frame == R"({"e":1,"r":1,"d":")" + kAtr + "\"}" || frame == R"({"e":2,"r":1})") << frame;
    EXPECT_NE(frame, last_event) << "two events of the same kind in a row";
    last_event = frame;
  }
  std::vector<int> expected(static_cast<size_t>(sent.load()));
  for (int k = 0; k < sent; ++k) expected[static_cast<size_t>(k)] = k;
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(last_event, R"({"e":2,"r":1})");
  EXPECT_NE(last_listing.find(R"("n":"Virtual PCD 00 01","a":"",)"), std::string::npos) << last_listing;
  EXPECT_EQ(bridge.finish(), 0);
  expect_clean_log(bridge.log());
}

}  // namespace
