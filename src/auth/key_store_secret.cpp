// The key store on the desktop's Secret Service, spoken to directly over the session bus with GDBus.
//
// Every record is an item of the default collection with the attributes xdg:schema, service, target and account
// (all always given: the service matches attribute subsets, so a delete with fewer would remove every match),
// labelled with its target and holding the record text as its secret. Nothing here may wait on a person or on a
// mute peer: each operation has one deadline that bounds the bus login and every call, a locked collection is
// refused, and the prompts the service offers are never shown.

#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "auth/key_store.h"
#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/host_name.h"
#include "foundation/scope.h"

namespace {

constexpr const char kScope[] = "user";
constexpr const char kSecretsName[] = "org.freedesktop.secrets";
constexpr const char kSecretsPath[] = "/org/freedesktop/secrets";
constexpr const char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr const char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr const char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr const char kContentType[] = "text/plain";
constexpr const char kNoObject[] = "/";
// The whole of one operation, bus login included: a working service answers in milliseconds.
constexpr int64_t kOperationMs = 3000;

const char* scope_of(void* context) {
  return context ? static_cast<const char*>(context) : kScope;
}

// Milliseconds left until deadline, at least 1 while any are left, 0 once it has passed.
int remaining_ms(int64_t deadline) {
  int64_t left = deadline - we_os_monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The session bus's address, never one that GLib would find by starting a bus of its own (which nothing could
// bound): the environment's, or the user's runtime socket. Null when there is none; the caller frees it.
char* session_bus_address() {
  const char* given = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given && *given) return g_strdup(given);
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return nullptr;
  char* path = g_build_filename(runtime, "bus", nullptr);
  struct stat status;
  char* address = nullptr;
  if (stat(path, &status) == 0 && S_ISSOCK(status.st_mode)) {
    char* escaped = g_dbus_address_escape_value(path);
    address = g_strconcat("unix:path=", escaped, nullptr);
    g_free(escaped);
  }
  g_free(path);
  return address;
}

struct login {
  GDBusConnection* bus;
  bool done;
};

void login_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<login*>(data);
  GError* error = nullptr;
  state->bus = g_dbus_connection_new_for_address_finish(result, &error);
  g_clear_error(&error);
  state->done = true;
}

gboolean login_expired(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// The conversation with the service: a private bus connection (never GLib's shared one, so a bus that goes away
// never ends the process), the default collection and a "plain" session. It is kept from one operation to the
// next, since logging in and opening a session cost more than the reads themselves, and dropped as soon as any
// call of an operation fails: a bus or service that died or hung costs that operation only, and the next one
// starts afresh. Operations take turns on it.
struct kept_store {
  std::mutex turn;
  GMainContext* context;  // the connection's home, drained at the end of every operation
  GDBusConnection* bus;
  char* collection;
  char* session;
};

kept_store& kept() {
  static kept_store store{};
  return store;
}

// One operation: its deadline, and the conversation it uses (the kept one, or a new one it hands back).
struct secret_call {
  int64_t deadline;
  GMainContext* context;
  GDBusConnection* bus;
  char* collection;
  char* session;
  bool failed;  // a call failed or timed out: the conversation is not kept
};

void forget(secret_call* call) {
  if (call->bus) g_object_unref(call->bus);
  g_free(call->session);
  g_free(call->collection);
  call->bus = nullptr;
  call->session = nullptr;
  call->collection = nullptr;
}

// The bus login (socket, authentication, greeting) has no timeout of its own: it runs on GLib's worker while this
// thread waits on a private context until it ends or the deadline cancels it; cancelling ends it at once.
bool connect_bus(secret_call* call) {
  char* address = session_bus_address();
  if (!address) return false;
  GCancellable* cancellable = g_cancellable_new();
  login state = {nullptr, false};
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancellable, login_done, &state);
  g_free(address);
  GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(call->deadline)));
  g_source_set_callback(timer, login_expired, cancellable, nullptr);
  g_source_attach(timer, call->context);
  while (!state.done) g_main_context_iteration(call->context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  call->bus = state.bus;
  return call->bus != nullptr;
}

// One method call of the service with what is left of the operation's time. The reply, or null for an error, a
// timeout, a reply of another type, or no time left; args (floating) is consumed either way.
GVariant* call_method(secret_call* call, const char* path, const char* interface, const char* method, GVariant* args,
                      const char* reply_type) {
  int timeout = remaining_ms(call->deadline);
  if (timeout == 0) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    call->failed = true;
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(call->bus, kSecretsName, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
  g_clear_error(&error);
  if (!reply) call->failed = true;
  return reply;
}

// An object path from a one-path reply ("(o)"); null for "/" (no such object, or a prompt would be needed) and
// for no reply. The caller frees it.
char* path_of(GVariant* reply) {
  if (!reply) return nullptr;
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  char* copy = strcmp(path, kNoObject) == 0 ? nullptr : g_strdup(path);
  g_variant_unref(reply);
  return copy;
}

bool collection_unlocked(secret_call* call) {
  GVariant* reply = call_method(call, call->collection, kPropertiesInterface, "Get",
                                g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)");
  if (!reply) return false;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(v)", &locked);
  g_variant_unref(reply);
  bool unlocked = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
  g_variant_unref(locked);
  return unlocked;
}

// Reuses the kept conversation, or logs in, finds the default collection and opens a session; either way refuses
// a locked collection (unlocking would need a person). False when any step fails or the deadline passes.
bool open_store(secret_call* call) {
  if (call->bus && !g_dbus_connection_is_closed(call->bus)) {
    if (collection_unlocked(call)) return true;
    if (!call->failed) return false;  // locked
  }
  // A kept conversation that no longer answers is replaced within this operation's time.
  forget(call);
  call->failed = false;
  if (!connect_bus(call)) {
    call->failed = true;
    return false;
  }
  call->collection =
      path_of(call_method(call, kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)"));
  if (!call->collection || !collection_unlocked(call)) return false;
  // "plain": the record travels unencrypted on the user's own session bus, whose other clients could read the
  // unlocked collection anyway.
  GVariant* reply = call_method(call, kSecretsPath, kServiceInterface, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!reply) return false;
  const char* session = nullptr;
  g_variant_get_child(reply, 1, "&o", &session);
  call->session = g_strdup(session);
  g_variant_unref(reply);
  return true;
}

// Keeps the conversation for the next operation unless a call failed; closing the connection ends the session.
// A connection that learnt of its own end queued word of it on its context, holding a reference: dispatch that.
void close_store(secret_call* call) {
  kept_store& store = kept();
  if (call->failed || !call->session) forget(call);
  store.bus = call->bus;
  store.collection = call->collection;
  store.session = call->session;
  while (g_main_context_pending(call->context)) g_main_context_iteration(call->context, FALSE);
  g_main_context_pop_thread_default(call->context);
  store.turn.unlock();
}

void begin_call(secret_call* call) {
  kept_store& store = kept();
  store.turn.lock();
  if (!store.context) store.context = g_main_context_new();
  call->deadline = we_os_monotonic_ms() + kOperationMs;
  call->context = store.context;
  g_main_context_push_thread_default(call->context);
  call->bus = store.bus;
  call->collection = store.collection;
  call->session = store.session;
  call->failed = false;
  store.bus = nullptr;
  store.collection = nullptr;
  store.session = nullptr;
}

GVariant* attributes_of(const we_key_store_names* names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", WE_HOST_NAME);
  g_variant_builder_add(&builder, "{ss}", "service", names->service);
  g_variant_builder_add(&builder, "{ss}", "target", names->target);
  g_variant_builder_add(&builder, "{ss}", "account", names->account);
  return g_variant_builder_end(&builder);
}

// The paths of the default collection's items that carry all of the names ("(ao)"), or null when the search
// failed. Searching never unlocks anything.
GVariant* find_items(secret_call* call, const we_key_store_names* names) {
  return call_method(call, call->collection, kCollectionInterface, "SearchItems",
                     g_variant_new("(@a{ss})", attributes_of(names)), "(ao)");
}

// Opens the store and looks the record up: OK with the item paths in *items (the caller's to unref, never empty),
// NOT_FOUND, or UNAVAILABLE.
we_key_store_status open_and_find(secret_call* call, const we_key_store_names* names, GVariant** items) {
  *items = nullptr;
  if (!open_store(call)) return WE_KEY_STORE_UNAVAILABLE;
  GVariant* found = find_items(call, names);
  if (!found) return WE_KEY_STORE_UNAVAILABLE;
  GVariant* paths = g_variant_get_child_value(found, 0);
  g_variant_unref(found);
  if (g_variant_n_children(paths) == 0) {
    g_variant_unref(paths);
    return WE_KEY_STORE_NOT_FOUND;
  }
  *items = paths;
  return WE_KEY_STORE_OK;
}

// The first item's secret, copied into a we_malloc block; GLib's copy in the reply is wiped before it is let go.
we_key_store_status fetch_secret(secret_call* call, const char* item, uint8_t** copy, size_t* length) {
  GVariant* reply =
      call_method(call, item, kItemInterface, "GetSecret", g_variant_new("(o)", call->session), "((oayays))");
  if (!reply) return WE_KEY_STORE_UNAVAILABLE;  // also an item that locked up meanwhile
  GVariant* secret = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_get_child_value(secret, 2);
  gsize size = 0;
  auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  *length = size;
  *copy = static_cast<uint8_t*>(we_malloc(size ? size : 1));
  if (*copy && size) memcpy(*copy, bytes, size);
  if (size) sodium_memzero(const_cast<uint8_t*>(bytes), size);
  g_variant_unref(value);
  g_variant_unref(secret);
  g_variant_unref(reply);
  return *copy ? WE_KEY_STORE_OK : WE_KEY_STORE_INVALID;
}

// Reads the record of kind and slot and parses it into the output of that kind.
we_key_store_status read_record(void* context, int kind, const char* slot, we_envelope_key* envelope_out,
                                we_signing_key* signing_out, we_bootstrap_record* bootstrap_out) {
  we_key_record_clear_output(kind, envelope_out, signing_out, bootstrap_out);
  we_key_store_names names;
  if (we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) return WE_KEY_STORE_INVALID;
  secret_call call;
  begin_call(&call);
  auto end = we_scope_exit([&] { close_store(&call); });
  GVariant* items = nullptr;
  we_key_store_status found = open_and_find(&call, &names, &items);
  if (found != WE_KEY_STORE_OK) return found;
  auto drop_items = we_scope_exit([&] { g_variant_unref(items); });

  const char* item = nullptr;
  g_variant_get_child(items, 0, "&o", &item);
  uint8_t* copy = nullptr;
  size_t length = 0;
  we_key_store_status status = fetch_secret(&call, item, &copy, &length);
  if (status != WE_KEY_STORE_OK) return status;
  status = we_key_record_read(kind, copy, length, envelope_out, signing_out, bootstrap_out);
  sodium_memzero(copy, length);
  we_free(copy);
  return status;
}

we_key_store_status secret_read_envelope(void* context, const char* id, we_envelope_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_ENVELOPE, id, out, nullptr, nullptr);
}

we_key_store_status secret_read_signing(void* context, const char* id, we_signing_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_SIGNING, id ? id : "fallback", nullptr, out, nullptr);
}

we_key_store_status secret_read_bootstrap(void* context, we_bootstrap_record* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_BOOTSTRAP, "current", nullptr, nullptr, out);
}

// The record's bytes in a block that GLib owns through the message it sends: a length, then the bytes, wiped and
// freed whenever GLib lets the last reference go (possibly on its own thread, after a call that timed out).
void wipe_block(gpointer block) {
  size_t length = 0;
  memcpy(&length, block, sizeof length);
  sodium_memzero(block, sizeof length + length);
  we_free(block);
}

GVariant* secret_bytes(const uint8_t* blob, uint32_t blob_length) {
  uint64_t size = 0;
  if (we_size_add_overflows(sizeof(size_t), blob_length, &size)) return nullptr;
  auto* block = static_cast<uint8_t*>(we_malloc(size));
  if (!block) return nullptr;
  size_t length = blob_length;
  memcpy(block, &length, sizeof length);
  if (blob_length) memcpy(block + sizeof length, blob, blob_length);
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, block + sizeof length, blob_length, TRUE, wipe_block,
                                 block);
}

we_key_store_status secret_write(void* context, int kind, const char* slot, const uint8_t* blob, uint32_t blob_length) {
  we_key_store_names names;
  if (!blob || !slot || we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  GVariant* value = secret_bytes(blob, blob_length);
  if (!value) return WE_KEY_STORE_INVALID;
  g_variant_ref_sink(value);
  auto drop_value = we_scope_exit([&] { g_variant_unref(value); });
  secret_call call;
  begin_call(&call);
  auto end = we_scope_exit([&] { close_store(&call); });
  if (!open_store(&call)) return WE_KEY_STORE_UNAVAILABLE;

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(names.target));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes_of(&names));
  GVariant* secret = g_variant_new("(o@ay@ays)", call.session, g_variant_new_array(G_VARIANT_TYPE_BYTE, nullptr, 0),
                                   value, kContentType);
  GVariant* reply = call_method(&call, call.collection, kCollectionInterface, "CreateItem",
                                g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE), "(oo)");
  if (!reply) return WE_KEY_STORE_UNAVAILABLE;
  const char* item = nullptr;
  g_variant_get_child(reply, 0, "&o", &item);
  // No item means the service wants a prompt first; it is left unshown.
  bool created = strcmp(item, kNoObject) != 0;
  g_variant_unref(reply);
  return created ? WE_KEY_STORE_OK : WE_KEY_STORE_UNAVAILABLE;
}

we_key_store_status secret_remove(void* context, int kind, const char* slot) {
  we_key_store_names names;
  if (!slot || we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) return WE_KEY_STORE_INVALID;
  secret_call call;
  begin_call(&call);
  auto end = we_scope_exit([&] { close_store(&call); });
  GVariant* items = nullptr;
  we_key_store_status found = open_and_find(&call, &names, &items);
  if (found != WE_KEY_STORE_OK) return found;
  auto drop_items = we_scope_exit([&] { g_variant_unref(items); });

  we_key_store_status status = WE_KEY_STORE_OK;
  GVariantIter iter;
  g_variant_iter_init(&iter, items);
  const char* item = nullptr;
  while (g_variant_iter_next(&iter, "&o", &item)) {
    // A prompt in the reply means nothing was deleted; it is left unshown.
    GVariant* reply = call_method(&call, item, kItemInterface, "Delete", nullptr, "(o)");
    bool deleted = reply != nullptr;
    if (reply) {
      const char* prompt = nullptr;
      g_variant_get(reply, "(&o)", &prompt);
      deleted = strcmp(prompt, kNoObject) == 0;
      g_variant_unref(reply);
    }
    if (!deleted) status = WE_KEY_STORE_UNAVAILABLE;
  }
  return status;
}

// The slot of an item whose attributes are exactly those of a record of kind in scope (all four, consistent), or
// false for anybody else's item.
bool slot_of_item(secret_call* call, const char* item, int kind, const char* scope, we_key_slot* slot) {
  GVariant* reply =
      call_method(call, item, kPropertiesInterface, "Get", g_variant_new("(ss)", kItemInterface, "Attributes"), "(v)");
  if (!reply) return false;
  GVariant* attributes = nullptr;
  g_variant_get(reply, "(v)", &attributes);
  g_variant_unref(reply);
  auto drop = we_scope_exit([&] { g_variant_unref(attributes); });
  if (!g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}"))) return false;
  const char* account = nullptr;
  if (!g_variant_lookup(attributes, "account", "&s", &account)) return false;
  size_t scope_length = strlen(scope);
  if (strncmp(account, scope, scope_length) != 0 || account[scope_length] != '/') return false;
  const char* id = account + scope_length + 1;
  we_key_store_names names;
  if (we_key_store_names_build(&names, kind, scope, id) != 0) return false;
  const char* schema = nullptr;
  const char* service = nullptr;
  const char* target = nullptr;
  if (!g_variant_lookup(attributes, "xdg:schema", "&s", &schema) ||
      !g_variant_lookup(attributes, "service", "&s", &service) ||
      !g_variant_lookup(attributes, "target", "&s", &target) || strcmp(schema, WE_HOST_NAME) != 0 ||
      strcmp(service, names.service) != 0 || strcmp(target, names.target) != 0 || strcmp(account, names.account) != 0) {
    return false;
  }
  memset(slot, 0, sizeof *slot);
  memcpy(slot->id, id, strlen(id));
  return true;
}

we_key_store_status secret_list(void* context, int kind, we_key_slot* slots, size_t capacity, size_t* count_out) {
  if (!count_out || (capacity && !slots)) return WE_KEY_STORE_INVALID;
  *count_out = 0;
  char service[WE_KEY_STORE_SERVICE_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0) return WE_KEY_STORE_INVALID;
  secret_call call;
  begin_call(&call);
  auto end = we_scope_exit([&] { close_store(&call); });
  if (!open_store(&call)) return WE_KEY_STORE_UNAVAILABLE;
  // The service matches a subset of attributes: these two find every record of the kind, and each item's own
  // attributes then decide whether it is one.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", WE_HOST_NAME);
  g_variant_builder_add(&builder, "{ss}", "service", service);
  GVariant* found = call_method(&call, call.collection, kCollectionInterface, "SearchItems",
                                g_variant_new("(a{ss})", &builder), "(ao)");
  if (!found) return WE_KEY_STORE_UNAVAILABLE;
  GVariant* paths = g_variant_get_child_value(found, 0);
  g_variant_unref(found);
  auto drop_paths = we_scope_exit([&] { g_variant_unref(paths); });
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const char* item = nullptr;
  size_t count = 0;
  while (g_variant_iter_next(&iter, "&o", &item)) {
    we_key_slot slot;
    if (!slot_of_item(&call, item, kind, scope_of(context), &slot)) {
      if (call.failed) return WE_KEY_STORE_UNAVAILABLE;
      continue;
    }
    if (count < capacity) slots[count] = slot;
    ++count;
  }
  *count_out = count;
  return WE_KEY_STORE_OK;
}

// GLib would otherwise write its own warnings to standard error, which belongs to the host's diagnostic log and
// must stay empty in the provisioning tool.
GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

bool silence_glib() {
  g_log_set_writer_func(discard_log, nullptr, nullptr);
  return true;
}

}  // namespace

const we_key_store_ops* we_key_store_platform() {
  static const bool kSilenced = silence_glib();
  (void)kSilenced;
  static const we_key_store_ops kPlatform = {
      const_cast<char*>(kScope),
      secret_read_envelope,
      secret_read_signing,
      secret_read_bootstrap,
      secret_write,
      secret_remove,
      secret_list,
  };
  return &kPlatform;
}
