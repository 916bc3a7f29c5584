// Return-code classes and the reader multi-string, without the service.
#include <gtest/gtest.h>

#include <string>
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

std::string split(const std::string& multi) {
  we_pcsc_reader_name* names = nullptr;
  size_t count = 0;
  if (we_pcsc_reader_names_split(multi.data(), multi.size(), &names, &count) != 0) return "failed";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "[" + std::string(names[i].native) + "|" + names[i].utf8 + "]";
  we_pcsc_reader_names_free(names, count);
  return out;
}

TEST(ReaderNames, SplitKeepsServiceOrderAndMakesUtf8) {
  struct Case {
    std::string multi;
    std::string expected;
  };
  const Case kCases[] = {
      {std::string("A\0B\0\0", 5), "[A|A][B|B]"},
      {std::string("\0", 1), ""},
      {"", ""},
      {std::string("A\0\0B\0\0", 6), "[A|A]"},  // the empty name ends the list
      {"A", "[A|A]"},                           // a last name without terminator
      {std::string("Lecteur \xC3\xA9\0\0", 12), "[Lecteur \xC3\xA9|Lecteur \xC3\xA9]"},
      // A name cut inside a character, and bytes that are never UTF-8.
      {std::string("Cut \xE2\x82\0\0", 8), "[Cut \xE2\x82|Cut \xEF\xBF\xBD\xEF\xBF\xBD]"},
      {std::string("\xC0\xAF\xED\xA0\x80\0\0", 7),
       "[\xC0\xAF\xED\xA0\x80|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(split(c.multi), c.expected);
}

TEST(ReaderNames, SplitFailsCleanlyWhenMemoryRunsOut) {
  const std::string multi("Virtual PCD 00 00\0Virtual PCD 00 01\0\0", 37);
  alloc_sweep([&] { return split(multi) != "failed"; });
}

}  // namespace
