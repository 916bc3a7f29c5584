#pragma once
// The application state that owns every long-lived object of the host, and the start-up sequence.

#include <cstdint>

#include "foundation/io.h"
#include "foundation/thread.h"
#include "host/dispatch.h"
#include "host/frame_reader.h"
#include "host/frame_writer.h"
#include "host/protocol.h"
#include "pcsc/list_readers.h"
#include "pcsc/session.h"
#include "pcsc/transaction.h"
#include "pcsc/watcher.h"

struct we_pcsc_adapter;
struct we_key_store_ops;

// 0 when standard input and output are usable.
using we_stream_check_fn = int (*)();
// Negative when the cryptographic library cannot start.
using we_dependency_start_fn = int (*)();

struct we_app {
  we_stream_check_fn stream_check;             // null: the standard streams are checked
  we_dependency_start_fn dependency_start;     // null: nothing to start
  we_pcsc_adapter* injected_adapter;           // not owned
  const we_key_store_ops* injected_key_store;  // not owned
  we_stream* input;                            // null: standard input
  we_stream* output;                           // null: standard output
  we_frame_reader reader;
  we_frame_writer writer;
  we_dispatch_context dispatch;
  we_protocol protocol;
  we_thread writer_thread;
  int writer_running;
  int session_table_ready;
  we_pcsc_adapter* adapter;  // the adapter in use
  int adapter_owned;
  int context_released;
  we_session_table sessions;       // card connections; its snapshot lock guards the first listing
  we_caller_orders caller_orders;  // per-caller reader orders, main thread only
  we_watcher watcher;              // zero-filled until started
  we_pcsc_binding binding;
  we_transaction_runner runner;  // the transaction worker and its queue
  int runner_running;
  we_transaction_trace trace;  // handed to the runner; never opened by this host
};

void we_app_init(we_app* app);
// 0 when the host is up, 1 after a fatal start-up event.
int we_bootstrap(we_app* app);
// Tears down whatever is still up; safe to call twice and after any partial start-up.
void we_app_close(we_app* app);
// For embedders that drive the loop over streams of their own: binds the streams and rebuilds the reader,
// writer, dispatch context and protocol without starting anything. 0, or -1 when the writer cannot start.
int we_app_open(we_app* app, we_stream* input, we_stream* output);
// Starts only the writer thread: 0, or -1.
int we_app_start_writer(we_app* app);

// Stops the transaction worker once; its queued transactions are answered with timeout first.
void we_app_stop_runner(we_app* app);

// Closes every card session, then releases the PC/SC context (once); nothing without an adapter.
void we_app_close_sessions_and_context(we_app* app);

we_command_result* dispatch_adapter(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound);
void* writer_thread_main(void* writer);
int64_t app_now_ms();
