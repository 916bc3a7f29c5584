// What the platforms' registrations share: the states, the record, judging a manifest's bytes and deciding
// whether one may be replaced.

#include "register/registration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"

namespace {

// Indexed by we_registration_state, so the order must match that enum's values 0 to 5. A new state
// needs a name here and a new bound in the check below.
constexpr const char* kStateNames[] = {"absent", "valid", "invalid", "host_unusable", "unreadable", "no_folder"};

}  // namespace

const char* we_registration_state_name(int state) {
  // Keeps the index inside the table. For example, -1 or 6 give "unknown" instead of reading past
  // its end.
  if (state < 0 || state > WE_REGISTRATION_NO_FOLDER) return "unknown";
  return kStateNames[state];
}

void we_registration_init(we_registration* registration) {
  // Every pointer starts null and state starts at 0, which is WE_REGISTRATION_ABSENT.
  memset(registration, 0, sizeof *registration);
  we_manifest_init(&registration->manifest);
}

void we_registration_destroy(we_registration* registration) {
  we_free(registration->key);
  we_free(registration->folder);
  we_free(registration->file);
  we_free(registration->target);
  we_manifest_destroy(&registration->manifest);
  // Re-initialising leaves the record ready for reuse. Inspect relies on this, because it calls
  // destroy first.
  we_registration_init(registration);
}

int we_registration_judge(we_registration* registration, const uint8_t* data, size_t length) {
  // registration->browser must already be set, because its family chooses which rules the bytes
  // are read by.
  int fault = we_manifest_read(&registration->manifest, registration->browser->family, data, length);
  // Only running out of memory is an error for the caller. Every other fault becomes the INVALID
  // state, with its reason left in the manifest.
  if (fault == WE_MANIFEST_NO_MEMORY) return -1;
  if (fault != WE_MANIFEST_VALID) {
    registration->state = WE_REGISTRATION_INVALID;
  } else {
    // A manifest that parses still counts as HOST_UNUSABLE when its path is no executable file.
    registration->state =
        we_host_executable(registration->manifest.path) ? WE_REGISTRATION_VALID : WE_REGISTRATION_HOST_UNUSABLE;
  }
  return 0;
}

int we_registration_check_file(int family, const char* path, const uint8_t* text, size_t length, bool* there,
                               bool* same) {
  *there = false;
  *same = false;
  uint8_t* data = nullptr;
  size_t data_length = 0;
  int got = we_registration_read_file(path, &data, &data_length);
  // No file is nothing to guard, so both flags stay false.
  if (got == 1) return 0;
  if (got < 0) return WE_REGISTRATION_FAILED;
  *there = true;
  we_manifest manifest;
  we_manifest_init(&manifest);
  // Parsed only for its fault. The manifest is released at once.
  int fault = we_manifest_read(&manifest, family, data, data_length);
  we_manifest_destroy(&manifest);
  *same = text && data_length == length && (length == 0 || memcmp(data, text, length) == 0);
  we_free(data);
  // Faults other than FOREIGN and NO_MEMORY return 0, so an invalid manifest that names no other
  // host may be replaced or removed.
  if (fault == WE_MANIFEST_FOREIGN) return WE_REGISTRATION_FOREIGN;
  if (fault == WE_MANIFEST_NO_MEMORY) {
    errno = ENOMEM;
    return WE_REGISTRATION_FAILED;
  }
  return 0;
}

char* we_registration_join(const char* a, const char* b, const char* c) {
  uint64_t size = 0;
  // The sum is checked for overflow in 64 bits, and strlen(c) + 1 counts the terminator. For
  // example, "ab", "/" and "c" need 5 bytes.
  if (we_size_add_overflows(strlen(a), strlen(b), &size) || we_size_add_overflows(size, strlen(c) + 1, &size)) {
    return nullptr;
  }
  auto* text = static_cast<char*>(we_malloc(size));
  if (!text) return nullptr;
  snprintf(text, size, "%s%s%s", a, b, c);
  return text;
}
