#pragma once
// Where a browser's manifest of our host lives, what is there now, and writing or removing it safely.

#include <cstddef>
#include <cstdint>

#include "register/manifest.h"

enum we_register_scope : int {
  WE_SCOPE_USER = 0,    // below HOME
  WE_SCOPE_SYSTEM = 1,  // the browsers' folders for every user, below the packaging root when one is set
};

// Where the folders are: home for the user scope (absolute), root prefixed to every system folder ("" or null for
// none; tests and package builds set FENU_REGISTER_ROOT).
struct we_register_places {
  int scope;
  const char* home;
  const char* root;
};

// The manifest's folder and file for browser in we_malloc blocks the caller frees. 0; 1 when the browser has no
// folder in that scope (brave, system); -1 when memory runs out or a place is missing.
[[nodiscard]] int we_registration_paths(const we_browser* browser, const we_register_places* places, char** folder_out,
                                        char** file_out);

// An absolute path to a regular file that this process may execute.
bool we_host_executable(const char* path);

enum we_registration_state : int {
  WE_REGISTRATION_ABSENT = 0,
  WE_REGISTRATION_VALID = 1,          // a manifest of ours, valid, whose host is executable
  WE_REGISTRATION_INVALID = 2,        // a file of our name that is no valid manifest of ours (see manifest.fault)
  WE_REGISTRATION_HOST_UNUSABLE = 3,  // a valid manifest whose path is no executable file
  WE_REGISTRATION_UNREADABLE = 4,     // the file (or its folder) cannot be read; error holds errno
  WE_REGISTRATION_NO_FOLDER = 5,      // the browser has no folder in that scope
};

// "absent", "valid", "invalid", "host_unusable", "unreadable", "no_folder".
const char* we_registration_state_name(int state);

struct we_registration {
  const we_browser* browser;
  char* folder;  // we_malloc; null for NO_FOLDER
  char* file;
  int state;
  int error;
  we_manifest manifest;
};

void we_registration_init(we_registration* registration);
void we_registration_destroy(we_registration* registration);
// Looks at browser's manifest in places and fills registration. 0, or -1 when memory runs out.
[[nodiscard]] int we_registration_inspect(we_registration* registration, const we_browser* browser,
                                          const we_register_places* places);

enum we_registration_outcome : int {
  WE_REGISTRATION_WRITTEN = 0,
  WE_REGISTRATION_UNCHANGED = 1,  // the same bytes were there already
  WE_REGISTRATION_REMOVED = 2,
  WE_REGISTRATION_NOTHING = 3,  // remove: no file
  WE_REGISTRATION_FOREIGN = 4,  // a file of our name naming another host: left alone
  WE_REGISTRATION_FAILED = 5,   // step and error say where and why
};

struct we_registration_result {
  int outcome;
  const char* step;  // static: "create folder", "read", "write", "sync", "rename", "remove"
  int error;         // errno of the failed step
};

// Writes text as registration's manifest: missing folders made (0755), a temporary file in the same folder
// written with mode 0644, synced and renamed over the old one, the folder synced. registration comes from inspect.
void we_registration_write(we_registration_result* out, const we_registration* registration, const uint8_t* text,
                           size_t length);
// Removes registration's manifest unless it names another host.
void we_registration_remove(we_registration_result* out, const we_registration* registration);

// Writes all of data to fd, going on after interrupted writes. False when a write fails.
bool we_write_all(int fd, const uint8_t* data, size_t length);
