#pragma once
// The list_readers command, the per-caller reader orders that give "r" its meaning, and the resolution of a
// request's reader reference ("r" or "readerId") against the current list.

#include <cstddef>
#include <cstdint>

#include "host/command.h"
#include "host/error.h"
#include "pcsc/pcsc_adapter.h"
#include "pcsc/readers.h"

constexpr int WE_CALLER_ORDER_SLOTS = 32;

struct we_caller_order {
  uint32_t in_use;
  uint64_t stamp;  // the counter value of the slot's last update
  uint32_t caller;
  we_reader_id* ids;  // owned; the readers in the order this caller last received them
  size_t count;
};

// Touched only by the main thread.
struct we_caller_orders {
  we_caller_order slots[WE_CALLER_ORDER_SLOTS];
  uint64_t counter;
};

void we_caller_orders_init(we_caller_orders* orders);
void we_caller_orders_destroy(we_caller_orders* orders);
// Records the order of list for caller (32 callers; the slot updated longest ago gives way). Out of memory
// nothing changes: the caller keeps its previous order and no other caller loses its own.
void we_caller_orders_publish(we_caller_orders* orders, uint32_t caller, const we_reader_list* list);
// 0 and the identifier at index in this caller's order (or, for a caller without one, in list), or -1.
[[nodiscard]] int we_caller_orders_resolve(const we_caller_orders* orders, uint32_t caller, int64_t index,
                                           const we_reader_list* list, we_reader_id* id_out);

enum : int {
  WE_RESOLVE_FOUND = 0,
  WE_RESOLVE_REJECTED = 1,
  WE_RESOLVE_PCSC_FAILURE = 2,
};

struct we_reader_resolution {
  int status;
  we_reader_info reader;         // WE_RESOLVE_FOUND: a copy whose name is cleared (it points into the registry)
  we_error_code error_code;      // WE_RESOLVE_REJECTED
  we_error_detail error_detail;  // WE_RESOLVE_REJECTED: only "field"
  we_pcsc_result pcsc_result;    // WE_RESOLVE_PCSC_FAILURE: the failed listing
};

// Lists the readers under the snapshot lock and finds the one the request names.
void we_command_resolve_reader(we_reader_resolution* out, const we_pcsc_binding* binding, uint32_t caller,
                               const we_inbound* inbound);

// {"i":…,"d":[{"n":NAME,"a":ATRHEX,"readerId":ID}…]}, and the caller's reader order recorded.
we_command_result* we_command_list_readers(we_command_result* out, we_dispatch_context* context,
                                           const we_inbound* inbound);

// Whether the watcher reports the PC/SC service lost; commands then answer without calling the adapter.
bool we_command_service_lost(const we_pcsc_binding* binding);

// The error reply for code and detail (none when the detail is empty); internal_error when that cannot be built.
we_command_result* we_command_error_reply(we_command_result* out, const char* correlation, int code,
                                          const we_error_detail* detail);

// The common start of the commands that name a reader: the binding, the service, the caller and the reader.
// True with *caller and *resolution (status WE_RESOLVE_FOUND) when the command goes on; otherwise *out holds
// its reply. operation names the command in a "service lost" reply.
bool we_command_reader_request(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound,
                               const char* operation, uint32_t* caller, we_reader_resolution* resolution);
