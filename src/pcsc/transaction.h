#pragma once
// The transaction runner: accepted transmits run one at a time, in arrival order, on a worker thread of their own.
// Before every command that requires a fingerprint the worker prompts the extension and waits for its
// acknowledgement, which the main thread hands over; each transaction is answered exactly once.

#include <cstddef>
#include <cstdint>

#include "bundle/execute.h"
#include "bundle/model.h"
#include "foundation/thread.h"
#include "host/command.h"
#include "pcsc/readers.h"

struct we_session_table;
struct we_pcsc_adapter;

constexpr uint32_t WE_TRANSACTION_QUEUE_SIZE = 8;
constexpr uint64_t WE_TRANSACTION_ACK_POLL_MS = 100;  // how soon a pulled card ends a wait for acknowledgement

enum : uint32_t {
  WE_TRANSACTION_QUEUED = 0,
  WE_TRANSACTION_RUNNING = 1,
  WE_TRANSACTION_WAITING_ACK = 2,
  WE_TRANSACTION_DONE = 3,
};

// The exchange trace's state; this host never opens a trace, so descriptor stays -1 and nothing is recorded.
struct we_transaction_trace {
  int32_t descriptor;
  uint32_t exchanges;
};

struct we_transaction_runner;

struct we_transaction {
  char* correlation_id;  // owned
  uint32_t caller;
  we_reader_id reader_id;
  we_apdu_bundle bundle;  // owned; decrypted, wiped when the transaction ends
  uint64_t counter;       // the session counter the command consumed
  uint64_t accepted_at;   // monotonic ms; every command's deadline counts from here
  uint32_t state;         // guarded by the runner's mutex
  uint32_t acknowledged;  // guarded by the runner's mutex; never cleared within a transaction
  we_transaction_runner* runner;
};

struct we_transaction_runner {
  we_mutex mutex;  // guards everything below, and each transaction's state and acknowledged flag
  we_cond cond;    // new work, stop, acknowledgement, the end of a transaction
  uint32_t primitives_ready;
  we_thread worker;
  uint32_t running;
  uint32_t stop;
  we_transaction* queue[WE_TRANSACTION_QUEUE_SIZE];
  uint32_t head;
  uint32_t count;
  uint32_t reserved;  // count + reserved never exceeds the queue size
  we_transaction* current;
  we_session_table* sessions;   // not owned
  we_pcsc_adapter* adapter;     // not owned
  we_outbound outbound;         // prompts and replies
  we_transaction_trace* trace;  // not owned; may be null
  int64_t (*now_ms)();          // monotonic clock; null: the system's
};

void we_transaction_runner_init(we_transaction_runner* runner);
// 0, or -1 with nothing left started.
[[nodiscard]] int we_transaction_runner_start(we_transaction_runner* runner, we_session_table* sessions,
                                              we_pcsc_adapter* adapter, const we_outbound* outbound,
                                              we_transaction_trace* trace);
// Lets the worker answer every queued transaction with timeout, then joins it. Nothing when not running.
void we_transaction_runner_stop(we_transaction_runner* runner);
void we_transaction_runner_destroy(we_transaction_runner* runner);

// The bundle's contents move into the transaction; on failure (null pointers, no memory) the bundle is destroyed.
[[nodiscard]] we_transaction* we_transaction_new(const char* correlation, uint32_t caller,
                                                 const we_reader_id* reader_id, we_apdu_bundle* bundle,
                                                 uint64_t counter, uint64_t accepted_at);
void we_transaction_destroy(we_transaction* transaction);

// 0 when a queue place is promised; -1 for a null runner, one not running or stopping, or a full queue.
[[nodiscard]] int we_transaction_reserve(we_transaction_runner* runner);
void we_transaction_release(we_transaction_runner* runner);
// Uses up one reservation. The runner owns the transaction from here on; one it no longer accepts is answered
// with timeout at once.
void we_transaction_submit(we_transaction_runner* runner, we_transaction* transaction);
// 0 when the transaction being executed waits for exactly this caller's acknowledgement of this id; else -1.
[[nodiscard]] int we_transaction_acknowledge(we_transaction_runner* runner, const char* correlation, uint32_t caller);
