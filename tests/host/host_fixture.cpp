/*
 * Runs the whole host inside the test process, over two pipes, with a fake PC/SC adapter and the
 * diagnostic log captured into the run's result. A feeder thread writes the input and closes the
 * write end to signal end of input, while a collector thread reads the output until end of file.
 * The host's stream-check and dependency hooks are plain function pointers, so they reach the
 * caller's std::function through the file-level active pointer. The log pointer and active are set
 * before start-up and cleared only after both threads have joined, so one run_host call may be
 * active at a time.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/diag.h"
#include "host/runtime.h"
#include "support/test_pipe.h"

namespace {

// capture may run on any thread that logs, so log_lines and the vector it points to are only
// touched under this mutex.
std::mutex log_lock;
std::vector<std::string>* log_lines = nullptr;

int capture(void*, const char* bytes, size_t length) {
  std::lock_guard<std::mutex> guard(log_lock);
  if (log_lines) log_lines->emplace_back(bytes, length);
  return 0;
}

FakeAdapter* fake(we_pcsc_adapter* adapter) {
  return static_cast<FakeAdapter*>(adapter->context);
}

void record(we_pcsc_adapter* adapter, const char* call) {
  FakeAdapter* f = fake(adapter);
  // Calls from threads other than the one that made the adapter, such as the reader watcher's, are
  // not recorded.
  if (std::this_thread::get_id() != f->owner) return;
  // Stopping the watcher may repeat its cancel until the thread has returned; one stop is one entry.
  if (strcmp(call, "cancel") == 0 && !f->calls.empty() && f->calls.back() == call) return;
  f->calls.push_back(call);
}

void fake_establish(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  record(adapter, "establish");
  *out = fake(adapter)->establish_result;
}
void fake_release(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  record(adapter, "release");
  *out = we_pcsc_result{WE_PCSC_OK, "release_context", 0, 0, nullptr};
}
void fake_list(we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list) {
  record(adapter, "list");
  *list = nullptr;
  *out = fake(adapter)->list_result;
}
// The predicate makes the wait return at once if a cancel arrived first, and it also guards
// against spurious wakeups. Clearing the flag makes the next wait block again.
void fake_wait(we_pcsc_result* out, we_pcsc_adapter* adapter, uint64_t, uint32_t* event) {
  FakeAdapter* f = fake(adapter);
  std::unique_lock<std::mutex> hold(f->mutex);
  f->cancelled.wait(hold, [f] { return f->cancel_pending; });
  f->cancel_pending = false;
  *event = WE_PCSC_WAIT_CANCELLED;
  *out = we_pcsc_result{WE_PCSC_OK, "wait_status", 0, 0, nullptr};
}
void fake_cancel(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  record(adapter, "cancel");
  FakeAdapter* f = fake(adapter);
  {
    // The flag is set under the mutex the waiter checks it with, so the notify that follows cannot
    // be lost between the check and the sleep.
    std::lock_guard<std::mutex> hold(f->mutex);
    f->cancel_pending = true;
  }
  f->cancelled.notify_all();
  *out = we_pcsc_result{WE_PCSC_OK, "cancel_status_wait", 0, 0, nullptr};
}

// Hooks are plain function pointers; the setup's functions are reached through these.
const HostSetup* active = nullptr;
int stream_check_hook() {
  return active->stream_check();
}
int dependency_hook() {
  return active->dependency_start();
}
// The default stream check: 0 is treated as usable streams.
int streams_usable() {
  return 0;
}

}  // namespace

// The callbacks find this object again through context, so the adapter must stay at this address
// while the table is in use.
FakeAdapter::FakeAdapter() {
  table.context = this;
  table.establish = fake_establish;
  table.release = fake_release;
  table.list = fake_list;
  table.wait = fake_wait;
  table.cancel = fake_cancel;
}

HostRun run_host(const std::string& input, const HostSetup& setup) {
  // With SIGPIPE ignored, a feeder write on a pipe whose read end is closed fails and ends the
  // feeder's loop instead of ending the process.
  test_ignore_sigpipe();
  HostRun run;
  int in[2], out[2];
  EXPECT_EQ(test_pipe(in), 0);
  EXPECT_EQ(test_pipe(out), 0);
  we_stream in_stream, out_stream;
  we_os_fd_stream(in[0], &in_stream);
  we_os_fd_stream(out[1], &out_stream);
  {
    std::lock_guard<std::mutex> guard(log_lock);
    log_lines = &run.log;
  }
  we_diag_set_sink(capture, nullptr);
  active = &setup;

  // write may take only part of the input, so the loop resumes at done. Closing the write end is
  // what gives the host end of input.
  std::thread feeder([fd = in[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      int put = write(fd, input.data() + done, input.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    close(fd);
  });
  // The collector reads until end of file, which only comes once out[1] is closed below.
  std::thread collector([fd = out[0], &run] {
    char buffer[65536];
    int got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(got));
    close(fd);
  });

  auto* app = new we_app;
  we_app_init(app);
  app->stream_check = setup.stream_check ? stream_check_hook : streams_usable;
  if (setup.dependency_start) app->dependency_start = dependency_hook;
  // standing_in must outlive the app, which is deleted within this scope.
  FakeAdapter standing_in;  // the real adapter would need a running PC/SC service
  app->injected_adapter = setup.adapter ? &setup.adapter->table : &standing_in.table;
  app->injected_key_store = setup.key_store;
  app->input = &in_stream;
  app->output = &out_stream;
  run.bootstrap = we_bootstrap(app);
  // A failed start-up never runs the loop, and the run's status is set to 1 in its place.
  if (run.bootstrap != 0) {
    we_app_close(app);
    run.status = 1;
  } else {
    if (setup.after_start) setup.after_start(app);
    run.status = we_runtime_run(app);
    we_app_close(app);
  }
  we_app_close(app);  // a second teardown does nothing
  delete app;

  close(in[0]);  // unblocks the feeder when the host stopped reading early
  close(out[1]);
  feeder.join();
  collector.join();
  we_diag_set_sink(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> guard(log_lock);
    log_lines = nullptr;
  }
  active = nullptr;
  return run;
}

// For example, line("x a=1") gives "event=x a=1 bridge=1.0.0 contract=v1\n".
std::string line(const std::string& event_and_fields) {
  return "event=" + event_and_fields + " bridge=1.0.0 contract=v1\n";
}
