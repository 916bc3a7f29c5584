/*
 * Implements the install, uninstall and status verbs of fenu-bridge-register. we_register_main
 * takes the verb from argv[1] and parses the options. run then refuses options the verb does not
 * take, resolves the scope, checks the ids and picks the browsers, plus the host path for install,
 * all before touching any registration. Each selected browser is inspected into a we_registration
 * and then written, removed or reported, one at a time. A failure for one browser is recorded and
 * the loop goes on, except running out of memory, which ends the run at once. Status output is
 * either one text line per browser from we_registration_describe or a single JSON document built
 * from we_registration_to_json.
 */
#include "register/register_tool.h"

#include <cerrno>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "register/cli.h"

namespace {

// --help is in effect accepted by every verb, because stray_option skips it.
constexpr we_cli_option kOptions[] = {
    {"--extension-id", true}, {"--firefox-id", true}, {"--browser", true}, {"--host", true},
    {"--user", false},        {"--system", false},    {"--json", false},   {"--help", false},
};

enum Verb { kInstall, kUninstall, kStatus };

struct VerbRow {
  const char* name;
  Verb verb;
  // Rows with fewer than six names leave the rest null, and stray_option ignores those nulls.
  const char* allowed[6];  // options the verb takes
};

constexpr VerbRow kVerbs[] = {
    {"install", kInstall, {"--extension-id", "--firefox-id", "--browser", "--host", "--user", "--system"}},
    {"uninstall", kUninstall, {"--browser", "--user", "--system"}},
    {"status", kStatus, {"--browser", "--user", "--system", "--json"}},
};

void print_usage(std::FILE* to) {
  std::fputs(we_register_usage, to);
}

// Every usage fault prints the reason, the offending argument when there is one, and the full
// usage text to err, then exits with WE_REGISTER_USAGE.
int usage(std::FILE* err, const char* problem, const char* offending) {
  if (offending) {
    std::fprintf(err, "fenu-bridge-register: %s: %s\n", problem, offending);
  } else {
    std::fprintf(err, "fenu-bridge-register: %s\n", problem);
  }
  print_usage(err);
  return WE_REGISTER_USAGE;
}

int out_of_memory(std::FILE* err) {
  std::fprintf(err, "fenu-bridge-register: out of memory\n");
  return WE_REGISTER_REFUSED;
}

const char* scope_name(int scope) {
  return scope == WE_SCOPE_SYSTEM ? "system" : "user";
}

bool push(UTF8String* text, const char* part) {
  return UTF8String_pushText(text, part, 0);
}

// Empty text counts as written without calling fwrite; otherwise a short write is a failure.
bool write_text(std::FILE* out, const UTF8String* text) {
  return text->length == 0 || std::fwrite(text->data, 1, text->length, out) == text->length;
}

const VerbRow* verb_of(const char* name) {
  for (const VerbRow& row : kVerbs) {
    if (strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// An option the verb does not take, or null.
const char* stray_option(const we_cli* cli, const VerbRow* verb) {
  // Only options actually given are checked, in kOptions order, so the stray option named is the
  // earliest one in that table. For example, "uninstall --json" returns "--json".
  for (size_t i = 0; i < cli->option_count; ++i) {
    if (!cli->values[i].given || strcmp(cli->options[i].name, "--help") == 0) continue;
    bool allowed = false;
    for (const char* name : verb->allowed) {
      if (name && strcmp(name, cli->options[i].name) == 0) allowed = true;
    }
    if (!allowed) return cli->options[i].name;
  }
  return nullptr;
}

// The browsers to act on: those named, or every browser of the scope (for install, every one whose family has
// ids). 0, or 1 for usage (problem and offending set).
int choose_browsers(const we_cli* cli, Verb verb, int scope, bool selected[WE_BROWSER_COUNT], const char** problem,
                    const char** offending) {
  // we_cli_browsers fills selected from --browser and reports whether any browser was named. An
  // unknown name is a usage fault, with offending set by that call.
  bool named = false;
  if (we_cli_browsers(cli, selected, &named, offending) != 0) {
    *problem = "unknown browser";
    return 1;
  }
  const we_cli_values* chromium_ids = we_cli_get(cli, "--extension-id");
  const we_cli_values* firefox_ids = we_cli_get(cli, "--firefox-id");
  for (size_t i = 0; i < WE_BROWSER_COUNT; ++i) {
    const we_browser& browser = we_browsers[i];
    bool has_ids = browser.family == WE_FAMILY_FIREFOX ? firefox_ids->count > 0 : chromium_ids->count > 0;
    bool reportable = false;
    // unplaced is a reason text when the browser has no place for this scope, otherwise null.
    const char* unplaced = we_registration_unplaced(&browser, scope, &reportable);
    if (!named) {
      // Without --browser, uninstall and status take every browser that has a place, while install
      // takes only those whose family also got ids. Install with only --extension-id therefore
      // leaves firefox out without a message.
      selected[i] = (verb != kInstall || has_ids) && !unplaced;
      continue;
    }
    // A browser named on the command line is an error, not silently skipped, when it cannot be
    // placed or, for install, has no ids for its family.
    if (!selected[i]) continue;
    // status may report such a browser as having no folder.
    if (unplaced && (verb != kStatus || !reportable)) {
      *problem = unplaced;
      *offending = browser.name;
      return 1;
    }
    if (verb == kInstall && !has_ids) {
      *problem = browser.family == WE_FAMILY_FIREFOX ? "firefox needs --firefox-id"
                                                     : "a Chromium-family browser needs --extension-id";
      *offending = browser.name;
      return 1;
    }
  }
  return 0;
}

// Every given id is validated before the at-least-one rule is applied, and the first malformed id
// ends the check with a usage fault.
int check_ids(const we_cli* cli, std::FILE* err) {
  const we_cli_values* chromium_ids = we_cli_get(cli, "--extension-id");
  const we_cli_values* firefox_ids = we_cli_get(cli, "--firefox-id");
  for (size_t v = 0; v < chromium_ids->count; ++v) {
    const char* id = chromium_ids->items[v];
    if (!we_chromium_id_valid(id, strlen(id))) {
      return usage(err, "malformed extension id (32 letters a-p)", id);
    }
  }
  for (size_t v = 0; v < firefox_ids->count; ++v) {
    const char* id = firefox_ids->items[v];
    if (!we_firefox_id_valid(id, strlen(id))) {
      return usage(err, "malformed Firefox add-on id (name@domain or {GUID})", id);
    }
  }
  if (chromium_ids->count == 0 && firefox_ids->count == 0) {
    return usage(err, "install needs --extension-id or --firefox-id", nullptr);
  }
  return WE_REGISTER_OK;
}

// Where a registration lives: its file, or on Windows its key.
const char* place_of(const we_registration* registration) {
  return registration->key ? registration->key : registration->file;
}

void report_failure(std::FILE* err, const we_registration* registration, const we_registration_result& result) {
  // When result.file is set, it names the exact file a step failed on and takes precedence over
  // the registration's place.
  const char* place = result.file ? result.file : place_of(registration);
  // A manifest that belongs to another host is left in place and reported without any errno text.
  if (result.outcome == WE_REGISTRATION_FOREIGN) {
    std::fprintf(err, "fenu-bridge-register: %s: %s belongs to another host; left alone\n", registration->browser->name,
                 place);
    return;
  }
  std::fprintf(err, "fenu-bridge-register: %s: %s: %s failed: %s\n", registration->browser->name, place, result.step,
               strerror(result.error));
}

int install_one(std::FILE* out, std::FILE* err, const we_registration* registration, const char* host,
                const we_cli* cli) {
  // Only the ids of the browser's own family go into its manifest. choose_browsers has already
  // ensured that this list is not empty for a browser being installed.
  const we_cli_values* ids =
      we_cli_get(cli, registration->browser->family == WE_FAMILY_FIREFOX ? "--firefox-id" : "--extension-id");
  UTF8String text;
  UTF8String_init(&text);
  auto free_text = we_scope_exit([&] { UTF8String_destroy(&text); });
  // Any build failure here is reported as out of memory.
  if (!we_manifest_build(&text, registration->browser->family, host, ids->items, ids->count)) {
    return out_of_memory(err);
  }
  we_registration_result result;
  we_registration_write(&result, registration, text.data, text.length);
  // A fresh write and an identical existing manifest both count as success. A non-null target adds
  // a manifest= field to the line.
  if (result.outcome == WE_REGISTRATION_WRITTEN || result.outcome == WE_REGISTRATION_UNCHANGED) {
    std::fprintf(out, "%s %s %s", result.outcome == WE_REGISTRATION_WRITTEN ? "installed" : "unchanged",
                 registration->browser->name, place_of(registration));
    if (registration->target) std::fprintf(out, " manifest=%s", registration->target);
    std::fputc('\n', out);
    return WE_REGISTER_OK;
  }
  report_failure(err, registration, result);
  return WE_REGISTER_REFUSED;
}

int uninstall_one(std::FILE* out, std::FILE* err, const we_registration* registration) {
  we_registration_result result;
  we_registration_remove(&result, registration);
  // Both a removal and finding nothing to remove succeed, so uninstall can be repeated.
  if (result.outcome == WE_REGISTRATION_REMOVED || result.outcome == WE_REGISTRATION_NOTHING) {
    std::fprintf(out, "%s %s %s\n", result.outcome == WE_REGISTRATION_REMOVED ? "removed" : "absent",
                 registration->browser->name, place_of(registration));
    if (result.manifest_removed) std::fprintf(out, "removed manifest %s\n", registration->file);
    return WE_REGISTER_OK;
  }
  report_failure(err, registration, result);
  return WE_REGISTER_REFUSED;
}

// Only these three states make status exit with WE_REGISTER_REFUSED; any other state leaves the
// exit code alone.
bool status_is_bad(int state) {
  return state == WE_REGISTRATION_INVALID || state == WE_REGISTRATION_HOST_UNUSABLE ||
         state == WE_REGISTRATION_UNREADABLE;
}

int run(const VerbRow* verb, const we_cli* cli, std::FILE* out, std::FILE* err) {
  // Every usage fault is found before any file-system work, in this order: stray options, scope,
  // ids, browsers, then the host.
  if (const char* stray = stray_option(cli, verb)) return usage(err, "option not taken by this verb", stray);
  we_register_places places{};
  const char* problem = nullptr;
  if (we_cli_places(cli, &places, &problem) != 0) return usage(err, problem, nullptr);
  if (verb->verb == kInstall) {
    int ids = check_ids(cli, err);
    if (ids != WE_REGISTER_OK) return ids;
  }
  bool selected[WE_BROWSER_COUNT];
  const char* offending = nullptr;
  if (choose_browsers(cli, verb->verb, places.scope, selected, &problem, &offending) != 0) {
    return usage(err, problem, offending);
  }

  char* host = nullptr;
  // host is freed on every return, whether it came from --host or from we_program_sibling.
  auto free_host = we_scope_exit([&] { we_free(host); });
  if (verb->verb == kInstall) {
    const we_cli_values* given = we_cli_get(cli, "--host");
    // Only one --host is allowed, and the second one given is named as offending.
    if (given->count > 1) return usage(err, "--host takes one path", given->items[1]);
    if (given->count == 1) {
      if (!we_path_absolute(given->items[0])) return usage(err, "--host must be an absolute path", given->items[0]);
      // The given path is copied, so host always points to memory this function releases,
      // whichever branch filled it.
      host = static_cast<char*>(we_malloc(strlen(given->items[0]) + 1));
      if (!host) return out_of_memory(err);
      memcpy(host, given->items[0], strlen(given->items[0]) + 1);
    } else {
      // Without --host, the host is looked for next to this program under the name fenu-bridge.
      host = we_program_sibling("fenu-bridge");
      if (!host) {
        std::fprintf(err, "fenu-bridge-register: cannot find the folder of this program; give --host PATH\n");
        return WE_REGISTER_REFUSED;
      }
    }
    // The path, given or found, must name an executable file before any manifest is written.
    if (!we_host_executable(host)) {
      std::fprintf(err, "fenu-bridge-register: %s is not an executable file; give --host PATH\n", host);
      return WE_REGISTER_REFUSED;
    }
    // places.host borrows host, which stays valid until run returns.
    places.host = host;
  }

  // --json can be set only with status here, because stray_option has already refused it for the
  // other verbs.
  bool json = verb->verb == kStatus && we_cli_get(cli, "--json")->given;
  JsonArray entries;
  JsonArray_init(&entries);
  auto free_entries = we_scope_exit([&] { JsonArray_destroy(&entries); });
  int status = WE_REGISTER_OK;
  // Browsers are handled in table order. status keeps the last non-OK result, so one failed
  // browser makes the exit code non-zero while the others are still processed.
  for (size_t i = 0; i < WE_BROWSER_COUNT; ++i) {
    if (!selected[i]) continue;
    we_registration registration;
    we_registration_init(&registration);
    // Each registration is destroyed at the end of its own iteration, including the early returns.
    auto destroy = we_scope_exit([&] { we_registration_destroy(&registration); });
    if (we_registration_inspect(&registration, &we_browsers[i], &places) != 0) return out_of_memory(err);
    int one = WE_REGISTER_OK;
    if (verb->verb == kInstall) {
      one = install_one(out, err, &registration, host, cli);
    } else if (verb->verb == kUninstall) {
      one = uninstall_one(out, err, &registration);
    } else if (json) {
      JsonValue entry;
      JsonValue_init(&entry);
      // The entry is still owned here until JsonArray_appendMove succeeds, which is why it is
      // destroyed on failure.
      if (!JsonValue_setObject(&entry) || !we_registration_to_json(&registration, places.scope, entry.object) ||
          !JsonArray_appendMove(&entries, &entry)) {
        JsonValue_destroy(&entry);
        return out_of_memory(err);
      }
      if (status_is_bad(registration.state)) one = WE_REGISTER_REFUSED;
    } else {
      UTF8String line;
      UTF8String_init(&line);
      auto free_line = we_scope_exit([&] { UTF8String_destroy(&line); });
      // Each line is built fully in memory and then written in one call, so a memory failure
      // prints no partial line.
      if (!we_registration_describe(&registration, places.scope, &line) || !UTF8String_pushByte(&line, '\n')) {
        return out_of_memory(err);
      }
      if (!write_text(out, &line)) return WE_REGISTER_REFUSED;
      if (status_is_bad(registration.state)) one = WE_REGISTER_REFUSED;
    }
    if (one != WE_REGISTER_OK) status = one;
  }
  // The JSON is written only after every browser has been inspected, as one document with "scope"
  // and "registrations". A failure on the way prints none of it.
  if (json) {
    JsonObject document;
    JsonObject_init(&document);
    JsonValue list;
    JsonValue_init(&list);
    UTF8String text;
    UTF8String_init(&text);
    auto free_document = we_scope_exit([&] {
      UTF8String_destroy(&text);
      JsonValue_destroy(&list);
      JsonObject_destroy(&document);
    });
    if (!JsonObject_appendString(&document, "scope", scope_name(places.scope), 0) ||
        !JsonValue_adoptArray(&list, &entries) || !JsonObject_appendMove(&document, "registrations", &list) ||
        !JsonObject_toString(&document, &text) || !UTF8String_pushByte(&text, '\n')) {
      return out_of_memory(err);
    }
    if (!write_text(out, &text)) return WE_REGISTER_REFUSED;
  }
  // A buffered write error shows up only at this flush, and it then overrides the per-browser
  // status.
  if (std::fflush(out) != 0) return WE_REGISTER_REFUSED;
  return status;
}

}  // namespace

bool we_registration_describe(const we_registration* registration, int scope, UTF8String* text) {
  if (!push(text, registration->browser->name) || !push(text, " ") || !push(text, scope_name(scope)) ||
      !push(text, " ") || !push(text, we_registration_state_name(registration->state))) {
    return false;
  }
  // A browser with no folder has no place to name, so the line ends after the state.
  if (registration->state == WE_REGISTRATION_NO_FOLDER) return true;
  if (!push(text, " ") || !push(text, place_of(registration))) return false;
  if (registration->key && registration->file && (!push(text, " manifest=") || !push(text, registration->file))) {
    return false;
  }
  const we_manifest& manifest = registration->manifest;
  switch (registration->state) {
    case WE_REGISTRATION_VALID:
    case WE_REGISTRATION_HOST_UNUSABLE: {
      if (!push(text, " host=") || !push(text, manifest.path)) return false;
      if (registration->state == WE_REGISTRATION_HOST_UNUSABLE) return true;
      if (!push(text, " ids=")) return false;
      for (size_t i = 0; manifest.allowed && i < manifest.allowed->count; ++i) {
        size_t length = 0;
        const char* id = we_manifest_allowed_id(&manifest, i, &length);
        // Ids are copied with their length, since Chromium ids point into an origin and are not
        // NUL-terminated.
        if ((i > 0 && !push(text, ",")) || !UTF8String_pushText(text, id, length)) return false;
      }
      return true;
    }
    case WE_REGISTRATION_INVALID:
      return push(text, " reason=") && push(text, we_manifest_fault_name(manifest.fault));
    case WE_REGISTRATION_UNREADABLE:
      return push(text, " error=") && push(text, strerror(registration->error));
    default:
      return true;
  }
}

// Carries the same information as we_registration_describe, as members: "key" plus an optional
// "manifest" for key registrations, "file" otherwise, and "ids" as an array.
bool we_registration_to_json(const we_registration* registration, int scope, JsonObject* object) {
  if (!JsonObject_appendString(object, "browser", registration->browser->name, 0) ||
      !JsonObject_appendString(object, "scope", scope_name(scope), 0) ||
      !JsonObject_appendString(object, "state", we_registration_state_name(registration->state), 0)) {
    return false;
  }
  if (registration->state == WE_REGISTRATION_NO_FOLDER) return true;
  if (registration->key) {
    if (!JsonObject_appendString(object, "key", registration->key, 0) ||
        (registration->file && !JsonObject_appendString(object, "manifest", registration->file, 0))) {
      return false;
    }
  } else if (!JsonObject_appendString(object, "file", registration->file, 0)) {
    return false;
  }
  const we_manifest& manifest = registration->manifest;
  switch (registration->state) {
    case WE_REGISTRATION_VALID:
    case WE_REGISTRATION_HOST_UNUSABLE: {
      if (!JsonObject_appendString(object, "host", manifest.path, 0)) return false;
      JsonArray ids;
      JsonArray_init(&ids);
      JsonValue list;
      JsonValue_init(&list);
      auto cleanup = we_scope_exit([&] {
        JsonValue_destroy(&list);
        JsonArray_destroy(&ids);
      });
      for (size_t i = 0; manifest.allowed && i < manifest.allowed->count; ++i) {
        size_t length = 0;
        const char* id = we_manifest_allowed_id(&manifest, i, &length);
        if (!JsonArray_appendString(&ids, id, length)) return false;
      }
      return JsonValue_adoptArray(&list, &ids) && JsonObject_appendMove(object, "ids", &list);
    }
    case WE_REGISTRATION_INVALID:
      if (!JsonObject_appendString(object, "reason", we_manifest_fault_name(manifest.fault), 0)) return false;
      // For FOREIGN the other host's name is added. we_manifest_read stores name before it detects
      // FOREIGN, so the name is set in that case.
      return manifest.fault != WE_MANIFEST_FOREIGN || JsonObject_appendString(object, "name", manifest.name, 0);
    case WE_REGISTRATION_UNREADABLE:
      return JsonObject_appendString(object, "error", strerror(registration->error), 0);
    default:
      return true;
  }
}

int we_register_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  // argv[1] must be the verb. --help or -h in that position prints usage to out and succeeds.
  if (argc < 2 || !argv) return usage(err, "no verb", nullptr);
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    print_usage(out);
    return WE_REGISTER_OK;
  }
  const VerbRow* verb = verb_of(argv[1]);
  if (!verb) return usage(err, "unknown verb", argv[1]);
  we_cli cli;
  auto destroy = we_scope_exit([&] { we_cli_destroy(&cli); });
  // Options are parsed from argv[2] on. A result of -2 means out of memory; any other non-zero
  // result is a usage fault described by cli.problem and cli.offending.
  int parsed = we_cli_parse(&cli, kOptions, sizeof kOptions / sizeof kOptions[0], argc, argv, 2);
  if (parsed == -2) return out_of_memory(err);
  if (parsed != 0) return usage(err, cli.problem, cli.offending);
  // --help after a verb takes precedence over every later check, even over options that the verb
  // does not take.
  if (we_cli_get(&cli, "--help")->given) {
    print_usage(out);
    return WE_REGISTER_OK;
  }
  return run(verb, &cli, out, err);
}
