// A stand-in winscard.dll for tests under Wine: the WinSCard functions the adapter uses, over readers and cards
// that a script describes, with the codes and timings of Windows' service that Wine's own WinSCard cannot give.
//
// Loading it: Wine takes a native DLL from the program's folder (build/win/bin) for a process started with
// WINEDLLOVERRIDES="winscard=n" (keep the rest of the variable, e.g. "mscoree,mshtml=;winscard=n"). Without that
// override the process gets Wine's own WinSCard.
//
// Scripting it: FENU_WINSCARD_SCRIPT names a UTF-8 script file, run at the first WinSCard call of the process; a
// test in the same process passes more lines at any time through the export fenu_winscard_script(text) (0, or -1
// for a line it could not read, which is then skipped) and counts calls with fenu_winscard_calls(function name,
// e.g. "SCardGetStatusChangeW"; null for the sum of all). One command per line, '#' starts a comment:
//
//   reader NAME                 a reader (the rest of the line; \uXXXX puts one UTF-16 unit, e.g. \uD800)
//   unplug INDEX                the reader goes away (readers are numbered from 0 in the order they came)
//   insert INDEX ATRHEX [t0]    a card in the reader (T=1 unless t0)
//   remove INDEX                the card is pulled
//   answer INDEX CMD ANSWER [delay MS]
//                               the reader's cards answer the command CMD (hex; a trailing * matches a prefix)
//                               with ANSWER: hex bytes, fill:N:SW (N bytes 00 01 02 … then the status word),
//                               pull (the card is pulled mid-command: 0x80100069), empty (success, no byte) or
//                               hang (no answer until the card is pulled, the reader unplugged or the service
//                               stopped); the first rule that matches wins; anything else answers 6D00
//   pnp off                     the plug-and-play pseudo-reader is unknown (default on)
//   fail FUNCTION CODE [COUNT]  the next COUNT calls (default 1) of FUNCTION (SCardTransmit …) return CODE (hex)
//   on FUNCTION LINE            the next call of FUNCTION first runs the script line LINE (e.g. a stop that lands
//                               between a connect's establish and its SCardConnectW)
//   stop [CODE [WAITCODE]]      the service stops: calls on contexts made before return CODE (default 8010001E,
//                               also for establish while stopped), running waits end with WAITCODE (default CODE)
//   start                       the service runs again; contexts made before stay dead
//   wine10 on|off               waits never block: every entry comes back CHANGED at once, whatever the caller
//                               knew, with 0 written over its dwCurrentState (Wine 10.0 over real readers)
//   timeouts off|on             waits ignore their timeout and end only by a change, a cancel or a stop
//   reset                       back to no readers, default modes, no rules, counts at 0
//
// A script for a host that should get past its start-up: "reader Stand-in Reader 0" then
// "insert 0 3B80800101" and "answer 0 00A4* 9000" lines for the APDUs it is to answer.
#define WINSCARDDATA __declspec(dllexport)
#include <windows.h>
#include <winscard.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
__declspec(dllexport) int fenu_winscard_script(const char* text);
__declspec(dllexport) int64_t fenu_winscard_calls(const char* function);
}

namespace {

constexpr LONG kSuccess = 0;
constexpr LONG code(uint32_t value) {
  return static_cast<LONG>(value);
}
constexpr LONG kInvalidHandle = code(0x80100003);
constexpr LONG kCancelled = code(0x80100002);
constexpr LONG kInsufficientBuffer = code(0x80100008);
constexpr LONG kUnknownReader = code(0x80100009);
constexpr LONG kTimeout = code(0x8010000A);
constexpr LONG kSharingViolation = code(0x8010000B);
constexpr LONG kNoSmartcard = code(0x8010000C);
constexpr LONG kProtoMismatch = code(0x8010000F);
constexpr LONG kNoReaders = code(0x8010002E);
constexpr LONG kRemovedCard = code(0x80100069);
constexpr LONG kServiceStopped = code(0x8010001E);
const std::wstring kPnp = L"\\\\?PnP?\\Notification";

struct Rule {
  std::vector<uint8_t> command;
  bool prefix = false;
  enum Kind { kBytes, kPull, kEmpty, kHang } kind = kBytes;
  std::vector<uint8_t> answer;
  DWORD delay_ms = 0;
};

struct Reader {
  std::wstring name;
  bool present = false;
  std::vector<uint8_t> atr;
  DWORD protocol = SCARD_PROTOCOL_T1;
  DWORD events = 0;   // card insertions and removals, the high word of the state
  uint64_t card = 0;  // which card is in: handles of an earlier card are dead
  int exclusive = 0;  // handles holding the reader exclusively
  int shared = 0;     // handles sharing it
  bool gone = false;  // unplugged
  std::vector<Rule> rules;
};

struct Handle {
  SCARDCONTEXT context;
  size_t reader;
  uint64_t card;
  bool exclusive;
  bool dead;  // the service stopped since it was made
};

struct Wait {
  SCARDCONTEXT context;
  bool cancelled;
};

struct Service {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  bool loaded = false;
  std::vector<Reader> readers;
  std::map<SCARDCONTEXT, uint64_t> contexts;  // context → the service's run it was made in
  std::map<SCARDHANDLE, Handle> handles;
  std::vector<Wait*> waits;
  uint64_t run = 1;
  uint64_t next_handle = 0x1000;
  uint64_t next_card = 1;
  bool running = true;
  LONG stop_code = kServiceStopped;
  LONG stop_wait_code = kServiceStopped;
  bool pnp = true;
  bool wine10 = false;
  bool timeouts = true;
  std::map<std::string, std::vector<LONG>> failures;  // function → codes still to return, in order
  std::map<std::string, std::vector<std::string>> hooks;  // function → script lines its next call runs first
  std::map<std::string, int64_t> calls;
};

Service& service() {
  static Service s;
  return s;
}

struct Locked {
  Locked() { AcquireSRWLockExclusive(&service().lock); }
  ~Locked() { ReleaseSRWLockExclusive(&service().lock); }
};

void changed() {
  WakeAllConditionVariable(&service().changed);
}

// Sleeps until woken or `ms` pass (INFINITE: until woken); false once the time has run out.
bool sleep_locked(DWORD ms) {
  return SleepConditionVariableSRW(&service().changed, &service().lock, ms, 0) != 0;
}

uint64_t now_ms() {
  return GetTickCount64();
}

bool hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long value = strtoul(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// UTF-8 with \uXXXX escapes to UTF-16.
std::wstring wide_name(const std::string& text) {
  std::wstring out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t escape = text.find("\\u", start);
    std::string part = text.substr(start, escape == std::string::npos ? std::string::npos : escape - start);
    if (!part.empty()) {
      int n = MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()), nullptr, 0);
      std::wstring wide(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()), wide.data(), n);
      out += wide;
    }
    if (escape == std::string::npos || escape + 6 > text.size()) break;
    out.push_back(static_cast<wchar_t>(strtoul(text.substr(escape + 2, 4).c_str(), nullptr, 16)));
    start = escape + 6;
  }
  return out;
}

bool reader_index(std::istringstream& in, size_t* index) {
  long value = -1;
  if (!(in >> value) || value < 0 || static_cast<size_t>(value) >= service().readers.size()) return false;
  *index = static_cast<size_t>(value);
  return !service().readers[*index].gone;
}

void pull_card(Reader& reader) {
  if (!reader.present) return;
  reader.present = false;
  reader.atr.clear();
  ++reader.events;
  reader.exclusive = reader.shared = 0;
}

// Under the lock.
bool run_line(const std::string& raw) {
  Service& s = service();
  std::string line = raw.substr(0, raw.find('#'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  std::istringstream in(line);
  std::string verb;
  if (!(in >> verb)) return true;
  size_t index = 0;
  if (verb == "reader") {
    std::string name;
    std::getline(in >> std::ws, name);
    if (name.empty()) return false;
    Reader reader;
    reader.name = wide_name(name);
    s.readers.push_back(reader);
  } else if (verb == "unplug") {
    if (!reader_index(in, &index)) return false;
    pull_card(s.readers[index]);
    s.readers[index].gone = true;
  } else if (verb == "insert") {
    std::string atr, protocol;
    if (!reader_index(in, &index) || !(in >> atr)) return false;
    Reader& reader = s.readers[index];
    pull_card(reader);
    if (!hex_bytes(atr, &reader.atr)) return false;
    in >> protocol;
    reader.protocol = protocol == "t0" ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    reader.present = true;
    reader.card = s.next_card++;
    ++reader.events;
  } else if (verb == "remove") {
    if (!reader_index(in, &index)) return false;
    pull_card(s.readers[index]);
  } else if (verb == "answer") {
    std::string command, answer, word;
    Rule rule;
    if (!reader_index(in, &index) || !(in >> command >> answer)) return false;
    if (!command.empty() && command.back() == '*') {
      rule.prefix = true;
      command.pop_back();
    }
    if (!hex_bytes(command, &rule.command)) return false;
    if (answer == "pull") {
      rule.kind = Rule::kPull;
    } else if (answer == "empty") {
      rule.kind = Rule::kEmpty;
    } else if (answer == "hang") {
      rule.kind = Rule::kHang;
    } else if (answer.rfind("fill:", 0) == 0) {
      unsigned long n = 0;
      char sw[5] = {};
      if (sscanf(answer.c_str(), "fill:%lu:%4s", &n, sw) != 2) return false;
      for (unsigned long i = 0; i < n; ++i) rule.answer.push_back(static_cast<uint8_t>(i));
      std::vector<uint8_t> status;
      if (!hex_bytes(sw, &status)) return false;
      rule.answer.insert(rule.answer.end(), status.begin(), status.end());
    } else if (!hex_bytes(answer, &rule.answer)) {
      return false;
    }
    if (in >> word) {
      if (word != "delay" || !(in >> rule.delay_ms)) return false;
    }
    s.readers[index].rules.push_back(rule);
  } else if (verb == "pnp") {
    std::string value;
    in >> value;
    s.pnp = value != "off";
  } else if (verb == "fail") {
    std::string function, value;
    int count = 1;
    if (!(in >> function >> value)) return false;
    in >> count;
    for (int i = 0; i < count; ++i) s.failures[function].push_back(code(strtoul(value.c_str(), nullptr, 16)));
  } else if (verb == "on") {
    std::string function, rest;
    if (!(in >> function) || !std::getline(in >> std::ws, rest) || rest.empty()) return false;
    s.hooks[function].push_back(rest);
  } else if (verb == "stop") {
    std::string value, wait_value;
    s.stop_code = kServiceStopped;
    if (in >> value) s.stop_code = code(strtoul(value.c_str(), nullptr, 16));
    s.stop_wait_code = s.stop_code;
    if (in >> wait_value) s.stop_wait_code = code(strtoul(wait_value.c_str(), nullptr, 16));
    s.running = false;
    ++s.run;
    // Card handles go with the service: their readers are free once it runs again.
    for (auto& [card, handle] : s.handles) handle.dead = true;
    for (Reader& reader : s.readers) reader.exclusive = reader.shared = 0;
  } else if (verb == "start") {
    s.running = true;
  } else if (verb == "wine10") {
    std::string value;
    in >> value;
    s.wine10 = value == "on";
  } else if (verb == "timeouts") {
    std::string value;
    in >> value;
    s.timeouts = value != "off";
  } else if (verb == "reset") {
    s.readers.clear();
    s.failures.clear();
    s.hooks.clear();
    s.calls.clear();
    s.pnp = true;
    s.wine10 = false;
    s.timeouts = true;
    s.running = true;
  } else {
    return false;
  }
  return true;
}

int run_script(const std::string& text) {
  int status = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!run_line(line)) {
      fprintf(stderr, "winscard stand-in: cannot read \"%s\"\n", line.c_str());
      status = -1;
    }
  changed();
  return status;
}

// The script of FENU_WINSCARD_SCRIPT, once, before anything else the process asks.
void load() {
  Service& s = service();
  if (s.loaded) return;
  s.loaded = true;
  const char* path = getenv("FENU_WINSCARD_SCRIPT");
  if (!path || !*path) return;
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "winscard stand-in: cannot open %s\n", path);
    return;
  }
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  run_script(text);
}

// Every entry point: counts the call and hands out a failure the script planted for it (0 when none).
LONG enter(const char* function) {
  Service& s = service();
  load();
  ++s.calls[function];
  auto hook = s.hooks.find(function);
  if (hook != s.hooks.end() && !hook->second.empty()) {
    std::vector<std::string> lines;
    lines.swap(hook->second);
    for (const std::string& line : lines) run_line(line);
    changed();
  }
  auto found = s.failures.find(function);
  if (found == s.failures.end() || found->second.empty()) return kSuccess;
  LONG rv = found->second.front();
  found->second.erase(found->second.begin());
  return rv;
}

// The answer for a context: 0 when it lives, the stop code when the service stopped since it was made.
LONG context_state(SCARDCONTEXT context) {
  Service& s = service();
  auto found = s.contexts.find(context);
  if (found == s.contexts.end()) return kInvalidHandle;
  return found->second == s.run && s.running ? kSuccess : s.stop_code;
}

long find_reader(const std::wstring& name) {
  Service& s = service();
  for (size_t i = 0; i < s.readers.size(); ++i)
    if (!s.readers[i].gone && s.readers[i].name == name) return static_cast<long>(i);
  return -1;
}

size_t live_readers() {
  size_t n = 0;
  for (const Reader& r : service().readers) n += r.gone ? 0 : 1;
  return n;
}

// The state the service reports for an entry now.
DWORD state_of(const std::wstring& name, std::vector<uint8_t>* atr) {
  Service& s = service();
  atr->clear();
  if (name == kPnp) return s.pnp ? static_cast<DWORD>(live_readers() << 16) : SCARD_STATE_UNKNOWN;
  long index = find_reader(name);
  if (index < 0) return SCARD_STATE_UNKNOWN;
  const Reader& r = s.readers[static_cast<size_t>(index)];
  *atr = r.atr;
  return (r.present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | (r.events << 16);
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  Locked locked;
  LONG rv = enter("SCardEstablishContext");
  if (rv != kSuccess) return rv;
  if (!context) return code(0x80100004);
  Service& s = service();
  if (!s.running) return s.stop_code;
  SCARDCONTEXT made = static_cast<SCARDCONTEXT>(s.next_handle++);
  s.contexts[made] = s.run;
  *context = made;
  return kSuccess;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
  Locked locked;
  LONG rv = enter("SCardReleaseContext");
  if (rv != kSuccess) return rv;
  Service& s = service();
  // The client frees its side of a context whether or not the service still runs.
  if (!s.contexts.erase(context)) return kInvalidHandle;
  return kSuccess;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR multi, LPDWORD length) {
  Locked locked;
  LONG rv = enter("SCardListReadersW");
  if (rv != kSuccess) return rv;
  if ((rv = context_state(context)) != kSuccess) return rv;
  std::wstring all;
  for (const Reader& r : service().readers)
    if (!r.gone) {
      all += r.name;
      all.push_back(L'\0');
    }
  if (all.empty()) return kNoReaders;
  all.push_back(L'\0');
  DWORD needed = static_cast<DWORD>(all.size());
  if (!multi) {
    *length = needed;
    return kSuccess;
  }
  if (*length < needed) {
    *length = needed;
    return kInsufficientBuffer;
  }
  memcpy(multi, all.data(), all.size() * sizeof(WCHAR));
  *length = needed;
  return kSuccess;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW states, DWORD count) {
  Locked locked;
  Service& s = service();
  LONG rv = enter("SCardGetStatusChangeW");
  if (rv != kSuccess) return rv;
  if ((rv = context_state(context)) != kSuccess) return rv;
  const uint64_t end = timeout == INFINITE ? UINT64_MAX : now_ms() + timeout;
  Wait wait{context, false};
  s.waits.push_back(&wait);
  for (;;) {
    bool any = false;
    for (DWORD i = 0; i < count; ++i) {
      std::vector<uint8_t> atr;
      DWORD state = state_of(states[i].szReader ? states[i].szReader : L"", &atr);
      DWORD known = states[i].dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
      bool differs = s.wine10 || known != state;
      states[i].dwEventState = state | (differs ? SCARD_STATE_CHANGED : 0);
      if (s.wine10) states[i].dwCurrentState = SCARD_STATE_UNAWARE;
      states[i].cbAtr = static_cast<DWORD>(atr.size());
      memset(states[i].rgbAtr, 0, sizeof states[i].rgbAtr);
      memcpy(states[i].rgbAtr, atr.data(), atr.size() < sizeof states[i].rgbAtr ? atr.size() : sizeof states[i].rgbAtr);
      any = any || differs;
    }
    if (any) {
      rv = kSuccess;
      break;
    }
    if ((rv = context_state(context)) != kSuccess) {
      rv = s.stop_wait_code;
      break;
    }
    if (wait.cancelled) {
      rv = kCancelled;
      break;
    }
    uint64_t now = now_ms();
    if (s.timeouts && now >= end) {
      rv = kTimeout;
      break;
    }
    DWORD slice = !s.timeouts || end == UINT64_MAX ? INFINITE : static_cast<DWORD>(end - now);
    sleep_locked(slice);
  }
  for (size_t i = 0; i < s.waits.size(); ++i)
    if (s.waits[i] == &wait) s.waits.erase(s.waits.begin() + static_cast<long>(i));
  return rv;
}

LONG WINAPI SCardCancel(SCARDCONTEXT context) {
  Locked locked;
  LONG rv = enter("SCardCancel");
  if (rv != kSuccess) return rv;
  if ((rv = context_state(context)) != kSuccess) return rv;
  // Like the service, a cancel while nothing waits on the context is not remembered.
  for (Wait* wait : service().waits)
    if (wait->context == context) wait->cancelled = true;
  changed();
  return kSuccess;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT context, LPCWSTR name, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD protocol) {
  Locked locked;
  Service& s = service();
  LONG rv = enter("SCardConnectW");
  if (rv != kSuccess) return rv;
  if ((rv = context_state(context)) != kSuccess) return rv;
  long index = name ? find_reader(name) : -1;
  if (index < 0) return kUnknownReader;
  Reader& r = s.readers[static_cast<size_t>(index)];
  if (!r.present) return kNoSmartcard;
  if (!(protocols & r.protocol)) return kProtoMismatch;
  bool exclusive = share == SCARD_SHARE_EXCLUSIVE;
  if (r.exclusive || (exclusive && r.shared)) return kSharingViolation;
  (exclusive ? r.exclusive : r.shared)++;
  SCARDHANDLE made = static_cast<SCARDHANDLE>(s.next_handle++);
  s.handles[made] = Handle{context, static_cast<size_t>(index), r.card, exclusive, false};
  *card = made;
  *protocol = r.protocol;
  return kSuccess;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD) {
  Locked locked;
  Service& s = service();
  LONG rv = enter("SCardDisconnect");
  if (rv != kSuccess) return rv;
  auto found = s.handles.find(card);
  if (found == s.handles.end()) return kInvalidHandle;
  Handle handle = found->second;
  s.handles.erase(found);
  if ((rv = context_state(handle.context)) != kSuccess) return rv;
  Reader& r = s.readers[handle.reader];
  if (!handle.dead && r.present && r.card == handle.card) (handle.exclusive ? r.exclusive : r.shared)--;
  return kSuccess;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci, LPCBYTE command, DWORD command_length,
                          LPSCARD_IO_REQUEST, LPBYTE response, LPDWORD response_length) {
  Locked locked;
  Service& s = service();
  // A failed call leaves a length that is no answer's (or the capacity, below): the caller must not read it.
  LONG rv = enter("SCardTransmit");
  if (rv != kSuccess) {
    *response_length = 0xDEADBEEF;
    return rv;
  }
  auto found = s.handles.find(card);
  if (found == s.handles.end()) return kInvalidHandle;
  const Handle handle = found->second;
  auto card_state = [&]() -> LONG {
    if (LONG state = context_state(handle.context); state != kSuccess) return state;
    const Reader& r = s.readers[handle.reader];
    return r.present && r.card == handle.card && !r.gone ? kSuccess : kRemovedCard;
  };
  if ((rv = card_state()) != kSuccess) {
    *response_length = 0xDEADBEEF;
    return rv;
  }
  Reader& reader = s.readers[handle.reader];
  if (!send_pci || send_pci->dwProtocol != reader.protocol) {
    *response_length = 0xDEADBEEF;
    return kProtoMismatch;
  }
  std::vector<uint8_t> apdu(command, command + command_length);
  Rule fallback;
  fallback.answer = {0x6D, 0x00};
  const Rule* rule = &fallback;
  for (const Rule& candidate : reader.rules) {
    bool match = candidate.prefix ? apdu.size() >= candidate.command.size() &&
                                        std::equal(candidate.command.begin(), candidate.command.end(), apdu.begin())
                                  : apdu == candidate.command;
    if (match) {
      rule = &candidate;
      break;
    }
  }
  const Rule chosen = *rule;
  const uint64_t until = chosen.kind == Rule::kHang ? UINT64_MAX : now_ms() + chosen.delay_ms;
  for (;;) {
    if ((rv = card_state()) != kSuccess) {
      *response_length = 0xDEADBEEF;
      return rv;
    }
    uint64_t now = now_ms();
    if (now >= until) break;
    sleep_locked(until == UINT64_MAX ? INFINITE : static_cast<DWORD>(until - now));
  }
  switch (chosen.kind) {
    case Rule::kPull:
      pull_card(s.readers[handle.reader]);
      changed();
      *response_length = 0xDEADBEEF;
      return kRemovedCard;
    case Rule::kEmpty:
      *response_length = 0;
      return kSuccess;
    case Rule::kHang:
    case Rule::kBytes:
      break;
  }
  // Left as it was, as Wine 10 does: read as a length it would pass for an answer that filled the buffer.
  if (chosen.answer.size() > *response_length) return kInsufficientBuffer;
  memcpy(response, chosen.answer.data(), chosen.answer.size());
  *response_length = static_cast<DWORD>(chosen.answer.size());
  return kSuccess;
}

int fenu_winscard_script(const char* text) {
  Locked locked;
  load();
  return run_script(text ? text : "");
}

int64_t fenu_winscard_calls(const char* function) {
  Locked locked;
  int64_t total = 0;
  for (const auto& [name, n] : service().calls)
    if (!function || name == function) total += n;
  return total;
}

}  // extern "C"
