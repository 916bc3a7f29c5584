// The real adapter on WinSCard against a real PC/SC service: Wine 10's WinSCard passes the calls on to the rig's
// pcscd, with virtual cards that wine10_test.sh puts into both readers before it starts this program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "adapter_support.h"

namespace {

constexpr uint32_t kOwner = 7;
constexpr uint32_t kStranger = 8;
constexpr const char* kReader0 = "Virtual PCD 00 00";  // a T=1 card, ATR 3B80800101
constexpr const char* kReader1 = "Virtual PCD 00 01";  // a T=0 card, ATR 3B00

class Wine10 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(adapter.a, nullptr);
    ASSERT_EQ(describe(adapter.establish()), "0 establish_context 0 0 -");
  }
  RealAdapter adapter;
};

TEST_F(Wine10, ListsBothReadersWithTheirCards) {
  EXPECT_EQ(adapter.listing(), "Virtual PCD 00 00 1 3B80800101; Virtual PCD 00 01 1 3B00");
}

TEST_F(Wine10, ShareModesDecideWhoElseMayConnect) {
  struct Case {
    int first;
    int second;
    const char* second_result;
  };
  const Case kCases[] = {
      {WE_PCSC_SHARE_SHARED, WE_PCSC_SHARE_SHARED, "0 connect 0 0 -"},
      {WE_PCSC_SHARE_SHARED, 0, "3 connect 8010000B 0 -"},
      {0, WE_PCSC_SHARE_SHARED, "3 connect 8010000B 0 -"},
  };
  we_reader_id id = adapter.id_of(kReader0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    we_pcsc_connection* first = nullptr;
    we_pcsc_connection* second = nullptr;
    we_pcsc_connect_info info{};
    ASSERT_EQ(describe(adapter.connect(kOwner, id, c.first, &first, &info)), "0 connect 0 0 -");
    EXPECT_EQ(info.protocol, 2u);
    EXPECT_EQ(hex_of(info.atr, info.atr_length), "3B80800101");
    EXPECT_EQ(describe(adapter.connect(kStranger, id, c.second, &second)), c.second_result);
    if (second) {
      EXPECT_EQ(describe(adapter.disconnect(kStranger, second)), "0 disconnect 0 0 -");
    }
    EXPECT_EQ(describe(adapter.disconnect(kOwner, first)), "0 disconnect 0 0 -");
  }
}

TEST_F(Wine10, TransmitAnswersLargeAnswersAndChains) {
  std::string large;
  for (int i = 0; i < 4094; ++i) large += hex_of(std::vector<uint8_t>{static_cast<uint8_t>(i)}.data(), 1);
  large += "9000";
  struct Case {
    const char* reader;
    const char* command;
    uint64_t capacity;
    std::string expected;
  };
  const Case kCases[] = {
      {kReader0, "00A4040000", 258, "9000"},
      {kReader0, "00B0000000", 65538, large},
      {kReader0, "00B0000000", 4000, "6 transmit 0 0 response_overflow"},
      {kReader0, "00B2000000", 258, "0102030405069000"},
      {kReader0, "00CA000000", 258, "6D00"},
      {kReader1, "00A4040000", 258, "9000"},  // T=0's protocol information
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.command);
    we_pcsc_connection* connection = nullptr;
    ASSERT_EQ(describe(adapter.connect(kOwner, adapter.id_of(c.reader), 0, &connection)), "0 connect 0 0 -");
    EXPECT_EQ(adapter.transmit(kOwner, connection, c.command, c.capacity), c.expected);
    EXPECT_EQ(describe(adapter.disconnect(kOwner, connection)), "0 disconnect 0 0 -");
  }
}

// Wine 10 answers every wait on real readers at once with CHANGED; with nothing changing, the wait still runs to
// its deadline and reports no change.
TEST_F(Wine10, AWaitWithoutChangesRunsToItsDeadline) {
  ASSERT_EQ(adapter.listing(), "Virtual PCD 00 00 1 3B80800101; Virtual PCD 00 01 1 3B00");
  uint32_t event = 0;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(adapter.wait(deadline_in(1000), &event)), "0 wait_status 0 0 -");
  EXPECT_EQ(event, WE_PCSC_WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
            900);
}

}  // namespace
