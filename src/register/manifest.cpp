/*
 * Holds the table of supported browsers with their registration folders and keys, checks Chromium
 * and Firefox extension ids, writes the host manifest JSON and reads one back. we_manifest_build
 * turns already checked ids into the family's allowed list: origins for Chromium, bare ids for
 * Firefox. we_manifest_read parses text into a we_manifest that owns the parsed document, checks
 * its members in a fixed order and records the first fault. we_manifest_allowed_id then hands out
 * ids from a valid record as pointers into that document, so they stay usable only until the
 * record is destroyed or read again.
 */
#include "register/manifest.h"

#include <cstring>
#include <string_view>

#include "foundation/alloc.h"
#include "foundation/host_name.h"
#include "foundation/scope.h"

// Rows follow the order the header lists, and WE_BROWSER_COUNT sizes the array. brave carries a
// null system folder and a null registry key, so any code that uses those fields must handle null
// for that row.
const we_browser we_browsers[WE_BROWSER_COUNT] = {
    {"chrome", WE_FAMILY_CHROMIUM, ".config/google-chrome/NativeMessagingHosts",
     "/etc/opt/chrome/native-messaging-hosts", "Software\\Google\\Chrome\\NativeMessagingHosts"},
    {"chromium", WE_FAMILY_CHROMIUM, ".config/chromium/NativeMessagingHosts", "/etc/chromium/native-messaging-hosts",
     "Software\\Chromium\\NativeMessagingHosts"},
    {"edge", WE_FAMILY_CHROMIUM, ".config/microsoft-edge/NativeMessagingHosts", "/etc/opt/edge/native-messaging-hosts",
     "Software\\Microsoft\\Edge\\NativeMessagingHosts"},
    // No folder of its own for every user: one shared with another browser would register the host there too. On
    // Windows no key of its own is documented that we could check, so none is claimed.
    {"brave", WE_FAMILY_CHROMIUM, ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", nullptr, nullptr},
    {"firefox", WE_FAMILY_FIREFOX, ".mozilla/native-messaging-hosts", "/usr/lib/mozilla/native-messaging-hosts",
     "Software\\Mozilla\\NativeMessagingHosts"},
};

namespace {

constexpr char kOriginPrefix[] = "chrome-extension://";
constexpr size_t kOriginPrefixLength = sizeof kOriginPrefix - 1;
// A full origin is 19 prefix bytes, 32 id letters and the closing '/', 52 bytes in all. The buffer
// in we_manifest_build adds one more byte for the NUL.
constexpr size_t kOriginLength = kOriginPrefixLength + WE_CHROMIUM_ID_LENGTH + 1;

// Indexed by we_manifest_fault, so the order must match that enum: fault 7 (BAD_ALLOWED) is the
// eighth entry, "bad_allowed".
constexpr const char* kFaultNames[] = {"valid",    "not_json", "not_object",  "foreign",  "bad_name",
                                       "bad_type", "bad_path", "bad_allowed", "no_memory"};

// Plain ASCII range tests, so the result does not depend on the locale as the <cctype> functions
// do.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Positions are fixed: braces at 0 and 37, dashes at 9, 14, 19 and 24, and hex digits at the other
// 32 positions. Upper and lower case both pass.
bool guid_valid(std::string_view id) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

// Splits at the first '@', and the local part must be 1 to 64 bytes. A second '@' lands in the
// domain and fails there, because a label admits only letters, digits and '-'.
bool email_valid(std::string_view id) {
  size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  for (char c : id.substr(0, at)) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  std::string_view domain = id.substr(at + 1);
  if (domain.empty() || domain.size() > 190) return false;
  size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      // An empty label, from a leading dot or from two dots in a row, is refused; "a@.x" fails
      // here.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_alnum(c) && c != '-') return false;
    if (++label > 63) return false;
  }
  // A trailing dot leaves label at 0, so "a@x." is refused as well.
  return label > 0;
}

// Needs exactly 52 bytes: the literal prefix, 32 letters from a to p, and a '/' at the end. An
// origin without the slash is 51 bytes long and fails the first test.
bool origin_valid(std::string_view origin) {
  return origin.size() == kOriginLength && origin.substr(0, kOriginPrefixLength) == kOriginPrefix &&
         origin.back() == '/' && we_chromium_id_valid(origin.data() + kOriginPrefixLength, WE_CHROMIUM_ID_LENGTH);
}

// A string member as a NUL-terminated text without an inner NUL, or null.
const char* text_member(const JsonObject* object, const char* key, bool* present) {
  // present reports whether the key exists at all, even when its value is not a string. An empty
  // string yields "" instead of the data pointer.
  JsonValue value;
  *present = JsonObject_getValue(object, &value, key);
  if (!*present || value.kind != JSON_STRING) return nullptr;
  const UTF8String* s = value.string;
  if (s->length == 0) return "";
  // A string with an inner NUL gives null, so a later strcmp cannot match on a prefix that stops
  // at that NUL.
  if (memchr(s->data, 0, s->length)) return nullptr;
  return reinterpret_cast<const char*>(s->data);
}

// Firefox lists bare ids under allowed_extensions; every other family value gets allowed_origins.
const char* allowed_key(int family) {
  return family == WE_FAMILY_FIREFOX ? "allowed_extensions" : "allowed_origins";
}

}  // namespace

// A linear, case-sensitive search by exact name. A null name finds nothing.
const we_browser* we_browser_find(const char* name) {
  if (!name) return nullptr;
  for (const we_browser& browser : we_browsers) {
    if (strcmp(browser.name, name) == 0) return &browser;
  }
  return nullptr;
}

// Only the length and the a–p range are checked. Exactly length bytes are read, so the text need
// not end in a NUL.
bool we_chromium_id_valid(const char* text, size_t length) {
  if (!text || length != WE_CHROMIUM_ID_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < 'a' || text[i] > 'p') return false;
  }
  return true;
}

// Length is capped at 255 before either shape is tried. An id that is neither a GUID nor the email
// form fails.
bool we_firefox_id_valid(const char* text, size_t length) {
  if (!text || length == 0 || length > WE_FIREFOX_ID_MAX) return false;
  std::string_view id(text, length);
  return guid_valid(id) || email_valid(id);
}

// The scope exit destroys list, allowed and object on every return, including the returns after
// the array was adopted into list.
bool we_manifest_build(UTF8String* text, int family, const char* host_path, const char* const* ids, size_t id_count) {
  JsonObject object;
  JsonObject_init(&object);
  JsonArray allowed;
  JsonArray_init(&allowed);
  JsonValue list;
  JsonValue_init(&list);
  auto cleanup = we_scope_exit([&] {
    JsonValue_destroy(&list);
    JsonArray_destroy(&allowed);
    JsonObject_destroy(&object);
  });
  for (size_t i = 0; i < id_count; ++i) {
    if (family == WE_FAMILY_FIREFOX) {
      if (!JsonArray_appendString(&allowed, ids[i], strlen(ids[i]))) return false;
      continue;
    }
    char origin[kOriginLength + 1];
    size_t id_length = strlen(ids[i]);
    // A Chromium id of any other length returns false instead of overrunning the 53-byte origin
    // buffer.
    if (id_length != WE_CHROMIUM_ID_LENGTH) return false;
    memcpy(origin, kOriginPrefix, kOriginPrefixLength);
    memcpy(origin + kOriginPrefixLength, ids[i], id_length);
    origin[kOriginLength - 1] = '/';
    origin[kOriginLength] = '\0';
    if (!JsonArray_appendString(&allowed, origin, kOriginLength)) return false;
  }
  // The allowed array moves into list, and list then moves into the object under the family's key.
  if (!JsonValue_adoptArray(&list, &allowed)) return false;
  if (!JsonObject_appendString(&object, "name", WE_HOST_NAME, 0) ||
      !JsonObject_appendString(&object, "description", WE_MANIFEST_DESCRIPTION, 0) ||
      !JsonObject_appendString(&object, "path", host_path, 0) ||
      !JsonObject_appendString(&object, "type", "stdio", 0) ||
      !JsonObject_appendMove(&object, allowed_key(family), &list)) {
    return false;
  }
  // The final line feed is added only after serialisation has succeeded.
  return JsonObject_toString(&object, text) && UTF8String_pushByte(text, '\n');
}

const char* we_manifest_fault_name(int fault) {
  // Anything outside 0 to 8 gets "unknown" instead of indexing past the table.
  if (fault < 0 || fault > WE_MANIFEST_NO_MEMORY) return "unknown";
  return kFaultNames[fault];
}

void we_manifest_init(we_manifest* manifest) {
  memset(manifest, 0, sizeof *manifest);
}

// Frees the document and zeroes the record, so a destroyed record can be reused without another
// init.
void we_manifest_destroy(we_manifest* manifest) {
  JsonValue_free(manifest->document);
  we_manifest_init(manifest);
}

// Any earlier document is destroyed first, so one record can be read again and again. fail stores
// the fault and returns it, so on every return manifest->fault equals the result.
int we_manifest_read(we_manifest* manifest, int family, const uint8_t* text, size_t length) {
  we_manifest_destroy(manifest);
  auto fail = [&](int fault) { return manifest->fault = fault; };
  // Oversized text is refused before any parsing work and reported as NOT_JSON.
  if (length > WE_MANIFEST_MAX) return fail(WE_MANIFEST_NOT_JSON);
  // A snapshot of the refused-allocation counter. If it changes across the parse, the failure is
  // reported as memory instead of syntax.
  uint64_t failures = we_alloc_failures.load();
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, length);
  // A true result from skipping whitespace after the value also fails, which matches the header's
  // "not one JSON document".
  if (!JsonValue_parse(&manifest->document, true, &stream) || JsonByteStream_skipWhitespace(&stream)) {
    // The parser reports a refused allocation like a syntax fault.
    return fail(we_alloc_failures.load() != failures ? WE_MANIFEST_NO_MEMORY : WE_MANIFEST_NOT_JSON);
  }
  if (manifest->document->kind != JSON_OBJECT) return fail(WE_MANIFEST_NOT_OBJECT);
  const JsonObject* object = manifest->document->object;
  bool present = false;
  // name is stored in the record before it is compared, so a FOREIGN result still exposes the
  // other host's name.
  manifest->name = text_member(object, "name", &present);
  if (!manifest->name) return fail(WE_MANIFEST_BAD_NAME);
  if (strcmp(manifest->name, WE_HOST_NAME) != 0) return fail(WE_MANIFEST_FOREIGN);
  const char* type = text_member(object, "type", &present);
  if (!type || strcmp(type, "stdio") != 0) return fail(WE_MANIFEST_BAD_TYPE);
  const char* path = text_member(object, "path", &present);
  // Relative paths are refused. What counts as absolute depends on the platform, through
  // we_path_absolute.
  if (!path || !we_path_absolute(path)) return fail(WE_MANIFEST_BAD_PATH);
  JsonValue list;
  // The list is looked up under the key of the family asked for, so a Chromium manifest read as
  // Firefox fails here.
  if (!JsonObject_getValue(object, &list, allowed_key(family)) || list.kind != JSON_ARRAY || list.array->count == 0) {
    return fail(WE_MANIFEST_BAD_ALLOWED);
  }
  for (size_t i = 0; i < list.array->count; ++i) {
    const JsonValue& item = list.array->items[i];
    if (item.kind != JSON_STRING) return fail(WE_MANIFEST_BAD_ALLOWED);
    const char* entry = reinterpret_cast<const char*>(item.string->data);
    size_t entry_length = item.string->length;
    // A null data pointer is replaced by "" before the string_view is built; the length then
    // decides the result.
    bool ok = family == WE_FAMILY_FIREFOX ? we_firefox_id_valid(entry, entry_length)
                                          : origin_valid(std::string_view(entry ? entry : "", entry_length));
    if (!ok) return fail(WE_MANIFEST_BAD_ALLOWED);
  }
  // path and allowed are set only after every entry has passed, so they stay null for any fault.
  manifest->path = path;
  manifest->allowed = list.array;
  return fail(WE_MANIFEST_VALID);
}

const char* we_manifest_allowed_id(const we_manifest* manifest, size_t i, size_t* length) {
  if (!manifest || !manifest->allowed || i >= manifest->allowed->count) return nullptr;
  const UTF8String* s = manifest->allowed->items[i].string;
  const char* entry = reinterpret_cast<const char*>(s->data);
  // Chromium entries are recognised only by the 52-byte length and the prefix. For those entries
  // the returned pointer is followed by '/', not a NUL, so callers must use *length.
  if (s->length == kOriginLength && strncmp(entry, kOriginPrefix, kOriginPrefixLength) == 0) {
    *length = WE_CHROMIUM_ID_LENGTH;
    return entry + kOriginPrefixLength;
  }
  *length = s->length;
  return entry;
}
