#pragma once
// Bootstrap records, card answers and whole security states as one line, for the security-session tests.

#include <sodium.h>

#include <string>
#include <vector>

#include "auth/record_support.h"
#include "auth/security_session.h"
#include "support/hex.h"

constexpr const char kSelect[] = "00A4040007A0000000031010";
constexpr const char kFirst[] = "80CA0001";
constexpr const char kSecond[] = "80CA0002";
constexpr const char kCardUuid[] = "C0DEC0DEC0DEC0DEC0DEC0DEC0DEC0DE";
constexpr const char kFenuId[] = "FE00FE00FE00FE00FE00FE00FE00FE00";

// A bootstrap record of version v ("current") with the three APDUs above.
inline std::string bootstrap_text(int v, const std::string& state = "active", uint64_t activated_at = 0,
                                  uint64_t expires_at = 0) {
  return R"({"v":)" + std::to_string(v) + R"(,"kind":"bootstrap","id":"current","state":")" + state +
         R"(","activatedAt":)" + std::to_string(activated_at) + R"(,"expiresAt":)" + std::to_string(expires_at) +
         R"(,"apdus":[")" + kSelect + R"(",")" + kFirst + R"(",")" + kSecond + R"("],"generation":"g-1"})";
}

// The DER of a base64 SubjectPublicKeyInfo, in hex.
inline std::string spki_hex(const char* base64) {
  std::vector<uint8_t> der(2048);
  size_t length = 0;
  if (sodium_base642bin(der.data(), der.size(), base64, strlen(base64), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  return hex_of(der.data(), length);
}

// "active counter key:ID(fallback|card) identity:HEX exhausted", or "inactive" for an all-zero state.
inline std::string describe(const we_security_state& s) {
  we_security_state zero{};
  if (memcmp(&s, &zero, sizeof zero) == 0) return "inactive";
  std::string out = s.active ? "active" : "not-active";
  out += " counter=" + std::to_string(s.next_counter);
  out += " key=" + (s.has_signing_key
                        ? std::string(s.signing_key.key.key_id) + (s.bound_to_fallback ? "(fallback)" : "(card)")
                        : std::string("-"));
  out += " identity=" + (s.has_identity ? hex_of(s.identity, sizeof s.identity) : std::string("-"));
  if (s.exhausted) out += " exhausted";
  bool nonce_set = false;
  for (uint8_t b : s.nonce) nonce_set |= b != 0;
  if (s.active && !nonce_set) out += " NO-NONCE";
  return out;
}
