#include "pcsc/pcsc_real.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/scope.h"
#include "foundation/thread.h"
#include "pcsc/connection.h"
#include "pcsc/readers.h"
#include "pcsc/scard.h"

// pcsc-lite runs the calls of one context one at a time, card handles included, so every connection has a context
// of its own: a slow card then holds up only its own connection.
struct we_pcsc_connection {
  SCARDCONTEXT context;  // 0 once released because the service was lost
  SCARDHANDLE card;
  uint32_t protocol;  // SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1
  uint32_t owner;
  we_reader_id reader_id;
  uint32_t lost_code;  // the code that reported the lost service, once the context is released
};

namespace {

constexpr const char kEstablish[] = "establish_context";
constexpr const char kRelease[] = "release_context";
constexpr const char kList[] = "list_readers";
constexpr const char kConnect[] = "connect";
constexpr const char kDisconnect[] = "disconnect";
constexpr const char kTransmit[] = "transmit";
constexpr const char kWait[] = "wait_status";
constexpr const char kCancel[] = "cancel_status_wait";

constexpr DWORD kPnpSliceMs = 30000;
constexpr DWORD kPlainSliceMs = 1000;
constexpr DWORD kFirstSliceMs = 200;
constexpr uint64_t kIdleWaitMs = 1000;
constexpr uint64_t kReleaseRetryMs = 10;
constexpr uint64_t kRepollMs = 100;

struct Classification {
  uint32_t code;
  we_pcsc_kind kind;
  uint32_t retryable;
};

// Return codes by their 32-bit value (DWORD and LONG are 64-bit on pcsc-lite); any code not listed is kind 7.
constexpr Classification kClassifications[] = {
    {0x00000000, WE_PCSC_OK, 0},
    {0x80100001, WE_PCSC_FAILURE, 1},            // SCARD_F_INTERNAL_ERROR
    {0x80100003, WE_PCSC_FAILURE, 1},            // SCARD_E_INVALID_HANDLE
    {0x80100012, WE_PCSC_FAILURE, 1},            // SCARD_E_SYSTEM_CANCELLED
    {0x80100013, WE_PCSC_FAILURE, 1},            // SCARD_F_COMM_ERROR
    {0x8010001D, WE_PCSC_FAILURE, 1},            // SCARD_E_NO_SERVICE
    {0x8010001E, WE_PCSC_FAILURE, 1},            // SCARD_E_SERVICE_STOPPED
    {0x80100009, WE_PCSC_READER_UNKNOWN, 0},     // SCARD_E_UNKNOWN_READER
    {0x80100017, WE_PCSC_READER_UNKNOWN, 0},     // SCARD_E_READER_UNAVAILABLE
    {0x8010000A, WE_PCSC_TIMEOUT, 0},            // SCARD_E_TIMEOUT
    {0x8010000B, WE_PCSC_SHARING_VIOLATION, 0},  // SCARD_E_SHARING_VIOLATION
    {0x8010000C, WE_PCSC_NO_CARD, 0},            // SCARD_E_NO_SMARTCARD
    {0x80100066, WE_PCSC_NO_CARD, 0},            // SCARD_W_UNRESPONSIVE_CARD
    {0x80100067, WE_PCSC_NO_CARD, 0},            // SCARD_W_UNPOWERED_CARD
    {0x80100069, WE_PCSC_NO_CARD, 0},            // SCARD_W_REMOVED_CARD
    {0x8010000F, WE_PCSC_CARD_PROTOCOL, 0},      // SCARD_E_PROTO_MISMATCH
    {0x80100016, WE_PCSC_CARD_PROTOCOL, 0},      // SCARD_E_NOT_TRANSACTED
    {0x80100068, WE_PCSC_CARD_PROTOCOL, 0},      // SCARD_W_RESET_CARD
};

constexpr uint32_t kCancelled = 0x80100002;
constexpr uint32_t kInvalidHandle = 0x80100003;
constexpr uint32_t kTimeout = 0x8010000A;
constexpr uint32_t kNoReaders = 0x8010002E;
constexpr uint32_t kInsufficientBuffer = 0x80100008;

we_pcsc_result fail7(const char* operation, uint32_t retryable = 0) {
  return we_pcsc_result{WE_PCSC_FAILURE, operation, 0, retryable, nullptr};
}

we_pcsc_result classified(LONG rv, const char* operation) {
  we_pcsc_result result{};
  we_pcsc_classify(&result, we_scard_code(rv), operation);
  return result;
}

uint64_t mono_clock_ms(void*) {
  int64_t now = we_os_monotonic_ms();
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// The mutex guards the state below and is never held across a call into the service: calls copy what they need
// under it, call the service without it and write back under it.
struct Real {
  we_pcsc_adapter table;  // first, so that the table's address is the state's
  we_mutex mutex;
  we_cond cond;
  // Serialises list, establish and release, which replace the contexts, the tracked readers and the registry;
  // taken before the mutex and held across their service calls. Only these three ever wait for it.
  we_mutex list_mutex;
  SCARDCONTEXT list_context;  // list and the plug-and-play probe
  SCARDCONTEXT wait_context;  // only wait and cancel: the service holds every call on a context behind its wait
  uint32_t established;
  uint32_t pnp;
  uint32_t cancel_pending;
  uint32_t waiters;     // waits between their copy and their write-back
  uint32_t cancelling;  // cancels calling the service on the waiting context
  uint64_t generation;  // bumped by every broadcast of establish, release and cancel
  we_scard_state* tracked;
  we_pcsc_reader_name* names;  // parallel to tracked; {null, null} for the pseudo-reader
  size_t tracked_count;
  we_reader_db db;
};

Real* real_of(we_pcsc_adapter* adapter) {
  return static_cast<Real*>(adapter->context);
}

void free_tracked(we_scard_state* tracked, we_pcsc_reader_name* names, size_t count) {
  we_pcsc_reader_names_free(names, count);
  we_free(tracked);
}

void broadcast(Real* real) {
  ++real->generation;
  we_cond_broadcast(&real->cond);
}

// Under the list mutex. Stops new waits and cancels, then releases the waiting context only after every wait and
// cancel on it has returned: pcsc-lite would block the release until a wait ends. A cancel that arrives between
// two slices is not remembered, so it is repeated until the waits are gone. Connections keep their own contexts.
LONG release_contexts(Real* real) {
  SCARDCONTEXT list_context = 0;
  SCARDCONTEXT wait_context = 0;
  {
    we_lock_guard lock(&real->mutex);
    if (!real->established) {
      broadcast(real);
      return SCARD_S_SUCCESS;
    }
    real->established = 0;
    list_context = real->list_context;
    wait_context = real->wait_context;
    real->list_context = 0;
    real->wait_context = 0;
    free_tracked(real->tracked, real->names, real->tracked_count);
    real->tracked = nullptr;
    real->names = nullptr;
    real->tracked_count = 0;
    broadcast(real);
  }
  for (;;) {
    {
      we_lock_guard lock(&real->mutex);
      if (real->waiters == 0 && real->cancelling == 0) break;
      if (real->waiters == 0) {
        we_cond_wait_timeout(&real->cond, &real->mutex, kReleaseRetryMs);
        continue;
      }
    }
    SCardCancel(wait_context);
    we_lock_guard lock(&real->mutex);
    broadcast(real);
    if (real->waiters > 0) we_cond_wait_timeout(&real->cond, &real->mutex, kReleaseRetryMs);
  }
  LONG wait_rv = we_scard_release(wait_context);
  LONG rv = we_scard_release(list_context);
  return rv == SCARD_S_SUCCESS ? wait_rv : rv;
}

void real_establish(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  Real* real = real_of(adapter);
  we_lock_guard serial(&real->list_mutex);
  {
    we_lock_guard lock(&real->mutex);
    if (real->established) {
      *out = we_pcsc_result{WE_PCSC_OK, kEstablish, 0, 0, nullptr};
      return;
    }
  }
  SCARDCONTEXT context = 0;
  LONG rv = we_scard_establish(&context);
  if (rv != SCARD_S_SUCCESS) {
    *out = classified(rv, kEstablish);
    return;
  }
  SCARDCONTEXT wait_context = 0;
  rv = we_scard_establish(&wait_context);
  if (rv != SCARD_S_SUCCESS) {
    we_scard_release(context);
    *out = classified(rv, kEstablish);
    return;
  }
  we_scard_state probe{};
  probe.szReader = we_scard_pnp_reader;
  probe.dwCurrentState = SCARD_STATE_UNAWARE;
  LONG probe_rv = we_scard_status_change(context, 0, &probe, 1);
  uint32_t probe_code = we_scard_code(probe_rv);
  uint32_t pnp =
      (probe_code == 0 || probe_code == kTimeout) && !(probe.dwEventState & (SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN));
  {
    we_lock_guard lock(&real->mutex);
    real->pnp = pnp;
    real->established = 1;
    real->list_context = context;
    real->wait_context = wait_context;
    broadcast(real);
  }
  *out = we_pcsc_result{WE_PCSC_OK, kEstablish, 0, 0, nullptr};
}

void real_release(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  Real* real = real_of(adapter);
  we_lock_guard serial(&real->list_mutex);
  *out = classified(release_contexts(real), kRelease);
}

// pcsc-lite reports a call cut short by the service's death as SCARD_W_SECURITY_VIOLATION (0x8010006A); one more
// question to the service on the same context tells a lost service (reported as such, retryable) from a real
// refusal. Asked after every non-retryable failure of kind 7 of list, connect, transmit and wait.
we_pcsc_result loss_or(SCARDCONTEXT context, const we_pcsc_result& result) {
  if (result.retryable || result.kind != WE_PCSC_FAILURE || result.pcsc_code == 0) return result;
  DWORD length = 0;
  we_pcsc_result probe = classified(we_scard_list_readers(context, nullptr, &length), result.operation);
  return probe.retryable ? probe : result;
}

we_pcsc_result list_failure(SCARDCONTEXT context, LONG rv) {
  return loss_or(context, classified(rv, kList));
}

// The service's reader names as a multi-string in *multi (null and 0 for no readers), the service's answer in *rv.
// -1 when memory runs out.
int list_names(SCARDCONTEXT context, we_scard_char** multi, DWORD* length, LONG* rv) {
  *multi = nullptr;
  *length = 0;
  DWORD needed = 0;
  *rv = we_scard_list_readers(context, nullptr, &needed);
  if (we_scard_code(*rv) == kNoReaders) *rv = SCARD_S_SUCCESS;
  if (*rv != SCARD_S_SUCCESS || needed <= 1) return 0;
  uint64_t size = 0;
  if (we_size_mul_overflows(needed, sizeof(we_scard_char), &size)) return -1;
  auto* buffer = static_cast<we_scard_char*>(we_malloc(size));
  if (!buffer) return -1;
  *rv = we_scard_list_readers(context, buffer, &needed);
  if (we_scard_code(*rv) == kNoReaders) *rv = SCARD_S_SUCCESS;
  if (*rv != SCARD_S_SUCCESS || needed <= 1) {
    we_free(buffer);
    return 0;
  }
  *multi = buffer;
  *length = needed;
  return 0;
}

// Under the mutex. The new tracked entries take over the last observed state of readers tracked before.
void carry_states(const Real* real, we_scard_state* tracked, const we_pcsc_reader_name* names, size_t first,
                  size_t count) {
  if (first) {
    tracked[0].szReader = we_scard_pnp_reader;
    if (real->tracked_count && !real->names[0].native) {
      tracked[0].dwCurrentState = real->tracked[0].dwCurrentState;
      tracked[0].dwEventState = real->tracked[0].dwEventState;
      tracked[0].cbAtr = real->tracked[0].cbAtr;
      memcpy(tracked[0].rgbAtr, real->tracked[0].rgbAtr, sizeof tracked[0].rgbAtr);
    }
  }
  for (size_t i = first; i < count; ++i) {
    tracked[i].szReader = names[i].native;
    tracked[i].dwCurrentState = SCARD_STATE_UNAWARE;
    for (size_t p = 0; p < real->tracked_count; ++p) {
      if (real->names[p].native && we_scard_name_equal(real->names[p].native, names[i].native)) {
        tracked[i].dwCurrentState = real->tracked[p].dwCurrentState;
        tracked[i].dwEventState = real->tracked[p].dwEventState;
        tracked[i].cbAtr = real->tracked[p].cbAtr;
        memcpy(tracked[i].rgbAtr, real->tracked[p].rgbAtr, sizeof tracked[i].rgbAtr);
        break;
      }
    }
  }
}

// Lists run one at a time under the list mutex and call the service on the list context without the adapter's
// mutex; the new tracked arrays stay private until the registry has accepted them.
void real_list(we_pcsc_result* out, we_pcsc_adapter* adapter, we_reader_list** list) {
  if (!list) {
    *out = fail7(kList);
    return;
  }
  *list = nullptr;
  Real* real = real_of(adapter);
  we_lock_guard serial(&real->list_mutex);
  SCARDCONTEXT context = 0;
  size_t first = 0;
  {
    we_lock_guard lock(&real->mutex);
    if (!real->established) {
      *out = fail7(kList, 1);
      return;
    }
    context = real->list_context;
    first = real->pnp ? 1 : 0;
  }
  we_scard_char* multi = nullptr;
  DWORD length = 0;
  auto free_multi = we_scope_exit([&] { we_free(multi); });
  LONG rv = SCARD_S_SUCCESS;
  if (list_names(context, &multi, &length, &rv) != 0) {
    *out = fail7(kList);
    return;
  }
  if (rv != SCARD_S_SUCCESS) {
    *out = list_failure(context, rv);
    return;
  }
  we_pcsc_reader_name* found = nullptr;
  size_t found_count = 0;
  if (we_pcsc_reader_names_split(multi, length, &found, &found_count) != 0) {
    *out = fail7(kList);
    return;
  }
  const size_t count = found_count + first;
  we_scard_state* tracked = nullptr;
  we_pcsc_reader_name* names = nullptr;
  auto discard = we_scope_exit([&] {
    if (names)
      free_tracked(tracked, names, count);
    else {
      we_pcsc_reader_names_free(found, found_count);
      we_free(tracked);
    }
  });
  if (count) {
    tracked = static_cast<we_scard_state*>(we_calloc(count, sizeof(we_scard_state)));
    names = static_cast<we_pcsc_reader_name*>(we_calloc(count, sizeof(we_pcsc_reader_name)));
    if (!tracked || !names) {
      we_free(names);
      names = nullptr;
      *out = fail7(kList);
      return;
    }
    for (size_t i = 0; i < found_count; ++i) names[first + i] = found[i];
    we_free(found);
    found = nullptr;
    found_count = 0;
    {
      we_lock_guard lock(&real->mutex);
      carry_states(real, tracked, names, first, count);
    }
    rv = we_scard_status_change(context, 0, tracked, static_cast<DWORD>(count));
    if (rv != SCARD_S_SUCCESS && we_scard_code(rv) != kTimeout) {
      *out = list_failure(context, rv);
      return;
    }
    // A reader tracked before keeps the state the last wait saw (the service never writes it), so a change this
    // listing sees first still wakes the next wait: the watcher must not miss an insertion a command listed first.
    for (size_t i = 0; i < count; ++i)
      if (tracked[i].dwCurrentState == SCARD_STATE_UNAWARE)
        tracked[i].dwCurrentState = tracked[i].dwEventState & ~SCARD_STATE_CHANGED;
  }
  we_reader_observation* observations = nullptr;
  auto free_observations = we_scope_exit([&] { we_free(observations); });
  if (count > first) {
    observations = static_cast<we_reader_observation*>(we_calloc(count - first, sizeof(we_reader_observation)));
    if (!observations) {
      *out = fail7(kList);
      return;
    }
    for (size_t i = first; i < count; ++i) {
      we_reader_observation& o = observations[i - first];
      o.name = names[i].utf8;
      o.card_present = (tracked[i].dwEventState & SCARD_STATE_PRESENT) ? 1 : 0;
      o.atr = tracked[i].rgbAtr;
      o.atr_length = tracked[i].cbAtr < WE_PCSC_ATR_MAX ? tracked[i].cbAtr : WE_PCSC_ATR_MAX;
    }
  }
  we_lock_guard lock(&real->mutex);
  // Release waits for the list mutex, so the context listed on is still the adapter's.
  we_pcsc_result reconciled{};
  we_reader_list* current = nullptr;
  we_reader_db_reconcile(&reconciled, &real->db, observations, count - first, &current);
  if (reconciled.kind != WE_PCSC_OK) {
    *out = fail7(kList);
    return;
  }
  discard.release();
  free_tracked(real->tracked, real->names, real->tracked_count);
  real->tracked = tracked;
  real->names = names;
  real->tracked_count = count;
  *list = current;
  *out = we_pcsc_result{WE_PCSC_OK, kList, 0, 0, nullptr};
}

void real_connect(we_pcsc_result* out, we_pcsc_adapter* adapter, uint32_t owner, const uint8_t* reader_id,
                  int share_mode, uint64_t deadline, we_pcsc_connection** connection, we_pcsc_connect_info* info) {
  if (!connection) {
    *out = fail7(kConnect);
    return;
  }
  if (deadline != WE_PCSC_NO_DEADLINE && deadline <= mono_clock_ms(nullptr)) {
    *out = we_pcsc_result{WE_PCSC_TIMEOUT, kConnect, 0, 0, nullptr};
    return;
  }
  *connection = nullptr;
  if (info) memset(info, 0, sizeof *info);
  Real* real = real_of(adapter);
  we_reader_id id{};
  we_scard_char* name = nullptr;
  auto free_name = we_scope_exit([&] { we_free(name); });
  uint8_t atr[WE_PCSC_ATR_MAX] = {};
  uint64_t atr_length = 0;
  {
    we_lock_guard lock(&real->mutex);
    if (!real->established) {
      *out = fail7(kConnect, 1);
      return;
    }
    const we_reader_info* record = nullptr;
    if (!reader_id) {
      *out = we_pcsc_result{WE_PCSC_READER_UNKNOWN, kConnect, 0, 0, nullptr};
      return;
    }
    memcpy(id.bytes, reader_id, sizeof id.bytes);
    if (real->tracked_count == 0 || we_reader_db_find(&real->db, &id, &record) != 0) {
      *out = we_pcsc_result{WE_PCSC_READER_UNKNOWN, kConnect, 0, 0, nullptr};
      return;
    }
    size_t index = real->tracked_count;
    for (size_t i = 0; i < real->tracked_count; ++i) {
      if (real->names[i].utf8 && strcmp(real->names[i].utf8, record->name) == 0) {
        index = i;
        break;
      }
    }
    if (index == real->tracked_count) {
      *out = we_pcsc_result{WE_PCSC_READER_UNKNOWN, kConnect, 0, 0, nullptr};
      return;
    }
    name = we_scard_name_copy(real->names[index].native);
    if (!name) {
      *out = fail7(kConnect);
      return;
    }
    atr_length = real->tracked[index].cbAtr < WE_PCSC_ATR_MAX ? real->tracked[index].cbAtr : WE_PCSC_ATR_MAX;
    memcpy(atr, real->tracked[index].rgbAtr, atr_length);
  }
  auto* made = static_cast<we_pcsc_connection*>(we_calloc(1, sizeof(we_pcsc_connection)));
  if (!made) {
    *out = fail7(kConnect);
    return;
  }
  SCARDCONTEXT context = 0;
  LONG rv = we_scard_establish(&context);
  if (rv != SCARD_S_SUCCESS) {
    we_free(made);
    *out = classified(rv, kConnect);
    return;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  DWORD share = share_mode == WE_PCSC_SHARE_SHARED ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE;
  rv = we_scard_connect(context, name, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    *out = loss_or(context, classified(rv, kConnect));
    we_scard_release(context);
    we_free(made);
    return;
  }
  made->context = context;
  made->card = card;
  made->protocol = static_cast<uint32_t>(protocol);
  made->owner = owner;
  made->reader_id = id;
  if (info) {
    info->shared = share_mode == WE_PCSC_SHARE_SHARED ? 1 : 0;
    info->protocol = protocol == SCARD_PROTOCOL_T1 ? 2 : 1;
    memcpy(info->atr, atr, atr_length);
    info->atr_length = atr_length;
  }
  *connection = made;
  *out = we_pcsc_result{WE_PCSC_OK, kConnect, 0, 0, nullptr};
}

// A connection whose service was lost has no context left and nothing to end: its disconnect only frees it.
void real_disconnect(we_pcsc_result* out, we_pcsc_adapter*, uint32_t owner, we_pcsc_connection* connection,
                     int disposition) {
  if (!connection) {
    *out = fail7(kDisconnect);
    return;
  }
  if (connection->owner != owner) {
    *out = we_pcsc_result{WE_PCSC_NOT_OWNER, kDisconnect, 0, 0, nullptr};
    return;
  }
  LONG rv = SCARD_S_SUCCESS;
  if (connection->context) {
    rv = we_scard_disconnect(connection->card,
                             disposition == WE_PCSC_DISPOSITION_RESET ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
    we_scard_release(connection->context);
  }
  we_free(connection);
  *out = classified(rv, kDisconnect);
}

void real_transmit_single(we_pcsc_result* out, void* context, const uint8_t* command, uint64_t command_length,
                          uint8_t* response, uint64_t capacity, uint64_t* received) {
  auto* connection = static_cast<we_pcsc_connection*>(context);
  *received = 0;
  DWORD receive_length = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
  const SCARD_IO_REQUEST* pci = connection->protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  LONG rv = SCardTransmit(connection->card, pci, command, static_cast<DWORD>(command_length), nullptr, response,
                          &receive_length);
  if (we_scard_code(rv) == kInsufficientBuffer) {
    *received = capacity + 1;
    *out = we_pcsc_result{WE_PCSC_OK, kTransmit, 0, 0, nullptr};
    return;
  }
  if (rv != SCARD_S_SUCCESS) {
    *out = classified(rv, kTransmit);
    return;
  }
  // A length beyond the buffer cannot be an answer that was written; report it as one too long for it.
  *received = receive_length <= capacity ? receive_length : capacity + 1;
  *out = we_pcsc_result{WE_PCSC_OK, kTransmit, 0, 0, nullptr};
}

// Transmit takes no adapter lock: a connection is used by one thread at a time, on its own context.
void real_transmit(we_pcsc_result* out, we_pcsc_adapter*, uint32_t owner, we_pcsc_connection* connection,
                   const uint8_t* command, uint64_t command_length, uint64_t deadline, uint8_t* response,
                   uint64_t response_capacity, uint64_t* response_length) {
  if (response_length) *response_length = 0;
  if (!response_length || !connection) {
    *out = fail7(kTransmit);
    return;
  }
  if (connection->owner != owner) {
    *out = we_pcsc_result{WE_PCSC_NOT_OWNER, kTransmit, 0, 0, nullptr};
    return;
  }
  // pcsc-lite answers a longer command with "insufficient buffer", which would read as an answer too long.
  if (command_length > WE_SCARD_COMMAND_MAX) {
    *out = we_pcsc_result{WE_PCSC_FAILURE, kTransmit, 0, 0, "command_too_long"};
    return;
  }
  if (!connection->context) {
    we_pcsc_classify(out, connection->lost_code, kTransmit);
    return;
  }
  we_connection_transmit_chained(out, real_transmit_single, connection, mono_clock_ms, nullptr, command, command_length,
                                 deadline, response, response_capacity, response_length);
  *out = loss_or(connection->context, *out);
  // The service or the connection's context is gone: the context is of no further use.
  if (out->retryable) {
    we_scard_release(connection->context);
    connection->context = 0;
    connection->card = 0;
    connection->lost_code = static_cast<uint32_t>(out->pcsc_code);
  }
}

// A wait without tracked readers sleeps on the condition variable, woken by establish, release and cancel.
void wait_idle(we_pcsc_result* out, Real* real, uint64_t deadline, uint32_t* event) {
  we_lock_guard lock(&real->mutex);
  const uint64_t start_generation = real->generation;
  const uint64_t end = deadline != WE_PCSC_NO_DEADLINE ? deadline : mono_clock_ms(nullptr) + kIdleWaitMs;
  for (;;) {
    if (real->cancel_pending) {
      real->cancel_pending = 0;
      *event = WE_PCSC_WAIT_CANCELLED;
      break;
    }
    if (real->generation != start_generation) {
      *event = WE_PCSC_WAIT_CANCELLED;
      break;
    }
    uint64_t now = mono_clock_ms(nullptr);
    if (now >= end) {
      *event = WE_PCSC_WAIT_TIMEOUT;
      break;
    }
    uint64_t left = end - now;
    if (we_cond_wait_timeout(&real->cond, &real->mutex, left < kIdleWaitMs ? left : kIdleWaitMs) < 0) {
      --real->waiters;
      we_cond_broadcast(&real->cond);
      *out = fail7(kWait);
      return;
    }
  }
  --real->waiters;
  we_cond_broadcast(&real->cond);
  *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
}

// One slice of a wait on the service. An answer that reports no change of any entry (a service that answers at
// once whatever the caller knew) is asked again no sooner than every kRepollMs, sleeping in between on the
// condition variable so that cancel, establish and release still end the slice; the slice then ends as a timeout.
LONG wait_slice(Real* real, SCARDCONTEXT context, DWORD slice, we_scard_state* copies, size_t count) {
  const uint64_t end = mono_clock_ms(nullptr) + slice;
  for (;;) {
    const uint64_t asked = mono_clock_ms(nullptr);
    DWORD timeout = end > asked ? static_cast<DWORD>(end - asked) : 0;
    LONG rv = we_scard_status_change(context, timeout, copies, static_cast<DWORD>(count));
    if (rv != SCARD_S_SUCCESS) return rv;
    for (size_t i = 0; i < count; ++i)
      if (we_scard_entry_changed(&copies[i])) return rv;
    we_lock_guard lock(&real->mutex);
    const uint64_t start_generation = real->generation;
    const uint64_t next = asked + kRepollMs < end ? asked + kRepollMs : end;
    for (;;) {
      if (real->cancel_pending || real->generation != start_generation) return static_cast<LONG>(kTimeout);
      uint64_t now = mono_clock_ms(nullptr);
      if (now >= next) break;
      if (we_cond_wait_timeout(&real->cond, &real->mutex, next - now) < 0) return static_cast<LONG>(kTimeout);
    }
    if (next >= end) return static_cast<LONG>(kTimeout);
  }
}

void real_wait(we_pcsc_result* out, we_pcsc_adapter* adapter, uint64_t deadline, uint32_t* event) {
  if (!event) {
    *out = fail7(kWait);
    return;
  }
  *event = WE_PCSC_WAIT_NONE;
  Real* real = real_of(adapter);
  we_scard_state* copies = nullptr;
  size_t count = 0;
  uint32_t pnp = 0;
  SCARDCONTEXT context = 0;
  auto free_copies = we_scope_exit([&] {
    for (size_t i = 0; i < count; ++i)
      if (copies[i].szReader != we_scard_pnp_reader) we_free(const_cast<we_scard_char*>(copies[i].szReader));
    we_free(copies);
  });
  {
    we_lock_guard lock(&real->mutex);
    if (!real->established) {
      *out = fail7(kWait, 1);
      return;
    }
    if (real->cancel_pending) {
      real->cancel_pending = 0;
      *event = WE_PCSC_WAIT_CANCELLED;
      *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
      return;
    }
    if (real->tracked_count) {
      copies = static_cast<we_scard_state*>(we_calloc(real->tracked_count, sizeof(we_scard_state)));
      if (!copies) {
        *out = fail7(kWait);
        return;
      }
      for (size_t i = 0; i < real->tracked_count; ++i) {
        copies[i] = real->tracked[i];
        copies[i].szReader = nullptr;
        if (!real->names[i].native) {
          copies[i].szReader = we_scard_pnp_reader;
        } else {
          we_scard_char* name = we_scard_name_copy(real->names[i].native);
          if (!name) {
            count = i;
            *out = fail7(kWait);
            return;
          }
          copies[i].szReader = name;
        }
      }
      count = real->tracked_count;
    }
    pnp = real->pnp;
    context = real->wait_context;
    ++real->waiters;
  }
  if (count == 0) return wait_idle(out, real, deadline, event);

  auto leave = [&] {
    we_lock_guard lock(&real->mutex);
    --real->waiters;
    we_cond_broadcast(&real->cond);
  };
  const DWORD base_slice = pnp ? kPnpSliceMs : kPlainSliceMs;
  LONG rv = SCARD_S_SUCCESS;
  // A cancel that reaches the service before it has registered the wait is lost; such cancels come mostly
  // right after a wait starts, so the first of the long plug-and-play slices is short and the flag is seen soon.
  bool first = true;
  for (;;) {
    DWORD slice = first && pnp ? kFirstSliceMs : base_slice;
    first = false;
    uint64_t remaining = 0;
    if (deadline != WE_PCSC_NO_DEADLINE) {
      uint64_t now = mono_clock_ms(nullptr);
      remaining = deadline > now ? deadline - now : 0;
      if (remaining < slice) slice = static_cast<DWORD>(remaining);
    }
    rv = wait_slice(real, context, slice, copies, count);
    if (we_scard_code(rv) != kTimeout) break;
    bool cancelled = false;
    {
      we_lock_guard lock(&real->mutex);
      cancelled = real->cancel_pending != 0 || !real->established;
      real->cancel_pending = 0;
    }
    if (cancelled) {
      leave();
      *event = WE_PCSC_WAIT_CANCELLED;
      *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
      return;
    }
    bool more = deadline != WE_PCSC_NO_DEADLINE ? slice < remaining : pnp != 0;
    if (!more) {
      leave();
      *event = WE_PCSC_WAIT_TIMEOUT;
      *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
      return;
    }
  }
  if (we_scard_code(rv) == kCancelled) {
    {
      we_lock_guard lock(&real->mutex);
      real->cancel_pending = 0;
    }
    leave();
    *event = WE_PCSC_WAIT_CANCELLED;
    *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
    return;
  }
  if (rv != SCARD_S_SUCCESS) {
    // Still counted as a waiter, so release leaves the context alone while it is asked.
    *out = loss_or(context, classified(rv, kWait));
    leave();
    return;
  }
  {
    we_lock_guard lock(&real->mutex);
    for (size_t c = 0; c < count; ++c) {
      bool pseudo = copies[c].szReader == we_scard_pnp_reader;
      for (size_t t = 0; t < real->tracked_count; ++t) {
        bool same = pseudo ? (t == 0 && !real->names[0].native)
                           : (real->names[t].native && we_scard_name_equal(real->names[t].native, copies[c].szReader));
        if (!same) continue;
        we_scard_state& entry = real->tracked[t];
        entry.dwEventState = copies[c].dwEventState;
        entry.cbAtr = copies[c].cbAtr;
        memcpy(entry.rgbAtr, copies[c].rgbAtr, sizeof entry.rgbAtr);
        entry.dwCurrentState = copies[c].dwEventState & ~SCARD_STATE_CHANGED;
        break;
      }
    }
    --real->waiters;
    we_cond_broadcast(&real->cond);
  }
  *event = WE_PCSC_WAIT_CHANGED;
  *out = we_pcsc_result{WE_PCSC_OK, kWait, 0, 0, nullptr};
}

// Cancel never waits for the service under the mutex, so it is never held up behind list, connect or transmit;
// release waits until no cancel is calling the service on the waiting context before releasing it.
void real_cancel(we_pcsc_result* out, we_pcsc_adapter* adapter) {
  Real* real = real_of(adapter);
  SCARDCONTEXT context = 0;
  {
    we_lock_guard lock(&real->mutex);
    real->cancel_pending = 1;
    broadcast(real);
    if (!real->established) {
      *out = we_pcsc_result{WE_PCSC_OK, kCancel, 0, 0, nullptr};
      return;
    }
    context = real->wait_context;
    ++real->cancelling;
  }
  LONG rv = SCardCancel(context);
  {
    we_lock_guard lock(&real->mutex);
    --real->cancelling;
    we_cond_broadcast(&real->cond);
  }
  // pcsc-lite answers SCARD_E_INVALID_HANDLE when the wait it was to cancel has just ended; the context is still
  // ours, the pending flag carries the cancel to the next wait, and a lost service shows as SCARD_E_NO_SERVICE.
  if (we_scard_code(rv) == kInvalidHandle) rv = SCARD_S_SUCCESS;
  *out = classified(rv, kCancel);
}

// Units of the name at `text` before its terminator or the end of the `length` units available.
size_t units_before_end(const we_scard_char* text, uint64_t length) {
  size_t n = 0;
  while (n < length && text[n]) ++n;
  return n;
}

}  // namespace

void we_pcsc_classify(we_pcsc_result* out, uint64_t code, const char* operation) {
  const uint32_t value = static_cast<uint32_t>(code & 0xFFFFFFFFu);
  *out = we_pcsc_result{WE_PCSC_FAILURE, operation, value, 0, nullptr};
  for (const Classification& row : kClassifications) {
    if (row.code == value) {
      out->kind = row.kind;
      out->retryable = row.retryable;
      break;
    }
  }
}

int we_pcsc_reader_names_split(const we_scard_char* multi, uint64_t length, we_pcsc_reader_name** names_out,
                               size_t* count_out) {
  *names_out = nullptr;
  *count_out = 0;
  if (!multi || length == 0) return 0;
  size_t count = 0;
  for (uint64_t pos = 0; pos < length;) {
    size_t n = units_before_end(multi + pos, length - pos);
    if (n == 0) break;
    ++count;
    pos += n + 1;
  }
  if (count == 0) return 0;
  auto* names = static_cast<we_pcsc_reader_name*>(we_calloc(count, sizeof(we_pcsc_reader_name)));
  if (!names) return -1;
  size_t made = 0;
  auto undo = we_scope_exit([&] { we_pcsc_reader_names_free(names, made); });
  for (uint64_t pos = 0; made < count;) {
    size_t n = units_before_end(multi + pos, length - pos);
    uint64_t native_size = 0;
    if (we_size_add_overflows(n, 1, &native_size) ||
        we_size_mul_overflows(native_size, sizeof(we_scard_char), &native_size))
      return -1;
    we_pcsc_reader_name& name = names[made];
    name.native = static_cast<we_scard_char*>(we_malloc(native_size));
    name.utf8 = we_scard_name_to_utf8(multi + pos, n);
    ++made;
    if (!name.native || !name.utf8) return -1;
    memcpy(name.native, multi + pos, n * sizeof(we_scard_char));
    name.native[n] = 0;
    pos += n + 1;
  }
  undo.release();
  *names_out = names;
  *count_out = count;
  return 0;
}

void we_pcsc_reader_names_free(we_pcsc_reader_name* names, size_t count) {
  if (!names) return;
  for (size_t i = 0; i < count; ++i) {
    we_free(names[i].native);
    we_free(names[i].utf8);
  }
  we_free(names);
}

we_pcsc_adapter* we_pcsc_real_create() {
  auto* real = static_cast<Real*>(we_calloc(1, sizeof(Real)));
  if (!real) return nullptr;
  if (we_mutex_init(&real->mutex) != 0) {
    we_free(real);
    return nullptr;
  }
  if (we_cond_init(&real->cond) != 0) {
    we_mutex_destroy(&real->mutex);
    we_free(real);
    return nullptr;
  }
  if (we_mutex_init(&real->list_mutex) != 0) {
    we_cond_destroy(&real->cond);
    we_mutex_destroy(&real->mutex);
    we_free(real);
    return nullptr;
  }
  we_reader_db_init(&real->db);
  real->table = we_pcsc_adapter{real,          real_establish, real_release, real_list, real_connect, real_disconnect,
                                real_transmit, real_wait,      real_cancel};
  return &real->table;
}

void we_pcsc_real_destroy(we_pcsc_adapter* adapter) {
  if (!adapter) return;
  Real* real = real_of(adapter);
  {
    we_lock_guard serial(&real->list_mutex);
    release_contexts(real);
  }
  we_reader_db_destroy(&real->db);
  we_mutex_destroy(&real->list_mutex);
  we_cond_destroy(&real->cond);
  we_mutex_destroy(&real->mutex);
  we_free(real);
}

uint32_t we_pcsc_real_pnp_supported(const we_pcsc_adapter* adapter) {
  if (!adapter) return 0;
  Real* real = static_cast<Real*>(adapter->context);
  we_lock_guard lock(&real->mutex);
  return real->pnp;
}
