#pragma once
// The native-messaging host manifest "org.fenu.bridge.json": the browsers we register with and their folders,
// extension ids, and building and reading the manifest text.

#include <cstddef>
#include <cstdint>

#include "json/json.h"

enum we_browser_family : int {
  WE_FAMILY_CHROMIUM = 0,  // "allowed_origins": ["chrome-extension://ID/", …]
  WE_FAMILY_FIREFOX = 1,   // "allowed_extensions": [ID, …]
};

struct we_browser {
  const char* name;           // as given to --browser
  int family;                 // we_browser_family
  const char* user_folder;    // below HOME
  const char* system_folder;  // absolute; null when the browser has no folder of its own for every user
  const char* registry_key;   // Windows, below HKCU or HKLM; null when the browser documents none
};

constexpr size_t WE_BROWSER_COUNT = 5;
// chrome, chromium, edge, brave, firefox, in that order.
extern const we_browser we_browsers[WE_BROWSER_COUNT];
// The row of that name, or null.
const we_browser* we_browser_find(const char* name);

constexpr const char WE_MANIFEST_FILE[] = "org.fenu.bridge.json";
constexpr const char WE_MANIFEST_DESCRIPTION[] = "fenu-bridge: smart cards in PC/SC readers for the browser extension";
// Manifests longer than this are not ours to read.
constexpr size_t WE_MANIFEST_MAX = 65536;

// An absolute path on this platform: "/…"; on Windows "C:\…" or "\\server\…" (registration_*.cpp).
bool we_path_absolute(const char* path);

constexpr size_t WE_CHROMIUM_ID_LENGTH = 32;
constexpr size_t WE_FIREFOX_ID_MAX = 255;

// A Chromium-family extension id: exactly 32 letters from a to p.
bool we_chromium_id_valid(const char* text, size_t length);
// A Firefox add-on id: "{GUID}" (8-4-4-4-12 hex digits, either case), or "local@domain" where local is 1 to 64 of
// A-Z a-z 0-9 . _ + - and domain is dot-separated labels of 1 to 63 of A-Z a-z 0-9 -, 190 bytes at most.
bool we_firefox_id_valid(const char* text, size_t length);

// The manifest text for a host at host_path allowing ids (all valid for family), with a final line feed. True with
// text appended; false when out of memory or when a string is not UTF-8.
[[nodiscard]] bool we_manifest_build(UTF8String* text, int family, const char* host_path, const char* const* ids,
                                     size_t id_count);

// Why a manifest text is not a usable registration of our host.
enum we_manifest_fault : int {
  WE_MANIFEST_VALID = 0,
  WE_MANIFEST_NOT_JSON = 1,  // not one JSON document, or over WE_MANIFEST_MAX bytes
  WE_MANIFEST_NOT_OBJECT = 2,
  WE_MANIFEST_FOREIGN = 3,      // "name" is a string naming another host
  WE_MANIFEST_BAD_NAME = 4,     // "name" missing or not a string
  WE_MANIFEST_BAD_TYPE = 5,     // "type" is not "stdio"
  WE_MANIFEST_BAD_PATH = 6,     // "path" missing, not a string, not absolute, or holding a NUL
  WE_MANIFEST_BAD_ALLOWED = 7,  // the family's list missing, empty, or holding a malformed entry
  WE_MANIFEST_NO_MEMORY = 8,
};

// A word for the fault: "valid", "not_json", "not_object", "foreign", "bad_name", "bad_type", "bad_path",
// "bad_allowed", "no_memory".
const char* we_manifest_fault_name(int fault);

// What a manifest says. Strings point into the parsed document, which the record owns.
struct we_manifest {
  int fault;                 // we_manifest_fault
  JsonValue* document;       // null when the text is not JSON
  const char* name;          // the "name" string, when it is one
  const char* path;          // set when fault is VALID
  const JsonArray* allowed;  // the family's list, set when fault is VALID
};

void we_manifest_init(we_manifest* manifest);
void we_manifest_destroy(we_manifest* manifest);
// Reads text as a manifest for family. Returns manifest->fault; the record is always filled as far as it got.
int we_manifest_read(we_manifest* manifest, int family, const uint8_t* text, size_t length);
// Entry i of the allowed list as an extension id (for Chromium the 32 letters inside the origin), or null.
const char* we_manifest_allowed_id(const we_manifest* manifest, size_t i, size_t* length);
