/*
 * Runs one thread that tracks PC/SC readers and their cards by listing them and comparing the list
 * with the known records by name. It poisons sessions of readers or cards that went away, sends
 * reader and card events and keeps a copy of the list as the new records. Between listings the
 * thread blocks in the adapter's wait. A failed wait or listing marks the service unavailable,
 * poisons every session and releases the context, then retries establishing with growing delays
 * until a listing succeeds or stop is set. The first listing only records. Stop sets the flag and
 * cancels the wait repeatedly until the thread reports finished, then joins and frees the records.
 */
#include "pcsc/watcher.h"

#include <atomic>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "host/diag.h"
#include "pcsc/events.h"

namespace {

// Delays for attempts 0 to 5 in ms; every later attempt reuses 5000.
constexpr uint64_t kBackOffMs[] = {100, 250, 500, 1000, 2000, 5000};
// Back-off sleeps in slices of at most this length, and its end is judged by the injected clock.
constexpr uint64_t kBackOffSliceMs = 20;
// How often stop repeats its cancel while waiting for the thread to finish.
constexpr uint64_t kStopCancelEveryMs = 50;

void set_available(we_watcher* watcher, uint32_t value) {
  // Atomic so we_watcher_pcsc_available can read it from any thread without the mutex; the release
  // pairs with the acquire load there.
  std::atomic_ref<uint32_t>(watcher->available).store(value, std::memory_order_release);
}

bool stopping(we_watcher* watcher) {
  we_lock_guard lock(&watcher->mutex);
  return watcher->stop != 0;
}

// Frees the first count names, then the array; used for full record sets and for a part-built set.
void free_records(we_watcher_record* records, size_t count) {
  for (size_t k = 0; k < count; ++k) we_free(records[k].name);
  we_free(records);
}

const we_watcher_record* known_named(const we_watcher* watcher, const char* name) {
  for (size_t k = 0; k < watcher->known_count; ++k)
    if (strcmp(watcher->known[k].name, name ? name : "") == 0) return &watcher->known[k];
  return nullptr;
}

// Index in the list of the reader named name, or -1.
int64_t listed_index(const we_reader_list* list, const char* name) {
  for (size_t k = 0; k < list->count; ++k)
    if (strcmp(list->readers[k].name ? list->readers[k].name : "", name) == 0) return static_cast<int64_t>(k);
  return -1;
}

// The known readers become a copy of list; -1 (old records kept) when memory runs out.
int records_replace(we_watcher* watcher, const we_reader_list* list) {
  we_watcher_record* records = nullptr;
  // An empty list leaves the records null with known_count 0.
  if (list->count > 0) {
    records = static_cast<we_watcher_record*>(we_calloc(list->count, sizeof(we_watcher_record)));
    if (!records) return -1;
  }
  for (size_t k = 0; k < list->count; ++k) {
    const we_reader_info& reader = list->readers[k];
    const char* name = reader.name ? reader.name : "";
    size_t length = strlen(name);
    records[k].name = static_cast<char*>(we_malloc(length + 1));
    if (!records[k].name) {
      // Frees the k names already copied and the array; the old records stay.
      free_records(records, k);
      return -1;
    }
    memcpy(records[k].name, name, length + 1);
    records[k].id = reader.id;
    records[k].card_present = reader.card_present;
    // An ATR length over WE_PCSC_ATR_MAX is stored as 0, so the copy stays within the record's
    // buffer.
    records[k].atr_length = reader.atr_length <= WE_PCSC_ATR_MAX ? reader.atr_length : 0;
    memcpy(records[k].atr, reader.atr, records[k].atr_length);
  }
  // The old records are freed only once the new set is complete.
  free_records(watcher->known, watcher->known_count);
  watcher->known = records;
  watcher->known_count = list->count;
  return 0;
}

enum Change { kNone, kReaderRemoved, kCardRemoved, kCardInserted };

Change change_of(const we_watcher_record& known, const we_reader_list* list, int64_t* index_out) {
  int64_t index = listed_index(list, known.name);
  *index_out = index;
  if (index < 0) return kReaderRemoved;
  const we_reader_info& now = list->readers[index];
  // Only presence is compared: a card present in both listings gives kNone whatever its ATR. A
  // removed reader leaves *index_out at -1.
  if (known.card_present && !now.card_present) return kCardRemoved;
  if (!known.card_present && now.card_present) return kCardInserted;
  return kNone;
}

// Events in the order they are sent: readers removed, cards removed, cards inserted, readers added. Null slots
// are skipped; false when memory ran out (the caller destroys what was built).
bool build_events(const we_watcher* watcher, const we_reader_list* list, JsonObject** events, size_t* count) {
  *count = 0;
  // names holds first the removed known names and later the added listed names, so the larger of
  // the two counts bounds both.
  const size_t names_capacity = watcher->known_count > list->count ? watcher->known_count : list->count;
  const char** names = nullptr;
  if (names_capacity > 0) {
    names = static_cast<const char**>(we_calloc(names_capacity, sizeof(const char*)));
    if (!names) return false;
  }
  auto free_names = we_scope_exit([&] { we_free(names); });

  size_t gone = 0;
  for (size_t k = 0; k < watcher->known_count; ++k) {
    int64_t index = 0;
    if (change_of(watcher->known[k], list, &index) == kReaderRemoved) names[gone++] = watcher->known[k].name;
  }
  // One event carries every removed name; a null event is still counted before false is returned.
  if (gone > 0 && !(events[(*count)++] = we_event_readers_removed(names, gone))) return false;

  // Every card removal precedes every insertion; each carries the reader's index in the new
  // listing.
  for (Change wanted : {kCardRemoved, kCardInserted}) {
    for (size_t k = 0; k < watcher->known_count; ++k) {
      int64_t index = 0;
      if (change_of(watcher->known[k], list, &index) != wanted) continue;
      const we_reader_info& now = list->readers[index];
      uint64_t atr_length = now.atr_length <= WE_PCSC_ATR_MAX ? now.atr_length : 0;
      JsonObject* event = wanted == kCardRemoved
                              ? we_event_card_removed(static_cast<uint64_t>(index))
                              : we_event_card_inserted(static_cast<uint64_t>(index), now.atr, atr_length);
      if (!(events[(*count)++] = event)) return false;
    }
  }

  // names is reused, overwriting the removal pass's entries.
  size_t added = 0;
  for (size_t k = 0; k < list->count; ++k)
    if (!known_named(watcher, list->readers[k].name))
      names[added++] = list->readers[k].name ? list->readers[k].name : "";
  if (added > 0 && !(events[(*count)++] = we_event_readers_added(names, added))) return false;
  return true;
}

void destroy_events(JsonObject** events, size_t count) {
  for (size_t k = 0; k < count; ++k) we_event_destroy(events[k]);
}

// Lists the readers, poisons the sessions of readers and cards that went away and, when publish is set and
// something changed, sends the events. 0, or -1 with the failed listing in *out. Running out of memory loses
// only this listing's events: the known readers stay as they were, so the next listing reports the difference.
int list_diff_publish(we_watcher* watcher, int publish, we_pcsc_result* out) {
  // The returned list may be used only under the snapshot lock, so it covers the diff, the
  // poisoning and the record copy.
  we_session_snapshot_lock(watcher->sessions);
  auto unlock = we_scope_exit([&] { we_session_snapshot_unlock(watcher->sessions); });
  we_reader_list* list = nullptr;
  we_pcsc_result listing{};
  watcher->adapter->list(&listing, watcher->adapter, &list);
  if (listing.kind != WE_PCSC_OK) {
    *out = listing;
    return -1;
  }
  // A listing that succeeds without a list has no readers.
  we_reader_list none{};
  if (!list) list = &none;

  bool changed = false;
  for (size_t k = 0; k < watcher->known_count; ++k) {
    int64_t index = 0;
    Change change = change_of(watcher->known[k], list, &index);
    if (change == kReaderRemoved || change == kCardRemoved)
      we_session_poison_reader(watcher->sessions, watcher->adapter, watcher->known[k].id.bytes);
    changed = changed || change != kNone;
  }
  // Added readers are looked for only when nothing else changed, as one change is enough.
  for (size_t k = 0; !changed && k < list->count; ++k) changed = !known_named(watcher, list->readers[k].name);

  if (!publish || !changed) {
    (void)records_replace(watcher, list);
    return 0;
  }

  // At most one event per known reader, plus the two reader events.
  size_t capacity = 0;
  // An overflow or failed allocation drops only the events; 0 since the listing itself succeeded.
  if (we_size_add_overflows(watcher->known_count, 2, &capacity)) return 0;
  auto** events = static_cast<JsonObject**>(we_calloc(capacity, sizeof(JsonObject*)));
  if (!events) return 0;
  auto free_events = we_scope_exit([&] { we_free(events); });
  size_t count = 0;
  // Records are replaced only after every event is built, so a failure keeps the old records and
  // the next listing reports the same difference.
  if (!build_events(watcher, list, events, &count) || records_replace(watcher, list) != 0) {
    destroy_events(events, count);
    return 0;
  }
  // Releasing the guard first keeps it from unlocking a second time; the events go out after the
  // lock is dropped.
  unlock.release();
  we_session_snapshot_unlock(watcher->sessions);
  for (size_t k = 0; k < count; ++k) watcher->outbound.send(watcher->outbound.context, events[k]);
  return 0;
}

int64_t now_ms(we_watcher* watcher) {
  // we_watcher_start refuses a null clock, so it is always set here.
  return watcher->clock(watcher->clock_context);
}

// Waits the attempt's delay; false when stop ended the wait.
bool back_off(we_watcher* watcher, uint64_t attempt) {
  constexpr size_t kLast = sizeof kBackOffMs / sizeof kBackOffMs[0] - 1;
  // The attempt is clamped to the last entry: attempt 2 waits 500 ms, attempt 9 waits 5000 ms.
  const uint64_t delay = kBackOffMs[attempt < kLast ? attempt : kLast];
  we_diag_fields fields{};
  fields.has_elapsed_ms = true;
  fields.elapsed_ms = delay;
  we_diag_emit(WE_DIAG_WARNING, WE_DIAG_PCSC_RECOVERY_RETRY, &fields);
  const int64_t end = now_ms(watcher) + static_cast<int64_t>(delay);
  we_lock_guard lock(&watcher->mutex);
  while (!watcher->stop) {
    int64_t now = now_ms(watcher);
    if (now >= end) break;
    uint64_t left = static_cast<uint64_t>(end - now);
    // A negative return from the timed wait ends the loop early.
    if (we_cond_wait_timeout(&watcher->cond, &watcher->mutex, left < kBackOffSliceMs ? left : kBackOffSliceMs) < 0)
      break;
  }
  // Read under the mutex, so a stop set during the last slice is seen.
  return watcher->stop == 0;
}

void service_lost(we_watcher* watcher, const we_pcsc_result& failed) {
  // Marks the service unavailable before every session is poisoned, then releases the adapter's
  // context and ignores the result.
  set_available(watcher, 0);
  we_diag_fields fields{};
  fields.pcsc_operation = failed.operation;
  fields.has_pcsc_code = true;
  fields.pcsc_code = static_cast<int64_t>(failed.pcsc_code);
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_PCSC_SERVICE_LOST, &fields);
  we_session_poison_all(watcher->sessions);
  we_pcsc_result ignored{};
  watcher->adapter->release(&ignored, watcher->adapter);
}

// Re-establishes the service after failed; true once it is back, false when stop ended the recovery.
bool watcher_recover(we_watcher* watcher, const we_pcsc_result& failed) {
  uint64_t attempt = 0;
  service_lost(watcher, failed);
  for (;;) {
    if (stopping(watcher)) return false;
    we_pcsc_result result{};
    watcher->adapter->establish(&result, watcher->adapter);
    if (result.kind != WE_PCSC_OK) {
      // A failed establish waits the next delay; attempt grows across establish and listing
      // failures alike.
      if (!back_off(watcher, attempt++)) return false;
      continue;
    }
    // The diff is taken against the records from before the loss, so readers and cards that came
    // or went meanwhile are reported and poisoned.
    if (list_diff_publish(watcher, 1, &result) == 0) {
      set_available(watcher, 1);
      we_diag_emit(WE_DIAG_INFO, WE_DIAG_PCSC_SERVICE_RECOVERED, nullptr);
      return true;
    }
    if (!back_off(watcher, attempt++)) return false;
    // A listing that fails after a good establish counts as a new loss, with the listing's failure
    // in result.
    service_lost(watcher, result);
  }
}

void* watcher_thread(void* argument) {
  auto* watcher = static_cast<we_watcher*>(argument);
  we_pcsc_result result{};
  // The first listing only records; if it fails, recovery runs first, and the thread ends when
  // stop interrupts it.
  bool running = list_diff_publish(watcher, 0, &result) == 0 || watcher_recover(watcher, result);
  while (running && !stopping(watcher)) {
    uint32_t event = WE_PCSC_WAIT_NONE;
    result = we_pcsc_result{};
    watcher->adapter->wait(&result, watcher->adapter, WE_PCSC_NO_DEADLINE, &event);
    if (result.kind != WE_PCSC_OK) {
      running = watcher_recover(watcher, result);
      continue;
    }
    // A cancelled wait only loops back to recheck stop.
    if (event == WE_PCSC_WAIT_CANCELLED) continue;
    if (list_diff_publish(watcher, 1, &result) != 0) running = watcher_recover(watcher, result);
  }
  we_lock_guard lock(&watcher->mutex);
  // finished is set and broadcast under the mutex, which ends stop's cancel loop.
  watcher->finished = 1;
  we_cond_broadcast(&watcher->cond);
  return nullptr;
}

}  // namespace

int we_watcher_start(we_watcher* watcher, we_pcsc_adapter* adapter, we_session_table* sessions, we_outbound outbound,
                     we_watcher_clock_fn clock, void* clock_context) {
  if (!watcher) return -1;
  *watcher = we_watcher{};
  if (!adapter || !sessions || !outbound.send || !clock) return -1;
  watcher->adapter = adapter;
  watcher->sessions = sessions;
  watcher->outbound = outbound;
  watcher->clock = clock;
  watcher->clock_context = clock_context;
  if (we_mutex_init(&watcher->mutex) != 0) return -1;
  if (we_cond_init(&watcher->cond) != 0) {
    we_mutex_destroy(&watcher->mutex);
    return -1;
  }
  watcher->sync_ready = 1;
  // The service counts as available before the first listing.
  set_available(watcher, 1);
  if (we_thread_start(&watcher->thread, watcher_thread, watcher) != 0) {
    we_cond_destroy(&watcher->cond);
    we_mutex_destroy(&watcher->mutex);
    watcher->sync_ready = 0;
    return -1;
  }
  watcher->started = 1;
  return 0;
}

void we_watcher_stop(we_watcher* watcher) {
  if (!watcher || !watcher->started) return;
  {
    we_lock_guard lock(&watcher->mutex);
    watcher->stop = 1;
    we_cond_broadcast(&watcher->cond);
  }
  // A cancel that reaches the service before it has registered the wait is lost, so one is never trusted alone.
  for (;;) {
    we_pcsc_result ignored{};
    watcher->adapter->cancel(&ignored, watcher->adapter);
    we_lock_guard lock(&watcher->mutex);
    if (watcher->finished) break;
    we_cond_wait_timeout(&watcher->cond, &watcher->mutex, kStopCancelEveryMs);
    // finished is checked before and after each 50 ms wait, so the loop ends as soon as the thread
    // is done.
    if (watcher->finished) break;
  }
  // The records are freed only after the join, since the thread uses them until it ends.
  we_thread_join(&watcher->thread, nullptr);
  free_records(watcher->known, watcher->known_count);
  watcher->known = nullptr;
  watcher->known_count = 0;
  we_cond_destroy(&watcher->cond);
  we_mutex_destroy(&watcher->mutex);
  watcher->sync_ready = 0;
  watcher->started = 0;
}

bool we_watcher_pcsc_available(const we_watcher* watcher) {
  // A null watcher counts as available.
  if (!watcher) return true;
  return std::atomic_ref<uint32_t>(const_cast<we_watcher*>(watcher)->available).load(std::memory_order_acquire) != 0;
}
