/*
 * Implements every callback of a we_key_store_ops table over a std::map from target name to record
 * bytes, with ops.context pointing back at the store so each callback gets it through store_of.
 * Each call first turns kind and slot, plus the store's scope, into a target through
 * we_key_store_names_build. It then returns the store's failure status if one is set, and only
 * after that touches the map. memory_key_store_init must run before the table is used, and
 * memory_key_store_destroy wipes the record bytes before dropping them.
 */
#include "support/memory_key_store.h"

#include <sodium.h>

#include <cstring>

#include "foundation/alloc.h"

namespace {

memory_key_store* store_of(void* context) {
  return static_cast<memory_key_store*>(context);
}

bool target_of(const memory_key_store* store, int kind, const char* slot, std::string* target) {
  we_key_store_names names;
  if (we_key_store_names_build(&names, kind, store->scope.c_str(), slot) != 0) return false;
  *target = names.target;
  return true;
}

we_key_store_status read_record(void* context, int kind, const char* slot, we_envelope_key* envelope,
                                we_signing_key* signing, we_bootstrap_record* bootstrap) {
  // Outputs are cleared before any check, so every failing return leaves them cleared rather than
  // stale.
  we_key_record_clear_output(kind, envelope, signing, bootstrap);
  memory_key_store* store = store_of(context);
  std::string target;
  if (!target_of(store, kind, slot, &target)) return WE_KEY_STORE_INVALID;
  // Bad names take precedence over an injected failure, so an unbuildable slot still reports
  // WE_KEY_STORE_INVALID.
  if (store->failure != WE_KEY_STORE_OK) return store->failure;
  auto found = store->records.find(target);
  if (found == store->records.end()) return WE_KEY_STORE_NOT_FOUND;
  // The same copy-parse-wipe as the platform table, so allocation failures show up here too.
  size_t length = found->second.size();
  // At least one byte is requested so that an empty record still gets a buffer. The copy is wiped
  // and freed whatever the read returns.
  auto* copy = static_cast<uint8_t*>(we_malloc(length ? length : 1));
  if (!copy) return WE_KEY_STORE_INVALID;
  memcpy(copy, found->second.data(), length);
  we_key_store_status status = we_key_record_read(kind, copy, length, envelope, signing, bootstrap);
  sodium_memzero(copy, length);
  we_free(copy);
  return status;
}

we_key_store_status read_envelope(void* context, const char* id, we_envelope_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  if (!id) {
    memset(out, 0, sizeof *out);
    return WE_KEY_STORE_INVALID;
  }
  return read_record(context, WE_KEY_KIND_ENVELOPE, id, out, nullptr, nullptr);
}

we_key_store_status read_signing(void* context, const char* id, we_signing_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  // A null id reads the slot named "fallback", whereas read_envelope rejects a null id outright.
  return read_record(context, WE_KEY_KIND_SIGNING, id ? id : "fallback", nullptr, out, nullptr);
}

we_key_store_status read_bootstrap(void* context, we_bootstrap_record* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_BOOTSTRAP, "current", nullptr, nullptr, out);
}

we_key_store_status write(void* context, int kind, const char* slot, const uint8_t* blob, uint32_t length) {
  memory_key_store* store = store_of(context);
  std::string target;
  if (!blob || !slot || !target_of(store, kind, slot, &target)) return WE_KEY_STORE_INVALID;
  if (store->failure != WE_KEY_STORE_OK) return store->failure;
  // Stores exactly length bytes, embedded zeros included, and replaces any record already under
  // that target.
  store->records[target] = std::string(reinterpret_cast<const char*>(blob), length);
  return WE_KEY_STORE_OK;
}

we_key_store_status remove(void* context, int kind, const char* slot) {
  memory_key_store* store = store_of(context);
  std::string target;
  if (!slot || !target_of(store, kind, slot, &target)) return WE_KEY_STORE_INVALID;
  if (store->failure != WE_KEY_STORE_OK) return store->failure;
  return store->records.erase(target) ? WE_KEY_STORE_OK : WE_KEY_STORE_NOT_FOUND;
}

we_key_store_status list(void* context, int kind, we_key_slot* slots, size_t capacity, size_t* count_out) {
  memory_key_store* store = store_of(context);
  if (!count_out || (capacity && !slots)) return WE_KEY_STORE_INVALID;
  *count_out = 0;
  char service[WE_KEY_STORE_SERVICE_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0) return WE_KEY_STORE_INVALID;
  if (store->failure != WE_KEY_STORE_OK) return store->failure;
  const std::string prefix = std::string(service) + "/" + store->scope + "/";
  size_t count = 0;
  for (const auto& entry : store->records) {
    // Only records whose target begins with service/scope/ belong to this kind and scope.
    if (entry.first.rfind(prefix, 0) != 0) continue;
    // count keeps rising past capacity, so *count_out is the full number of matches even when only
    // the first capacity slots are filled, in the map's ascending target order.
    if (count < capacity) {
      memset(&slots[count], 0, sizeof slots[count]);
      // The id is the target after the prefix, at most WE_KEY_ID_MAX characters. The slot was
      // zeroed first, so its unused bytes stay zero.
      entry.first.copy(slots[count].id, WE_KEY_ID_MAX, prefix.size());
    }
    ++count;
  }
  *count_out = count;
  return WE_KEY_STORE_OK;
}

}  // namespace

void memory_key_store_init(memory_key_store* store) {
  store->ops = {store, read_envelope, read_signing, read_bootstrap, write, remove, list};
  store->scope = "user";
  store->failure = WE_KEY_STORE_OK;
  store->records.clear();
}

void memory_key_store_destroy(memory_key_store* store) {
  for (auto& entry : store->records) sodium_memzero(entry.second.data(), entry.second.size());
  store->records.clear();
}

// Reads the map directly and does not consult failure, so a test can inspect records while
// failures are being injected.
const std::string* memory_key_store_find(const memory_key_store* store, int kind, const char* slot) {
  std::string target;
  if (!target_of(store, kind, slot, &target)) return nullptr;
  auto found = store->records.find(target);
  return found == store->records.end() ? nullptr : &found->second;
}
