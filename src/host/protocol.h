#pragma once
// The request loop on the main thread, and the outbound path that every thread uses to reach the extension.

#include "host/dispatch.h"
#include "host/frame_reader.h"
#include "host/frame_writer.h"
#include "json/json_value.h"

struct we_protocol {
  we_frame_reader* reader;
  we_frame_writer* writer;
  we_command_handler handler;
  we_dispatch_context* context;
};

enum : int {
  WE_PROTOCOL_END_OF_INPUT = 0,
  WE_PROTOCOL_INPUT_ERROR = 1,
  WE_PROTOCOL_FATAL = 2,
};

struct we_protocol_outcome {
  int ending;
  int truncated;  // end of input inside a frame
  int error;      // the reader's error number
};

enum : int {
  WE_OUTBOUND_QUEUED = 0,
  WE_OUTBOUND_DROPPED = 1,
  WE_OUTBOUND_FAILED = -1,
  WE_OUTBOUND_REFUSED = -2,
};

void we_protocol_init(we_protocol* protocol, we_frame_reader* reader, we_frame_writer* writer,
                      we_command_handler handler, we_dispatch_context* context);
we_protocol_outcome we_protocol_run_until_eof(we_protocol* protocol);
// The outbound path as a function for the threads below the programs (watcher, transaction worker): 0 queued.
we_outbound we_protocol_outbound(we_protocol* protocol);
// Takes ownership of reply in every case. 0 queued, 1 dropped, -1 failure, -2 refused by the writer.
int we_protocol_enqueue_outbound(we_protocol* protocol, JsonObject* reply);
