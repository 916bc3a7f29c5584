#pragma once
// Routes accepted messages: command numbers to handlers, acknowledgements to the transaction runner.

#include <cstdint>

#include "host/validation.h"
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

void we_dispatch_context_init(we_dispatch_context* context);
void we_dispatch_context_bind_pcsc(we_dispatch_context* context, const we_pcsc_binding* binding);
we_command_result* we_dispatch(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound);
// The answer of every PC/SC command while no adapter or session table is bound.
we_command_result* we_command_pcsc_unbound(we_command_result* out, we_dispatch_context* context,
                                           const we_inbound* inbound);
