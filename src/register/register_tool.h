#pragma once
// fenu-bridge-register: writes, removes and reports the host manifest of each browser. The result is the
// process's exit code.

#include <cstdio>

#include "json/json.h"
#include "register/registration.h"

enum : int {
  WE_REGISTER_OK = 0,
  WE_REGISTER_USAGE = 1,    // bad arguments, or no HOME (user scope) / a relative FENU_REGISTER_ROOT
  WE_REGISTER_REFUSED = 2,  // a manifest of another host, an unusable host, a failed write; status: a bad manifest
};

[[nodiscard]] int we_register_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// One registration as status reports it, appended to text without a line feed:
// "chromium user valid FILE host=PATH ids=ID,ID", "chrome user absent FILE", "firefox user invalid FILE
// reason=not_json", "edge user host_unusable FILE host=PATH", "chrome user unreadable FILE error=TEXT",
// "brave system no_folder". On Windows the place is the key, followed by " manifest=FILE" when its value names
// one: "chrome user valid HKCU\…\org.fenu.bridge manifest=C:\…\org.fenu.bridge.chrome.user.json host=PATH ids=ID".
// False when out of memory.
[[nodiscard]] bool we_registration_describe(const we_registration* registration, int scope, UTF8String* text);
// The same as members of object: "browser", "scope", "state", "file" (Windows: "key" and "manifest"), and "host"
// and "ids", "reason" (with "name" for a foreign one) or "error" as they apply.
[[nodiscard]] bool we_registration_to_json(const we_registration* registration, int scope, JsonObject* object);
