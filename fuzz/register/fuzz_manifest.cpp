// Arbitrary bytes read as a manifest of each family. A manifest found valid must hold what status reports from
// it (an absolute path, well-formed ids), and building a manifest from that path and those ids must read back
// valid with the same path and ids.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "register/manifest.h"

namespace {

void check(int family, const uint8_t* data, size_t size) {
  we_manifest manifest;
  we_manifest_init(&manifest);
  int fault = we_manifest_read(&manifest, family, data, size);
  if (fault != WE_MANIFEST_VALID) {
    if (manifest.path || manifest.allowed) abort();
    we_manifest_destroy(&manifest);
    return;
  }
  if (!manifest.path || manifest.path[0] != '/' || !manifest.allowed || manifest.allowed->count == 0) abort();
  size_t count = manifest.allowed->count;
  auto** ids = static_cast<char**>(calloc(count, sizeof(char*)));
  for (size_t i = 0; i < count; ++i) {
    size_t length = 0;
    const char* id = we_manifest_allowed_id(&manifest, i, &length);
    bool ok = family == WE_FAMILY_FIREFOX ? we_firefox_id_valid(id, length) : we_chromium_id_valid(id, length);
    if (!ok) abort();
    ids[i] = strndup(id, length);
  }
  UTF8String text;
  UTF8String_init(&text);
  if (!we_manifest_build(&text, family, manifest.path, ids, count)) abort();
  we_manifest again;
  we_manifest_init(&again);
  if (we_manifest_read(&again, family, text.data, text.length) != WE_MANIFEST_VALID) abort();
  if (strcmp(again.path, manifest.path) != 0 || again.allowed->count != count) abort();
  for (size_t i = 0; i < count; ++i) {
    size_t length = 0;
    const char* id = we_manifest_allowed_id(&again, i, &length);
    if (length != strlen(ids[i]) || memcmp(id, ids[i], length) != 0) abort();
    free(ids[i]);
  }
  free(ids);
  we_manifest_destroy(&again);
  UTF8String_destroy(&text);
  we_manifest_destroy(&manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(WE_FAMILY_CHROMIUM, data, size);
  check(WE_FAMILY_FIREFOX, data, size);
  return 0;
}
