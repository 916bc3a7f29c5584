// The signed input's bytes, written out by hand, and the fields it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/signature_input.h"
#include "support/hex.h"

namespace {

struct fields_holder {
  uint8_t nonce[32];
  uint8_t card[16];
  uint8_t fenu[16];
  std::string payload;
  we_signed_fields fields{};
  fields_holder() {
    // i % 16 repeats A0..AF across the 32 bytes, matching kNonce.
    for (int i = 0; i < 32; ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i % 16);
    for (int i = 0; i < 16; ++i) card[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; ++i) fenu[i] = static_cast<uint8_t>(0xF0 | i);
    fields.contract_version = "v1";
    fields.signing_key_id = "S";
    fields.envelope_key_id = "E";
    fields.session_nonce = nonce;
    fields.session_counter = 1;
    fields.card_uuid = card;
    fields.fenu_id = fenu;
    fields.expires_at = 1;
  }
};

// Asks for the length with a null buffer; a negative answer means the fields are refused.
// Otherwise it builds into an exact-size buffer, checks that a buffer one byte short returns -1,
// and returns the bytes as hex.
std::string built(const we_signed_fields& fields) {
  int64_t length = we_build_signed_input(&fields, nullptr, 0);
  if (length < 0) return "refused";
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  EXPECT_EQ(we_build_signed_input(&fields, buffer.data(), buffer.size()), length);
  // The guard keeps size() - 1 from wrapping when the length is 0.
  if (length > 0) {
    EXPECT_EQ(we_build_signed_input(&fields, buffer.data(), buffer.size() - 1), -1);
  }
  return hex_of(buffer.data(), buffer.size());
}

const std::string kTag = "4F4C43512D54512D5A4A585059512D524B59514A554E2D5939";  // OLCQ-TQ-ZJXPYQ-RKYQJUN-Y9
const std::string kNonce =
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFA0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
const std::string kCard = "000102030405060708090A0B0C0D0E0F";
const std::string kFenu = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

// 120 = 25 tag + 1 zero byte + 4 for the length-prefixed "v1" + 3 for "S" + 3 for "E" + 32 nonce +
// 8 counter + 16 card + 16 fenu + 8 expiry + 4 payload length. The version length therefore sits
// at bytes 26-27, and the signing id's length at 30-31 (26 + 2 + 2).
TEST(SignedInput, ShortestInputIs120BytesInTheDocumentedLayout) {
  fields_holder h;
  std::string expected = kTag + "00" + "0002" + "7631" + "0001" + "53" + "0001" + "45" + kNonce +
                         "0000000000000001" + kCard + kFenu + "0000000000000001" + "00000000";
  std::string bytes = built(h.fields);
  EXPECT_EQ(bytes, expected);
  ASSERT_EQ(bytes.size(), 240u);
  EXPECT_EQ(bytes.substr(52, 4), "0002");  // bytes 26 and 27
  EXPECT_EQ(bytes.substr(60, 4), "0001");  // bytes 30 and 31
}

// String lengths are 16-bit big-endian; for example, 0016 is the 22 characters of the signing key
// id. Counter and expiry are 64-bit big-endian. The payload's 32-bit length, 00000003, is followed
// by its bytes, 5B315D for "[1]", at the very end.
TEST(SignedInput, IntegersAreBigEndianAndThePayloadComesLast) {
  fields_holder h;
  h.fields.contract_version = "v12";
  h.fields.signing_key_id = "YI8oODjUOLbloHmJBdLQ-w";
  h.fields.envelope_key_id = "env.1_a";
  h.fields.session_counter = 0x1FFFFFFFFFFFFFull;
  h.fields.expires_at = 0x000A0B0C0D0E0F10ull;
  h.payload = "[1]";
  h.fields.payload = reinterpret_cast<const uint8_t*>(h.payload.data());
  h.fields.payload_length = h.payload.size();
  std::string expected = kTag + "00" + "0003" + "763132" + "0016" +
                         "5949386F4F446A554F4C626C6F486D4A42644C512D77" + "0007" + "656E762E315F61" + kNonce +
                         "001FFFFFFFFFFFFF" + kCard + kFenu + "000A0B0C0D0E0F10" + "00000003" + "5B315D";
  EXPECT_EQ(built(h.fields), expected);
}

// Accepted ranges are shown by whether the length query returns a value of at least zero. They
// are: version 1..65535 bytes; key ids 1..64 characters, without slash or space; counter and
// expiry 1..2^53 - 1; payload up to 1048576 bytes. Null pointers are refused, as is a payload
// length without a payload.
TEST(SignedInput, RefusesFieldsOutsideTheirRanges) {
  struct Case {
    const char* name;
    void (*change)(fields_holder&);
    bool accepted;
  };
  // The strings are static because the cases are captureless lambdas turned into function
  // pointers, which can reach only static data.
  static const std::string k64(64, 'k');
  static const std::string k65(65, 'k');
  // "v" plus 65534 digits is 65535 bytes, the largest 16-bit length; version_over adds one byte.
  static const std::string version_max = "v" + std::string(65534, '1');
  static const std::string version_over = version_max + "1";
  static const std::string payload_max(1048576, ' ');
  const Case cases[] = {
      {"empty version", [](fields_holder& h) { h.fields.contract_version = ""; }, false},
      {"version of 65535 bytes", [](fields_holder& h) { h.fields.contract_version = version_max.c_str(); }, true},
      {"version of 65536 bytes", [](fields_holder& h) { h.fields.contract_version = version_over.c_str(); }, false},
      {"empty signing key id", [](fields_holder& h) { h.fields.signing_key_id = ""; }, false},
      {"signing key id of 64", [](fields_holder& h) { h.fields.signing_key_id = k64.c_str(); }, true},
      {"signing key id of 65", [](fields_holder& h) { h.fields.signing_key_id = k65.c_str(); }, false},
      {"envelope key id of 65", [](fields_holder& h) { h.fields.envelope_key_id = k65.c_str(); }, false},
      {"key id with a slash", [](fields_holder& h) { h.fields.envelope_key_id = "a/b"; }, false},
      {"key id with a space", [](fields_holder& h) { h.fields.signing_key_id = "a b"; }, false},
      {"null key id", [](fields_holder& h) { h.fields.signing_key_id = nullptr; }, false},
      {"counter 0", [](fields_holder& h) { h.fields.session_counter = 0; }, false},
      {"counter 2^53", [](fields_holder& h) { h.fields.session_counter = 1ull << 53; }, false},
      {"expiresAt 0", [](fields_holder& h) { h.fields.expires_at = 0; }, false},
      {"expiresAt 2^53", [](fields_holder& h) { h.fields.expires_at = 1ull << 53; }, false},
      {"null nonce", [](fields_holder& h) { h.fields.session_nonce = nullptr; }, false},
      {"null card UUID", [](fields_holder& h) { h.fields.card_uuid = nullptr; }, false},
      {"null fenu id", [](fields_holder& h) { h.fields.fenu_id = nullptr; }, false},
      {"payload length without payload", [](fields_holder& h) { h.fields.payload_length = 1; }, false},
      {"payload of 1 MiB",
       [](fields_holder& h) {
         h.fields.payload = reinterpret_cast<const uint8_t*>(payload_max.data());
         h.fields.payload_length = payload_max.size();
       },
       true},
      {"payload of 1 MiB and a byte",
       [](fields_holder& h) {
         h.fields.payload = reinterpret_cast<const uint8_t*>(payload_max.data());
         h.fields.payload_length = payload_max.size() + 1;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh holder per case keeps each change from carrying into the next.
    fields_holder h;
    c.change(h);
    EXPECT_EQ(we_build_signed_input(&h.fields, nullptr, 0) >= 0, c.accepted);
  }
  // A null field set is refused outright.
  EXPECT_EQ(we_build_signed_input(nullptr, nullptr, 0), -1);
}

}  // namespace
