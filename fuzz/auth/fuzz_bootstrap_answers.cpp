// Feeds arbitrary card answers through a security session's bootstrap. The first byte chooses the record's
// version (bit 0 set: the key form, else the identity form); the rest is up to three answers, each a 2-byte
// big-endian length and its bytes, sent back by a scripted adapter through the session table. Whatever the
// answers, begin either succeeds with the state the form promises or fails with one of its reasons and leaves
// the state all zero.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "auth/security_session.h"

namespace {

// The answers cut from one input, replayed in order by fake_transmit. sent counts every transmit,
// including calls past the last answer, so the success check can demand exactly WE_BOOTSTRAP_APDUS
// exchanges.
struct Script {
  const uint8_t* answers[WE_BOOTSTRAP_APDUS];
  size_t lengths[WE_BOOTSTRAP_APDUS];
  size_t count;
  size_t sent;
  int version;
};

Script g_script;
// Only its address is used, as a non-null connection handle.
uint8_t g_connection_token;

// Connecting always succeeds, so the session opens whatever the input holds.
void fake_connect(we_pcsc_result* out, we_pcsc_adapter*, uint32_t, const uint8_t*, int, uint64_t,
                  we_pcsc_connection** connection, we_pcsc_connect_info* info) {
  *out = we_pcsc_result{WE_PCSC_OK, "connect", 0, 0, nullptr};
  *connection = reinterpret_cast<we_pcsc_connection*>(&g_connection_token);
  if (info) *info = we_pcsc_connect_info{};
}

void fake_disconnect(we_pcsc_result* out, we_pcsc_adapter*, uint32_t, we_pcsc_connection*, int) {
  *out = we_pcsc_result{WE_PCSC_OK, "disconnect", 0, 0, nullptr};
}

void fake_transmit(we_pcsc_result* out, we_pcsc_adapter*, uint32_t, we_pcsc_connection*, const uint8_t*, uint64_t,
                   uint64_t, uint8_t* response, uint64_t capacity, uint64_t* length) {
  *length = 0;
  // Once the answers run out, each further transmit reports no card with an SCard code. It still
  // counts the call, so a session that asks for more than was scripted shows up as sent above
  // count.
  if (g_script.sent >= g_script.count) {
    ++g_script.sent;
    *out = we_pcsc_result{WE_PCSC_NO_CARD, "transmit", 0x80100069u, 0, nullptr};
    return;
  }
  size_t n = g_script.lengths[g_script.sent];
  const uint8_t* bytes = g_script.answers[g_script.sent];
  ++g_script.sent;
  // An answer longer than the caller's buffer is not copied; length stays 0 and the call fails
  // with reason response_overflow.
  if (n > capacity) {
    *out = we_pcsc_result{WE_PCSC_CARD_PROTOCOL, "transmit", 0, 0, "response_overflow"};
    return;
  }
  memcpy(response, bytes, n);
  *length = n;
  *out = we_pcsc_result{WE_PCSC_OK, "transmit", 0, 0, nullptr};
}

// Every record read gets the version chosen by the first input byte and four-byte APDUs 80 CA 00
// i, which differ only in their last byte.
we_key_store_status read_bootstrap(void*, we_bootstrap_record* out) {
  *out = we_bootstrap_record{};
  out->version = g_script.version;
  for (size_t i = 0; i < WE_BOOTSTRAP_APDUS; ++i) {
    out->apdu[i][0] = 0x80;
    out->apdu[i][1] = 0xCA;
    out->apdu[i][3] = static_cast<uint8_t>(i);
    out->apdu_length[i] = 4;
  }
  // Both copies include the terminating NUL, so "fuzz" takes 5 bytes and "current" takes 8.
  memcpy(out->generation, "fuzz", 5);
  memcpy(out->meta.id, "current", 8);
  return WE_KEY_STORE_OK;
}

// Every signing-key lookup finds nothing and leaves the output zeroed.
we_key_store_status read_signing(void*, const char*, we_signing_key* out) {
  *out = we_signing_key{};
  return WE_KEY_STORE_NOT_FOUND;
}

bool all_zero(const we_security_state& state) {
  // Checks every byte of the struct, padding included.
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&state), sizeof state) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no version byte.
  if (size < 1) return 0;
  static bool started = sodium_init() >= 0;
  if (!started) abort();
  g_script = Script{};
  // For example, a first byte of 0x03 has bit 0 set, which gives version 1.
  g_script.version = (data[0] & 1) ? 1 : 2;
  size_t at = 1;
  // Parsing stops after WE_BOOTSTRAP_APDUS answers or when fewer than two bytes remain, so one
  // trailing byte is ignored.
  while (g_script.count < WE_BOOTSTRAP_APDUS && at + 2 <= size) {
    // The length bytes 0x01 0x02 give 258.
    size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    // The length is clamped to what is left. A 258 claimed with 10 bytes left yields a 10-byte
    // answer, and the loop then ends.
    if (n > size - at) n = size - at;
    g_script.answers[g_script.count] = data + at;
    g_script.lengths[g_script.count] = n;
    ++g_script.count;
    at += n;
  }

  we_pcsc_adapter adapter{};
  adapter.connect = fake_connect;
  adapter.disconnect = fake_disconnect;
  adapter.transmit = fake_transmit;
  we_key_store_ops store{};
  store.read_bootstrap = read_bootstrap;
  store.read_signing = read_signing;

  // The table is static but is initialised and destroyed again for each input.
  static we_session_table table;
  if (we_session_table_init(&table) != 0) abort();
  const uint8_t reader[16] = {1};
  we_session_status status{};
  we_session* handle = nullptr;
  // The same reader id and owner 1 are passed to begin, so it works on the session opened here.
  we_session_open(&status, &table, &adapter, 1, reader, 0, WE_PCSC_NO_DEADLINE, &handle);
  if (status.code != WE_STATUS_OK || !handle) abort();

  we_security_state snapshot;
  we_security_session_begin(&status, &table, &adapter, &store, 1, reader, WE_PCSC_NO_DEADLINE, &snapshot);
  if (status.code == WE_STATUS_OK) {
    // The returned snapshot must match the handle's stored state byte for byte.
    if (memcmp(&snapshot, &handle->security, sizeof snapshot) != 0) abort();
    if (!snapshot.active || snapshot.next_counter != 1 || g_script.sent != WE_BOOTSTRAP_APDUS) abort();
    if (g_script.version == 2 && (!snapshot.has_identity || snapshot.has_signing_key)) abort();
    if (g_script.version == 1) {
      if (!snapshot.has_signing_key || snapshot.bound_to_fallback || snapshot.has_identity) abort();
      const we_public_key& key = snapshot.signing_key.key;
      if (key.modulus_length < 256 || key.modulus_length > 512) abort();
      if (strcmp(snapshot.signing_key.meta.id, key.key_id) != 0) abort();
    }
  } else {
    const char* expected = g_script.version == 1 ? "key_bootstrap_failed" : "identity_bootstrap_failed";
    // Any failure must be a card protocol error carrying the form's reason and the operation
    // "connect".
    if (status.code != WE_ERROR_CARD_PROTOCOL_ERROR || !status.detail.reason ||
        strcmp(status.detail.reason, expected) != 0 || strcmp(status.detail.operation, "connect") != 0)
      abort();
    // Both the caller's copy and the session's own state must be wiped.
    if (!all_zero(snapshot) || !all_zero(handle->security)) abort();
  }
  // Teardown runs in this order: end the security session, then close the sessions, then destroy
  // the table.
  we_security_session_end(&snapshot);
  we_session_close_all(&table, &adapter);
  we_session_table_destroy(&table);
  return 0;
}
