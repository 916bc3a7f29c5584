// The key store on the desktop's Secret Service (GNOME Keyring, KWallet), reached through libsecret.
//
// Every record is an item of the default collection with the attributes service, target and account (all three
// always given: the service matches attribute subsets, so a delete with fewer would remove every match), labelled
// with its target and holding the record text as a binary secret. Nothing here may wait on a person: a locked
// collection is refused before any call that could raise an unlock prompt, and bus calls carry a timeout.

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>

#include "auth/key_store.h"
#include "foundation/alloc.h"
#include "foundation/host_name.h"
#include "foundation/scope.h"

namespace {

constexpr const char kScope[] = "user";
constexpr const char kSecretsName[] = "org.freedesktop.secrets";
constexpr const char kSecretsPath[] = "/org/freedesktop/secrets";
constexpr int kCallTimeoutMs = 3000;
constexpr const char kContentType[] = "text/plain";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      WE_HOST_NAME,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &kSchema;
}

const char* scope_of(void* context) {
  return context ? static_cast<const char*>(context) : kScope;
}

void set_timeout(gpointer proxy) {
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), kCallTimeoutMs);
}

// True when the default collection exists and is unlocked. Asked on the bus directly, with a timeout, so that an
// absent, hung or locked store is refused quickly and no libsecret call gets the chance to prompt for an unlock.
bool default_collection_unlocked(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* alias = g_dbus_connection_call_sync(bus, kSecretsName, kSecretsPath, "org.freedesktop.Secret.Service",
                                                "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!alias) {
    g_clear_error(&error);
    return false;
  }
  auto drop_alias = we_scope_exit([&] { g_variant_unref(alias); });
  const char* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  if (strcmp(path, "/") == 0) return false;  // no default collection; making one would need a prompt

  GVariant* reply =
      g_dbus_connection_call_sync(bus, kSecretsName, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* locked = nullptr;
  g_variant_get(reply, "(v)", &locked);
  g_variant_unref(reply);
  bool unlocked = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
  g_variant_unref(locked);
  return unlocked;
}

// The default collection, open and unlocked, or null. The caller unrefs it.
SecretCollection* open_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  bool usable = default_collection_unlocked(bus);
  g_object_unref(bus);
  if (!usable) return nullptr;

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    g_clear_error(&error);
    return nullptr;
  }
  set_timeout(service);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (!collection) {
    g_clear_error(&error);
    return nullptr;
  }
  set_timeout(collection);
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return nullptr;
  }
  return collection;
}

// After a failure the shared service connection is dropped, so that a restarted Secret Service is reached anew.
we_key_store_status store_failed() {
  secret_service_disconnect();
  return WE_KEY_STORE_UNAVAILABLE;
}

// The matching items of the default collection (all of them, or the first with its secret), or an error status.
we_key_store_status find_items(const we_key_store_names* names, SecretSearchFlags flags, GList** items) {
  *items = nullptr;
  SecretCollection* collection = open_default_collection();
  if (!collection) return store_failed();
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(names->service));
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(names->target));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(names->account));
  GError* error = nullptr;
  *items = secret_collection_search_sync(collection, schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (error) {
    g_clear_error(&error);
    g_list_free_full(*items, g_object_unref);
    *items = nullptr;
    return store_failed();
  }
  for (GList* item = *items; item; item = item->next) set_timeout(item->data);
  return *items ? WE_KEY_STORE_OK : WE_KEY_STORE_NOT_FOUND;
}

// Reads the record of kind and slot and parses it into the output of that kind.
we_key_store_status read_record(void* context, int kind, const char* slot, we_envelope_key* envelope_out,
                                we_signing_key* signing_out, we_bootstrap_record* bootstrap_out) {
  we_key_record_clear_output(kind, envelope_out, signing_out, bootstrap_out);
  we_key_store_names names;
  if (we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) return WE_KEY_STORE_INVALID;
  GList* items = nullptr;
  we_key_store_status status = find_items(&names, SECRET_SEARCH_LOAD_SECRETS, &items);
  if (status != WE_KEY_STORE_OK) return status;
  auto drop_items = we_scope_exit([&] { g_list_free_full(items, g_object_unref); });

  // Secrets are only loaded for unlocked items: none means the store locked up meanwhile.
  SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
  if (!value) return store_failed();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  auto* copy = static_cast<uint8_t*>(we_malloc(length ? length : 1));
  if (!copy) {
    secret_value_unref(value);
    return WE_KEY_STORE_INVALID;
  }
  if (length) memcpy(copy, bytes, length);
  secret_value_unref(value);
  status = we_key_record_read(kind, copy, length, envelope_out, signing_out, bootstrap_out);
  sodium_memzero(copy, length);
  we_free(copy);
  return status;
}

we_key_store_status secret_read_envelope(void* context, const char* id, we_envelope_key* out) {
  if (!id || !out) return WE_KEY_STORE_INVALID;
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

we_key_store_status secret_write(void* context, int kind, const char* slot, const uint8_t* blob, uint32_t blob_length) {
  we_key_store_names names;
  if (!blob || !slot || we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  SecretCollection* collection = open_default_collection();
  if (!collection) return store_failed();
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), names.service);
  g_hash_table_insert(attributes, const_cast<char*>("target"), names.target);
  g_hash_table_insert(attributes, const_cast<char*>("account"), names.account);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob), blob_length, kContentType);
  GError* error = nullptr;
  SecretItem* item = secret_item_create_sync(collection, schema(), attributes, names.target, value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (!item) {
    g_clear_error(&error);
    return store_failed();
  }
  g_object_unref(item);
  return WE_KEY_STORE_OK;
}

we_key_store_status secret_remove(void* context, int kind, const char* slot) {
  we_key_store_names names;
  if (!slot || we_key_store_names_build(&names, kind, scope_of(context), slot) != 0) return WE_KEY_STORE_INVALID;
  GList* items = nullptr;
  we_key_store_status status = find_items(&names, SECRET_SEARCH_ALL, &items);
  if (status != WE_KEY_STORE_OK) return status;
  for (GList* item = items; item; item = item->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(item->data), nullptr, &error)) {
      g_clear_error(&error);
      status = WE_KEY_STORE_UNAVAILABLE;
    }
  }
  g_list_free_full(items, g_object_unref);
  return status == WE_KEY_STORE_OK ? status : store_failed();
}

// GLib and libsecret would otherwise write their own warnings to standard error, which belongs to the host's
// diagnostic log and must stay empty in the provisioning tool.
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
      const_cast<char*>(kScope), secret_read_envelope, secret_read_signing,
      secret_read_bootstrap,     secret_write,         secret_remove,
  };
  return &kPlatform;
}
