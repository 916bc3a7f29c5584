// Return-code classes and the reader multi-string, without the service.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "adapter_support.h"
#include "pcsc/pcsc_real.h"
#include "support/alloc_sweep.h"

namespace {

struct CodeCase {
  uint64_t code;
  const char* expected;
};

TEST(Classification, CodesFallIntoTheirKinds) {
  const CodeCase kCases[] = {
      {0x00000000, "0 op 0 0 -"},
      {0x80100001, "7 op 80100001 1 -"},
      {0x80100003, "7 op 80100003 1 -"},
      {0x80100012, "7 op 80100012 1 -"},
      {0x80100013, "7 op 80100013 1 -"},
      {0x8010001D, "7 op 8010001D 1 -"},
      {0x8010001E, "7 op 8010001E 1 -"},
      {0x80100009, "1 op 80100009 0 -"},
      {0x80100017, "1 op 80100017 0 -"},
      {0x8010000A, "4 op 8010000A 0 -"},
      {0x8010000B, "3 op 8010000B 0 -"},
      {0x8010000C, "2 op 8010000C 0 -"},
      {0x80100066, "2 op 80100066 0 -"},
      {0x80100067, "2 op 80100067 0 -"},
      {0x80100069, "2 op 80100069 0 -"},
      {0x8010000F, "6 op 8010000F 0 -"},
      {0x80100016, "6 op 80100016 0 -"},
      {0x80100068, "6 op 80100068 0 -"},
      {0x80100002, "7 op 80100002 0 -"},  // cancelled
      {0x8010002E, "7 op 8010002E 0 -"},  // no readers
      {0x8010001F, "7 op 8010001F 0 -"},
      // A 64-bit LONG holding a sign-extended code is classified by its 32-bit value.
      {0xFFFFFFFF8010001DULL, "7 op 8010001D 1 -"},
      {0xFFFFFFFF80100069ULL, "2 op 80100069 0 -"},
  };
  for (const CodeCase& c : kCases) {
    we_pcsc_result result{};
    we_pcsc_classify(&result, c.code, "op");
    EXPECT_EQ(describe(result), c.expected) << std::hex << c.code;
  }
}

using Native = std::basic_string<we_scard_char>;

// "[native|utf8]" per name; native units outside ASCII as <hex>.
std::string split(const Native& multi) {
  we_pcsc_reader_name* names = nullptr;
  size_t count = 0;
  if (we_pcsc_reader_names_split(multi.data(), multi.size(), &names, &count) != 0) return "failed";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += "[";
    for (const we_scard_char* unit = names[i].native; *unit; ++unit) {
      uint32_t value = static_cast<std::make_unsigned_t<we_scard_char>>(*unit);
      char text[16];
      snprintf(text, sizeof text, value < 0x80 ? "%c" : "<%X>", static_cast<int>(value));
      out += text;
    }
    out += std::string("|") + names[i].utf8 + "]";
  }
  we_pcsc_reader_names_free(names, count);
  return out;
}

// A multi-string in the service's units (bytes on pcsc-lite, UTF-16 on Windows), given one by one.
Native native(std::initializer_list<uint32_t> units) {
  Native out;
  for (uint32_t unit : units) out.push_back(static_cast<we_scard_char>(unit));
  return out;
}

TEST(ReaderNames, SplitKeepsServiceOrderAndMakesUtf8) {
  struct Case {
    Native multi;
    std::string expected;
  };
#ifdef _WIN32
  const Case kCases[] = {
      {native({'A', 0, 'B', 0, 0}), "[A|A][B|B]"},
      {native({0}), ""},
      {Native(), ""},
      {native({'A', 0, 0, 'B', 0, 0}), "[A|A]"},  // the empty name ends the list
      {native({'A'}), "[A|A]"},                   // a last name without terminator
      {native({'L', 0xE9, 0, 0}), "[L<E9>|L\xC3\xA9]"},
      {native({0xD834, 0xDD1E, 0, 0}), "[<D834><DD1E>|\xF0\x9D\x84\x9E]"},  // a surrogate pair
      // Halves of a pair alone, as a name cut by the service's limit leaves them.
      {native({'C', 0xD834, 0, 0}), "[C<D834>|C\xEF\xBF\xBD]"},
      {native({0xDD1E, 0xD834, 'x', 0, 0}), "[<DD1E><D834>x|\xEF\xBF\xBD\xEF\xBF\xBDx]"},
  };
#else
  const Case kCases[] = {
      {Native("A\0B\0\0", 5), "[A|A][B|B]"},
      {Native("\0", 1), ""},
      {"", ""},
      {Native("A\0\0B\0\0", 6), "[A|A]"},  // the empty name ends the list
      {"A", "[A|A]"},                      // a last name without terminator
      {Native("Lecteur \xC3\xA9\0\0", 12), "[Lecteur <C3><A9>|Lecteur \xC3\xA9]"},
      // A name cut inside a character, and bytes that are never UTF-8.
      {Native("Cut \xE2\x82\0\0", 8), "[Cut <E2><82>|Cut \xEF\xBF\xBD\xEF\xBF\xBD]"},
      {Native("\xC0\xAF\xED\xA0\x80\0\0", 7),
       "[<C0><AF><ED><A0><80>|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},
  };
#endif
  for (const Case& c : kCases) EXPECT_EQ(split(c.multi), c.expected);
}

TEST(ReaderNames, SplitFailsCleanlyWhenMemoryRunsOut) {
  const Native multi = native({'V', 'P', 'C', 'D', ' ', '0', 0, 'V', 'P', 'C', 'D', ' ', '1', 0, 0});
  alloc_sweep([&] { return split(multi) != "failed"; });
}

}  // namespace
