/*
 * Runs the doctor: parses the options, then runs the checks in a fixed order (registrations, a
 * host start with a version request, PC/SC on a bounded thread, the key store) and prints one line
 * per check or one JSON document. Every check appends to one Report of fixed capacity; any check
 * may set its out_of_memory flag, which skips the checks still to come and makes the run fail. The
 * registrations are inspected first because the host path and origin are taken from the first
 * valid one. The PC/SC checks fill a Report of their own inside a PcscOutcome, which is copied
 * back only when the bounded run finishes in time.
 */
#include "register/doctor_tool.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/clock.h"
#include "foundation/platform.h"
#include "foundation/scope.h"
#include "host/version.h"
#include "json/json.h"
#include "pcsc/readers.h"
#include "register/cli.h"
#include "register/doctor_run.h"
#include "register/register_tool.h"

namespace {

// Printed to out on --help, and to err after every usage problem.
constexpr const char* kUsage =
    "usage: fenu-bridge-doctor [--browser NAME...] [--user|--system] [--host PATH] [--extension-id ID] [--json]\n"
    "  Checks, without changing anything, what the host needs: each browser's registration (as\n"
    "  fenu-bridge-register status), the host answering a version request when started as a browser starts it,\n"
    "  the PC/SC service with its readers and cards, and the Secret Service with the signing fallback key, the\n"
    "  bootstrap record and the envelope keys (ids, kinds, states and dates only). One line per check:\n"
    "  ok, warn or FAIL, and for a failure what to do. --json prints one JSON document instead.\n"
    "  --host defaults to the host of the first valid registration, else the fenu-bridge beside this program;\n"
    "  --extension-id (32 letters a-p) to the first id registered.\n"
    "  Required: a registration, a host that answers, a PC/SC service, the Secret Service unlocked, an admissible\n"
    "  signing fallback key or an admissible key-form bootstrap record, and an admissible envelope key.\n"
    "  Exit status: 0 when nothing failed (warnings allowed), 1 when a check failed, 2 usage.\n";

// The true entries are the options the usage shows with a value.
constexpr we_cli_option kOptions[] = {
    {"--browser", true}, {"--host", true},  {"--extension-id", true}, {"--user", false},
    {"--system", false}, {"--json", false}, {"--help", false},
};

// Verdicts index kVerdictNames; only kFail makes the run fail.
enum Verdict : int { kOk = 0, kWarn = 1, kFail = 2 };
constexpr const char* kVerdictNames[] = {"ok", "warn", "FAIL"};

constexpr size_t kNameSize = 96;
constexpr size_t kDetailSize = 1024;
constexpr size_t kFixSize = 512;
constexpr size_t kEnvelopeShown = 32;
// Room for one check per browser, for every shown envelope key, and 16 for the rest; those others
// add at most 8 (the registration summary, the host, two PC/SC, three key-store checks and the
// "more not checked" line).
constexpr size_t kCheckCapacity = WE_BROWSER_COUNT + kEnvelopeShown + 16;

// Bounds of the host start: an answer and the exit within this, else the host is killed.
constexpr int64_t kHostDeadlineMs = 5000;
// What does not fit in a capture is dropped and flagged; an overflowing output is judged a cut
// frame.
constexpr size_t kHostOutputMax = 65536;
constexpr size_t kHostLogMax = 16384;
// judge_reply expects its id "1.a" back in the answer.
constexpr char kVersionRequest[] = R"({"i":"1.a","c":10})";

// Plain fixed buffers, so a Check is copied byte for byte out of a PcscOutcome.
struct Check {
  char name[kNameSize];
  int verdict;
  char detail[kDetailSize];
  char fix[kFixSize];
};

// capacity is the length of checks; count never exceeds it.
struct Report {
  Check* checks;
  size_t count;
  bool out_of_memory;
  size_t capacity;
};

// Returned by value, so .text stays alive to the end of the call that uses it, and add copies it
// there.
struct FixText {
  char text[96];
};

// "start the PC/SC service (pcscd)", naming the platform's service.
FixText pcsc_fix(const char* verb) {
  FixText fix;
  snprintf(fix.text, sizeof fix.text, "%s the PC/SC service (%s)", verb, we_doctor_platform_wording.pcsc_service);
  return fix;
}

// Appends a check; texts are cut to their buffers. Null when the report is full.
Check* add(Report* report, int verdict, const char* name, const char* fix, const char* format, ...)
    WE_PRINTF_LIKE(5, 6);

// The fix and the detail are copied, so the arguments may be temporaries; when the report is full
// the check is dropped without notice.
Check* add(Report* report, int verdict, const char* name, const char* fix, const char* format, ...) {
  if (report->count == report->capacity) return nullptr;
  Check* check = &report->checks[report->count++];
  snprintf(check->name, sizeof check->name, "%s", name);
  check->verdict = verdict;
  // A null fix is stored as an empty text, which both printers treat as having no fix.
  snprintf(check->fix, sizeof check->fix, "%s", fix ? fix : "");
  va_list args;
  va_start(args, format);
  vsnprintf(check->detail, sizeof check->detail, format, args);
  va_end(args);
  return check;
}

// Returns the usage status, so callers can return its result directly.
int usage(std::FILE* err, const char* problem, const char* offending) {
  if (offending) {
    std::fprintf(err, "fenu-bridge-doctor: %s: %s\n%s", problem, offending, kUsage);
  } else {
    std::fprintf(err, "fenu-bridge-doctor: %s\n%s", problem, kUsage);
  }
  return WE_DOCTOR_USAGE;
}

// ---- registrations ----

struct Registrations {
  we_registration items[WE_BROWSER_COUNT];
  // Marks the browsers that were inspected; the items of the others stay in their initial state
  // and must not be taken as a source.
  bool checked[WE_BROWSER_COUNT];
};

// Destroys every item, inspected or not, so main initializes all of them first.
void registrations_destroy(Registrations* r) {
  for (auto& item : r->items) we_registration_destroy(&item);
}

// A failed inspect or description counts as out of memory and ends the loop at once, without the
// summary check.
void check_registrations(Report* report, Registrations* r, const bool selected[WE_BROWSER_COUNT],
                         const we_register_places* places) {
  bool any_valid = false;
  for (size_t i = 0; i < WE_BROWSER_COUNT; ++i) {
    if (!selected[i]) continue;
    const we_browser& browser = we_browsers[i];
    we_registration* registration = &r->items[i];
    if (we_registration_inspect(registration, &browser, places) != 0) {
      report->out_of_memory = true;
      return;
    }
    r->checked[i] = true;
    UTF8String text;
    UTF8String_init(&text);
    auto free_text = we_scope_exit([&] { UTF8String_destroy(&text); });
    if (!we_registration_describe(registration, places->scope, &text)) {
      report->out_of_memory = true;
      return;
    }
    // The description starts with the browser and scope, which the check's name already gives.
    const char* detail = reinterpret_cast<const char*>(text.data) + strlen(browser.name) + 1;
    char name[kNameSize];
    snprintf(name, sizeof name, "registration %s", browser.name);
    char fix[kFixSize];
    // The fix repeats the doctor's scope and uses the id option of the browser's family.
    const char* scope_flag = places->scope == WE_SCOPE_SYSTEM ? " --system" : "";
    const char* id_flag = browser.family == WE_FAMILY_FIREFOX ? "--firefox-id" : "--extension-id";
    snprintf(fix, sizeof fix, "fenu-bridge-register install --browser %s%s %s ID", browser.name, scope_flag, id_flag);
    // Valid is ok; absent and no folder only warn; every other state fails, each with its own fix.
    switch (registration->state) {
      case WE_REGISTRATION_VALID:
        any_valid = true;
        add(report, kOk, name, nullptr, "%s", detail);
        break;
      case WE_REGISTRATION_ABSENT:
        add(report, kWarn, name, fix, "%s", detail);
        break;
      case WE_REGISTRATION_NO_FOLDER:
        add(report, kWarn, name, "register it per user (--user)", "%s", detail);
        break;
      case WE_REGISTRATION_HOST_UNUSABLE: {
        char host_fix[kFixSize];
        snprintf(
            host_fix, sizeof host_fix,
            "install fenu-bridge at that path, or run fenu-bridge-register install --browser %s%s %s ID --host PATH",
            browser.name, scope_flag, id_flag);
        add(report, kFail, name, host_fix, "%s (not an executable file)", detail);
        break;
      }
      case WE_REGISTRATION_INVALID:
        // A manifest of another host gets a different fix, since registering over it is not the
        // way out.
        if (registration->manifest.fault == WE_MANIFEST_FOREIGN) {
          add(report, kFail, name, "the file belongs to another host: remove or rename it, then register", "%s",
              detail);
        } else {
          add(report, kFail, name, fix, "%s", detail);
        }
        break;
      default:
        add(report, kFail, name, "make the file readable, or remove it and register again", "%s", detail);
        break;
    }
  }
  // Also reached when no browser was selected at all, which then fails as well.
  if (!any_valid) {
    add(report, kFail, "registration", "fenu-bridge-register install --extension-id ID (or --firefox-id ID)",
        "no browser has a valid registration of the host");
  }
}

// ---- the host, started as a browser starts it ----

using Capture = we_doctor_capture;

// The first "event=NAME" of a line of the host's log with severity=error, copied into out; empty when none.
void first_error_event(const Capture* log, char* out, size_t size) {
  // The log need not end in a NUL: lines are found with memchr within log->length, and a last line
  // without a newline is still read. For "event=pcsc_down severity=error\n", out becomes
  // "pcsc_down".
  out[0] = '\0';
  const char* text = reinterpret_cast<const char*>(log->data);
  size_t at = 0;
  while (at < log->length) {
    const char* line = text + at;
    const char* end = static_cast<const char*>(memchr(line, '\n', log->length - at));
    size_t line_length = end ? static_cast<size_t>(end - line) : log->length - at;
    at += line_length + 1;
    // Only lines that start with "event=" count; severity=error may appear anywhere in the rest.
    if (line_length < 6 || strncmp(line, "event=", 6) != 0) continue;
    bool error = false;
    for (size_t i = 0; i + 14 <= line_length; ++i) {
      if (strncmp(line + i, "severity=error", 14) == 0) error = true;
    }
    if (!error) continue;
    // The name ends at the first blank or the line's end and is cut to size - 1 bytes, keeping
    // room for the NUL; with size 64, at most 63.
    size_t name = 0;
    while (6 + name < line_length && line[6 + name] != ' ' && name + 1 < size) ++name;
    memcpy(out, line + 6, name);
    out[name] = '\0';
    return;
  }
}

// The one frame of the reply, checked: 0 with the version in version_out, or a reason.
const char* judge_reply(const Capture* out, char* version_out, size_t size) {
  // A frame is a 4-byte little-endian length and that many bytes of JSON. Bytes 12 00 00 00
  // followed by 18 bytes give length 18 against 22 bytes in all: one whole frame.
  version_out[0] = '\0';
  if (out->length == 0) return "wrote nothing";
  if (out->length < 4) return "wrote a cut frame";
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(out->data[i]) << (8 * i);
  // An overflowed capture dropped bytes, so a length that seems to match is not trusted either.
  if (out->overflow || length > out->length - 4) return "wrote a cut frame";
  if (length < out->length - 4) return "wrote more than one frame";
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, out->data + 4, length);
  JsonValue* reply = nullptr;
  auto free_reply = we_scope_exit([&] { JsonValue_free(reply); });
  if (!JsonValue_parse(&reply, true, &stream) || JsonByteStream_skipWhitespace(&stream) || reply->kind != JSON_OBJECT) {
    return "answered something that is not a JSON object";
  }
  // All three version fields must be strings, but only the contract has to match; the version
  // itself is reported.
  JsonValue id, ver, contract, minimum;
  if (!JsonObject_getValue(reply->object, &id, "i") || id.kind != JSON_STRING ||
      !UTF8String_matches(id.string, "1.a")) {
    return "answered without the request's id";
  }
  if (!JsonObject_getValue(reply->object, &ver, "verNat") || ver.kind != JSON_STRING ||
      !JsonObject_getValue(reply->object, &contract, "contractNat") || contract.kind != JSON_STRING ||
      !JsonObject_getValue(reply->object, &minimum, "minimumExtensionForBridge") || minimum.kind != JSON_STRING) {
    return "answered something other than its version";
  }
  if (!UTF8String_matches(contract.string, WE_CONTRACT_VERSION)) return "speaks another contract version";
  // At most 32 bytes are copied, which fits the caller's 40-byte buffer with its NUL.
  snprintf(version_out, size, "%.*s", static_cast<int>(ver.string->length > 32 ? 32 : ver.string->length),
           reinterpret_cast<const char*>(ver.string->data));
  return nullptr;
}

// path points into the command line, a registration or the sibling path, all of which outlive
// check_host in main.
struct HostChoice {
  const char* path;      // borrowed
  char origin[64];       // "chrome-extension://ID/" or the Firefox add-on id
  const char* manifest;  // Firefox: the manifest's path (argv[1]); null for the Chromium form
  const char* origin_source;
};

// The argv has two forms: for Firefox the manifest path and then the add-on id; for Chromium the
// origin and then the platform's extra argument. The fourth entry stays null to end the list.
void check_host(Report* report, const HostChoice* choice) {
  const char* name = "host start";
  if (!we_host_executable(choice->path)) {
    add(report, kFail, name, "install fenu-bridge there, or give --host PATH and register it again",
        "%s is not an executable file", choice->path);
    return;
  }
  const char* argv[4] = {choice->path, nullptr, nullptr, nullptr};
  if (choice->manifest) {
    argv[1] = choice->manifest;
    argv[2] = choice->origin;
  } else {
    argv[1] = choice->origin;
    argv[2] = we_doctor_chromium_extra;
  }
  // Zeroed, so started, timed_out, crashed and both capture lengths begin as false and 0.
  we_doctor_host_run run{};
  run.out.data = static_cast<uint8_t*>(we_malloc(kHostOutputMax));
  run.log.data = static_cast<uint8_t*>(we_malloc(kHostLogMax));
  auto free_run = we_scope_exit([&] {
    we_free(run.out.data);
    we_free(run.log.data);
  });
  if (!run.out.data || !run.log.data) {
    report->out_of_memory = true;
    return;
  }
  run.out.capacity = kHostOutputMax;
  run.log.capacity = kHostLogMax;
  // With the 18-byte request, length 18 gives the prefix bytes 12 00 00 00 and a 22-byte frame.
  uint8_t frame[4 + sizeof kVersionRequest - 1];
  uint32_t length = sizeof kVersionRequest - 1;
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  memcpy(frame + 4, kVersionRequest, length);
  we_doctor_run_host(argv, frame, sizeof frame, kHostDeadlineMs, &run);
  // Nothing else in run is meaningful when the host never started.
  if (!run.started) {
    add(report, kFail, name, "check the system's process and file limits", "%s could not be started: %s", choice->path,
        run.start_error);
    return;
  }
  // Both are read before the branches, so a killed host's report still says what it wrote before
  // it was killed.
  char event[64];
  first_error_event(&run.log, event, sizeof event);
  char version[40];
  const char* fault = judge_reply(&run.out, version, sizeof version);
  // The time-out is judged first, then a crash, then the exit and the reply, and only a clean run
  // reaches the version.
  if (run.timed_out) {
    add(report, kFail, name, "the host hangs: check its log (standard error) and the PC/SC service",
        "%s (%s) %s and did not exit within %lld ms; killed", choice->path, choice->origin_source,
        fault ? fault : "answered", static_cast<long long>(kHostDeadlineMs));
    return;
  }
  if (run.crashed) {
    add(report, kFail, name, "the host crashes: reinstall it, or report the crash", "%s (%s) ended by %s", choice->path,
        choice->origin_source, run.crash);
    return;
  }
  int code = run.exit_code;
  if (code != 0 || fault) {
    char host_needs_pcsc[96];
    snprintf(host_needs_pcsc, sizeof host_needs_pcsc, "the host needs a PC/SC service at start: start %s",
             we_doctor_platform_wording.pcsc_service);
    // The log event picks the fix: a host that could not reach PC/SC is sent to the service,
    // anything else to a manual run.
    const char* fix = strcmp(event, "fatal_pcsc_unavailable") == 0
                          ? host_needs_pcsc
                          : "run the host by hand (fenu-bridge-client) and read its log";
    // Exit 127 with nothing in the log gets the cannot-be-executed fix instead, overriding the
    // other two.
    if (code == 127 && run.log.length == 0) fix = "the file cannot be executed (interpreter or format)";
    // A detail reads, for example, "exited 1, wrote nothing, log: fatal_pcsc_unavailable"; the
    // optional parts vanish as empty texts.
    add(report, kFail, name, fix, "%s (%s) exited %d%s%s%s%s", choice->path, choice->origin_source, code,
        fault ? ", " : "", fault ? fault : "", event[0] ? ", log: " : "", event);
    return;
  }
  // A different version only warns: the host works but comes from another release.
  int verdict = strcmp(version, WE_BRIDGE_VERSION) == 0 ? kOk : kWarn;
  char mismatch[64] = "";
  if (verdict != kOk) snprintf(mismatch, sizeof mismatch, " (this doctor's is %s)", WE_BRIDGE_VERSION);
  add(report, verdict, name, verdict == kOk ? nullptr : "install the host and tools of one release",
      "%s (%s) answered version %s%s and exited 0", choice->path, choice->origin_source, version, mismatch);
}

// ---- PC/SC ----

void check_pcsc(Report* report, we_pcsc_adapter* adapter) {
  // check_pcsc_bounded passes its adapter through, and a null one counts as out of memory.
  if (!adapter) {
    report->out_of_memory = true;
    return;
  }
  we_pcsc_result result{};
  adapter->establish(&result, adapter);
  // A failed establish leaves nothing to release, so the release guard is set up only after it
  // succeeds.
  if (result.kind != WE_PCSC_OK) {
    add(report, kFail, "pcsc service", pcsc_fix("start").text, "no PC/SC service answers (%s: 0x%08llX)",
        result.operation ? result.operation : "establish_context", static_cast<unsigned long long>(result.pcsc_code));
    return;
  }
  // Runs at every later return, so the context is released on each path.
  auto release = we_scope_exit([&] {
    we_pcsc_result released{};
    adapter->release(&released, adapter);
  });
  we_reader_list* list = nullptr;
  result = we_pcsc_result{};
  adapter->list(&result, adapter, &list);
  if (result.kind != WE_PCSC_OK || !list) {
    add(report, kFail, "pcsc service", pcsc_fix("restart").text, "the reader list failed (0x%08llX)",
        static_cast<unsigned long long>(result.pcsc_code));
    return;
  }
  add(report, kOk, "pcsc service", nullptr, "the PC/SC service answers");
  if (list->count == 0) {
    add(report, kWarn, "pcsc readers", "attach a smart-card reader", "no reader attached");
    return;
  }
  // The readers are joined as "name (card), name (empty)"; the detail lists them only as far as
  // they fit.
  char detail[kDetailSize];
  size_t used = 0;
  size_t cards = 0;
  detail[0] = '\0';
  for (size_t i = 0; i < list->count; ++i) {
    const we_reader_info& reader = list->readers[i];
    if (reader.card_present) ++cards;
    int n = snprintf(detail + used, sizeof detail - used, "%s%s (%s)", i ? ", " : "", reader.name ? reader.name : "",
                     reader.card_present ? "card" : "empty");
    // A result of n at least the room left means the text was cut; the loop stops without moving
    // used, so the detail keeps its NUL.
    if (n < 0 || static_cast<size_t>(n) >= sizeof detail - used) break;
    used += static_cast<size_t>(n);
  }
  // Readers without any card only warn, since a card may simply not be inserted yet.
  add(report, cards ? kOk : kWarn, "pcsc readers", cards ? nullptr : "insert a card",
      "%zu reader%s, %zu with a card: %s", list->count, list->count == 1 ? "" : "s", cards, detail);
}

// A PC/SC service that is frozen (stopped, or stuck in a driver) never answers, and pcsc-lite has no deadline of
// its own: the check runs bounded, apart from the report.
constexpr int64_t kPcscDeadlineMs = 5000;
// check_pcsc adds at most two checks, so four leaves room.
constexpr size_t kPcscChecksMax = 4;

// Plain data, so we_doctor_run_bounded can copy it into its own block and back out with memcpy.
struct PcscOutcome {
  size_t count;
  bool out_of_memory;
  Check checks[kPcscChecksMax];
};

// Runs on the bounded thread and writes only into the outcome it was given, never into the
// caller's report.
void check_pcsc_apart(void* adapter, void* result) {
  auto* outcome = static_cast<PcscOutcome*>(result);
  Report own{outcome->checks, 0, false, kPcscChecksMax};
  check_pcsc(&own, static_cast<we_pcsc_adapter*>(adapter));
  outcome->count = own.count;
  outcome->out_of_memory = own.out_of_memory;
}

// False when the check was left running: the adapter is then its own until the process ends.
bool check_pcsc_bounded(Report* report, we_pcsc_adapter* adapter) {
  // Zeroed, since its bytes are copied in as the block the check starts from.
  auto* outcome = static_cast<PcscOutcome*>(we_calloc(1, sizeof(PcscOutcome)));
  if (!outcome) {
    report->out_of_memory = true;
    return true;
  }
  auto free_outcome = we_scope_exit([&] { we_free(outcome); });
  char error[128] = "";
  int status =
      we_doctor_run_bounded(check_pcsc_apart, adapter, outcome, sizeof *outcome, kPcscDeadlineMs, error, sizeof error);
  if (status == WE_DOCTOR_BOUNDED_NOT_STARTED) {
    add(report, kFail, "pcsc service", "check the machine's resources", "the check could not start (%s)", error);
    return true;
  }
  // A timed-out check may still be using the adapter, so false tells main to give the adapter up.
  if (status != WE_DOCTOR_BOUNDED_DONE) {
    add(report, kFail, "pcsc service", pcsc_fix("restart").text, "the PC/SC service does not answer within %lld s",
        static_cast<long long>(kPcscDeadlineMs / 1000));
    return false;
  }
  // The outcome's checks are copied back in order; they are dropped only if the report is full.
  if (outcome->out_of_memory) report->out_of_memory = true;
  for (size_t i = 0; i < outcome->count && i < kPcscChecksMax; ++i) {
    Check* check =
        add(report, outcome->checks[i].verdict, outcome->checks[i].name, nullptr, "%s", outcome->checks[i].detail);
    // The whole fix buffer is copied, so an empty fix stays empty.
    if (check) memcpy(check->fix, outcome->checks[i].fix, sizeof check->fix);
  }
  return true;
}

// ---- key store ----

// "2026-12-13T08:00:00Z" for milliseconds since 1970.
void date_of(uint64_t ms, char* out, size_t size) {
  // Whole seconds only: 1500 ms gives "1970-01-01T00:00:01Z". When conversion or formatting fails,
  // the raw count is shown, as in "1500 ms".
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  if (!we_doctor_utc(seconds, &parts) || strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    snprintf(out, size, "%llu ms", static_cast<unsigned long long>(ms));
  }
}

// Any state outside the three known ones is shown as "unknown".
const char* state_name(int32_t state) {
  switch (state) {
    case WE_KEY_STATE_ACTIVE:
      return "active";
    case WE_KEY_STATE_RETIRING:
      return "retiring";
    case WE_KEY_STATE_REVOKED:
      return "revoked";
    default:
      return "unknown";
  }
}

// What a record that read OK says, and whether it may be used now.
struct Judged {
  bool usable;
  char text[kDetailSize];
};

// An expires_at of 0 means no end and is shown as "never". The reason given for an inadmissible
// record is revoked, then expired, else not active yet. extra is put right after the state, as in
// "id K, active, key form (...), generation G, activated ..., expires never".
void judge_meta(const we_key_record_meta* meta, uint64_t now, const char* extra, Judged* out) {
  char activated[40], expires[40];
  date_of(meta->activated_at, activated, sizeof activated);
  if (meta->expires_at) {
    date_of(meta->expires_at, expires, sizeof expires);
  } else {
    snprintf(expires, sizeof expires, "never");
  }
  out->usable = we_key_record_admissible(meta, now, nullptr);
  const char* why = "";
  if (!out->usable) {
    if (meta->state == WE_KEY_STATE_REVOKED) {
      why = ": revoked";
    } else if (meta->expires_at && now >= meta->expires_at) {
      why = ": expired";
    } else {
      why = ": not active yet";
    }
  }
  snprintf(out->text, sizeof out->text, "id %s, %s%s, activated %s, expires %s%s", meta->id, state_name(meta->state),
           extra, activated, expires, why);
}

// The text for a read that did not give a record.
const char* status_text(we_key_store_status status) {
  switch (status) {
    case WE_KEY_STORE_NOT_FOUND:
      return "absent";
    case WE_KEY_STORE_REVOKED:
      return "revoked";
    case WE_KEY_STORE_INVALID:
      return "malformed record";
    default:
      return "unavailable";
  }
}

constexpr const char kSigningFix[] =
    "provision one: fenu-bridge-issue keygen signing --out PREFIX && fenu-bridge-provision put < PREFIX.json";
constexpr const char kEnvelopeFix[] =
    "provision one: fenu-bridge-issue keygen envelope --id ID --out PREFIX && fenu-bridge-provision put < "
    "PREFIX.json";

// The signing read also tests whether the store is reachable: an unavailable store ends the checks
// with a single fail, while any other result reports the store as up, even when the record is
// absent.
void check_keys(Report* report, const we_key_store_ops* store) {
  const we_doctor_wording& words = we_doctor_platform_wording;
  if (!we_key_store_available(store)) {
    add(report, kFail, words.key_store_check, words.key_store_missing, "no key store on this platform");
    return;
  }
  uint64_t now = we_os_wall_ms();
  we_signing_key signing;
  we_key_store_status signing_status = store->read_signing(store->context, nullptr, &signing);
  Judged fallback{};
  if (signing_status == WE_KEY_STORE_OK) judge_meta(&signing.meta, now, "", &fallback);
  // The signing record and its key material are wiped before the checks go on; only the judged
  // text is kept.
  we_public_key_clear(&signing.key);
  memset(&signing, 0, sizeof signing);
  if (signing_status == WE_KEY_STORE_UNAVAILABLE) {
    add(report, kFail, words.key_store_check, words.key_store_down, "%s", words.key_store_down_detail);
    return;
  }
  add(report, kOk, words.key_store_check, nullptr, "%s", words.key_store_up_detail);

  we_bootstrap_record bootstrap;
  we_key_store_status bootstrap_status = store->read_bootstrap(store->context, &bootstrap);
  Judged current{};
  bool key_form = false;
  if (bootstrap_status == WE_KEY_STORE_OK) {
    // Only version 1 is the key form, which reads the card's signing key.
    key_form = bootstrap.version == 1;
    char extra[96];
    snprintf(extra, sizeof extra, ", %s, generation %s",
             key_form ? "key form (reads the card's signing key)" : "identity form", bootstrap.generation);
    judge_meta(&bootstrap.meta, now, extra, &current);
  }
  memset(&bootstrap, 0, sizeof bootstrap);
  // An admissible key-form record lets a missing or inadmissible fallback key drop to a warning,
  // since the usage requires one of the two.
  bool card_key = bootstrap_status == WE_KEY_STORE_OK && current.usable && key_form;

  const char* name = "signing key fallback";
  if (signing_status == WE_KEY_STORE_OK) {
    // Usable fallback: ok; otherwise warn when the card key covers it, else fail.
    int verdict = fallback.usable ? kOk : (card_key ? kWarn : kFail);
    add(report, verdict, name, fallback.usable ? nullptr : kSigningFix, "%s", fallback.text);
  } else {
    int verdict = card_key ? kWarn : kFail;
    add(report, verdict, name, kSigningFix, "%s%s", status_text(signing_status),
        card_key ? " (the bootstrap record reads the card's key instead)" : "");
  }
  name = "bootstrap record current";
  // A bootstrap record is optional: absent is ok, while one that is inadmissible or unreadable
  // only warns because the host ignores it.
  if (bootstrap_status == WE_KEY_STORE_OK) {
    add(report, current.usable ? kOk : kWarn, name,
        current.usable ? nullptr
                       : "provision a current record, or delete it: fenu-bridge-provision delete bootstrap current",
        "%s%s", current.text, current.usable ? "" : " (the host ignores it)");
  } else if (bootstrap_status == WE_KEY_STORE_NOT_FOUND) {
    add(report, kOk, name, nullptr, "absent (connections use the signing fallback key)");
  } else {
    add(report, kWarn, name, "provision it again, or delete it: fenu-bridge-provision delete bootstrap current",
        "%s (the host ignores it)", status_text(bootstrap_status));
  }

  // At most kEnvelopeShown slots are read; count may still report more keys than that.
  we_key_slot* slots = static_cast<we_key_slot*>(we_calloc(kEnvelopeShown, sizeof(we_key_slot)));
  if (!slots) {
    report->out_of_memory = true;
    return;
  }
  auto free_slots = we_scope_exit([&] { we_free(slots); });
  size_t count = 0;
  // list is optional in the ops; without it the keys count as unavailable.
  we_key_store_status listed = store->list
                                   ? store->list(store->context, WE_KEY_KIND_ENVELOPE, slots, kEnvelopeShown, &count)
                                   : WE_KEY_STORE_UNAVAILABLE;
  if (listed != WE_KEY_STORE_OK) {
    add(report, kFail, "envelope keys", words.key_store_check_fix, "the keys cannot be listed (%s)",
        status_text(listed));
    return;
  }
  if (count == 0) {
    add(report, kFail, "envelope keys", kEnvelopeFix, "none provisioned");
    return;
  }
  size_t shown = count < kEnvelopeShown ? count : kEnvelopeShown;
  // The store lists in no particular order; by id, the report reads the same every time.
  qsort(slots, shown, sizeof *slots, [](const void* a, const void* b) {
    return strcmp(static_cast<const we_key_slot*>(a)->id, static_cast<const we_key_slot*>(b)->id);
  });
  // first marks where the envelope checks start, so the downgrade below touches only them.
  size_t first = report->count;
  bool any_usable = false;
  for (size_t i = 0; i < shown; ++i) {
    we_envelope_key key;
    we_key_store_status status = store->read_envelope(store->context, slots[i].id, &key);
    Judged judged{};
    if (status == WE_KEY_STORE_OK) judge_meta(&key.meta, now, "", &judged);
    we_envelope_key_release(&key);
    memset(&key, 0, sizeof key);
    char check_name[kNameSize];
    snprintf(check_name, sizeof check_name, "envelope key %s", slots[i].id);
    if (status == WE_KEY_STORE_OK) {
      any_usable = any_usable || judged.usable;
      add(report, judged.usable ? kOk : kFail, check_name, judged.usable ? nullptr : kEnvelopeFix, "%s", judged.text);
    } else {
      add(report, kFail, check_name, kEnvelopeFix, "%s", status_text(status));
    }
  }
  // One admissible key is enough; the others are only worth a warning then.
  for (size_t i = first; any_usable && i < report->count; ++i) {
    if (report->checks[i].verdict == kFail) report->checks[i].verdict = kWarn;
  }
  // With 40 keys listed, 32 are checked and "8 more not checked" is added.
  if (count > shown) {
    add(report, kOk, "envelope keys", nullptr, "%zu more not checked", count - shown);
  }
}

// ---- output ----

bool print_text(std::FILE* out, const Report* report) {
  for (size_t i = 0; i < report->count; ++i) {
    const Check& check = report->checks[i];
    if (std::fprintf(out, "%-4s %s: %s", kVerdictNames[check.verdict], check.name, check.detail) < 0) return false;
    if (check.fix[0] && std::fprintf(out, " -- %s", check.fix) < 0) return false;
    if (std::fputc('\n', out) == EOF) return false;
  }
  return true;
}

// Builds {"ok":...,"checks":[{"check","verdict","detail","fix"}...]}, leaving out "fix" when it is
// empty, and writes it in one piece with a newline.
bool print_json(std::FILE* out, const Report* report, bool ok) {
  JsonObject document;
  JsonObject_init(&document);
  JsonArray checks;
  JsonArray_init(&checks);
  JsonValue list, flag;
  JsonValue_init(&list);
  JsonValue_init(&flag);
  UTF8String text;
  UTF8String_init(&text);
  auto cleanup = we_scope_exit([&] {
    UTF8String_destroy(&text);
    JsonValue_destroy(&flag);
    JsonValue_destroy(&list);
    JsonArray_destroy(&checks);
    JsonObject_destroy(&document);
  });
  for (size_t i = 0; i < report->count; ++i) {
    const Check& check = report->checks[i];
    JsonValue entry;
    JsonValue_init(&entry);
    bool built = JsonValue_setObject(&entry) && JsonObject_appendString(entry.object, "check", check.name, 0) &&
                 JsonObject_appendString(entry.object, "verdict", kVerdictNames[check.verdict], 0) &&
                 JsonObject_appendString(entry.object, "detail", check.detail, 0) &&
                 (!check.fix[0] || JsonObject_appendString(entry.object, "fix", check.fix, 0)) &&
                 JsonArray_appendMove(&checks, &entry);
    // Destroyed whether or not it was moved into the array, so a failure halfway leaks nothing.
    JsonValue_destroy(&entry);
    if (!built) return false;
  }
  JsonValue_setBool(&flag, ok);
  if (!JsonObject_appendMove(&document, "ok", &flag) || !JsonValue_adoptArray(&list, &checks) ||
      !JsonObject_appendMove(&document, "checks", &list) || !JsonObject_toString(&document, &text) ||
      !UTF8String_pushByte(&text, '\n')) {
    return false;
  }
  // True only when every byte was written.
  return std::fwrite(text.data, 1, text.length, out) == text.length;
}

}  // namespace

int we_doctor_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err, we_doctor_services* services) {
  if (!argv || !services) return WE_DOCTOR_USAGE;
  we_cli cli;
  auto destroy_cli = we_scope_exit([&] { we_cli_destroy(&cli); });
  int parsed = we_cli_parse(&cli, kOptions, sizeof kOptions / sizeof kOptions[0], argc, argv, 1);
  // -2 is the parser's out-of-memory result; any other nonzero result is a usage problem.
  if (parsed == -2) {
    std::fprintf(err, "fenu-bridge-doctor: out of memory\n");
    return WE_DOCTOR_FAILED;
  }
  if (parsed != 0) return usage(err, cli.problem, cli.offending);
  // --help wins before the scope and browser options are validated.
  if (we_cli_get(&cli, "--help")->given) {
    std::fputs(kUsage, out);
    return WE_DOCTOR_OK;
  }
  we_register_places places{};
  const char* problem = nullptr;
  if (we_cli_places(&cli, &places, &problem) != 0) return usage(err, problem, nullptr);
  bool selected[WE_BROWSER_COUNT];
  bool named = false;
  const char* offending = nullptr;
  if (we_cli_browsers(&cli, selected, &named, &offending) != 0) return usage(err, "unknown browser", offending);
  // Without --browser, every browser with a place in the scope; a named one without a place is reported as such
  // where status reports it (POSIX), else refused as fenu-bridge-register refuses it (Windows: no registry key).
  for (size_t i = 0; i < WE_BROWSER_COUNT; ++i) {
    bool reportable = false;
    const char* unplaced = we_registration_unplaced(&we_browsers[i], places.scope, &reportable);
    // Without --browser the selection is replaced by every browser with a place; a named browser
    // without a place stays selected only where it can be reported.
    if (!named) {
      selected[i] = !unplaced;
    } else if (selected[i] && unplaced && !reportable) {
      return usage(err, unplaced, we_browsers[i].name);
    }
  }
  const we_cli_values* host = we_cli_get(&cli, "--host");
  const we_cli_values* extension = we_cli_get(&cli, "--extension-id");
  // A second --host or --extension-id is refused, with the second value named.
  if (host->count > 1) return usage(err, "--host takes one path", host->items[1]);
  if (host->count == 1 && !we_path_absolute(host->items[0])) {
    return usage(err, "--host must be an absolute path", host->items[0]);
  }
  if (extension->count > 1) return usage(err, "--extension-id takes one id", extension->items[1]);
  if (extension->count == 1 && !we_chromium_id_valid(extension->items[0], strlen(extension->items[0]))) {
    return usage(err, "malformed extension id (32 letters a-p)", extension->items[0]);
  }

  Report report{};
  report.checks = static_cast<Check*>(we_calloc(kCheckCapacity, sizeof(Check)));
  report.capacity = kCheckCapacity;
  if (!report.checks) {
    std::fprintf(err, "fenu-bridge-doctor: out of memory\n");
    return WE_DOCTOR_FAILED;
  }
  auto free_checks = we_scope_exit([&] { we_free(report.checks); });
  // Every item is initialized before the destroy guard, which destroys all of them.
  Registrations registrations;
  for (auto& item : registrations.items) we_registration_init(&item);
  for (bool& checked : registrations.checked) checked = false;
  auto free_registrations = we_scope_exit([&] { registrations_destroy(&registrations); });
  // choice.path may point into it, so it is freed only when main returns.
  char* sibling = nullptr;
  auto free_sibling = we_scope_exit([&] { we_free(sibling); });

  // Runs first: the host choice below reads the registrations.
  check_registrations(&report, &registrations, selected, &places);

  // The host and the origin a browser would use: the options, else the first valid registration.
  HostChoice choice{};
  const we_registration* source = nullptr;
  // The first valid registration in the browser table's order.
  for (size_t i = 0; i < WE_BROWSER_COUNT && !source; ++i) {
    if (registrations.checked[i] && registrations.items[i].state == WE_REGISTRATION_VALID) {
      source = &registrations.items[i];
    }
  }
  // Path order: --host, the registration's host, the fenu-bridge beside this program, and finally
  // the bare name.
  if (host->count == 1) {
    choice.path = host->items[0];
  } else if (source) {
    choice.path = source->manifest.path;
  } else {
    sibling = we_program_sibling("fenu-bridge");
    choice.path = sibling ? sibling : "fenu-bridge";
  }
  // A given id always makes the Chromium form, even when the source registration is Firefox's,
  // since manifest stays null.
  if (extension->count == 1) {
    snprintf(choice.origin, sizeof choice.origin, "chrome-extension://%s/", extension->items[0]);
    choice.origin_source = "the given id";
  } else if (source) {
    size_t length = 0;
    const char* id = we_manifest_allowed_id(&source->manifest, 0, &length);
    if (source->browser->family == WE_FAMILY_FIREFOX) {
      // Firefox gets the bare add-on id, with the registration's manifest file as the first
      // argument.
      snprintf(choice.origin, sizeof choice.origin, "%.*s", static_cast<int>(length), id);
      choice.manifest = source->file;
    } else {
      snprintf(choice.origin, sizeof choice.origin, "chrome-extension://%.*s/", static_cast<int>(length), id);
    }
    choice.origin_source = source->browser->name;
  } else {
    // With no id anywhere, the origin still has the id form, so the host can be started.
    snprintf(choice.origin, sizeof choice.origin, "chrome-extension://%s/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    choice.origin_source = "no id registered";
  }
  // Each check runs only while memory has lasted; a PC/SC check left running marks the adapter
  // abandoned for the caller.
  if (!report.out_of_memory) check_host(&report, &choice);
  if (!report.out_of_memory && !check_pcsc_bounded(&report, services->adapter)) services->adapter_abandoned = true;
  if (!report.out_of_memory) check_keys(&report, services->key_store);
  if (report.out_of_memory) {
    std::fprintf(err, "fenu-bridge-doctor: out of memory\n");
    return WE_DOCTOR_FAILED;
  }
  bool ok = true;
  // Warnings do not spoil ok; only a FAIL does.
  for (size_t i = 0; i < report.count; ++i) ok = ok && report.checks[i].verdict != kFail;
  bool printed = we_cli_get(&cli, "--json")->given ? print_json(out, &report, ok) : print_text(out, &report);
  // A failed write or flush fails the run, like a failed check.
  if (!printed || std::fflush(out) != 0) return WE_DOCTOR_FAILED;
  return ok ? WE_DOCTOR_OK : WE_DOCTOR_FAILED;
}
