// A fault campaign against one real fenu-bridge on pipes: four callers list, connect, transmit signed commands
// (with and without fingerprint prompts, acknowledged or left to time out), acknowledge and disconnect at the same
// time, while virtual cards are pulled and put back and the private pcscd is killed and started again. The verdict
// does not depend on timing: every request is answered exactly once under its own "i", nothing is answered that
// was never asked, every frame is JSON, the log stays clean, and the host exits 0 once input ends.
//
// The seed is printed; FENU_CAMPAIGN_SEED=N replays the same choices (the timing of the faults still varies).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_pipe.h"
#include "support/issued_keys.h"
#include "support/json_text.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"
#include "support/transmit_text.h"

namespace {

// Compiled before any thread starts: compiling patterns on several threads at once races inside the library.
const std::regex kCode(R"re("error":\{"code":"([a-z_]+)")re");
const std::regex kId(R"re(^\{"i":"([^"]*)")re");
const std::regex kNonce(R"re("sessionNonce":"([A-Za-z0-9_-]{43})","nextSessionCounter":1\}$)re");
const std::regex kEnvelope(R"re("a":"([^"]{32}))re");
const std::regex kSignature(R"re("value":"([^"]{32}))re");
const std::regex kReason(R"re("reason":"([a-z_]+)")re");

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCallers = 4;
constexpr auto kTraffic = 20s;          // how long the callers send
constexpr int kWaitMs = 30000;          // for any one frame; far beyond what even a sanitized host needs
constexpr int kPromptTimeoutMs = 1500;  // an unacknowledged prompt ends with timeout after this

const std::string kForgedNonce(43, 'A');  // a session nonce the host never gave out
const std::string kAtr = "3B80800101";    // the virtual card's default answer to reset
const std::vector<std::string> kCardRules = {"--exact", "00B00000=01029000", "--exact", "00B00001=AABB9000@150",
                                             "--exact", "00A40400=6A82"};
// Data the cards hold or are sent: none of it may reach the log.
const std::vector<std::string> kCardData = {kAtr,       "00B00000", "00B00001",     "00A40400",
                                            "01029000", "AABB9000", "ResponseRules"};

std::string not_pending(const std::string& id) {
  return error_reply(id, "invalid_request", "Invalid request.", R"({"reason":"acknowledgement_not_pending"})");
}
std::string first_match(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  return std::regex_search(text, m, pattern) ? std::string(m[1]) : std::string();
}

std::string code_of(const std::string& reply) {
  return first_match(reply, kCode);
}

bool retryable(const std::string& reply) {
  return reply.find(R"("retryable":true)") != std::string::npos;
}

// Every frame the host writes, filed by "i" as the reading thread gets them; callers wait here for theirs.
class Ledger {
 public:
  void add(const std::string& frame) {
    std::lock_guard<std::mutex> hold(mutex_);
    all_.push_back(frame);
    if (frame.rfind(R"({"e":)", 0) == 0) {
      events_.push_back(frame);
    } else {
      std::smatch m;
      if (std::regex_search(frame, m, kId)) {
        by_id_[m[1]].push_back(frame);
      } else {
        unfiled_.push_back(frame);
      }
    }
    changed_.notify_all();
  }
  // The n-th frame (from 0) for id, or "<none>" when it did not come in time.
  std::string wait(const std::string& id, size_t n, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    bool came = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      auto it = by_id_.find(id);
      return it != by_id_.end() && it->second.size() > n;
    });
    return came ? by_id_[id][n] : "<none>";
  }
  // Read only once the reading thread is done.
  const std::map<std::string, std::vector<std::string>>& by_id() const { return by_id_; }
  const std::vector<std::string>& events() const { return events_; }
  const std::vector<std::string>& unfiled() const { return unfiled_; }
  const std::vector<std::string>& all() const { return all_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> by_id_;
  std::vector<std::string> events_, unfiled_, all_;
};

enum class Kind { kReader, kTransmit, kStrayAck };

struct Request {
  Kind kind = Kind::kReader;
  bool fingerprint = false;
  int acks = 0;  // acknowledgements sent under this transmit's "i"
};

// What one caller did and saw, merged after the callers end.
struct CallerLog {
  std::map<std::string, Request> sent;
  std::map<std::string, int> outcomes;  // transmit outcomes: "ok", "cmdRaw", "cmdErr" or the error code/reason
  std::vector<std::string> secrets;     // nonces and pieces of envelopes and signatures
  bool stalled = false;
};

using Signer = std::function<std::string(const std::string& id, int reader, const std::string& bundle_text,
                                         const std::string& nonce, uint64_t counter)>;

// One caller's connection to one reader, as far as the caller knows.
struct Session {
  bool open = false;
  std::string nonce;
  uint64_t counter = 1;
};

// One caller ("N.serial"), one request at a time, choices from its own generator.
class Caller {
 public:
  Caller(int number, uint32_t seed, HostPipe& host, std::mutex& send_mutex, Ledger& ledger, CallerLog& log,
         Clock::time_point end, Signer sign)
      : number_(number),
        rng_(seed),
        host_(host),
        send_mutex_(send_mutex),
        ledger_(ledger),
        log_(log),
        end_(end),
        sign_(std::move(sign)) {}

  void run() {
    while (Clock::now() < end_ && !log_.stalled) {
      const int reader = pick(0, 1);
      const bool any_open = sessions_[0].open || sessions_[1].open;
      // Without a connection mostly connect; with one mostly transmit.
      const int roll = pick(0, 99);
      if (any_open && roll < 70) {
        const int r = sessions_[reader].open ? reader : 1 - reader;
        transmit(r, sessions_[r].nonce, sessions_[r].counter, pick(0, 99) < 40);
      } else if (roll < (any_open ? 78 : 55)) {
        connect(reader);
      } else if (roll < (any_open ? 86 : 78)) {
        reader_request(R"(,"c":1})");
      } else if (roll < 93) {
        disconnect(reader);
      } else if (roll < 97) {
        stray_ack();
      } else {
        // A transmit for a connection this caller may not have, signed for no session it was given.
        transmit(reader, kForgedNonce, 1, false);
      }
      // A caller thinks between requests, and waits longer after a retryable refusal or a busy reader.
      pause(retry_ ? 150 : 5, retry_ ? 400 : 30);
      retry_ = false;
    }
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  void pause(int low_ms, int high_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(pick(low_ms, high_ms))); }
  std::string next_id() { return std::to_string(number_) + "." + std::to_string(serial_++); }

  void note(const std::string& line) { journal_.push_back(line); }

  void send(const std::string& payload) {
    std::lock_guard<std::mutex> hold(send_mutex_);
    host_.send(payload);
  }
  // The n-th frame for id; a missing one stops this caller (and fails the test).
  std::string wait(const std::string& id, size_t n) {
    std::string frame = ledger_.wait(id, n);
    if (frame == "<none>") {
      ADD_FAILURE() << "no frame #" << n << " for " << id << " within " << kWaitMs << " ms";
      log_.stalled = true;
    }
    return frame;
  }

  // list_readers, connect or disconnect: one reply.
  std::string reader_request(const std::string& rest) {
    const std::string id = next_id();
    log_.sent[id] = Request{Kind::kReader};
    send(R"({"i":")" + id + "\"" + rest);
    std::string reply = wait(id, 0);
    note(id + " " + rest + " -> " + reply.substr(0, 120));
    retry_ = retry_ || retryable(reply) || code_of(reply) == "sharing_violation";
    return reply;
  }

  void connect(int reader) {
    const std::string reply = reader_request(R"(,"c":2,"r":)" + std::to_string(reader) + "}");
    Session& session = sessions_[reader];
    session = Session{};
    std::smatch m;
    if (std::regex_search(reply, m, kNonce)) {
      session.open = true;
      session.nonce = m[1];
      log_.secrets.push_back(session.nonce);
    }
  }

  void disconnect(int reader) {
    reader_request(R"(,"c":3,"r":)" + std::to_string(reader) + "}");
    sessions_[reader] = Session{};
  }

  void stray_ack() {
    const std::string id = next_id();
    log_.sent[id] = Request{Kind::kStrayAck};
    send(R"({"i":")" + id + R"(","a":"ok"})");
    note(id + " acknowledgement with nothing waiting -> " + wait(id, 0).substr(0, 120));
  }

  void acknowledge(const std::string& id) {
    ++log_.sent[id].acks;
    note(id + " acknowledged");
    send(R"({"i":")" + id + R"(","a":"touched"})");
  }

  // Sends one signed transmit and follows it to its reply.
  void transmit(int reader, const std::string& nonce, uint64_t counter, bool fingerprint) {
    std::string text;
    if (fingerprint) {
      text = bundle({command("00B00000", true, kPromptTimeoutMs)});
    } else {
      switch (pick(0, 2)) {
        case 0:
          text = bundle({command("00B00000")});
          break;
        case 1:
          text = bundle({command("00B00001")});  // the card takes 150 ms
          break;
        default:
          text = bundle({command("00A40400"), command("00B00000")});
          break;
      }
    }
    const std::string id = next_id();
    const std::string request = sign_(id, reader, text, nonce, counter);
    if (request.empty()) return;
    log_.secrets.push_back(first_match(request, kEnvelope));
    log_.secrets.push_back(first_match(request, kSignature));
    log_.sent[id] = Request{Kind::kTransmit, fingerprint, 0};
    send(request);

    // A prompt and refusals of acknowledgements may come before or beside the one reply.
    std::string reply;
    for (size_t n = 0; reply.empty(); ++n) {
      std::string frame = wait(id, n);
      if (frame == "<none>") return;
      if (frame == prompt(id)) {
        const int choice = pick(0, 99);
        if (choice < 75) {
          pause(0, 200);
          acknowledge(id);
          if (choice < 10) acknowledge(id);  // a second one finds nothing waiting
        }
        continue;
      }
      if (frame == not_pending(id)) continue;
      reply = frame;
    }

    std::string outcome = code_of(reply);
    if (outcome.empty()) {
      outcome = reply.find(R"(\"cmdRes\")") != std::string::npos   ? "ok"
                : reply.find(R"(\"cmdRaw\")") != std::string::npos ? "cmdRaw"
                : reply.find(R"(\"cmdErr\")") != std::string::npos ? "cmdErr"
                                                                   : "other";
    }
    const std::string reason = first_match(reply, kReason);
    const bool forged = nonce == kForgedNonce;
    note(id + " transmit r=" + std::to_string(reader) + " nonce=" + nonce.substr(0, 6) +
         " counter=" + std::to_string(counter) + (fingerprint ? " fp" : "") + " -> " + reply.substr(0, 160));
    // This caller counts on only from accepted commands, so a counter it sends is never one the host used.
    if (!forged && reason == "counter_consumed") {
      std::string tail;
      for (size_t k = journal_.size() > 30 ? journal_.size() - 30 : 0; k < journal_.size(); ++k)
        tail += "  " + journal_[k] + "\n";
      ADD_FAILURE() << "caller " << number_ << ": counter " << counter << " of session " << nonce.substr(0, 6)
                    << " refused as used; the caller's last requests:\n"
                    << tail;
    }
    ++log_.outcomes[(forged ? "forged:" : "") + (reason.empty() ? outcome : outcome + "/" + reason)];
    retry_ = retry_ || retryable(reply);
    Session& session = sessions_[reader];
    const bool ours = session.open && session.nonce == nonce;
    if (outcome == "ok" || outcome == "cmdRaw" || outcome == "cmdErr" || outcome == "timeout" ||
        outcome == "card_protocol_error" || outcome == "parse_error") {
      // Accepted: the counter is used up.
      if (ours) ++session.counter;
    } else if (outcome == "no_card") {
      // The owner's disconnect of a poisoned session frees the reader.
      if (ours) disconnect(reader);
    } else if (reply.find("transaction_queue_full") == std::string::npos && ours) {
      // Refused (lost service, replay, gap …): a new security session before the next transmit.
      session.open = false;
    }
  }

  int number_;
  std::mt19937 rng_;
  HostPipe& host_;
  std::mutex& send_mutex_;
  Ledger& ledger_;
  CallerLog& log_;
  Clock::time_point end_;
  Signer sign_;
  Session sessions_[2];
  int serial_ = 0;
  bool retry_ = false;
  std::vector<std::string> journal_;
};

struct Faults {
  int pulls = 0;
  int kills = 0;
  int rig_retries = 0;
};

// The rig can be slow to see a card under load: one more try before it counts as broken.
bool with_retry(Faults& faults, const std::function<bool()>& step) {
  if (step()) return true;
  ++faults.rig_retries;
  std::this_thread::sleep_for(200ms);
  return step();
}

// Cards pulled and put back, pcscd killed and started again, with calm stretches between, until end.
void inject_faults(uint32_t seed, Clock::time_point end, VirtualCard* cards[2], Faults& faults) {
  std::mt19937 rng(seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(800, 2000)));
  while (Clock::now() < end) {
    if (pick(0, 1) == 0) {
      VirtualCard& card = *cards[pick(0, 1)];
      EXPECT_TRUE(with_retry(faults, [&] { return card.remove(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(200, 1500)));
      EXPECT_TRUE(with_retry(faults, [&] { return card.insert(); }));
      ++faults.pulls;
    } else {
      EXPECT_TRUE(pcsc_rig::kill_service());
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(100, 1200)));
      EXPECT_TRUE(with_retry(faults, [] { return pcsc_rig::start(); }));
      // The card programs lost their readers with the service.
      for (int r = 0; r < 2; ++r) EXPECT_TRUE(with_retry(faults, [&] { return cards[r]->insert(); }));
      ++faults.kills;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(1000, 3000)));
  }
}

// Every line a well-formed event; none with card data, a nonce or a piece of a command.
void expect_clean_log(const std::string& log, const std::vector<std::string>& secrets) {
  static const std::regex kLine(
      R"(event=[a-z_]+ severity=(info|warning|error)( [A-Za-z]+=[A-Za-z0-9_.:-]*)* bridge=1\.0\.0 contract=v1)");
  std::istringstream lines(log);
  int count = 0;
  for (std::string entry; std::getline(lines, entry); ++count) {
    EXPECT_TRUE(std::regex_match(entry, kLine)) << entry;
    for (const std::string& data : kCardData) EXPECT_EQ(entry.find(data), std::string::npos) << entry;
    for (const std::string& secret : secrets) {
      if (!secret.empty()) {
        EXPECT_EQ(entry.find(secret), std::string::npos) << entry;
      }
    }
  }
  EXPECT_GT(count, 0);
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "the log ends inside a line";
}

uint32_t campaign_seed() {
  const char* given = getenv("FENU_CAMPAIGN_SEED");
  if (given && *given) return static_cast<uint32_t>(strtoul(given, nullptr, 10));
  return std::random_device{}();
}

class Campaign : public IssuedKeysTest {
 protected:
  // The rig is left running, whatever the campaign did to it.
  void TearDown() override { ASSERT_TRUE(pcsc_rig::start()); }

  // A whole transmit request for reader r, signed for the session; empty when signing failed.
  static std::string sign(const std::string& id, int reader, const std::string& bundle_text, const std::string& nonce,
                          uint64_t counter) {
    return sign_request(id, reader, bundle_text, nonce, counter);
  }
};

TEST_F(Campaign, CallersCardsAndServiceFaultsTogether) {
  const uint32_t seed = campaign_seed();
  printf("campaign seed %u (replay with FENU_CAMPAIGN_SEED=%u)\n", seed, seed);
  fflush(stdout);
  SCOPED_TRACE("FENU_CAMPAIGN_SEED=" + std::to_string(seed));

  VirtualCard card0(0, kCardRules);
  VirtualCard card1(1, kCardRules);
  ASSERT_TRUE(card0.insert());
  ASSERT_TRUE(card1.insert());
  VirtualCard* cards[2] = {&card0, &card1};

  HostPipe host({program_path("fenu-bridge"), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
  Ledger ledger;
  std::atomic<bool> host_done{false};
  // The only reader of the host's output: next_frame is not called from anywhere else.
  std::thread reading([&] {
    for (;;) {
      std::string frame = host.next_frame(1000);
      if (frame != "<none>") {
        ledger.add(frame);
      } else if (host_done) {
        break;
      } else {
        std::this_thread::sleep_for(1ms);  // at the end of output next_frame returns at once
      }
    }
  });

  const auto begun = Clock::now();
  const auto end = begun + kTraffic;
  std::mutex send_mutex;  // frames from several callers must not interleave on the pipe
  CallerLog logs[kCallers];
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      Caller caller(c + 1, seed + 1000u * static_cast<uint32_t>(c + 1), host, send_mutex, ledger, logs[c], end,
                    &Campaign::sign);
      caller.run();
    });
  }
  Faults faults;
  std::thread faulting([&] { inject_faults(seed, end, cards, faults); });
  for (auto& t : callers) t.join();
  faulting.join();
  const auto traffic_ended = Clock::now();

  const int status = host.finish(20000);
  const auto exited = Clock::now();
  EXPECT_EQ(status, 0) << "the host did not exit cleanly within 20 s of the end of input";
  host_done = true;
  reading.join();

  std::map<std::string, Request> sent;
  std::map<std::string, int> outcomes;
  std::vector<std::string> secrets;
  for (const CallerLog& log : logs) {
    sent.insert(log.sent.begin(), log.sent.end());
    for (const auto& [code, n] : log.outcomes) outcomes[code] += n;
    secrets.insert(secrets.end(), log.secrets.begin(), log.secrets.end());
  }

  // Exactly one reply per request under its own "i"; beside it a transmit may have its prompt and refusals of
  // acknowledgements that came too late, never more of them than were sent.
  int transmits = 0, prompts = 0, acks = 0, late_acks = 0;
  const std::vector<std::string> none;
  for (const auto& [id, request] : sent) {
    auto it = ledger.by_id().find(id);
    const std::vector<std::string>& frames = it == ledger.by_id().end() ? none : it->second;
    int replies = 0, prompted = 0, refused_acks = 0;
    for (const std::string& frame : frames) {
      if (frame == prompt(id)) {
        ++prompted;
      } else if (request.kind != Kind::kStrayAck && frame == not_pending(id)) {
        ++refused_acks;
      } else {
        ++replies;
      }
    }
    EXPECT_EQ(replies, 1) << id << " got " << frames.size() << " frames";
    if (request.kind == Kind::kStrayAck) {
      EXPECT_EQ(frames, std::vector<std::string>{not_pending(id)}) << id;
    } else if (request.kind == Kind::kReader) {
      EXPECT_EQ(prompted + refused_acks, 0) << id;
    } else {
      ++transmits;
      EXPECT_LE(prompted, request.fingerprint ? 1 : 0) << id;
      EXPECT_LE(refused_acks, request.acks) << id;
      prompts += prompted;
      acks += request.acks;
      late_acks += refused_acks;
    }
  }
  for (const auto& [id, frames] : ledger.by_id()) {
    EXPECT_TRUE(sent.count(id)) << "frames for " << id << ", which was never sent: " << frames.front();
  }
  for (const std::string& frame : ledger.unfiled()) ADD_FAILURE() << "neither a reply nor an event: " << frame;
  static const std::regex kEvent(
      R"re(\{"e":(1,"r":[0-9]+,"d":"[0-9A-F]+"|2,"r":[0-9]+|[34],"n":\[("[^"]*",?)+\])\})re");
  for (const std::string& event : ledger.events()) EXPECT_TRUE(std::regex_match(event, kEvent)) << event;
  for (const std::string& frame : ledger.all()) EXPECT_TRUE(parse_json(frame)) << "not JSON: " << frame;
  expect_clean_log(host.log(), secrets);

  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  printf(
      "campaign: %zu requests (%d transmits, %d prompts, %d acknowledgements, %d of them too late), %zu events, "
      "%d cards pulled, %d pcscd kills, %d rig retries; traffic %.1f s, exit %.2f s after the end of input\n",
      sent.size(), transmits, prompts, acks, late_acks, ledger.events().size(), faults.pulls, faults.kills,
      faults.rig_retries, seconds(traffic_ended - begun), seconds(exited - traffic_ended));
  printf("transmit outcomes:");
  for (const auto& [code, n] : outcomes) printf(" %s=%d", code.c_str(), n);
  printf("\n");
  fflush(stdout);
  // Calm stretches between the faults leave room for commands that run to the end.
  EXPECT_GT(outcomes["ok"], 0);
}

}  // namespace
