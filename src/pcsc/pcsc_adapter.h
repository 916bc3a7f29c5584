#pragma once
// The PC/SC operations table and the result record of every operation. Every consumer reaches the smart-card
// service through this table, so another adapter can stand in for the real one.

#include <cstdint>

struct we_reader_list;      // the registry's current list of readers
struct we_pcsc_connection;  // a card connection: made by connect, owned by its session, freed by disconnect

enum we_pcsc_kind : uint32_t {
  WE_PCSC_OK = 0,
  WE_PCSC_READER_UNKNOWN = 1,
  WE_PCSC_NO_CARD = 2,
  WE_PCSC_SHARING_VIOLATION = 3,
  WE_PCSC_TIMEOUT = 4,
  WE_PCSC_NOT_OWNER = 5,
  WE_PCSC_CARD_PROTOCOL = 6,
  WE_PCSC_FAILURE = 7,
};

struct we_pcsc_result {
  we_pcsc_kind kind;
  const char* operation;  // static operation name
  uint64_t pcsc_code;     // the service's return code, zero-extended; 0 when it did not come from the service
  uint32_t retryable;     // the context or service was lost; a retry after re-establishing may succeed
  const char* reason;     // static extra cause, or null
};

// Wait events.
enum we_pcsc_wait_event : uint32_t {
  WE_PCSC_WAIT_NONE = 0,
  WE_PCSC_WAIT_CHANGED = 1,
  WE_PCSC_WAIT_TIMEOUT = 2,
  WE_PCSC_WAIT_CANCELLED = 3,
};

constexpr uint64_t WE_PCSC_NO_DEADLINE = UINT64_MAX;  // deadlines are monotonic milliseconds
constexpr int WE_PCSC_SHARE_SHARED = 1;               // any other share mode is exclusive
constexpr int WE_PCSC_DISPOSITION_RESET = 1;          // any other disposition leaves the card
constexpr uint64_t WE_PCSC_ATR_MAX = 33;

struct we_pcsc_connect_info {
  uint32_t shared;    // 1 when opened in shared mode
  uint32_t protocol;  // 2 for T=1, otherwise 1
  uint8_t atr[WE_PCSC_ATR_MAX];
  uint64_t atr_length;
};

struct we_pcsc_adapter;

using we_pcsc_establish_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter);
using we_pcsc_release_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter);
using we_pcsc_list_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list);
using we_pcsc_connect_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t owner,
                                    const uint8_t* reader_id, int share_mode, uint64_t deadline,
                                    we_pcsc_connection** connection, we_pcsc_connect_info* info);
using we_pcsc_disconnect_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t owner,
                                       we_pcsc_connection* connection, int disposition);
using we_pcsc_transmit_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t owner,
                                     we_pcsc_connection* connection, const uint8_t* command, uint64_t command_length,
                                     uint64_t deadline, uint8_t* response, uint64_t response_capacity,
                                     uint64_t* response_length);
using we_pcsc_wait_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter, uint64_t deadline, uint32_t* event);
using we_pcsc_cancel_fn = void (*)(we_pcsc_result* out, we_pcsc_adapter* adapter);

// Operation names in results: "establish_context", "release_context", "list_readers", "connect", "disconnect",
// "transmit", "wait_status", "cancel_status_wait".
struct we_pcsc_adapter {
  void* context;  // the adapter's private state
  we_pcsc_establish_fn establish;
  we_pcsc_release_fn release;
  we_pcsc_list_fn list;
  we_pcsc_connect_fn connect;
  we_pcsc_disconnect_fn disconnect;
  we_pcsc_transmit_fn transmit;
  we_pcsc_wait_fn wait;
  we_pcsc_cancel_fn cancel;
};
