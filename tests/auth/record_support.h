/*
 * Builds the JSON texts of envelope, signing and bootstrap records and turns the structs that
 * reads fill into single strings that tests compare. describe_meta formats the shared metadata,
 * and each describe overload appends its kind's own fields to it. all_zero checks that a read
 * emptied its output.
 */
#pragma once
// Key-record texts and whole-record descriptions shared by the key-store and provisioning tests.

#include <sodium.h>

#include <cstdio>
#include <string>

#include "auth/key_store.h"
#include "auth/test_keys.h"
#include "support/hex.h"

// The envelope secret 00 01 … 1f.
constexpr const char kEnvelopeKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same secret written as lowercase hex, the form that describe prints.
constexpr const char kEnvelopeKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// id and state are spliced in without escaping, so they must not contain quotes or backslashes.
inline std::string envelope_record(const std::string& id, const std::string& state = "active") {
  return R"({"v":1,"kind":"envelope","id":")" + id + R"(","state":")" + state +
         R"(","activatedAt":0,"expiresAt":0,"key":")" + kEnvelopeKey + R"("})";
}

inline std::string signing_record(const std::string& id, const std::string& state = "active") {
  return R"({"v":1,"kind":"signing","id":")" + id + R"(","state":")" + state +
         R"(","activatedAt":1700000000000,"expiresAt":0,"spki":")" + kRsa2048Spki + R"("})";
}

// A version 2 record with three APDUs.
inline std::string bootstrap_record(const std::string& id, const std::string& state = "active") {
  return R"({"v":2,"kind":"bootstrap","id":")" + id + R"(","state":")" + state +
         R"(","activatedAt":0,"expiresAt":4102444800000,"apdus":["00A4040007A0000000031010","80ca9f7f00","0084000008"],"generation":"g-7"})";
}

inline std::string describe_meta(const we_key_record_meta& meta) {
  return std::string("id=") + meta.id + " state=" + std::to_string(meta.state) +
         " activatedAt=" + std::to_string(meta.activated_at) + " expiresAt=" + std::to_string(meta.expires_at);
}

// A null secret prints as "none", which is what an emptied key shows.
inline std::string describe(const we_envelope_key& key) {
  return describe_meta(key.meta) +
         " secret=" + (key.secret ? hex_of(key.secret, WE_ENVELOPE_KEY_BYTES, HexCase::lower) : "none");
}

inline std::string describe(const we_signing_key& key) {
  return describe_meta(key.meta) + " keyId=" + key.key.key_id + " der=" + std::to_string(key.key.der_length) +
         " modulus=" + std::to_string(key.key.modulus_length);
}

inline std::string describe(const we_bootstrap_record& record) {
  std::string out = describe_meta(record.meta) + " v=" + std::to_string(record.version) + " apdus=";
  // Each APDU is printed at its own stored length, and the APDUs are joined by commas.
  for (size_t i = 0; i < WE_BOOTSTRAP_APDUS; ++i) {
    out += (i ? "," : "") + hex_of(record.apdu[i], record.apdu_length[i], HexCase::lower);
  }
  return out + " generation=" + record.generation;
}

template <typename T>
bool all_zero(const T& value) {
  // The whole object is checked, padding included, so any leftover byte of the 0xa5 fill makes it
  // fail.
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&value), sizeof value) == 1;
}
