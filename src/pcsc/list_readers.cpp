/*
 * Serves list_readers and resolves the reader a request names. list_readers lists the readers
 * under the snapshot lock and replies with name, ATR and identifier. It then records, in a 32-slot
 * table, the order of readers that the caller received. An "r" index is mapped through that
 * caller's recorded order to an identifier, and the identifier must still be in the current
 * listing. The shared entry point we_command_reader_request runs the binding, service, caller and
 * resolution checks for the commands that name a reader.
 */
#include "pcsc/list_readers.h"

#include <cstring>

#include "foundation/alloc.h"
#include "host/reply.h"
#include "json/json.h"
#include "pcsc/pcsc_reply.h"
#include "pcsc/pcsc_unbound.h"
#include "pcsc/session.h"
#include "pcsc/watcher.h"

namespace {

// Stands in for the result when the adapter reports OK but returns no list.
const we_pcsc_result kNoList{WE_PCSC_FAILURE, "list_readers", 0, 0, nullptr};

// Only in-use slots can match, so the zeroed caller of a free slot never does.
we_caller_order* slot_of(we_caller_orders* orders, uint32_t caller) {
  for (auto& slot : orders->slots)
    if (slot.in_use && slot.caller == caller) return &slot;
  return nullptr;
}

// Casts away const only to reuse the search, which writes nothing.
const we_caller_order* slot_of(const we_caller_orders* orders, uint32_t caller) {
  return slot_of(const_cast<we_caller_orders*>(orders), caller);
}

// The caller's slot, else the first free one, else the one updated longest ago.
we_caller_order* slot_for(we_caller_orders* orders, uint32_t caller) {
  if (we_caller_order* own = slot_of(orders, caller)) return own;
  we_caller_order* oldest = nullptr;
  for (auto& slot : orders->slots) {
    if (!slot.in_use) return &slot;
    if (!oldest || slot.stamp < oldest->stamp) oldest = &slot;
  }
  return oldest;
}

// Matches on every byte of the identifier; a null list finds nothing.
const we_reader_info* listed(const we_reader_list* list, const we_reader_id& id) {
  if (!list) return nullptr;
  for (size_t k = 0; k < list->count; ++k)
    if (memcmp(list->readers[k].id.bytes, id.bytes, sizeof id.bytes) == 0) return &list->readers[k];
  return nullptr;
}

// Sets only the fields a rejection uses; the rest keep the zeroes from the reset in the caller.
void reject(we_reader_resolution* out, we_error_code code, const char* field) {
  out->status = WE_RESOLVE_REJECTED;
  out->error_code = code;
  out->error_detail.field = field;
}

we_command_result* internal_error(we_command_result* out, const char* correlation) {
  out->reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}

// {"n","a","readerId"} for every reader, in list order, into result as "d".
bool build_list(JsonObject* result, const we_reader_list* list) {
  JsonValue readers;
  JsonValue_init(&readers);
  if (!JsonValue_setArray(&readers)) return false;
  bool ok = true;
  for (size_t k = 0; ok && k < list->count; ++k) {
    const we_reader_info& reader = list->readers[k];
    // Room for the encoded identifier plus its terminator.
    char id_text[WE_READER_ID_TEXT_LENGTH + 1];
    JsonValue entry;
    JsonValue_init(&entry);
    // The chain stops at the first failure, and the entry is destroyed on every pass whether or
    // not it was moved.
    ok = JsonValue_setObject(&entry) && we_command_append_string(entry.object, "n", reader.name) == 0 &&
         we_command_append_atr_hex(entry.object, "a", reader.atr, reader.atr_length) == 0 &&
         we_command_append_string(entry.object, "readerId", we_reader_id_encode(&reader.id, id_text)) == 0 &&
         JsonArray_appendMove(readers.array, &entry);
    JsonValue_destroy(&entry);
  }
  ok = ok && JsonObject_appendMove(result, "d", &readers);
  JsonValue_destroy(&readers);
  return ok;
}

}  // namespace

void we_caller_orders_init(we_caller_orders* orders) {
  // Marks every slot free and starts the stamp counter at 0.
  memset(orders, 0, sizeof *orders);
}

void we_caller_orders_destroy(we_caller_orders* orders) {
  if (!orders) return;
  for (auto& slot : orders->slots) we_free(slot.ids);
  // Leaves the table as init made it, so it can be initialised or destroyed again.
  memset(orders, 0, sizeof *orders);
}

void we_caller_orders_publish(we_caller_orders* orders, uint32_t caller, const we_reader_list* list) {
  if (!orders) return;
  // The copy is made before a slot is touched, so running out of memory leaves every caller's order as it was.
  we_reader_id* ids = nullptr;
  // A null list or an empty one records an empty order, so every index this caller sends
  // afterwards fails.
  size_t count = list ? list->count : 0;
  if (count > 0) {
    uint64_t bytes = 0;
    // Any overflow or allocation failure returns before a slot is touched.
    if (we_size_mul_overflows(count, sizeof *ids, &bytes)) return;
    ids = static_cast<we_reader_id*>(we_malloc(bytes));
    if (!ids) return;
    for (size_t k = 0; k < count; ++k) ids[k] = list->readers[k].id;
  }
  we_caller_order* slot = slot_for(orders, caller);
  // The previous order is freed only once its replacement exists.
  we_free(slot->ids);
  slot->in_use = 1;
  slot->caller = caller;
  slot->ids = ids;
  slot->count = count;
  // Pre-increment, so the first publish stamps 1.
  slot->stamp = ++orders->counter;
}

int we_caller_orders_resolve(const we_caller_orders* orders, uint32_t caller, int64_t index, const we_reader_list* list,
                             we_reader_id* id_out) {
  if (index < 0) return -1;
  const uint64_t at = static_cast<uint64_t>(index);
  // A caller with a recorded order is resolved only against that order. If the caller received [A,
  // B] and B has since gone, index 1 still gives B's identifier. listed() then misses it, so the
  // reply is "reader not found" rather than another reader.
  if (const we_caller_order* slot = orders ? slot_of(orders, caller) : nullptr) {
    if (at >= slot->count) return -1;
    *id_out = slot->ids[at];
    return 0;
  }
  // A caller with no recorded order indexes the current listing directly.
  if (!list || at >= list->count) return -1;
  *id_out = list->readers[at].id;
  return 0;
}

void we_command_resolve_reader(we_reader_resolution* out, const we_pcsc_binding* binding, uint32_t caller,
                               const we_inbound* inbound) {
  *out = we_reader_resolution{};
  // Held from the listing through the copy of the found entry.
  we_session_snapshot_lock(binding->sessions);
  we_reader_list* list = nullptr;
  we_pcsc_result listing{};
  binding->adapter->list(&listing, binding->adapter, &list);
  const we_reader_info* found = nullptr;
  if (listing.kind != WE_PCSC_OK || !list) {
    out->status = WE_RESOLVE_PCSC_FAILURE;
    out->pcsc_result = listing.kind != WE_PCSC_OK ? listing : kNoList;
  } else if (inbound->reader_reference == WE_READER_REF_INDEX) {
    we_reader_id id{};
    if (we_caller_orders_resolve(binding->caller_orders, caller, inbound->reader_index, list, &id) != 0 ||
        !(found = listed(list, id)))
      reject(out, WE_ERROR_READER_NOT_FOUND, "r");
  } else if (inbound->reader_reference == WE_READER_REF_ID) {
    we_reader_id id{};
    // A null identifier is decoded as empty text and so rejected by the decoder's rules.
    const char* text = inbound->reader_id ? inbound->reader_id : "";
    if (we_reader_id_decode(text, strlen(text), &id) != 0)
      reject(out, WE_ERROR_INVALID_REQUEST, "readerId");
    else if (!(found = listed(list, id)))
      reject(out, WE_ERROR_READER_NOT_FOUND, "readerId");
  } else {
    // A request naming neither kind of reference gets an error with no field.
    reject(out, WE_ERROR_INVALID_REQUEST, nullptr);
  }
  if (found) {
    out->status = WE_RESOLVE_FOUND;
    out->reader = *found;
    // Cleared so that the copy carries no pointer into the listing once the lock is gone.
    out->reader.name = nullptr;
  }
  we_session_snapshot_unlock(binding->sessions);
}

bool we_command_service_lost(const we_pcsc_binding* binding) {
  // Without a watcher the service is never reported lost.
  return binding->watcher && !we_watcher_pcsc_available(binding->watcher);
}

we_command_result* we_command_error_reply(we_command_result* out, const char* correlation, int code,
                                          const we_error_detail* detail) {
  // An empty detail is sent as none.
  out->reply = we_reply_error(correlation, code, detail && !we_error_detail_is_empty(detail) ? detail : nullptr);
  // One fallback to an internal error; if that cannot be built either, the reply stays null.
  if (!out->reply && code != WE_ERROR_INTERNAL_ERROR)
    out->reply = we_reply_error(correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
  out->handled_without_reply = 0;
  return out;
}

bool we_command_reader_request(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound,
                               const char* operation, uint32_t* caller, we_reader_resolution* resolution) {
  *out = we_command_result{};
  const we_pcsc_binding* binding = &context->binding;
  const char* correlation = inbound->correlation_id;
  // An unbound adapter or session table is answered before the service or the caller is looked at.
  if (!binding->adapter || !binding->sessions) {
    we_command_pcsc_unbound(out, context, inbound);
    return false;
  }
  if (we_command_service_lost(binding)) {
    we_command_pcsc_unavailable(out, correlation, operation);
    return false;
  }
  // The caller identifier comes from the correlation id; a failure there is an internal error.
  if (we_caller_id_of(correlation, caller) != 0) {
    we_command_error_reply(out, correlation, WE_ERROR_INTERNAL_ERROR, nullptr);
    return false;
  }
  we_command_resolve_reader(resolution, binding, *caller, inbound);
  if (resolution->status == WE_RESOLVE_PCSC_FAILURE) {
    we_pcsc_error_reply(out, correlation, &resolution->pcsc_result);
    return false;
  }
  if (resolution->status != WE_RESOLVE_FOUND) {
    we_command_error_reply(out, correlation, resolution->error_code, &resolution->error_detail);
    return false;
  }
  return true;
}

we_command_result* we_command_list_readers(we_command_result* out, we_dispatch_context* context,
                                           const we_inbound* inbound) {
  *out = we_command_result{};
  const we_pcsc_binding* binding = &context->binding;
  const char* correlation = inbound->correlation_id;
  if (!binding->adapter || !binding->sessions) return we_command_pcsc_unbound(out, context, inbound);
  if (we_command_service_lost(binding)) return we_command_pcsc_unavailable(out, correlation, "list_readers");

  // The lock covers the listing, the reply and the publish, so the recorded order is the one this
  // reply showed.
  we_session_snapshot_lock(binding->sessions);
  we_reader_list* list = nullptr;
  we_pcsc_result listing{};
  binding->adapter->list(&listing, binding->adapter, &list);
  if (listing.kind != WE_PCSC_OK || !list) {
    we_pcsc_error_reply(out, correlation, listing.kind != WE_PCSC_OK ? &listing : &kNoList);
  } else {
    JsonObject result;
    JsonObject_init(&result);
    out->reply = build_list(&result, list) ? we_reply_success(correlation, &result) : nullptr;
    JsonObject_destroy(&result);
    uint32_t caller = 0;
    // The order is recorded only for a reply that was built and a caller that can be derived;
    // otherwise the reply still goes out.
    if (out->reply && binding->caller_orders && we_caller_id_of(correlation, &caller) == 0)
      we_caller_orders_publish(binding->caller_orders, caller, list);
    // Replaces a reply that could not be built.
    if (!out->reply) internal_error(out, correlation);
  }
  we_session_snapshot_unlock(binding->sessions);
  out->handled_without_reply = 0;
  return out;
}
