#pragma once
// What a command handler is: its result record, its signature, the dispatch context it receives and the PC/SC
// binding in that context. The wire layer holds these types so that the command handlers, which sit below the
// programs, and the dispatcher, which is part of them, share them without an upward arrow.

#include <cstdint>

#include "host/inbound.h"
#include "json/json_value.h"

struct we_pcsc_adapter;
struct we_session_table;
struct we_watcher;
struct we_caller_orders;
struct we_key_store_ops;
struct we_transaction_runner;

// What the PC/SC commands reach; all null until start-up binds them.
struct we_pcsc_binding {
  we_pcsc_adapter* adapter;
  we_session_table* sessions;
  we_watcher* watcher;
  we_caller_orders* caller_orders;
  const we_key_store_ops* key_store;
  we_transaction_runner* runner;
};

// Where a thread other than the main one sends its prompts, replies and events. send takes ownership of message
// in every case and returns 0 when it was queued, another value when it was dropped or could not be sent.
struct we_outbound {
  int (*send)(void* context, JsonObject* message);
  void* context;
};

// reply set: queue it now; null with handled_without_reply 1: nothing to send now; null with 0: the handler
// could not build its reply.
struct we_command_result {
  JsonObject* reply;
  int handled_without_reply;
};

struct we_dispatch_context;

// The inbound record is valid only during the call.
using we_command_handler = we_command_result* (*)(we_command_result* out, we_dispatch_context* context,
                                                  const we_inbound* inbound);

struct we_dispatch_context {
  const char* bridge_version;
  const char* contract_version;
  const char* minimum_extension_version;
  we_command_handler list_readers;  // command 1
  we_command_handler connect;       // command 2
  we_command_handler disconnect;    // command 3
  we_command_handler transmit;      // command 4
  we_pcsc_binding binding;
};

enum : uint64_t {
  WE_COMMAND_LIST_READERS = 1,
  WE_COMMAND_CONNECT = 2,
  WE_COMMAND_DISCONNECT = 3,
  WE_COMMAND_TRANSMIT = 4,
  WE_COMMAND_VERSION = 10,
};
