#pragma once
// Native-messaging frames for test tables: a 4-byte little-endian length, then the payload.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline std::string prefix(uint32_t length) {
  return std::string(reinterpret_cast<const char*>(&length), 4);
}

inline std::string frame(const std::string& payload) {
  return prefix(static_cast<uint32_t>(payload.size())) + payload;
}

// The payloads of whole frames in a byte stream; trailing bytes fail the calling test.
inline std::vector<std::string> frames_of(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    if (at + 4 + length > bytes.size()) break;
    out.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  EXPECT_EQ(at, bytes.size()) << "trailing bytes in the output";
  return out;
}
