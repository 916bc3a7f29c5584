#pragma once
// Where a browser's registration of our host lives, what is there now, and writing or removing it safely. The
// places differ by platform (registration_posix.cpp: a manifest file in each browser's folder;
// registration_win32.cpp: a registry key per browser naming a manifest beside the host); registration.cpp holds
// what both share.

#include <cstddef>
#include <cstdint>

#include "register/manifest.h"

enum we_register_scope : int {
  WE_SCOPE_USER = 0,    // the running user's own registration
  WE_SCOPE_SYSTEM = 1,  // the registration for every user
};

// Where registrations go. POSIX: home for the user scope (absolute), root prefixed to every system folder. Windows:
// root is a key path put between the hive and every browser's key. root is "" or null for none (tests and package
// builds set FENU_REGISTER_ROOT). host is the host being installed (Windows writes the manifests beside it); null
// for the other verbs.
struct we_register_places {
  int scope;
  const char* home;
  const char* root;
  const char* host;
};

// The command line's scope and the environment's places: 0, or -1 with problem set (no absolute HOME for the user
// scope, a root of the wrong form).
[[nodiscard]] int we_register_places_load(we_register_places* places, int scope, const char** problem);

// Null when browser has a place in scope; else a problem for the usage error. *reportable tells whether status
// lists such a browser anyway (as "no_folder").
const char* we_registration_unplaced(const we_browser* browser, int scope, bool* reportable);

// fenu-bridge-register's usage text, which tells this platform's places.
extern const char we_register_usage[];

// An absolute path to a regular file that this process may execute (Windows: a program or command script by its
// extension).
bool we_host_executable(const char* path);
// The folder of the running program joined with name, in a we_malloc block; null when it cannot be found or memory
// runs out. name has no extension; the platform's one for programs is added.
char* we_program_sibling(const char* name);

// The manifest's folder and file for browser in we_malloc blocks the caller frees (POSIX). 0; 1 when the browser
// has no folder in that scope (brave, system); -1 when memory runs out or a place is missing.
[[nodiscard]] int we_registration_paths(const we_browser* browser, const we_register_places* places, char** folder_out,
                                        char** file_out);

enum we_registration_state : int {
  WE_REGISTRATION_ABSENT = 0,
  WE_REGISTRATION_VALID = 1,          // a manifest of ours, valid, whose host is executable
  WE_REGISTRATION_INVALID = 2,        // a manifest that is no valid manifest of ours (see manifest.fault)
  WE_REGISTRATION_HOST_UNUSABLE = 3,  // a valid manifest whose path is no executable file
  WE_REGISTRATION_UNREADABLE = 4,     // the manifest (or its folder, or the key's value) cannot be read; error: errno
  WE_REGISTRATION_NO_FOLDER = 5,      // the browser has no place in that scope
};

// "absent", "valid", "invalid", "host_unusable", "unreadable", "no_folder".
const char* we_registration_state_name(int state);

struct we_registration {
  const we_browser* browser;
  char* key;     // Windows: the registry key, "HKCU\Software\…\org.fenu.bridge"; null on POSIX
  char* folder;  // POSIX: the manifest's folder; Windows: the installed host's folder (install only)
  char* file;    // the manifest: POSIX, the file of the browser's folder; Windows, the one the key names, if any
  char* target;  // Windows, install: the manifest beside the host
  int state;
  int error;
  we_manifest manifest;
};

void we_registration_init(we_registration* registration);
void we_registration_destroy(we_registration* registration);
// Looks at browser's registration in places and fills registration. 0, or -1 when memory runs out.
[[nodiscard]] int we_registration_inspect(we_registration* registration, const we_browser* browser,
                                          const we_register_places* places);
// Judges a manifest's bytes for registration (state, manifest). 0, or -1 when memory runs out.
[[nodiscard]] int we_registration_judge(we_registration* registration, const uint8_t* data, size_t length);
// a, b and c joined in a we_malloc block, or null (paths and names the places are built from).
char* we_registration_join(const char* a, const char* b, const char* c);

enum we_registration_outcome : int {
  WE_REGISTRATION_WRITTEN = 0,
  WE_REGISTRATION_UNCHANGED = 1,  // the same bytes (and key value) were there already
  WE_REGISTRATION_REMOVED = 2,
  WE_REGISTRATION_NOTHING = 3,  // remove: nothing registered
  WE_REGISTRATION_FOREIGN = 4,  // a manifest naming another host: left alone
  WE_REGISTRATION_FAILED = 5,   // step and error say where and why
};

struct we_registration_result {
  int outcome;
  const char* step;       // static: "create folder", "read", "write", "sync", "rename", "remove"
  int error;              // errno of the failed step
  const char* file;       // the file at fault when it is not the registration's own place; borrowed
  bool manifest_removed;  // Windows, remove: the manifest went too (no other key names it)
};

// Writes text as registration's manifest and points the registration at it. POSIX: missing folders made (0755), a
// temporary file in the same folder written with mode 0644, synced and renamed over the old one, the folder
// synced. Windows: the manifest beside the host replaced the same way (MoveFileExW), then the key set. registration
// comes from inspect.
void we_registration_write(we_registration_result* out, const we_registration* registration, const uint8_t* text,
                           size_t length);
// Removes registration's manifest (Windows: its key, and the manifest once no key names it) unless it names
// another host.
void we_registration_remove(we_registration_result* out, const we_registration* registration);

// Reads a whole manifest-sized file into a we_malloc block (null for an empty file). 0; 1 when there is no file; -1
// with errno: EISDIR for a folder, EINVAL for what is not a regular file, EFBIG for a file over WE_MANIFEST_MAX.
[[nodiscard]] int we_registration_read_file(const char* path, uint8_t** data_out, size_t* length_out);

// Whether the manifest file at path may be replaced or removed: 0 with *there telling whether there is a file and
// *same whether it holds text already; WE_REGISTRATION_FOREIGN when it names another host; WE_REGISTRATION_FAILED
// with errno when it cannot be read or memory runs out.
[[nodiscard]] int we_registration_check_file(int family, const char* path, const uint8_t* text, size_t length,
                                             bool* there, bool* same);

// Writes all of data to fd, going on after interrupted writes. False when a write fails (POSIX).
bool we_write_all(int fd, const uint8_t* data, size_t length);
