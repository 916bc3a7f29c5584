/*
 * Runs accepted transmit bundles one at a time on a single worker thread, fed by an eight-place
 * ring that the main thread fills through reserve and submit. The worker takes the head under the
 * runner mutex, marks it current and runs the bundle through we_execute_bundle. Its hook prompts
 * before each fingerprint command and waits for we_transaction_acknowledge, which the main thread
 * calls to set the current transaction's flag and wake it. Every transaction then gets one reply
 * built by finish_transaction and is destroyed. After stop, the worker answers whatever is still
 * queued with timeout and only then exits.
 */
#include "pcsc/transaction.h"

#include <sodium.h>

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/scope.h"
#include "foundation/utf.h"
#include "host/diag.h"
#include "host/reply.h"
#include "json/json.h"
#include "pcsc/session.h"

namespace {

// Emits an info diagnostic tagged as the transmit command with this correlation id; used for the
// queued, waiting-for-acknowledgement and resumed events.
void log_transaction(int event, const char* correlation) {
  we_diag_fields fields{};
  fields.has_command = true;
  fields.command = WE_COMMAND_TRANSMIT;
  fields.correlation_id = correlation;
  we_diag_emit(WE_DIAG_INFO, event, &fields);
}

// The injected now_ms replaces the system monotonic clock when set; a zero or negative reading is
// clamped to 0 so the unsigned deadline arithmetic never wraps.
uint64_t now_of(const we_transaction_runner* runner) {
  int64_t now = runner->now_ms ? runner->now_ms() : we_os_monotonic_ms();
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// Null messages are ignored, and with no sink the message is destroyed here so it does not leak; a
// sent message is not destroyed here.
void send(we_transaction_runner* runner, JsonObject* message) {
  if (!message) return;
  if (!runner->outbound.send) {
    we_reply_destroy(message);
    return;
  }
  // A refused frame means the writer is closed or failed; the host is ending and nobody can be told.
  (void)runner->outbound.send(runner->outbound.context, message);
}

// {"i":…,"d":TEXT}; null when it cannot be built. The text carries card data and is wiped.
JsonObject* success_reply(const char* correlation, const we_transceive_result* result) {
  UTF8String text;
  UTF8String_init(&text);
  JsonObject body;
  JsonObject_init(&body);
  // The guard wipes the text's whole capacity and the body on every return, the early null returns
  // included.
  auto wipe = we_scope_exit([&] {
    if (text.data) sodium_memzero(text.data, text.capacity);
    UTF8String_destroy(&text);
    JsonObject_wipe(&body);
  });
  if (!we_transceive_result_to_text(result, &text)) return nullptr;
  // text.data can be null for an empty result, so "" with length 0 is passed instead.
  const char* bytes = text.data ? reinterpret_cast<const char*>(text.data) : "";
  if (!JsonObject_appendString(&body, "d", bytes, text.length)) return nullptr;
  return we_reply_success(correlation, &body);
}

// Sends the transaction's one reply, then destroys the result and the bundle; used by the worker
// and by submit for refused transactions. Any reply that cannot be built falls back to a bare
// internal_error, and an empty detail is sent as no detail; if even that fallback fails, send
// drops the null.
void finish_transaction(we_transaction_runner* runner, we_transaction* transaction, const we_session_status& status,
                        we_transceive_result* result) {
  const char* correlation = transaction->correlation_id;
  JsonObject* reply = nullptr;
  if (status.code == WE_STATUS_OK) {
    reply = success_reply(correlation, result);
    if (!reply) reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  } else {
    reply =
        we_reply_error(correlation, status.code, we_error_detail_is_empty(&status.detail) ? nullptr : &status.detail);
    if (!reply) reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  }
  send(runner, reply);
  we_transceive_result_destroy(result);
  we_apdu_bundle_destroy(&transaction->bundle);
}

// The status of every transaction answered without running: one popped after stop, or one that
// submit refuses.
we_session_status timed_out() {
  we_session_status status{};
  status.code = WE_ERROR_TIMEOUT;
  return status;
}

// A success reply with a fixed "d" text and a "p" object whose key is RequireFingerPrint and type
// is message; null on any build failure. The guard destroys prompt and body on every path,
// appendMove's success or failure included.
JsonObject* prompt_message(const char* correlation) {
  JsonObject body;
  JsonObject_init(&body);
  JsonValue prompt;
  JsonValue_init(&prompt);
  auto clean = we_scope_exit([&] {
    JsonValue_destroy(&prompt);
    JsonObject_destroy(&body);
  });
  if (!JsonObject_appendString(&body, "d", "DEADBEEF", 8) || !JsonValue_setObject(&prompt) ||
      !JsonObject_appendString(prompt.object, "key", "RequireFingerPrint", 18) ||
      !JsonObject_appendString(prompt.object, "type", "message", 7) || !JsonObject_appendMove(&body, "p", &prompt))
    return nullptr;
  return we_reply_success(correlation, &body);
}

// Before a command that requires a fingerprint: 0 to send it, or the error code that ends the bundle.
int prompt_before_apdu(void* user_data, uint64_t, const we_apdu_command*, uint64_t deadline) {
  auto* transaction = static_cast<we_transaction*>(user_data);
  we_transaction_runner* runner = transaction->runner;
  {
    // The state changes under the runner mutex so acknowledge only matches while WAITING_ACK is
    // set; a stop already requested ends the bundle with timeout before any prompt is sent.
    we_lock_guard lock(&runner->mutex);
    if (runner->stop) return WE_ERROR_TIMEOUT;
    transaction->state = WE_TRANSACTION_WAITING_ACK;
  }
  log_transaction(WE_DIAG_TRANSACTION_WAITING_ACK, transaction->correlation_id);
  JsonObject* prompt = prompt_message(transaction->correlation_id);
  // Without a prompt nobody can acknowledge, so the state goes back to RUNNING and the bundle ends
  // with internal_error.
  if (!prompt) {
    we_lock_guard lock(&runner->mutex);
    transaction->state = WE_TRANSACTION_RUNNING;
    return WE_ERROR_INTERNAL_ERROR;
  }
  send(runner, prompt);
  // Each round checks acknowledgement and stop, then the card, then the deadline, and sleeps at
  // most WE_TRANSACTION_ACK_POLL_MS. Example: a deadline 250 ms away gives waits of 100, 100 and
  // 50, then timeout.
  while (true) {
    {
      we_lock_guard lock(&runner->mutex);
      // The flag is never cleared within the transaction, so once set this check passes at once.
      if (transaction->acknowledged) return 0;
      if (runner->stop) return WE_ERROR_TIMEOUT;
    }
    int poisoned = we_session_is_poisoned(runner->sessions, transaction->caller, transaction->reader_id.bytes);
    if (poisoned == 1) return WE_ERROR_NO_CARD;
    if (poisoned < 0) return 0;  // the command's own transmit reports the missing session
    uint64_t now = now_of(runner);
    if (now >= deadline) return WE_ERROR_TIMEOUT;
    uint64_t wait = deadline - now < WE_TRANSACTION_ACK_POLL_MS ? deadline - now : WE_TRANSACTION_ACK_POLL_MS;
    we_lock_guard lock(&runner->mutex);
    // Rechecking under the mutex before waiting means an acknowledgement or stop that arrived
    // after the first check is not slept through; any wakeup just starts the next round.
    if (!transaction->acknowledged && !runner->stop) (void)we_cond_wait_timeout(&runner->cond, &runner->mutex, wait);
  }
}

// Records nothing; installed only when the runner has a trace.
void trace_after_exchange(void*, uint64_t, const uint8_t*, size_t, const uint8_t*, size_t) {}

void run_transaction(we_transaction_runner* runner, we_transaction* transaction, bool stopping) {
  we_transceive_result result{};
  we_session_status status = timed_out();
  // With stopping set the bundle never runs: the preset timeout status is sent, and the bundle is
  // still destroyed by finish_transaction.
  if (!stopping) {
    we_execute_hooks hooks{};
    hooks.user_data = transaction;
    hooks.before_apdu = prompt_before_apdu;
    hooks.after_exchange = runner->trace ? trace_after_exchange : nullptr;
    // Deadlines count from accepted_at, so the time a transaction spent queued comes out of each
    // command's budget.
    status = we_execute_bundle(runner->sessions, runner->adapter, transaction->caller, transaction->reader_id.bytes,
                               &transaction->bundle, transaction->accepted_at, &hooks, &result);
  }
  finish_transaction(runner, transaction, status, &result);
}

void* worker_main(void* argument) {
  auto* runner = static_cast<we_transaction_runner*>(argument);
  while (true) {
    we_transaction* transaction = nullptr;
    bool stopping = false;
    {
      we_lock_guard lock(&runner->mutex);
      while (runner->count == 0 && !runner->stop) (void)we_cond_wait(&runner->cond, &runner->mutex);
      // The queue can be empty here only when stop is set, so the worker returns only after every
      // queued transaction has been popped and answered.
      if (runner->count == 0) return nullptr;
      transaction = runner->queue[runner->head];
      runner->queue[runner->head] = nullptr;
      // submit writes at (head + count) mod the queue size, so advancing head by one modulo the
      // same size keeps the ring contiguous.
      runner->head = (runner->head + 1) % WE_TRANSACTION_QUEUE_SIZE;
      --runner->count;
      transaction->state = WE_TRANSACTION_RUNNING;
      // acknowledge matches against current; it is set under the same lock as the RUNNING state.
      runner->current = transaction;
      // stop is sampled here, so a transaction popped after stop is answered with timeout without
      // touching the card.
      stopping = runner->stop != 0;
    }
    run_transaction(runner, transaction, stopping);
    {
      we_lock_guard lock(&runner->mutex);
      // Clearing current and broadcasting under the lock wakes anyone waiting for the end of a
      // transaction.
      transaction->state = WE_TRANSACTION_DONE;
      runner->current = nullptr;
      (void)we_cond_broadcast(&runner->cond);
    }
    // Destroyed outside the lock, once current no longer points at it.
    we_transaction_destroy(transaction);
  }
}

// primitives_ready makes a second call do nothing, e.g. destroy after a start whose thread failed.
void destroy_primitives(we_transaction_runner* runner) {
  if (!runner->primitives_ready) return;
  we_cond_destroy(&runner->cond);
  we_mutex_destroy(&runner->mutex);
  runner->primitives_ready = 0;
}

}  // namespace

// Zeroed: not running, no primitives, no outbound sink, system clock.
void we_transaction_runner_init(we_transaction_runner* runner) {
  memset(runner, 0, sizeof *runner);
}

int we_transaction_runner_start(we_transaction_runner* runner, we_session_table* sessions, we_pcsc_adapter* adapter,
                                const we_outbound* outbound, we_transaction_trace* trace) {
  if (!runner || runner->running) return -1;
  // The mutex and condition are created once and kept across stop and start, so a restart reuses
  // them.
  if (!runner->primitives_ready) {
    if (we_mutex_init(&runner->mutex) != 0) return -1;
    if (we_cond_init(&runner->cond) != 0) {
      we_mutex_destroy(&runner->mutex);
      return -1;
    }
    runner->primitives_ready = 1;
  }
  runner->sessions = sessions;
  runner->adapter = adapter;
  // A null outbound leaves send null, so every reply and prompt is destroyed unsent.
  runner->outbound = outbound ? *outbound : we_outbound{};
  runner->trace = trace;
  runner->stop = 0;
  runner->head = 0;
  runner->count = 0;
  runner->reserved = 0;
  runner->current = nullptr;
  runner->running = 1;
  if (we_thread_start(&runner->worker, worker_main, runner) != 0) {
    runner->running = 0;
    // The primitives are destroyed as well, so -1 leaves nothing initialised.
    destroy_primitives(runner);
    return -1;
  }
  return 0;
}

void we_transaction_runner_stop(we_transaction_runner* runner) {
  if (!runner || !runner->running) return;
  {
    we_lock_guard lock(&runner->mutex);
    // The broadcast wakes both an idle worker and a hook waiting for acknowledgement; the worker
    // then drains the queue with timeout replies.
    runner->stop = 1;
    (void)we_cond_broadcast(&runner->cond);
  }
  we_thread_join(&runner->worker, nullptr);
  we_lock_guard lock(&runner->mutex);
  // running is cleared only after the join; until then reserve and submit refuse because stop is
  // set.
  runner->running = 0;
}

void we_transaction_runner_destroy(we_transaction_runner* runner) {
  if (!runner) return;
  // Stopping first joins the worker before its mutex and condition are destroyed.
  we_transaction_runner_stop(runner);
  destroy_primitives(runner);
}

we_transaction* we_transaction_new(const char* correlation, uint32_t caller, const we_reader_id* reader_id,
                                   we_apdu_bundle* bundle, uint64_t counter, uint64_t accepted_at) {
  if (!bundle) return nullptr;
  // The bundle is destroyed on every failure, so the caller never keeps it after this call.
  if (!correlation || !reader_id) {
    we_apdu_bundle_destroy(bundle);
    return nullptr;
  }
  size_t length = strlen(correlation);
  uint64_t bytes = 0;
  auto* transaction = static_cast<we_transaction*>(we_calloc(1, sizeof(we_transaction)));
  // bytes is length + 1 for the terminator; on overflow copy stays null and the failure path runs.
  char* copy = we_size_add_overflows(length, 1, &bytes) ? nullptr : static_cast<char*>(we_malloc(bytes));
  if (!transaction || !copy) {
    we_free(transaction);
    we_free(copy);
    we_apdu_bundle_destroy(bundle);
    return nullptr;
  }
  memcpy(copy, correlation, bytes);
  transaction->correlation_id = copy;
  transaction->caller = caller;
  transaction->reader_id = *reader_id;
  transaction->bundle = *bundle;
  // The shallow copy moves the contents; zeroing the caller's bundle leaves it no longer referring
  // to them.
  memset(bundle, 0, sizeof *bundle);
  transaction->counter = counter;
  transaction->accepted_at = accepted_at;
  transaction->state = WE_TRANSACTION_QUEUED;
  return transaction;
}

void we_transaction_destroy(we_transaction* transaction) {
  if (!transaction) return;
  // Destroys the bundle, the correlation copy and the transaction itself.
  we_apdu_bundle_destroy(&transaction->bundle);
  we_free(transaction->correlation_id);
  we_free(transaction);
}

int we_transaction_reserve(we_transaction_runner* runner) {
  if (!runner || !runner->primitives_ready) return -1;
  we_lock_guard lock(&runner->mutex);
  if (!runner->running || runner->stop) return -1;
  // Reservations count against the ring together with queued items, so a reserving caller's submit
  // finds room while the runner keeps running. Example: 6 queued plus 2 reserved makes 8, and a
  // further reservation is refused.
  if (runner->count + runner->reserved >= WE_TRANSACTION_QUEUE_SIZE) return -1;
  ++runner->reserved;
  return 0;
}

// Gives back a reservation that will not be submitted; a release at zero is ignored.
void we_transaction_release(we_transaction_runner* runner) {
  if (!runner || !runner->primitives_ready) return;
  we_lock_guard lock(&runner->mutex);
  if (runner->reserved > 0) --runner->reserved;
}

void we_transaction_submit(we_transaction_runner* runner, we_transaction* transaction) {
  if (!transaction) return;
  if (!runner) {
    we_transaction_destroy(transaction);
    return;
  }
  transaction->runner = runner;
  bool queued = false;
  // A runner whose primitives are not ready was never started, so the transaction goes straight to
  // the timeout reply.
  if (runner->primitives_ready) {
    we_lock_guard lock(&runner->mutex);
    // A full ring would overwrite a queued transaction, which then would never be answered.
    if (runner->running && !runner->stop && runner->count < WE_TRANSACTION_QUEUE_SIZE) {
      // A held reservation is used up; a submit without one is still queued when the ring has
      // room.
      if (runner->reserved > 0) --runner->reserved;
      runner->queue[(runner->head + runner->count) % WE_TRANSACTION_QUEUE_SIZE] = transaction;
      ++runner->count;
      log_transaction(WE_DIAG_TRANSACTION_QUEUED, transaction->correlation_id);
      (void)we_cond_signal(&runner->cond);
      queued = true;
    }
  }
  if (queued) return;
  // A refused transaction gets its timeout reply through the same path as a queued one, then is
  // destroyed here.
  we_transceive_result result{};
  finish_transaction(runner, transaction, timed_out(), &result);
  we_transaction_destroy(transaction);
}

int we_transaction_acknowledge(we_transaction_runner* runner, const char* correlation, uint32_t caller) {
  if (!runner || !correlation || !runner->primitives_ready) return -1;
  {
    we_lock_guard lock(&runner->mutex);
    we_transaction* current = runner->current;
    // Only the running transaction, while in WAITING_ACK, with the same caller and the same
    // correlation id matches; a late, repeated or foreign acknowledgement returns -1 and changes
    // nothing.
    if (!runner->running || !current || current->state != WE_TRANSACTION_WAITING_ACK || current->caller != caller ||
        strcmp(current->correlation_id, correlation) != 0)
      return -1;
    // Setting RUNNING makes a repeated acknowledgement fail the state check, and the broadcast
    // wakes the hook's timed wait.
    current->state = WE_TRANSACTION_RUNNING;
    current->acknowledged = 1;
    (void)we_cond_broadcast(&runner->cond);
  }
  log_transaction(WE_DIAG_TRANSACTION_RESUMED, correlation);
  return 0;
}
