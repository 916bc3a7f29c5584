// APDU round trips per second on the rig's virtual card: through the adapter's transmit (exchange chain
// included) and through raw SCardTransmit on the same card, side by side, with their ratio.
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <cstdio>
#include <map>
#include <string>

#include "foundation/clock.h"
#include "pcsc/pcsc_real.h"
#include "pcsc/readers.h"
#include "support/pcsc_fixture.h"

namespace {

constexpr uint32_t kOwner = 1;
const uint8_t kCommand[] = {0x80, 0xCA, 0x00, 0x00, 0x00};

struct Rig {
  we_pcsc_adapter* adapter = nullptr;
  we_pcsc_connection* connection = nullptr;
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

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.aggregate_name == "mean")
        rates[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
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
  we_reader_list* list = nullptr;
  g_rig.adapter->list(&r, g_rig.adapter, &list);
  if (r.kind != WE_PCSC_OK || !list) return false;
  for (size_t i = 0; i < list->count; ++i) {
    if (std::string(list->readers[i].name) != kVirtualReader0) continue;
    we_reader_id id = list->readers[i].id;
    g_rig.adapter->connect(&r, g_rig.adapter, kOwner, id.bytes, WE_PCSC_SHARE_SHARED, WE_PCSC_NO_DEADLINE,
                           &g_rig.connection, nullptr);
  }
  if (!g_rig.connection) return false;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_rig.raw_context) != SCARD_S_SUCCESS) return false;
  return SCardConnect(g_rig.raw_context, kVirtualReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &g_rig.raw_card, &g_rig.raw_protocol) == SCARD_S_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  VirtualCard card(0, {"--exact", "80CA000000=01029000"});
  if (!card.insert()) {
    fprintf(stderr, "fenu-bench-pcsc: the virtual card did not appear\n");
    return 1;
  }
  // The adapter's list and connect see the card only after the reader reports it.
  we_pcsc_result r{};
  if (!set_up()) {
    fprintf(stderr, "fenu-bench-pcsc: cannot reach the card\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Repetitions even out the scheduling of the card program.
  benchmark::RegisterBenchmark("adapter_transmit", adapter_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("raw_SCardTransmit", raw_round_trip)->MinTime(0.5)->Repetitions(3)->UseRealTime();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double adapter_rate = reporter.rates["adapter_transmit"];
  double raw_rate = reporter.rates["raw_SCardTransmit"];
  if (raw_rate > 0) {
    printf("round trips per second: adapter %.0f, raw SCardTransmit %.0f, ratio %.3f (target >= 0.9)\n", adapter_rate,
           raw_rate, adapter_rate / raw_rate);
  }
  SCardDisconnect(g_rig.raw_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(g_rig.raw_context);
  g_rig.adapter->disconnect(&r, g_rig.adapter, kOwner, g_rig.connection, 0);
  g_rig.adapter->release(&r, g_rig.adapter);
  we_pcsc_real_destroy(g_rig.adapter);
  return 0;
}
