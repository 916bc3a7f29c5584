// The adapter on the rig's virtual cards, in two parts.
// 1. APDU round trips per second through the adapter's transmit (exchange chain included) and through raw
//    SCardTransmit on the same card, side by side, with their ratio.
// 2. List, connect (with its disconnect), a wait that ends at once, and cancel: first with the cards idle, then
//    again while another thread keeps a slow command in flight on the card in the first reader. A slow card should
//    hold up only its own connection, so the two columns should be alike.
// 3. list_readers and connect+disconnect through a fenu-bridge process (request written to reply read) beside the
//    raw calls that do the same card work (SCardListReaders + SCardGetStatusChange; SCardConnect +
//    SCardDisconnect), as ratios. Connect also reads the key store; under with-keyring.sh it runs without keys and
//    with a bootstrap record and a fallback key, and the key-store reads a connect makes are timed alone to give
//    the Secret Service's share.
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/key_store.h"
#include "auth/public_key.h"
#include "auth/test_keys.h"
#include "foundation/clock.h"
#include "pcsc/pcsc_real.h"
#include "pcsc/readers.h"
#include "support/host_pipe.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

// Each caller of the adapter passes its own owner number with the connection it made. kOwner is
// the long-lived connection, kConnectOwner the connect loop, and kSlowOwner the background slow
// transmits.
constexpr uint32_t kOwner = 1;
constexpr uint32_t kConnectOwner = 2;
constexpr uint32_t kSlowOwner = 3;
// Written into the first card's rule for kSlowCommand in main, and printed in the summary.
constexpr int kSlowMs = 1000;
// Both virtual cards answer kCommand with the same fixed reply. Only the first card has a rule for
// kSlowCommand.
const uint8_t kCommand[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
const uint8_t kSlowCommand[] = {0x80, 0xCB, 0x00, 0x00};

// State shared by every benchmark, filled once by set_up. It holds an adapter connection to the
// first reader, the id of the second reader for the connect loop, and a separate raw PC/SC context
// and handle to the same first card for comparison.
struct Rig {
  we_pcsc_adapter* adapter = nullptr;
  we_pcsc_connection* connection = nullptr;
  we_reader_id other_reader{};
  SCARDCONTEXT raw_context = 0;
  SCARDHANDLE raw_card = 0;
  DWORD raw_protocol = 0;
};

Rig g_rig;

// Any result other than OK with a 4-byte reply (the length of the card's fixed answer) stops the
// loop with an error. Items processed equal iterations, which gives the items_per_second counter
// that RateReporter reads.
void adapter_round_trip(benchmark::State& state) {
  uint8_t response[258];
  for (auto _ : state) {
    uint64_t length = 0;
    we_pcsc_result r{};
    g_rig.adapter->transmit(&r, g_rig.adapter, kOwner, g_rig.connection, kCommand, sizeof kCommand, WE_PCSC_NO_DEADLINE,
                            response, sizeof response, &length);
    if (r.kind != WE_PCSC_OK || length != 4) {
      state.SkipWithError("adapter transmit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void raw_round_trip(benchmark::State& state) {
  uint8_t response[258];
  // The protocol control block must match the protocol negotiated in set_up.
  const SCARD_IO_REQUEST* pci = g_rig.raw_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  for (auto _ : state) {
    // Reset on every iteration, because SCardTransmit overwrites it with the reply length.
    DWORD length = sizeof response;
    LONG rv = SCardTransmit(g_rig.raw_card, pci, kCommand, sizeof kCommand, nullptr, response, &length);
    if (rv != SCARD_S_SUCCESS || length != 4) {
      state.SkipWithError("raw transmit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void list(benchmark::State& state) {
  for (auto _ : state) {
    we_reader_list* readers = nullptr;
    we_pcsc_result r{};
    g_rig.adapter->list(&r, g_rig.adapter, &readers);
    if (r.kind != WE_PCSC_OK) {
      state.SkipWithError("list failed");
      break;
    }
  }
}

// Connects to the second reader, not the first. In the slow phase the first card has a command in
// flight, so this loop measures whether that card holds up connections to another reader. The
// disconnect result is not checked.
void connect_disconnect(benchmark::State& state) {
  for (auto _ : state) {
    we_pcsc_connection* connection = nullptr;
    we_pcsc_result r{};
    g_rig.adapter->connect(&r, g_rig.adapter, kConnectOwner, g_rig.other_reader.bytes, WE_PCSC_SHARE_SHARED,
                           WE_PCSC_NO_DEADLINE, &connection, nullptr);
    if (r.kind != WE_PCSC_OK) {
      state.SkipWithError("connect failed");
      break;
    }
    g_rig.adapter->disconnect(&r, g_rig.adapter, kConnectOwner, connection, 0);
  }
}

// A wait whose deadline has passed asks the service once and ends.
void wait_now(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t event = 0;
    we_pcsc_result r{};
    // A deadline of the current monotonic time has already been reached when wait runs.
    g_rig.adapter->wait(&r, g_rig.adapter, static_cast<uint64_t>(we_os_monotonic_ms()), &event);
    if (r.kind != WE_PCSC_OK) {
      state.SkipWithError("wait failed");
      break;
    }
  }
}

// Nothing waits: the flag is set and the waiting context is asked to cancel. The next wait consumes the flag.
void cancel(benchmark::State& state) {
  for (auto _ : state) {
    we_pcsc_result r{};
    g_rig.adapter->cancel(&r, g_rig.adapter);
    if (r.kind != WE_PCSC_OK) {
      state.SkipWithError("cancel failed");
      break;
    }
  }
  // One wait with an immediate deadline consumes the cancel flag left set by the loop. Without it,
  // the flag would still be pending for the next phase's wait_now.
  uint32_t event = 0;
  we_pcsc_result r{};
  g_rig.adapter->wait(&r, g_rig.adapter, static_cast<uint64_t>(we_os_monotonic_ms()), &event);
}

// kOperations' order decides both the run order and the order of the printed summary.
struct Operation {
  const char* name;
  void (*run)(benchmark::State&);
};
constexpr Operation kOperations[] = {
    {"list", list},
    {"connect_disconnect", connect_disconnect},
    {"wait_now", wait_now},
    {"cancel", cancel},
};

// Part 3: the host process and the raw calls beside it.
HostPipe* g_host = nullptr;
// A separate context for part 3, because g_rig.raw_context is released before part 3 starts.
SCARDCONTEXT g_raw = 0;

// Goes into the bootstrap record provisioned in part 3. The first card has an exact rule for each
// of these APDUs.
const char kIdentityApdus[] = R"(["00A4040003F00001","00CA010000","00CA020000"])";
// The reply the first card gives to two of the identity APDUs.
const std::string kCardId = "000102030405060708090A0B0C0D0E0F9000";

// Success is judged only by the reply's prefix: the echoed id "1.l" and a data array whose first
// element begins with a name field. Any other reply, including an empty array, stops the loop.
void host_list_readers(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = g_host->request(R"({"i":"1.l","c":1})");
    if (reply.rfind(R"({"i":"1.l","d":[{"n":")", 0) != 0) {
      state.SkipWithError(("list_readers failed: " + reply).c_str());
      break;
    }
  }
}

// Does the same card work by hand. It lists reader names into a NUL-separated multi-string ended
// by an empty name, and fills up to 8 states marked UNAWARE so the service reports each reader's
// current state. The 0 timeout keeps SCardGetStatusChange from blocking.
void raw_list_readers(benchmark::State& state) {
  char names[4096];
  SCARD_READERSTATE states[8];
  for (auto _ : state) {
    DWORD length = sizeof names;
    if (SCardListReaders(g_raw, nullptr, names, &length) != SCARD_S_SUCCESS) {
      state.SkipWithError("SCardListReaders failed");
      break;
    }
    DWORD count = 0;
    for (const char* name = names; *name && count < 8; name += strlen(name) + 1) {
      states[count] = SCARD_READERSTATE{};
      states[count].szReader = name;
      states[count].dwCurrentState = SCARD_STATE_UNAWARE;
      ++count;
    }
    if (SCardGetStatusChange(g_raw, 0, states, count) != SCARD_S_SUCCESS) {
      state.SkipWithError("SCardGetStatusChange failed");
      break;
    }
  }
}

// Each iteration is one connect and one disconnect of reader 0. The connect must carry a
// sessionNonce, and the disconnect reply must be exactly its echoed id.
void host_connect_disconnect(benchmark::State& state) {
  for (auto _ : state) {
    std::string connected = g_host->request(R"({"i":"1.c","c":2,"r":0,"p":"shared"})");
    std::string disconnected = g_host->request(R"({"i":"1.d","c":3,"r":0})");
    if (connected.find("\"sessionNonce\"") == std::string::npos || disconnected != R"({"i":"1.d"})") {
      state.SkipWithError(("connect failed: " + connected + " " + disconnected).c_str());
      break;
    }
  }
}

// Connects to the first reader by name and leaves the card as it is, the raw counterpart of the
// host's connect and disconnect.
void raw_connect_disconnect(benchmark::State& state) {
  for (auto _ : state) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(g_raw, kVirtualReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS) {
      state.SkipWithError("SCardConnect failed");
      break;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
}

// What a connect asks of the key store: the bootstrap record, then the fallback signing key.
void key_store_reads(benchmark::State& state) {
  // The read results are not checked, and clearing the key and record sits inside the loop, so it
  // is timed as well.
  const we_key_store_ops* store = we_key_store_platform();
  for (auto _ : state) {
    we_bootstrap_record record;
    we_signing_key key;
    store->read_bootstrap(store->context, &record);
    store->read_signing(store->context, nullptr, &key);
    we_public_key_clear(&key.key);
    sodium_memzero(&record, sizeof record);
  }
}

// Runs fenu-bridge-provision put with the record on stdin. Exit status 0 counts as success.
bool provision(const std::string& record) {
  ProcessOptions options;
  options.input = record;
  return run_process({program_path("fenu-bridge-provision"), "put"}, options).status == 0;
}

// Removes both records a connect reads. Exit status is not checked, so a record that is already
// absent does not stop the run.
void unprovision() {
  run_process({program_path("fenu-bridge-provision"), "delete", "signing", "fallback"});
  run_process({program_path("fenu-bridge-provision"), "delete", "bootstrap", "current"});
}

// Keeps, for each benchmark, the mean over its repetitions in two maps keyed by function name
// (suffix included, such as "list/idle"), then prints as the console reporter would. OO_None turns
// off coloured output.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With Repetitions(3) the reporter also gets each repetition and other aggregates. Only the
      // mean row is stored.
      if (run.aggregate_name != "mean") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
      // Converts adjusted real time per iteration to microseconds. For example, 2500 ns × 1e-3 =
      // 2.5 µs. The maps persist across RunSpecifiedBenchmarks calls, so every phase's results
      // accumulate here.
      microseconds[run.run_name.function_name] = run.GetAdjustedRealTime() * to_microseconds(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double to_microseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-3;
      case benchmark::kMicrosecond:
        return 1.0;
      case benchmark::kMillisecond:
        return 1e3;
      case benchmark::kSecond:
        return 1e6;
    }
    // Reached only for a unit outside the four listed.
    return 0;
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> microseconds;
};

// Needs both readers by name. It connects the adapter only to the first reader, with kOwner, and
// records the second reader's id. It then opens a raw context and a shared raw connection to the
// same first card, beside the adapter's connection. Any failed step returns false.
bool set_up() {
  if (!pcsc_rig::available()) {
    fprintf(stderr, "fenu-bench-pcsc: run it under tests/support/with-pcscd.sh\n");
    return false;
  }
  g_rig.adapter = we_pcsc_real_create();
  if (!g_rig.adapter) return false;
  we_pcsc_result r{};
  g_rig.adapter->establish(&r, g_rig.adapter);
  if (r.kind != WE_PCSC_OK) return false;
  we_reader_list* readers = nullptr;
  g_rig.adapter->list(&r, g_rig.adapter, &readers);
  if (r.kind != WE_PCSC_OK || !readers) return false;
  bool other = false;
  for (size_t i = 0; i < readers->count; ++i) {
    we_reader_id id = readers->readers[i].id;
    if (std::string(readers->readers[i].name) == kVirtualReader1) {
      g_rig.other_reader = id;
      other = true;
    }
    if (std::string(readers->readers[i].name) != kVirtualReader0) continue;
    g_rig.adapter->connect(&r, g_rig.adapter, kOwner, id.bytes, WE_PCSC_SHARE_SHARED, WE_PCSC_NO_DEADLINE,
                           &g_rig.connection, nullptr);
  }
  if (!g_rig.connection || !other) return false;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_rig.raw_context) != SCARD_S_SUCCESS) return false;
  return SCardConnect(g_rig.raw_context, kVirtualReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &g_rig.raw_card, &g_rig.raw_protocol) == SCARD_S_SUCCESS;
}

// Real time is measured because the work happens in the PC/SC service and the card program, not in
// this thread's CPU time.
void register_operations(const char* suffix) {
  for (const Operation& op : kOperations)
    benchmark::RegisterBenchmark((std::string(op.name) + suffix).c_str(), op.run)
        ->MinTime(0.3)
        ->Repetitions(3)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  // The first card also answers an identity bootstrap (part 3).
  VirtualCard card(0,
                   {"--exact", "80CA000000=01029000", "--exact", "80CB0000=9000@" + std::to_string(kSlowMs), "--exact",
                    "00A4040003F00001=9000", "--exact", "00CA010000=" + kCardId, "--exact", "00CA020000=" + kCardId});
  // The second card has only the rule for kCommand, so the slow command can run only on the first
  // card.
  VirtualCard other(1, {"--exact", "80CA000000=01029000"});
  if (!card.insert() || !other.insert()) {
    fprintf(stderr, "fenu-bench-pcsc: the virtual cards did not appear\n");
    return 1;
  }
  // The adapter's list and connect see the cards only after the readers report them.
  if (!set_up()) {
    fprintf(stderr, "fenu-bench-pcsc: cannot reach the cards\n");
    return 1;
  }
  // Runs after set_up, so flags are parsed only once the cards are reachable.
  benchmark::Initialize(&argc, argv);
  // The one reporter is passed to every run, so its maps gather all phases for the final summary.
  RateReporter reporter;

  // Repetitions even out the scheduling of the card program.
  benchmark::RegisterBenchmark("adapter_transmit", adapter_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("raw_SCardTransmit", raw_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  register_operations("/idle");
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // A second connection to the first reader's card keeps a slow command in flight while the operations run again.
  we_pcsc_result r{};
  // A second adapter connection to the first card with its own owner. The slow transmits then
  // share a card with g_rig.connection, not a connection.
  we_pcsc_connection* slow = nullptr;
  we_reader_list* readers = nullptr;
  g_rig.adapter->list(&r, g_rig.adapter, &readers);
  for (size_t i = 0; readers && i < readers->count; ++i) {
    if (std::string(readers->readers[i].name) != kVirtualReader0) continue;
    we_reader_id id = readers->readers[i].id;
    g_rig.adapter->connect(&r, g_rig.adapter, kSlowOwner, id.bytes, WE_PCSC_SHARE_SHARED, WE_PCSC_NO_DEADLINE, &slow,
                           nullptr);
  }
  if (!slow) {
    fprintf(stderr, "fenu-bench-pcsc: cannot connect for the slow command\n");
    return 1;
  }
  // stop is checked only between transmits, so join can wait up to one slow command after the
  // phase ends. The thread also exits on the first failed transmit, and slow_done counts completed
  // slow commands.
  std::atomic<bool> stop{false};
  std::atomic<int> slow_done{0};
  std::thread slow_traffic([&] {
    uint8_t response[258];
    while (!stop) {
      uint64_t length = 0;
      we_pcsc_result result{};
      g_rig.adapter->transmit(&result, g_rig.adapter, kSlowOwner, slow, kSlowCommand, sizeof kSlowCommand,
                              WE_PCSC_NO_DEADLINE, response, sizeof response, &length);
      if (result.kind != WE_PCSC_OK) break;
      ++slow_done;
    }
  });
  // Drops the idle-phase registrations so only the operations run again. Their new suffix keeps
  // the reporter's idle entries apart.
  benchmark::ClearRegisteredBenchmarks();
  register_operations("/slow_transmit");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop = true;
  slow_traffic.join();

  // operator[] yields 0 for a missing name, and raw_rate > 0 guards the division.
  double adapter_rate = reporter.rates["adapter_transmit"];
  double raw_rate = reporter.rates["raw_SCardTransmit"];
  if (raw_rate > 0) {
    printf("round trips per second: adapter %.0f, raw SCardTransmit %.0f, ratio %.3f (target >= 0.9)\n", adapter_rate,
           raw_rate, adapter_rate / raw_rate);
  }
  printf("microseconds per call, idle and beside a %d ms command on the other connection (%d answered meanwhile):\n",
         kSlowMs, slow_done.load());
  for (const Operation& op : kOperations) {
    std::string name = op.name;
    printf("  %-20s idle %10.1f   slow transmit %10.1f\n", op.name, reporter.microseconds[name + "/idle"],
           reporter.microseconds[name + "/slow_transmit"]);
  }
  // Ends the slow connection, the raw connection and the main adapter connection, then releases
  // and destroys the adapter before part 3 makes its own bridge process.
  g_rig.adapter->disconnect(&r, g_rig.adapter, kSlowOwner, slow, 0);
  SCardDisconnect(g_rig.raw_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(g_rig.raw_context);
  g_rig.adapter->disconnect(&r, g_rig.adapter, kOwner, g_rig.connection, 0);
  g_rig.adapter->release(&r, g_rig.adapter);
  we_pcsc_real_destroy(g_rig.adapter);

  // Part 3. Without a session bus there is no key store to fill, and the connect runs without keys only.
  const bool keyring = getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  // Clears the store first, so the "/no_keys" run starts with neither record.
  if (keyring) unprovision();
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_raw) != SCARD_S_SUCCESS) return 1;
  // Each phase starts its own fenu-bridge process, so the "/keys" phase uses a process started
  // after provisioning. g_host points at it only while that phase's benchmarks run.
  const auto run_host_part = [&](const char* suffix) {
    HostPipe host({program_path("fenu-bridge"), "chrome-extension://bench/"});
    g_host = &host;
    benchmark::ClearRegisteredBenchmarks();
    const Operation kHostOperations[] = {
        {"host_list_readers", host_list_readers},
        {"raw_list_readers", raw_list_readers},
        {"host_connect_disconnect", host_connect_disconnect},
        {"raw_connect_disconnect", raw_connect_disconnect},
        {"key_store_reads", key_store_reads},
    };
    for (const Operation& op : kHostOperations) {
      // Without a session bus there is no key store to read, so key_store_reads is skipped.
      if (!keyring && op.run == key_store_reads) continue;
      benchmark::RegisterBenchmark((std::string(op.name) + suffix).c_str(), op.run)
          ->MinTime(0.3)
          ->Repetitions(3)
          ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    host.finish();
    g_host = nullptr;
  };
  run_host_part("/no_keys");
  if (keyring) {
    // The signing record carries kRsa2048Spki. The bootstrap record lists kIdentityApdus, which
    // the first card answers.
    if (!provision(std::string(R"({"v":1,"kind":"signing","id":"fallback","state":"active","activatedAt":0,)") +
                   R"("expiresAt":0,"spki":")" + kRsa2048Spki + R"("})") ||
        !provision(std::string(R"({"v":2,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,)") +
                   R"("expiresAt":0,"apdus":)" + kIdentityApdus + R"(,"generation":"bench"})")) {
      fprintf(stderr, "fenu-bench-pcsc: cannot provision the keys\n");
      return 1;
    }
    run_host_part("/keys");
    // Removes the provisioned records again after the "/keys" phase.
    unprovision();
  }
  SCardReleaseContext(g_raw);

  auto& us = reporter.microseconds;
  printf("through the host process, microseconds per request and ratio to the raw calls:\n");
  // The list_readers ratio uses only the "/no_keys" run.
  printf(
      "  list_readers            host %8.1f   SCardListReaders+SCardGetStatusChange %8.1f   ratio %.2f "
      "(target <= 1.5)\n",
      us["host_list_readers/no_keys"], us["raw_list_readers/no_keys"],
      us["host_list_readers/no_keys"] / us["raw_list_readers/no_keys"]);
  // "/keys" entries exist only under a keyring, and count skips them otherwise. suffix + 1 drops
  // the leading '/' for printing.
  for (const char* suffix : {"/no_keys", "/keys"}) {
    std::string s = suffix;
    if (!us.count("host_connect_disconnect" + s)) continue;
    double host_us = us["host_connect_disconnect" + s];
    printf("  connect+disconnect %-8s host %8.1f   SCardConnect+SCardDisconnect %8.1f   ratio %.2f", suffix + 1,
           host_us, us["raw_connect_disconnect" + s], host_us / us["raw_connect_disconnect" + s]);
    // The key-store share is printed only when key_store_reads ran for that suffix.
    if (us.count("key_store_reads" + s))
      printf("   key-store reads %8.1f (%.0f%% of the host's time)", us["key_store_reads" + s],
             100.0 * us["key_store_reads" + s] / host_us);
    printf("\n");
  }
  return 0;
}
