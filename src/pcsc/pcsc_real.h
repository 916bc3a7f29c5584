#pragma once
// The adapter over the PC/SC service (pcsc-lite, or WinSCard on Windows): the only code that calls it.

#include <cstddef>
#include <cstdint>

#include "pcsc/pcsc_adapter.h"
#include "pcsc/scard.h"

// Allocates the adapter with its registry; makes no PC/SC call. Null when memory or a lock cannot be had.
[[nodiscard]] we_pcsc_adapter* we_pcsc_real_create();
// Releases the contexts if established and frees everything; null is ignored. No wait may run. Connections hold
// contexts of their own and are not touched: their owners disconnect them.
void we_pcsc_real_destroy(we_pcsc_adapter* adapter);
// 1 when the service accepted the plug-and-play pseudo-reader at establish; 0 otherwise and for null.
uint32_t we_pcsc_real_pnp_supported(const we_pcsc_adapter* adapter);

// The result for a PC/SC return code: kind and retryable by its 32-bit value, the given operation, no reason.
void we_pcsc_classify(we_pcsc_result* out, uint64_t code, const char* operation);

// One reader name as the service gave it (UTF-8 on pcsc-lite, UTF-16 on Windows), and its UTF-8 form for the
// registry (anything not well-formed, such as a sequence cut by the service's name limit, becomes U+FFFD).
struct we_pcsc_reader_name {
  we_scard_char* native;
  char* utf8;
};

// Splits a reader multi-string (names each ended by a NUL, then an empty name) of `length` units into names, in
// order. A last name without its terminator still counts. 0 with the array (or null for no names), or -1 when
// memory runs out. Free with we_pcsc_reader_names_free.
[[nodiscard]] int we_pcsc_reader_names_split(const we_scard_char* multi, uint64_t length,
                                             we_pcsc_reader_name** names_out, size_t* count_out);
void we_pcsc_reader_names_free(we_pcsc_reader_name* names, size_t count);
