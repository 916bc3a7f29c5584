// The reader multi-string from the service: every name is kept byte for byte, and its registry form is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/utf.h"
#include "pcsc/pcsc_real.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  we_pcsc_reader_name* names = nullptr;
  size_t count = 0;
  if (we_pcsc_reader_names_split(reinterpret_cast<const char*>(data), size, &names, &count) != 0) abort();
  size_t position = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t length = strlen(names[i].native);
    if (length == 0 || position + length > size) abort();
    if (memcmp(names[i].native, data + position, length) != 0) abort();
    position += length + 1;
    const char* utf8 = names[i].utf8;
    if (!we_utf8_validate(reinterpret_cast<const uint8_t*>(utf8), strlen(utf8))) abort();
    // Well-formed names pass unchanged.
    if (we_utf8_validate(reinterpret_cast<const uint8_t*>(names[i].native), length) && strcmp(utf8, names[i].native))
      abort();
  }
  we_pcsc_reader_names_free(names, count);
  return 0;
}
