// The adapter on the rig's virtual cards, in two parts.
// 1. APDU round trips per second through the adapter's transmit (exchange chain included) and through raw
//    SCardTransmit on the same card, side by side, with their ratio.
// 2. List, connect (with its disconnect), a wait that ends at once, and cancel: first with the cards idle, then
//    again while another thread keeps a slow command in flight on the card in the first reader. A slow card should
//    hold up only its own connection, so the two columns should be alike.
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "pcsc/pcsc_real.h"
#include "pcsc/readers.h"
#include "support/pcsc_fixture.h"

namespace {

constexpr uint32_t kOwner = 1;
constexpr uint32_t kConnectOwner = 2;
constexpr uint32_t kSlowOwner = 3;
constexpr int kSlowMs = 1000;
const uint8_t kCommand[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
const uint8_t kSlowCommand[] = {0x80, 0xCB, 0x00, 0x00};

struct Rig {
  we_pcsc_adapter* adapter = nullptr;
  we_pcsc_connection* connection = nullptr;
  we_reader_id other_reader{};
  SCARDCONTEXT raw_context = 0;
  SCARDHANDLE raw_card = 0;
  DWORD raw_protocol = 0;
};

Rig g_rig;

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
  const SCARD_IO_REQUEST* pci = g_rig.raw_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  for (auto _ : state) {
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
  uint32_t event = 0;
  we_pcsc_result r{};
  g_rig.adapter->wait(&r, g_rig.adapter, static_cast<uint64_t>(we_os_monotonic_ms()), &event);
}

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

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "mean") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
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
    return 0;
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> microseconds;
};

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

void register_operations(const char* suffix) {
  for (const Operation& op : kOperations)
    benchmark::RegisterBenchmark((std::string(op.name) + suffix).c_str(), op.run)
        ->MinTime(0.3)
        ->Repetitions(3)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  VirtualCard card(0, {"--exact", "80CA000000=01029000", "--exact", "80CB0000=9000@" + std::to_string(kSlowMs)});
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
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;

  // Repetitions even out the scheduling of the card program.
  benchmark::RegisterBenchmark("adapter_transmit", adapter_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("raw_SCardTransmit", raw_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  register_operations("/idle");
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // A second connection to the first reader's card keeps a slow command in flight while the operations run again.
  we_pcsc_result r{};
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
  benchmark::ClearRegisteredBenchmarks();
  register_operations("/slow_transmit");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop = true;
  slow_traffic.join();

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
  g_rig.adapter->disconnect(&r, g_rig.adapter, kSlowOwner, slow, 0);
  SCardDisconnect(g_rig.raw_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(g_rig.raw_context);
  g_rig.adapter->disconnect(&r, g_rig.adapter, kOwner, g_rig.connection, 0);
  g_rig.adapter->release(&r, g_rig.adapter);
  we_pcsc_real_destroy(g_rig.adapter);
  return 0;
}
