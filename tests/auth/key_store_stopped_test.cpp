// The platform key store when the Secret Service stops answering: a stopped session bus (a process that has not
// logged in yet waits for the bus's greeting) or a stopped keyring daemon (the bus is fine, the service is mute).
// Every operation of the host's table must give up within seconds and say "unavailable", and the store works
// again once the daemon continues. tests/support/with-keyring.sh starts the private service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "auth/key_store.h"
#include "auth/record_support.h"

namespace {

[[maybe_unused]] const int kSodiumReady = sodium_init();

// Generous: a working store answers in milliseconds and gives up after about three seconds.
constexpr auto kBound = std::chrono::seconds(10);

const we_key_store_ops& store() {
  return *we_key_store_platform();
}

we_key_store_status put(int kind, const char* slot, const std::string& blob) {
  return store().write(store().context, kind, slot, reinterpret_cast<const uint8_t*>(blob.data()),
                       static_cast<uint32_t>(blob.size()));
}

// Stops a daemon for the life of a scope; it is continued on every path out, a failed assertion included.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = kill(pid_, SIGSTOP) == 0; }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  ~Stopped() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

struct Operation {
  const char* name;
  std::function<we_key_store_status()> run;
};

// The reads' outputs, filled with junk first: a read must empty its output whatever it returns.
struct Outputs {
  Outputs() {
    memset(&envelope, 0xa5, sizeof envelope);
    memset(&signing, 0xa5, sizeof signing);
    memset(&bootstrap, 0xa5, sizeof bootstrap);
  }
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
};

// The operations of the table.
std::vector<Operation> operations(Outputs* outputs) {
  return {
      {"read_envelope", [=] { return store().read_envelope(store().context, "k1", &outputs->envelope); }},
      {"read_signing", [=] { return store().read_signing(store().context, nullptr, &outputs->signing); }},
      {"read_bootstrap", [=] { return store().read_bootstrap(store().context, &outputs->bootstrap); }},
      {"write", [] { return put(WE_KEY_KIND_ENVELOPE, "k2", envelope_record("k2")); }},
      {"delete", [] { return store().remove(store().context, WE_KEY_KIND_ENVELOPE, "k1"); }},
      {"list",
       [] {
         we_key_slot slots[2];
         size_t count = 0;
         return store().list(store().context, WE_KEY_KIND_ENVELOPE, slots, 2, &count);
       }},
  };
}

struct Freeze {
  const char* name;
  const char* pid_variable;
};
constexpr Freeze kFreezes[] = {
    {"session bus stopped", "FENU_BUS_PID"},
    {"keyring daemon stopped", "FENU_KEYRING_PID"},
    // By now the store keeps a conversation from the operations before: a bus that freezes under it costs no more.
    {"session bus stopped after the store was used", "FENU_BUS_PID"},
};

TEST(StoppedSecretService, EveryOperationIsUnavailableWithinSeconds) {
  ASSERT_NE(std::getenv("FENU_BARE_BUS_CONFIG"), nullptr) << "run this test through with-keyring.sh";
  // The bus is stopped first, before this process has ever used the store, as when the host starts on a frozen
  // session: the store must not wait for the bus's greeting any more than for an answer.
  for (const auto& freeze : kFreezes) {
    SCOPED_TRACE(freeze.name);
    const char* pid = std::getenv(freeze.pid_variable);
    ASSERT_NE(pid, nullptr) << freeze.pid_variable;
    Stopped daemon(static_cast<pid_t>(std::atoi(pid)));
    ASSERT_TRUE(daemon.stopped());

    // The host's table, in this process. An operation that outlives the bound fails its row; continuing the
    // daemon then lets it finish, so the test ends instead of hanging with it.
    Outputs outputs;
    for (const auto& op : operations(&outputs)) {
      SCOPED_TRACE(op.name);
      auto start = std::chrono::steady_clock::now();
      std::future<we_key_store_status> status = std::async(std::launch::async, op.run);
      if (status.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << kBound.count() << " s";
        daemon.resume();
        status.wait();
        break;
      }
      EXPECT_EQ(status.get(), WE_KEY_STORE_UNAVAILABLE);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    }
    EXPECT_TRUE(all_zero(outputs.envelope));
    EXPECT_TRUE(all_zero(outputs.signing));
    EXPECT_TRUE(all_zero(outputs.bootstrap));

    // Continued, the daemon serves again, and nothing written while it was stopped has reached the store.
    daemon.resume();
    we_envelope_key envelope;
    EXPECT_EQ(store().read_envelope(store().context, "k2", &envelope), WE_KEY_STORE_NOT_FOUND);
    ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k1", envelope_record("k1")), WE_KEY_STORE_OK);
    EXPECT_EQ(store().read_envelope(store().context, "k1", &envelope), WE_KEY_STORE_OK);
    EXPECT_NE(envelope.secret, nullptr);
    we_envelope_key_release(&envelope);
    EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_OK);
  }
}

}  // namespace
