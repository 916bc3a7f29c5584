/*
 * Handles start-up and teardown of the host. we_app_init zero-fills the state and builds the
 * reader, writer and protocol over no stream. we_bootstrap checks the environment, picks an
 * adapter, brings up PC/SC, rebuilds the I/O objects over the real streams, then starts the writer
 * thread, the transaction runner and the watcher in that order. we_app_close undoes this in
 * dependency order and uses the running and ready flags to cope with a partial start-up. Every
 * fatal start-up path emits one error event with exit code 1 and returns 1.
 */
#include "host/bootstrap.h"

#include <cstring>

#include "auth/key_store.h"
#include "foundation/clock.h"
#include "foundation/wait.h"
#include "host/diag.h"
#include "host/version.h"
#include "pcsc/pcsc_adapter.h"
#include "pcsc/pcsc_real.h"

namespace {

int fatal(int event) {
  we_diag_fields fields{};
  fields.has_exit_code = true;
  fields.exit_code = 1;
  we_diag_emit(WE_DIAG_ERROR, event, &fields);
  return 1;
}

int fatal_pcsc(const we_pcsc_result& result) {
  we_diag_fields fields{};
  fields.pcsc_operation = result.operation;
  // A zero code is left out of the event, while the exit code is always 1.
  fields.has_pcsc_code = result.pcsc_code != 0;
  fields.pcsc_code = static_cast<int64_t>(result.pcsc_code);
  fields.has_exit_code = true;
  fields.exit_code = 1;
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_FATAL_PCSC_UNAVAILABLE, &fields);
  return 1;
}

void info(int event) {
  we_diag_emit(WE_DIAG_INFO, event, nullptr);
}

// Context and first listing through the adapter in use: 0, or 1 after the fatal event.
int bring_up_pcsc(we_app* app) {
  we_pcsc_result result{};
  app->adapter->establish(&result, app->adapter);
  // Any failure to establish the context is fatal; only the listing below may tolerate a lost
  // service.
  if (result.kind != WE_PCSC_OK) return fatal_pcsc(result);
  // The watcher and the reader commands list under the same lock.
  we_reader_list* list = nullptr;
  result = we_pcsc_result{};
  we_session_snapshot_lock(&app->sessions);
  app->adapter->list(&result, app->adapter, &list);
  we_session_snapshot_unlock(&app->sessions);
  // A lost service is not fatal here: the watcher recovers it later.
  bool service_lost = result.kind == WE_PCSC_FAILURE && result.retryable;
  // A listing that fails without being retryable, or fails in any other way, ends start-up.
  if (result.kind != WE_PCSC_OK && !service_lost) return fatal_pcsc(result);
  info(WE_DIAG_PCSC_CONTEXT_ESTABLISHED);
  // An injected adapter is always watched by polling.
  bool pnp = app->adapter_owned && we_pcsc_real_pnp_supported(app->adapter);
  info(pnp ? WE_DIAG_PCSC_WATCH_PNP : WE_DIAG_PCSC_WATCH_FALLBACK);
  return 0;
}

int64_t watcher_clock(void*) {
  return app_now_ms();
}

void rebuild_protocol(we_app* app) {
  we_dispatch_context_init(&app->dispatch);
  // Only we_bootstrap sets binding.adapter, so before it runs the dispatch context stays unbound
  // from PC/SC.
  if (app->binding.adapter) we_dispatch_context_bind_pcsc(&app->dispatch, &app->binding);
  we_protocol_init(&app->protocol, &app->reader, &app->writer, dispatch_adapter, &app->dispatch);
}

}  // namespace

void we_app_stop_runner(we_app* app) {
  // runner_running makes a second stop a no-op.
  if (!app->runner_running) return;
  we_transaction_runner_stop(&app->runner);
  app->runner_running = 0;
}

// The watcher stops first, so that nothing poisons or lists while the sessions close; every card session is closed
// before the context goes, because the connections hold card handles of the service.
void we_app_close_sessions_and_context(we_app* app) {
  if (!app->adapter) return;
  we_watcher_stop(&app->watcher);
  if (app->session_table_ready) we_session_close_all(&app->sessions, app->adapter);
  // context_released limits release to one call across repeated closes; the result of release is
  // not inspected.
  if (!app->context_released) {
    we_pcsc_result result{};
    app->adapter->release(&result, app->adapter);
    app->context_released = 1;
  }
}

we_command_result* dispatch_adapter(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound) {
  we_dispatch(out, context, inbound);
  return out;
}

void* writer_thread_main(void* writer) {
  intptr_t result = we_frame_writer_run(static_cast<we_frame_writer*>(writer));
  return reinterpret_cast<void*>(result);
}

int64_t app_now_ms() {
  return we_os_monotonic_ms();
}

void we_app_init(we_app* app) {
  // Zero-filling puts every flag and pointer in its empty state, which we_app_close relies on
  // after any partial start-up.
  memset(app, 0, sizeof *app);
  we_frame_reader_init(&app->reader, nullptr);
  // Rebuilt over the real output stream at start-up; a failure here shows up there.
  (void)we_frame_writer_init(&app->writer, nullptr);
  we_dispatch_context_init(&app->dispatch);
  we_protocol_init(&app->protocol, &app->reader, &app->writer, dispatch_adapter, &app->dispatch);
  app->trace.descriptor = -1;
  we_transaction_runner_init(&app->runner);
  // A failed table init is only recorded here; we_bootstrap later turns it into a fatal dependency
  // event.
  app->session_table_ready = we_session_table_init(&app->sessions) == 0;
  we_caller_orders_init(&app->caller_orders);
}

int we_bootstrap(we_app* app) {
  we_diag_set_versions(WE_BRIDGE_VERSION, WE_CONTRACT_VERSION);
  // An injected check replaces the platform check of the standard streams.
  int streams = app->stream_check ? app->stream_check() : we_os_validate_standard_streams();
  if (streams != 0) return fatal(WE_DIAG_FATAL_INVALID_STREAMS);
  if (we_os_ignore_sigpipe() != 0) return fatal(WE_DIAG_FATAL_DEPENDENCY);
  if (app->dependency_start && app->dependency_start() < 0) return fatal(WE_DIAG_FATAL_DEPENDENCY);
  if (!app->session_table_ready) return fatal(WE_DIAG_FATAL_DEPENDENCY);
  // Arming happens before any thread starts, so the first read can already be cancelled.
  if (we_os_input_cancel_arm() != 0) return fatal(WE_DIAG_FATAL_DEPENDENCY);

  // An injected adapter is used but never destroyed; only a created adapter is marked owned and
  // freed by we_app_close.
  app->adapter = app->injected_adapter;
  app->adapter_owned = 0;
  if (!app->adapter) {
    app->adapter = we_pcsc_real_create();
    if (!app->adapter) return fatal(WE_DIAG_FATAL_DEPENDENCY);
    app->adapter_owned = 1;
  }
  if (bring_up_pcsc(app) != 0) return 1;

  const we_key_store_ops* key_store = app->injected_key_store ? app->injected_key_store : we_key_store_platform();
  app->binding =
      we_pcsc_binding{app->adapter, &app->sessions, &app->watcher, &app->caller_orders, key_store, &app->runner};
  if (!we_key_store_available(key_store)) {
    // Not fatal: the commands that need keys fail on their own paths.
    we_diag_fields fields{};
    fields.reason = "unsupported_platform";
    we_diag_emit(WE_DIAG_WARNING, WE_DIAG_KEY_STORE_UNAVAILABLE, &fields);
  }

  // Streams already bound through we_app_open are kept; only unset ones fall back to standard
  // input and output.
  app->input = app->input ? app->input : we_os_stdin_stream();
  app->output = app->output ? app->output : we_os_stdout_stream();
  // The placeholder reader and writer from we_app_init are replaced. The protocol is rebuilt so it
  // points at the new ones and at a dispatch context bound to the PC/SC binding.
  we_frame_reader_destroy(&app->reader);
  we_frame_reader_init(&app->reader, app->input);
  we_frame_writer_destroy(&app->writer);
  if (we_frame_writer_init(&app->writer, app->output) != 0) return fatal(WE_DIAG_FATAL_DEPENDENCY);
  we_dispatch_context_init(&app->dispatch);
  we_dispatch_context_bind_pcsc(&app->dispatch, &app->binding);
  we_protocol_init(&app->protocol, &app->reader, &app->writer, dispatch_adapter, &app->dispatch);

  // From here on threads may be running, so each failure tears everything down with we_app_close
  // before emitting the fatal event.
  if (we_app_start_writer(app) != 0) {
    we_app_close(app);
    return fatal(WE_DIAG_FATAL_DEPENDENCY);
  }
  we_outbound outbound = we_protocol_outbound(&app->protocol);
  // The runner and watcher get the protocol's outbound, so their messages go through the writer
  // thread started above.
  if (we_transaction_runner_start(&app->runner, &app->sessions, app->adapter, &outbound, &app->trace) != 0) {
    we_app_close(app);
    return fatal(WE_DIAG_FATAL_DEPENDENCY);
  }
  app->runner_running = 1;
  if (we_watcher_start(&app->watcher, app->adapter, &app->sessions, outbound, watcher_clock, nullptr) != 0) {
    we_app_close(app);
    return fatal(WE_DIAG_FATAL_DEPENDENCY);
  }
  info(WE_DIAG_HOST_STARTED);
  return 0;
}

int we_app_open(we_app* app, we_stream* input, we_stream* output) {
  app->input = input;
  app->output = output;
  we_frame_reader_destroy(&app->reader);
  we_frame_reader_init(&app->reader, input);
  we_frame_writer_destroy(&app->writer);
  int status = we_frame_writer_init(&app->writer, output);
  rebuild_protocol(app);
  // The protocol is rebuilt even when the writer init fails, so the return value is the only sign
  // of that failure.
  return status == 0 ? 0 : -1;
}

int we_app_start_writer(we_app* app) {
  // A writer whose init failed is never started, and writer_running stays 0.
  if (!app->writer.initialised) return -1;
  if (we_thread_start(&app->writer_thread, writer_thread_main, &app->writer) != 0) return -1;
  app->writer_running = 1;
  return 0;
}

void we_app_close(we_app* app) {
  // The transaction worker stops first, answering what is still queued; the watcher stops with the sessions.
  we_app_stop_runner(app);
  we_app_close_sessions_and_context(app);
  we_transaction_runner_destroy(&app->runner);
  we_caller_orders_destroy(&app->caller_orders);
  if (app->session_table_ready) {
    we_session_table_destroy(&app->sessions);
    app->session_table_ready = 0;
  }
  if (app->adapter_owned) {
    we_pcsc_real_destroy(app->adapter);
    app->adapter = nullptr;
    app->adapter_owned = 0;
  }
  // The writer is closed and joined only after the runner and watcher, which send through it, have
  // stopped.
  if (app->writer_running) {
    we_frame_writer_close(&app->writer);
    we_thread_join(&app->writer_thread, nullptr);
    app->writer_running = 0;
  }
  we_frame_writer_destroy(&app->writer);
  we_frame_reader_destroy(&app->reader);
}
