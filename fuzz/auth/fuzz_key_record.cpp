// Parses every input as a record of each of the three kinds. A record can be of one kind only; a success fills
// its output and the metadata copy alike; a failure leaves both zero-filled with no secret held.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "auth/key_store.h"

namespace {

template <typename T>
bool all_zero(const T& value) {
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&value), sizeof value) == 1;
}

// Accepts 1 to WE_KEY_ID_MAX characters from letters, digits, '-', '.' and '_'. strnlen stops the
// scan one character past the maximum, so an overlong id is rejected. For example, "key-1.a_B"
// passes and "" fails.
bool is_id(const char* id) {
  size_t n = strnlen(id, WE_KEY_ID_MAX + 1);
  if (n == 0 || n > WE_KEY_ID_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = id[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // sodium_init runs once, before any input is parsed.
  return sodium_init() < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text is not NUL-terminated, so its size is passed along with it.
  const char* text = reinterpret_cast<const char*>(data);
  int accepted = 0;
  for (int kind = WE_KEY_KIND_ENVELOPE; kind <= WE_KEY_KIND_BOOTSTRAP; ++kind) {
    we_key_record_meta meta;
    we_envelope_key envelope;
    we_signing_key signing;
    we_bootstrap_record bootstrap;
    we_key_store_status status = we_key_record_parse(kind, text, size, &meta, &envelope, &signing, &bootstrap);
    // Points to the metadata stored inside the output struct for this kind, which must equal the
    // separate meta copy.
    const we_key_record_meta* own = kind == WE_KEY_KIND_ENVELOPE  ? &envelope.meta
                                    : kind == WE_KEY_KIND_SIGNING ? &signing.meta
                                                                  : &bootstrap.meta;
    if (status == WE_KEY_STORE_OK) {
      ++accepted;
      if (memcmp(own, &meta, sizeof meta) != 0 || !is_id(meta.id) || meta.state < 0 || meta.state > 2) abort();
      if (kind == WE_KEY_KIND_ENVELOPE && !envelope.secret) abort();
      if (kind == WE_KEY_KIND_SIGNING &&
          (signing.key.modulus_length < 256 || signing.key.modulus_length > 512 || strlen(signing.key.key_id) != 22)) {
        abort();
      }
      if (kind == WE_KEY_KIND_BOOTSTRAP) {
        for (uint64_t length : bootstrap.apdu_length) {
          if (length == 0 || length > WE_BOOTSTRAP_APDU_MAX) abort();
        }
      }
      // Only an envelope output holds a secret to release; the other kinds pass nullptr.
      we_envelope_key_release(kind == WE_KEY_KIND_ENVELOPE ? &envelope : nullptr);
    } else {
      // On failure, only the meta copy and the output for the kind being parsed are checked for
      // zeros.
      bool cleared = all_zero(meta) && (kind != WE_KEY_KIND_ENVELOPE || all_zero(envelope)) &&
                     (kind != WE_KEY_KIND_SIGNING || all_zero(signing)) &&
                     (kind != WE_KEY_KIND_BOOTSTRAP || all_zero(bootstrap));
      // Every rejection must report WE_KEY_STORE_INVALID.
      if (status != WE_KEY_STORE_INVALID || !cleared) abort();
    }
  }
  // No input may parse as more than one kind.
  if (accepted > 1) abort();
  return 0;
}
