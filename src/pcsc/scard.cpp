/*
 * Implements the platform calls on pcsc-lite with narrow UTF-8 names. A single process-wide mutex
 * serializes context creation, context release and card disconnect; listing, status change and
 * connect go straight to the service without it. Names are handled as plain C strings, and
 * we_scard_name_to_utf8 copies a name while replacing malformed UTF-8.
 */
#include "pcsc/scard.h"

#include <cstring>
#include <mutex>

#include "foundation/alloc.h"

// Compilation fails if pcsc-lite's extended buffer size differs from the command limit the service
// assumes.
static_assert(WE_SCARD_COMMAND_MAX == MAX_BUFFER_SIZE_EXTENDED, "the service's longest command");

const char* const we_scard_pnp_reader = "\\\\?PnP?\\Notification";

namespace {

// Process-wide, as pcsc-lite's own table of contexts is.
std::mutex context_table_turn;

}  // namespace

LONG we_scard_establish(SCARDCONTEXT* context) {
  std::lock_guard<std::mutex> turn(context_table_turn);
  return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
}

LONG we_scard_release(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> turn(context_table_turn);
  return SCardReleaseContext(context);
}

LONG we_scard_disconnect(SCARDHANDLE card, DWORD disposition) {
  std::lock_guard<std::mutex> turn(context_table_turn);
  return SCardDisconnect(card, disposition);
}

// A null group list asks for the readers of every group.
LONG we_scard_list_readers(SCARDCONTEXT context, char* multi, DWORD* length) {
  return SCardListReaders(context, nullptr, multi, length);
}

LONG we_scard_status_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states, DWORD count) {
  return SCardGetStatusChange(context, timeout_ms, states, count);
}

LONG we_scard_connect(SCARDCONTEXT context, const char* reader, DWORD share, DWORD protocols, SCARDHANDLE* card,
                      DWORD* protocol) {
  return SCardConnect(context, reader, share, protocols, card, protocol);
}

// Only the service's SCARD_STATE_CHANGED bit is consulted here.
uint32_t we_scard_entry_changed(const SCARD_READERSTATE* state) {
  return (state->dwEventState & SCARD_STATE_CHANGED) ? 1 : 0;
}

size_t we_scard_name_length(const char* name) {
  return strlen(name);
}

bool we_scard_name_equal(const char* a, const char* b) {
  return strcmp(a, b) == 0;
}

char* we_scard_name_copy(const char* name) {
  size_t size = strlen(name) + 1;
  char* copy = static_cast<char*>(we_malloc(size));
  if (copy) memcpy(copy, name, size);
  return copy;
}

// Names are UTF-8 already; only what is not well-formed is replaced.
char* we_scard_name_to_utf8(const char* name, size_t length) {
  // Each input byte yields at most 3 output bytes, since a bad byte becomes the 3-byte U+FFFD and
  // a valid sequence copies itself, so 3 × length + 1 covers the worst case and the NUL.
  uint64_t size = 0;
  if (we_size_mul_overflows(length, 3, &size) || we_size_add_overflows(size, 1, &size)) return nullptr;
  char* out = static_cast<char*>(we_malloc(size));
  if (!out) return nullptr;
  const auto* in = reinterpret_cast<const uint8_t*>(name);
  char* end = out;
  size_t i = 0;
  while (i < length) {
    uint8_t b = in[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
    }
    // Lead bytes 0xC0, 0xC1 and above 0xF4, stray continuation bytes, and a sequence cut by the
    // end of length all fail here.
    bool ok = n > 0 && i + n <= length;
    for (size_t k = 1; ok && k < n; ++k) {
      if ((in[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (in[i + k] & 0x3F);
    }
    // Overlong three-byte forms and encoded surrogates are refused, as are four-byte values below
    // 0x10000 or above 0x10FFFF.
    if (ok && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    // Only the lead byte is replaced and skipped; the next byte is examined afresh. Example: C3 28
    // becomes EF BF BD followed by 28.
    if (!ok) {
      *end++ = static_cast<char>(0xEF);
      *end++ = static_cast<char>(0xBF);
      *end++ = static_cast<char>(0xBD);
      ++i;
      continue;
    }
    memcpy(end, in + i, n);
    end += n;
    i += n;
  }
  *end = '\0';
  return out;
}
