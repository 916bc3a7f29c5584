#pragma once
// Key records (envelope keys, signing keys, bootstrap records), their admissibility, the names they are stored
// under, and the key-store operations table with its stand-by implementation.

#include <cstddef>
#include <cstdint>

#include "auth/public_key.h"

// Also the suffix of a record's service name.
enum we_key_kind : int {
  WE_KEY_KIND_ENVELOPE = 0,
  WE_KEY_KIND_SIGNING = 1,
  WE_KEY_KIND_BOOTSTRAP = 2,
};

// Only a revoked key behaves differently; a retiring key works like an active one.
enum we_key_state : int32_t {
  WE_KEY_STATE_ACTIVE = 0,
  WE_KEY_STATE_RETIRING = 1,
  WE_KEY_STATE_REVOKED = 2,
};

enum we_key_store_status : int {
  WE_KEY_STORE_OK = 0,
  WE_KEY_STORE_NOT_FOUND = 1,    // no such record
  WE_KEY_STORE_REVOKED = 2,      // an envelope or signing record was read, and it is revoked
  WE_KEY_STORE_UNAVAILABLE = 3,  // the store failed or is absent, or a secret cannot be locked in memory
  WE_KEY_STORE_INVALID = 4,      // bad argument, name too long, malformed record, or no memory
};

constexpr size_t WE_KEY_ID_MAX = 64;
constexpr size_t WE_KEY_GENERATION_MAX = 32;
constexpr size_t WE_ENVELOPE_KEY_BYTES = 32;
constexpr size_t WE_BOOTSTRAP_APDUS = 3;
constexpr size_t WE_BOOTSTRAP_APDU_MAX = 261;

struct we_key_record_meta {
  char id[WE_KEY_ID_MAX + 1];  // NUL-terminated, zero-filled
  int32_t state;               // we_key_state
  uint64_t activated_at;       // milliseconds since 1970-01-01 UTC
  uint64_t expires_at;         // the same; 0 for a key that never expires
};

// The only structure that holds a secret: 32 bytes of guarded, locked memory (null when empty).
struct we_envelope_key {
  uint8_t* secret;
  we_key_record_meta meta;
};

struct we_signing_key {
  we_public_key key;
  we_key_record_meta meta;
};

struct we_bootstrap_record {
  int32_t version;  // 1 key bootstrap, 2 identity bootstrap
  uint8_t apdu[WE_BOOTSTRAP_APDUS][WE_BOOTSTRAP_APDU_MAX];
  uint64_t apdu_length[WE_BOOTSTRAP_APDUS];  // 1 to 261 each
  char generation[WE_KEY_GENERATION_MAX + 1];
  we_key_record_meta meta;
};

// One record's slot, as a listing hands it out.
struct we_key_slot {
  char id[WE_KEY_ID_MAX + 1];  // NUL-terminated
};

// Every operation receives the table's context first. The platform table's context is its scope text ("user");
// a null context there means "user". Other tables may keep their own state in it.
struct we_key_store_ops {
  void* context;
  // A null id is INVALID; the output is still emptied first, as a read of the platform table always does.
  we_key_store_status (*read_envelope)(void* context, const char* id, we_envelope_key* out);
  // A null id reads the slot "fallback".
  we_key_store_status (*read_signing)(void* context, const char* id, we_signing_key* out);
  // Reads the slot "current".
  we_key_store_status (*read_bootstrap)(void* context, we_bootstrap_record* out);
  // Stores blob unchanged under kind and slot, replacing an existing record.
  we_key_store_status (*write)(void* context, int kind, const char* slot, const uint8_t* blob, uint32_t blob_length);
  // Removes the record of kind and slot.
  we_key_store_status (*remove)(void* context, int kind, const char* slot);
  // The slots of kind's records (never their contents): *count_out receives how many there are, the first
  // capacity of them go to slots, in no particular order. OK (also for none), UNAVAILABLE or INVALID. An item
  // that does not carry all of a record's names is not one of ours and is not counted.
  we_key_store_status (*list)(void* context, int kind, we_key_slot* slots, size_t capacity, size_t* count_out);
};

// Parses one record of kind into the output of that kind (the other outputs are ignored and may be null); meta_out
// (optional) receives a copy of the metadata. OK, INVALID, or UNAVAILABLE when the envelope secret cannot be
// locked in memory. On failure the output is empty and zero-filled.
[[nodiscard]] we_key_store_status we_key_record_parse(int kind, const char* text, size_t length,
                                                      we_key_record_meta* meta_out, we_envelope_key* envelope_out,
                                                      we_signing_key* signing_out, we_bootstrap_record* bootstrap_out);

// True when a key may be used at now_ms; otherwise reason_out (optional) gets "key_revoked" or
// "key_unavailable". An expired key counts as revoked.
[[nodiscard]] bool we_key_record_admissible(const we_key_record_meta* meta, uint64_t now_ms, const char** reason_out);

// Wipes and frees the secret (null key or empty key accepted); the metadata stays.
void we_envelope_key_release(we_envelope_key* key);

// "envelope", "signing", "bootstrap", or null for any other value.
const char* we_key_store_kind_name(int kind);

// Record names: service "<host name>.<kind>", target "<service>/<scope>/<slot>", account "<scope>/<slot>".
constexpr size_t WE_KEY_STORE_SERVICE_SIZE = 96;
constexpr size_t WE_KEY_STORE_TARGET_SIZE = 224;
constexpr size_t WE_KEY_STORE_ACCOUNT_SIZE = 96;
constexpr size_t WE_KEY_STORE_SCOPE_MAX = 8;

// 0, or -1 for a kind outside 0 to 2, a null buffer, or a name that does not fit in size bytes.
[[nodiscard]] int we_key_store_service(char* buffer, size_t size, int kind);
// 0, or -1 for a null argument, a scope over 8 or a slot over 64 characters, or a name that does not fit.
[[nodiscard]] int we_key_store_account(char* buffer, size_t size, const char* scope, const char* slot);
// 0, or -1 for a bad kind, a null argument, or a name that does not fit or is not UTF-8.
[[nodiscard]] int we_key_store_target(char* buffer, size_t size, int kind, const char* scope, const char* slot);

// All three names of one record, as every store operation needs them.
struct we_key_store_names {
  char service[WE_KEY_STORE_SERVICE_SIZE];
  char target[WE_KEY_STORE_TARGET_SIZE];
  char account[WE_KEY_STORE_ACCOUNT_SIZE];
};
// 0, or -1 when any of the three cannot be formed (a null scope means "user").
[[nodiscard]] int we_key_store_names_build(we_key_store_names* names, int kind, const char* scope, const char* slot);

// Zero-fills the output of kind (the others may be null); every table's read starts with it, so a caller never
// finds a stale or uninitialised key after a failed read.
void we_key_record_clear_output(int kind, we_envelope_key* envelope_out, we_signing_key* signing_out,
                                we_bootstrap_record* bootstrap_out);

// The last steps of every table's read: parses blob for kind, and turns a revoked envelope or signing record into
// WE_KEY_STORE_REVOKED with an empty output. A bootstrap record is returned whatever its state.
[[nodiscard]] we_key_store_status we_key_record_read(int kind, const uint8_t* blob, size_t length,
                                                     we_envelope_key* envelope_out, we_signing_key* signing_out,
                                                     we_bootstrap_record* bootstrap_out);

// The store of this platform, scope "user" (static, filled on first use).
const we_key_store_ops* we_key_store_platform();
// The stand-by table: every operation answers WE_KEY_STORE_UNAVAILABLE and does nothing.
const we_key_store_ops* we_key_store_unavailable();
// True when table is neither null nor the stand-by table.
bool we_key_store_available(const we_key_store_ops* table);
