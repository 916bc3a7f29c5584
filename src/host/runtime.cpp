#include "host/runtime.h"

#include "host/diag.h"
#include "pcsc/pcsc_adapter.h"

int we_runtime_run(we_app* app) {
  we_protocol_outcome outcome = we_protocol_run_until_eof(&app->protocol);

  // No producer of outbound frames may outlive this point: the transaction worker stops first (answering what
  // is still queued), then the watcher, before card sessions close and the context goes.
  we_app_stop_runner(app);
  we_app_close_sessions_and_context(app);

  we_frame_writer_close(&app->writer);
  if (app->writer_running) {
    we_thread_join(&app->writer_thread, nullptr);  // the writer drains every queued frame first
    app->writer_running = 0;
  } else {
    while (we_frame_writer_drain_once(&app->writer) > 0) {
    }
  }

  if (outcome.ending != WE_PROTOCOL_END_OF_INPUT) return 1;
  we_diag_fields fields{};
  fields.has_exit_code = true;
  if (we_frame_writer_failed(&app->writer)) {
    fields.exit_code = 1;
    we_diag_emit(WE_DIAG_ERROR, WE_DIAG_FATAL_WRITE_FAILURE, &fields);
    return 1;
  }
  fields.exit_code = 0;
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_SHUTDOWN_COMPLETE, &fields);
  return 0;
}
