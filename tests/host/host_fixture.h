#pragma once
// The host in process: the application state over pipes with injected streams, an injected fake PC/SC adapter
// and a captured diagnostic log.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"

#include "host/bootstrap.h"
#include "pcsc/pcsc_adapter.h"

// A PC/SC adapter that answers establish and list as told and whose wait blocks until a cancel. calls records
// what the thread that made the adapter (the host's main thread) asked for, in order; the reader watcher's own
// listings and waits are not among them.
struct FakeAdapter {
  we_pcsc_adapter table{};
  std::thread::id owner = std::this_thread::get_id();
  std::vector<std::string> calls;
  we_pcsc_result establish_result{WE_PCSC_OK, "establish_context", 0, 0, nullptr};
  we_pcsc_result list_result{WE_PCSC_OK, "list_readers", 0, 0, nullptr};
  std::mutex mutex;
  std::condition_variable cancelled;
  bool cancel_pending = false;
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
