// The reader watcher through a fenu-bridge process on the rig, each figure beside its floor in the same run.
// 1. A card leaving the second reader: from the card program's end to the host's {"e":2} event on the pipe, beside
//    a raw SCardGetStatusChange waiting on the same reader in this process (the virtual reader's own polling, the
//    floor), and their difference (what the host adds).
// 2. End of input to the host's exit: while the watcher waits 5000 ms between two recovery attempts (pcscd
//    killed), beside the same with the service up.
//
//   tests/support/with-pcscd.sh <build>/bin/fenu-bench-watcher [cycles]
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/host_pipe.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<std::string> host_argv() {
  return {program_path("fenu-bridge"), "chrome-extension://bench/"};
}

struct Summary {
  double median, worst;
};

Summary summary(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

// Blocks until the reader reports no card (or the deadline), through a context of its own.
Clock::time_point raw_sees_removal(SCARDCONTEXT context) {
  SCARD_READERSTATE state{};
  state.szReader = kVirtualReader1;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  SCardGetStatusChange(context, 0, &state, 1);
  state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  while (state.dwCurrentState & SCARD_STATE_PRESENT) {
    if (SCardGetStatusChange(context, 5000, &state, 1) != SCARD_S_SUCCESS) break;
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  return Clock::now();
}

bool wait_log(const HostPipe& host, const std::string& entry, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    if (host.log().find(entry) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!pcsc_rig::available()) {
    fprintf(stderr, "fenu-bench-watcher: run under tests/support/with-pcscd.sh\n");
    return 2;
  }
  const int cycles = argc > 1 ? atoi(argv[1]) : 10;

  std::vector<double> host_ms, raw_ms, added_ms;
  {
    HostPipe host(host_argv());
    if (host.request(R"({"i":"1.a","c":1})").find(R"("d":[)") == std::string::npos) return 1;
    SCARDCONTEXT raw = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &raw) != SCARD_S_SUCCESS) return 1;
    for (int k = 0; k < cycles; ++k) {
      VirtualCard card(1);
      if (!card.insert() || host.next_event(5000).rfind(R"({"e":1,"r":1)", 0) != 0) {
        fprintf(stderr, "fenu-bench-watcher: no insertion event\n");
        return 1;
      }
      Clock::time_point raw_seen;
      std::thread waiter([&] { raw_seen = raw_sees_removal(raw); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the raw wait is registered
      const Clock::time_point pulled = Clock::now();
      card.stop();
      std::string event = host.next_event(5000);
      const Clock::time_point announced = Clock::now();
      waiter.join();
      if (event != R"({"e":2,"r":1})") {
        fprintf(stderr, "fenu-bench-watcher: no removal event (%s)\n", event.c_str());
        return 1;
      }
      host_ms.push_back(ms_between(pulled, announced));
      raw_ms.push_back(ms_between(pulled, raw_seen));
      added_ms.push_back(ms_between(raw_seen, announced));
    }
    SCardReleaseContext(raw);
    host.finish();
  }

  std::vector<double> backoff_exit_ms, idle_exit_ms;
  for (int k = 0; k < 3; ++k) {
    {
      HostPipe host(host_argv());
      host.request(R"({"i":"1.a","c":1})");
      const Clock::time_point begun = Clock::now();
      host.finish();
      idle_exit_ms.push_back(ms_between(begun, Clock::now()));
    }
    HostPipe host(host_argv());
    host.request(R"({"i":"1.a","c":1})");
    pcsc_rig::kill_service();
    if (!wait_log(host, "elapsedMs=5000", 15000)) {
      fprintf(stderr, "fenu-bench-watcher: the back-off did not reach 5000 ms\n");
      return 1;
    }
    const Clock::time_point begun = Clock::now();
    int status = host.finish();
    backoff_exit_ms.push_back(ms_between(begun, Clock::now()));
    pcsc_rig::start();
    if (status != 0) fprintf(stderr, "fenu-bench-watcher: exit status %d\n", status);
  }

  Summary host = summary(host_ms), raw = summary(raw_ms), added = summary(added_ms);
  printf("card pulled from the second reader, %d times, milliseconds (median / worst):\n", cycles);
  printf("  to the host's {\"e\":2} event        %8.1f / %8.1f\n", host.median, host.worst);
  printf("  to a raw SCardGetStatusChange      %8.1f / %8.1f   (the reader's polling: the floor)\n", raw.median,
         raw.worst);
  printf("  added by the host                  %8.1f / %8.1f\n", added.median, added.worst);
  Summary backoff = summary(backoff_exit_ms), idle = summary(idle_exit_ms);
  printf("end of input to exit, milliseconds (median / worst of 3):\n");
  printf("  during a 5000 ms back-off          %8.1f / %8.1f   (goal: under 50)\n", backoff.median, backoff.worst);
  printf("  with the service up                %8.1f / %8.1f\n", idle.median, idle.worst);
  return 0;
}
