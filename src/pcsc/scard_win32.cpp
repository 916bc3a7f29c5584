#include <cstring>

#include "foundation/alloc.h"
#include "pcsc/scard.h"

const WCHAR* const we_scard_pnp_reader = L"\\\\?PnP?\\Notification";

LONG we_scard_establish(SCARDCONTEXT* context) {
  return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
}

LONG we_scard_release(SCARDCONTEXT context) {
  return SCardReleaseContext(context);
}

LONG we_scard_disconnect(SCARDHANDLE card, DWORD disposition) {
  return SCardDisconnect(card, disposition);
}

LONG we_scard_list_readers(SCARDCONTEXT context, WCHAR* multi, DWORD* length) {
  return SCardListReadersW(context, nullptr, multi, length);
}

// Wine 10's WinSCard writes 0 over every dwCurrentState; callers keep what they knew there, so it is put back.
LONG we_scard_status_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATEW* states, DWORD count) {
  DWORD few[16];
  DWORD* known = few;
  if (count > sizeof few / sizeof few[0]) {
    uint64_t size = 0;
    if (we_size_mul_overflows(count, sizeof(DWORD), &size)) return static_cast<LONG>(SCARD_E_NO_MEMORY);
    known = static_cast<DWORD*>(we_malloc(size));
    if (!known) return static_cast<LONG>(SCARD_E_NO_MEMORY);
  }
  for (DWORD i = 0; i < count; ++i) known[i] = states[i].dwCurrentState;
  LONG rv = SCardGetStatusChangeW(context, timeout_ms, states, count);
  for (DWORD i = 0; i < count; ++i) states[i].dwCurrentState = known[i];
  if (known != few) we_free(known);
  return rv;
}

LONG we_scard_connect(SCARDCONTEXT context, const WCHAR* reader, DWORD share, DWORD protocols, SCARDHANDLE* card,
                      DWORD* protocol) {
  return SCardConnectW(context, reader, share, protocols, card, protocol);
}

// Wine 10's WinSCard over pcsc-lite drops dwCurrentState and answers CHANGED at once for every entry, so the flag
// says nothing there; what the entry reports is compared with what the caller knew instead: the state bits and the
// high word (the event count of a reader, the reader count of the pseudo-reader, which may change alone).
uint32_t we_scard_entry_changed(const SCARD_READERSTATEW* state) {
  const DWORD known = state->dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  const DWORD seen = state->dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  return known != seen ? 1 : 0;
}

size_t we_scard_name_length(const WCHAR* name) {
  size_t n = 0;
  while (name[n]) ++n;
  return n;
}

bool we_scard_name_equal(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (!*a) return true;
  }
}

WCHAR* we_scard_name_copy(const WCHAR* name) {
  size_t size = (we_scard_name_length(name) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<WCHAR*>(we_malloc(size));
  if (copy) memcpy(copy, name, size);
  return copy;
}

namespace {

char* put_codepoint(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// A unit takes at most 3 bytes (a surrogate pair 4 for two units).
char* we_scard_name_to_utf8(const WCHAR* name, size_t length) {
  uint64_t size = 0;
  if (we_size_mul_overflows(length, 3, &size) || we_size_add_overflows(size, 1, &size)) return nullptr;
  char* out = static_cast<char*>(we_malloc(size));
  if (!out) return nullptr;
  char* end = out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    end = put_codepoint(end, unit);
  }
  *end = '\0';
  return out;
}
