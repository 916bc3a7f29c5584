// Reader identifier text: whatever decodes encodes back to the same 22 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pcsc/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  we_reader_id id;
  if (we_reader_id_decode(reinterpret_cast<const char*>(data), size, &id) != 0) return 0;
  char text[23];
  we_reader_id_encode(&id, text);
  if (size != 22 || memcmp(text, data, 22) != 0) abort();
  return 0;
}
