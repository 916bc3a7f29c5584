#pragma once
// The service's calls in the platform's own reader-name form: narrow UTF-8 names on pcsc-lite (scard.cpp), UTF-16
// names through the W functions on Windows (scard_win32.cpp). The adapter handles names only through these, so one
// adapter source serves both.

#include <winscard.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using we_scard_char = WCHAR;
using we_scard_state = SCARD_READERSTATEW;
#else
using we_scard_char = char;
using we_scard_state = SCARD_READERSTATE;
#endif

// The longest command the service carries: an extended APDU with both length fields at their most.
constexpr uint64_t WE_SCARD_COMMAND_MAX = 4 + 3 + 65536 + 3 + 2;

// The plug-and-play pseudo-reader.
extern const we_scard_char* const we_scard_pnp_reader;

// Contexts are made and released, and cards disconnected, through these. pcsc-lite 1.9 is not safe when a card is
// disconnected while another thread makes or releases a context (measured: SIGSEGV inside SCardDisconnect), so on
// pcsc-lite these three take turns; none of them carries a command to a card. WinSCard needs no turn.
LONG we_scard_establish(SCARDCONTEXT* context);
LONG we_scard_release(SCARDCONTEXT context);
LONG we_scard_disconnect(SCARDHANDLE card, DWORD disposition);

LONG we_scard_list_readers(SCARDCONTEXT context, we_scard_char* multi, DWORD* length);
LONG we_scard_status_change(SCARDCONTEXT context, DWORD timeout_ms, we_scard_state* states, DWORD count);
LONG we_scard_connect(SCARDCONTEXT context, const we_scard_char* reader, DWORD share, DWORD protocols,
                      SCARDHANDLE* card, DWORD* protocol);

// 1 when a status-change answer reports a change of the entry against its dwCurrentState. pcsc-lite's CHANGED flag
// is trusted; on Windows the state bits (low word, CHANGED aside) and the event count (high word; the reader count
// on the pseudo-reader) are compared, since some services answer CHANGED at once for entries that did not change.
uint32_t we_scard_entry_changed(const we_scard_state* state);

// The 32-bit return code (LONG is 64-bit on pcsc-lite, sign-extended).
inline uint32_t we_scard_code(LONG rv) {
  return static_cast<uint32_t>(static_cast<uint64_t>(rv) & 0xFFFFFFFFu);
}

// Native names: length in units, comparison, a we_malloc'd copy (null when memory runs out).
size_t we_scard_name_length(const we_scard_char* name);
bool we_scard_name_equal(const we_scard_char* a, const we_scard_char* b);
[[nodiscard]] we_scard_char* we_scard_name_copy(const we_scard_char* name);

// The UTF-8 form of `length` units of a native name, NUL-terminated, in a we_malloc'd block; what is not
// well-formed (bytes outside UTF-8, an unpaired surrogate, a sequence cut by the service's name limit) becomes
// U+FFFD. Null when memory runs out.
[[nodiscard]] char* we_scard_name_to_utf8(const we_scard_char* name, size_t length);
