// The yardstick: reads native-messaging frames and writes each payload straight back. Same framing as the
// bridge, buffered reads, one write per frame, no validation, no log.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> in_buffer(4096);
size_t in_fill = 0, in_at = 0;

bool read_exact(uint8_t* out, size_t n) {
  while (n > 0) {
    if (in_at == in_fill) {
      ssize_t got = read(0, in_buffer.data(), in_buffer.size());
      if (got <= 0) return false;
      in_fill = static_cast<size_t>(got);
      in_at = 0;
    }
    size_t take = std::min(n, in_fill - in_at);
    memcpy(out, in_buffer.data() + in_at, take);
    in_at += take;
    out += take;
    n -= take;
  }
  return true;
}

bool write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(1, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main() {
  std::vector<uint8_t> frame;
  for (;;) {
    uint32_t length;
    if (!read_exact(reinterpret_cast<uint8_t*>(&length), 4)) return 0;
    if (length == 0 || length > 0x100000) continue;
    frame.resize(4 + length);
    memcpy(frame.data(), &length, 4);
    if (!read_exact(frame.data() + 4, length)) return 0;
    if (!write_all(frame.data(), frame.size())) return 1;
  }
}
