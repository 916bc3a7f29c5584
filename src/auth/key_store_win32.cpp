// The key store on Windows: every record is a generic credential of the Credential Manager, persisted for the
// local machine, named by its target "<service>/<scope>/<slot>" with the account "<scope>/<slot>" as its user name.

#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "auth/key_store.h"
#include "foundation/alloc.h"
#include "foundation/scope.h"

namespace {

constexpr const char kScope[] = "user";
constexpr int kTargetUnits = 256;
constexpr int kAccountUnits = 96;
// The Credential Manager's limit on a credential's blob; mingw's wincred.h still has the old value of 512.
constexpr uint32_t kBlobMax = 5 * 512;

const char* scope_of(void* context) {
  return context ? static_cast<const char*>(context) : kScope;
}

// UTF-8 to UTF-16, NUL included, within capacity units; false when it is not UTF-8 or does not fit.
bool widen(const char* text, wchar_t* out, int capacity) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, capacity) > 0;
}

struct wide_names {
  wchar_t target[kTargetUnits];
  wchar_t account[kAccountUnits];
};

bool build_names(wide_names* wide, int kind, void* context, const char* slot) {
  we_key_store_names names;
  return slot && we_key_store_names_build(&names, kind, scope_of(context), slot) == 0 &&
         widen(names.target, wide->target, kTargetUnits) && widen(names.account, wide->account, kAccountUnits);
}

we_key_store_status status_of(DWORD error) {
  return error == ERROR_NOT_FOUND ? WE_KEY_STORE_NOT_FOUND : WE_KEY_STORE_UNAVAILABLE;
}

// Reads the record of kind and slot and parses it into the output of that kind.
we_key_store_status read_record(void* context, int kind, const char* slot, we_envelope_key* envelope_out,
                                we_signing_key* signing_out, we_bootstrap_record* bootstrap_out) {
  we_key_record_clear_output(kind, envelope_out, signing_out, bootstrap_out);
  wide_names names;
  if (!build_names(&names, kind, context, slot)) return WE_KEY_STORE_INVALID;
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(names.target, CRED_TYPE_GENERIC, 0, &credential)) return status_of(GetLastError());
  size_t length = credential->CredentialBlobSize;
  auto* copy = static_cast<uint8_t*>(we_malloc(length ? length : 1));
  if (copy && length) memcpy(copy, credential->CredentialBlob, length);
  // The record may hold a secret: no copy of it goes back to the heap unwiped.
  if (length) sodium_memzero(credential->CredentialBlob, length);
  CredFree(credential);
  if (!copy) return WE_KEY_STORE_INVALID;
  we_key_store_status status = we_key_record_read(kind, copy, length, envelope_out, signing_out, bootstrap_out);
  sodium_memzero(copy, length);
  we_free(copy);
  return status;
}

we_key_store_status cred_read_envelope(void* context, const char* id, we_envelope_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_ENVELOPE, id, out, nullptr, nullptr);
}

we_key_store_status cred_read_signing(void* context, const char* id, we_signing_key* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_SIGNING, id ? id : "fallback", nullptr, out, nullptr);
}

we_key_store_status cred_read_bootstrap(void* context, we_bootstrap_record* out) {
  if (!out) return WE_KEY_STORE_INVALID;
  return read_record(context, WE_KEY_KIND_BOOTSTRAP, "current", nullptr, nullptr, out);
}

// A blob over the Credential Manager's limit is refused before the store is touched, so an existing record of
// that slot stays as it was.
we_key_store_status cred_write(void* context, int kind, const char* slot, const uint8_t* blob, uint32_t blob_length) {
  wide_names names;
  if (!blob || blob_length > kBlobMax || !build_names(&names, kind, context, slot)) {
    return WE_KEY_STORE_INVALID;
  }
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = names.target;
  credential.CredentialBlobSize = blob_length;
  credential.CredentialBlob = const_cast<uint8_t*>(blob);
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = names.account;
  if (!CredWriteW(&credential, 0)) return status_of(GetLastError());
  return WE_KEY_STORE_OK;
}

we_key_store_status cred_remove(void* context, int kind, const char* slot) {
  wide_names names;
  if (!build_names(&names, kind, context, slot)) return WE_KEY_STORE_INVALID;
  if (!CredDeleteW(names.target, CRED_TYPE_GENERIC, 0)) return status_of(GetLastError());
  return WE_KEY_STORE_OK;
}

// The slot of a credential whose target and user name are exactly those of a record of kind in scope, or false
// for anybody else's credential that happens to match the target's prefix.
bool slot_of(const CREDENTIALW* credential, int kind, const char* scope, we_key_slot* slot) {
  if (credential->Type != CRED_TYPE_GENERIC || !credential->UserName || !credential->TargetName) return false;
  char account[WE_KEY_STORE_ACCOUNT_SIZE];
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, credential->UserName, -1, account, sizeof account, nullptr,
                          nullptr) <= 0) {
    return false;
  }
  size_t scope_length = strlen(scope);
  if (strncmp(account, scope, scope_length) != 0 || account[scope_length] != '/') return false;
  const char* id = account + scope_length + 1;
  wide_names names;
  if (!build_names(&names, kind, const_cast<char*>(scope), id) || wcscmp(names.target, credential->TargetName) != 0 ||
      wcscmp(names.account, credential->UserName) != 0) {
    return false;
  }
  memset(slot, 0, sizeof *slot);
  memcpy(slot->id, id, strlen(id));
  return true;
}

we_key_store_status cred_list(void* context, int kind, we_key_slot* slots, size_t capacity, size_t* count_out) {
  if (!count_out || (capacity && !slots)) return WE_KEY_STORE_INVALID;
  *count_out = 0;
  char service[WE_KEY_STORE_SERVICE_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0) return WE_KEY_STORE_INVALID;
  // "<service>/<scope>/*": every target of this kind and scope.
  char pattern[WE_KEY_STORE_TARGET_SIZE];
  const char* scope = scope_of(context);
  int written = snprintf(pattern, sizeof pattern, "%s/%s/*", service, scope);
  wchar_t filter[kTargetUnits];
  if (written < 0 || static_cast<size_t>(written) >= sizeof pattern || !widen(pattern, filter, kTargetUnits)) {
    return WE_KEY_STORE_INVALID;
  }
  DWORD found = 0;
  PCREDENTIALW* credentials = nullptr;
  if (!CredEnumerateW(filter, 0, &found, &credentials)) {
    return GetLastError() == ERROR_NOT_FOUND ? WE_KEY_STORE_OK : WE_KEY_STORE_UNAVAILABLE;
  }
  auto release = we_scope_exit([&] { CredFree(credentials); });
  size_t count = 0;
  for (DWORD i = 0; i < found; ++i) {
    we_key_slot slot;
    if (!slot_of(credentials[i], kind, scope, &slot)) continue;
    if (count < capacity) slots[count] = slot;
    ++count;
  }
  *count_out = count;
  return WE_KEY_STORE_OK;
}

}  // namespace

const we_key_store_ops* we_key_store_platform() {
  static const we_key_store_ops kPlatform = {
      const_cast<char*>(kScope),
      cred_read_envelope,
      cred_read_signing,
      cred_read_bootstrap,
      cred_write,
      cred_remove,
      cred_list,
  };
  return &kPlatform;
}
