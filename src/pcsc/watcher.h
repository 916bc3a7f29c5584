#pragma once
// The reader watcher: a thread that follows the PC/SC service for the life of the host. It waits for reader and
// card changes, tells the extension what changed, poisons the sessions of cards and readers that went away, and
// when the service is lost, poisons every session and re-establishes the context with back-off. The handlers ask it
// whether the service is usable before they touch the adapter.

#include <cstddef>
#include <cstdint>

#include "foundation/thread.h"
#include "host/command.h"
#include "pcsc/pcsc_adapter.h"
#include "pcsc/readers.h"
#include "pcsc/session.h"

// Monotonic milliseconds.
using we_watcher_clock_fn = int64_t (*)(void* context);

struct we_watcher_record {
  we_reader_id id;
  char* name;  // owned UTF-8 copy
  uint32_t card_present;
  uint8_t atr[WE_PCSC_ATR_MAX];
  uint64_t atr_length;  // a listed length above 33 is stored as 0
};

// Zero-filled until started.
struct we_watcher {
  we_pcsc_adapter* adapter;    // not owned
  we_session_table* sessions;  // not owned
  we_outbound outbound;
  we_watcher_clock_fn clock;
  void* clock_context;
  we_mutex mutex;  // guards stop and finished, and carries the back-off waits
  we_cond cond;
  uint32_t sync_ready;
  we_watcher_record* known;  // owned; touched only by the watcher thread while it runs
  size_t known_count;
  uint32_t stop;
  uint32_t finished;   // the thread has left its loop
  uint32_t available;  // atomic: 1 while the PC/SC service is usable
  we_thread thread;
  uint32_t started;
};

// 0, or -1 for a null adapter, table, outbound function or clock, or when the mutex, condition variable or thread
// cannot be created (what was created is destroyed again).
[[nodiscard]] int we_watcher_start(we_watcher* watcher, we_pcsc_adapter* adapter, we_session_table* sessions,
                                   we_outbound outbound, we_watcher_clock_fn clock, void* clock_context);
// Ends the thread (a back-off at once; a wait through the adapter's cancel, repeated until the thread returns)
// and frees what it knew. No effect for a null or never-started watcher.
void we_watcher_stop(we_watcher* watcher);
// True for a null watcher; otherwise false only while the service is lost.
bool we_watcher_pcsc_available(const we_watcher* watcher);
