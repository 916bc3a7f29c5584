#pragma once
// The host in process: the application state over pipes with injected streams, an injected fake PC/SC adapter
// and a captured diagnostic log.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/frames.h"

#include "host/bootstrap.h"
#include "pcsc/pcsc_adapter.h"

// A PC/SC adapter that records its calls and answers establish and list as told.
struct FakeAdapter {
  we_pcsc_adapter table{};
  std::vector<std::string> calls;
  we_pcsc_result establish_result{WE_PCSC_OK, "establish_context", 0, 0, nullptr};
  we_pcsc_result list_result{WE_PCSC_OK, "list_readers", 0, 0, nullptr};
  FakeAdapter();
};

struct HostRun {
  int bootstrap = -1;  // we_bootstrap's result
  int status = -1;     // exit status: we_runtime_run's result, or 1 after a failed start-up
  std::string out;     // bytes written to the output stream
  std::vector<std::string> log;
};

struct HostSetup {
  std::function<int()> stream_check;            // unset: usable streams
  std::function<int()> dependency_start;        // unset: none
  FakeAdapter* adapter = nullptr;               // unset: a fake that answers every call with success
  const we_key_store_ops* key_store = nullptr;  // unset: the platform's store
  std::function<void(we_app*)> after_start;     // runs between start-up and the loop
};

// Runs start-up, the loop over input, shutdown and teardown, like main does.
HostRun run_host(const std::string& input, const HostSetup& setup = {});

// The log line of an event with its fields, the versions and the newline.
std::string line(const std::string& event_and_fields);
