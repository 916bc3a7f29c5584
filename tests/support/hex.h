#pragma once
// Hex text and bytes for test tables.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class HexCase { upper, lower };

// Two digits per byte, upper case unless asked otherwise (key records write lower case).
inline std::string hex_of(const uint8_t* bytes, uint64_t n, HexCase letters = HexCase::upper) {
  std::string s;
  char pair[3];
  for (uint64_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, letters == HexCase::upper ? "%02X" : "%02x", bytes[i]);
    s += pair;
  }
  return s;
}

// Pairs of digits of either case; a trailing odd digit is ignored.
inline std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}
