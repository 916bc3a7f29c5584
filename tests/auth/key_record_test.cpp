/*
 * Checks the key-record parser, SPKI import, the admissibility rule, the key-store name builders,
 * the standby store table and the in-memory store. Most parse checks are rows of kCases. fill
 * expands each row's {NAME} tokens into a whole record. parse seeds every output with junk, calls
 * we_key_record_parse and renders the status plus a description of the output, and the test
 * compares that string with the row's expected one. A failed parse must zero its metadata and its
 * own kind's output, and parse folds that check into the rendered string. The last two tests
 * refuse each allocation in turn and check that failure still leaves empty outputs.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/key_store.h"
#include "auth/record_support.h"
#include "foundation/alloc.h"
#include "support/alloc_sweep.h"
#include "support/memory_key_store.h"

namespace {

// Guarded memory for envelope secrets needs the library started, as both programs do first.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// Encodes with the padded standard alphabet. sodium_base64_ENCODED_LEN counts the terminating NUL,
// so the string starts one character too long and the resize to strlen drops it: 32 bytes give a
// 45-character buffer and a 44-character result.
std::string base64_of(const std::vector<uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(strlen(out.c_str()));
  return out;
}

// Decodes padded standard base64 into a 2048-byte buffer, then shrinks it to the decoded length n.
// The largest input decoded here is the 4096-bit SPKI, whose DER is 550 bytes. A decoding failure
// is reported through the EXPECT rather than aborting, so the caller still gets a vector back.
std::vector<uint8_t> der_of(const char* spki) {
  std::vector<uint8_t> der(2048);
  size_t n = 0;
  EXPECT_EQ(sodium_base642bin(der.data(), der.size(), spki, strlen(spki), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  der.resize(n);
  return der;
}

// Replaces every {NAME} of a row by its text, so each row shows a whole record.
std::string fill(std::string text) {
  // The tokens sit on either side of the limits the rows test. Keys come in 31 and 33 bytes, and
  // one SPKI has a single extra byte after its DER. Ids have exactly 64 characters or 65. APDU
  // strings have 522, 523 and 524 hex digits: 261 bytes, an odd digit count, and 262 bytes.
  // Generations have 32 and 33 characters. No token name occurs inside another, so the order of
  // this list does not change the result.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"{K32}", kEnvelopeKey},
      {"{K31}", base64_of(std::vector<uint8_t>(31, 7))},
      {"{K33}", base64_of(std::vector<uint8_t>(33, 7))},
      {"{KFF}", base64_of(std::vector<uint8_t>(32, 0xff))},
      {"{KFF_URL}", "__________________________________________8="},
      {"{KFF_UNPADDED}", "//////////////////////////////////////////8"},
      {"{S1024}", kRsa1024Spki},
      {"{S2048}", kRsa2048Spki},
      {"{S4096}", kRsa4096Spki},
      {"{SEC}", kEcP256Spki},
      {"{S2048_TRAILING}",
       [] {
         auto der = der_of(kRsa2048Spki);
         der.push_back(0);
         return base64_of(der);
       }()},
      {"{ID64}", std::string(31, 'a') + "._" + std::string(31, 'Z')},
      {"{ID65}", std::string(65, 'a')},
      {"{HEX522}", "00" + std::string(520, 'f')},
      {"{HEX523}", "00" + std::string(521, 'f')},
      {"{HEX524}", "00" + std::string(522, 'f')},
      {"{GEN32}", std::string(32, 'g')},
      {"{GEN33}", std::string(33, 'g')},
  };
  for (const auto& [name, value] : tokens) {
    // The search resumes just after the inserted value, so a value is never rescanned for the name
    // it replaced, and every occurrence of a name is replaced, not only the first.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// What a parse gives: the status, and for success the whole output described.
std::string parse(int kind, const std::string& text) {
  we_key_record_meta meta;
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  // The outputs are filled with 0x5a rather than zero-initialised, so a failed parse that skipped
  // clearing them is caught by all_zero below.
  memset(&meta, 0x5a, sizeof meta);
  memset(&envelope, 0x5a, sizeof envelope);
  memset(&signing, 0x5a, sizeof signing);
  memset(&bootstrap, 0x5a, sizeof bootstrap);
  we_key_store_status status =
      we_key_record_parse(kind, text.data(), text.size(), &meta, &envelope, &signing, &bootstrap);
  // The status is rendered as its number, and the success rows show it as 0, so every accepted row
  // starts with "0 ".
  std::string out = std::to_string(status);
  if (status != WE_KEY_STORE_OK) {
    // A failed parse leaves its own output and the metadata zero-filled.
    bool cleared = all_zero(meta) && (kind != WE_KEY_KIND_ENVELOPE || all_zero(envelope)) &&
                   (kind != WE_KEY_KIND_SIGNING || all_zero(signing)) &&
                   (kind != WE_KEY_KIND_BOOTSTRAP || all_zero(bootstrap));
    // The note is appended only when clearing failed. A row that expects exactly kInvalid
    // therefore also proves that meta and the kind's own output came back zero. Outputs of the
    // other kinds are not checked here.
    return out + (cleared ? "" : " (output not cleared)");
  }
  // On success, the meta embedded in the kind's own output must match meta_out byte for byte. A
  // mismatch is written into the result string instead of failing here, so the row's expected text
  // catches it.
  const we_key_record_meta* own = kind == WE_KEY_KIND_ENVELOPE  ? &envelope.meta
                                  : kind == WE_KEY_KIND_SIGNING ? &signing.meta
                                                                : &bootstrap.meta;
  if (memcmp(own, &meta, sizeof meta) != 0) out += " (meta_out differs)";
  if (kind == WE_KEY_KIND_ENVELOPE) {
    out += " " + describe(envelope);
    // The envelope secret is released only after describe has read it. The signing and bootstrap
    // outputs get no release call here.
    we_envelope_key_release(&envelope);
  } else if (kind == WE_KEY_KIND_SIGNING) {
    out += " " + describe(signing);
  } else {
    out += " " + describe(bootstrap);
  }
  return out;
}

// One parse row holds the kind passed to the parser, the record text with {NAME} tokens, and the
// exact rendered result. The result is nullptr when only success is checked, because the full
// output is compared in another test.
struct Case {
  int kind;
  const char* text;
  const char* result;
};

constexpr int E = WE_KEY_KIND_ENVELOPE;
constexpr int S = WE_KEY_KIND_SIGNING;
constexpr int B = WE_KEY_KIND_BOOTSTRAP;
// The rendered result every refused row expects: the invalid status alone, with no note after it.
constexpr const char* kInvalid = "4";

// Shared metadata fields for each kind. A row opens a brace, adds one of these, then adds its own
// key fields.
#define ENV_META R"("v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0)"
#define SIG_META R"("v":1,"kind":"signing","id":"fallback","state":"active","activatedAt":0,"expiresAt":0)"
#define BOOT_META R"("v":1,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,"expiresAt":0)"
#define APDUS R"("apdus":["00a4040000","80CA9F7F00","0084000008"])"
// Hex of the bytes 0x00 to 0x1f, which the rows expect as the secret decoded from {K32}.
#define SECRET_0_31 "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"

// Besides the well-formed records, the rows probe each rule on its own. Field order is free, and
// whitespace after the object is accepted. Refused are: leading whitespace, trailing text, a
// second object, unknown, duplicate or missing fields, and the 0xff key in two other base64 forms.
// So are wrong key lengths, a wrong or differently cased kind, versions 2 and 3, and non-integer
// or negative numbers. Ids that are empty, of 65 characters, or hold '/', a space or a non-ASCII
// letter are refused, as are unknown or differently cased states. Bootstrap records accept v 2.
const Case kCases[] = {
    // Envelope records.
    {E, "{" ENV_META R"(,"key":"{K32}"})", "0 id=k1 state=0 activatedAt=0 expiresAt=0 secret=" SECRET_0_31},
    {E, R"({"key":"{K32}","expiresAt":5,"activatedAt":4,"state":"retiring","id":"k2","kind":"envelope","v":1})",
     "0 id=k2 state=1 activatedAt=4 expiresAt=5 secret=" SECRET_0_31},
    {E,
     "{" ENV_META R"(,"key":"{K32}"})"
     "\n",
     "0 id=k1 state=0 activatedAt=0 expiresAt=0 secret=" SECRET_0_31},
    {E,
     "{" ENV_META R"(,"key":"{K32}"})"
     " \t\r\n",
     "0 id=k1 state=0 activatedAt=0 expiresAt=0 secret=" SECRET_0_31},
    {E, "{" ENV_META R"(,"key":"{KFF}"})",
     "0 id=k1 state=0 activatedAt=0 expiresAt=0 "
     "secret=ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {E, " {" ENV_META R"(,"key":"{K32}"})", kInvalid},
    {E, "\n{" ENV_META R"(,"key":"{K32}"})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K32}"} x)", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K32}"}{})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K31}"})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K33}"})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{KFF_URL}"})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{KFF_UNPADDED}"})", kInvalid},
    {E, "{" ENV_META R"(,"key":32})", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K32}","x":1})", kInvalid},
    {E, "{" ENV_META "}", kInvalid},
    {E, "{" ENV_META R"(,"spki":"{S2048}"})", kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","id":"k1","activatedAt":0,"expiresAt":0,"key":"{K32}"})", kInvalid},
    {E,
     R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}","key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"signing","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})", kInvalid},
    {E, R"({"v":1,"kind":"Envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope\u0000","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":2,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":3,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":"1","kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1.5,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    // Ids.
    {E, R"({"v":1,"kind":"envelope","id":"{ID64}","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     "0 id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa._ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ state=0 activatedAt=0 expiresAt=0 "
     "secret=" SECRET_0_31},
    {E, R"({"v":1,"kind":"envelope","id":"{ID65}","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})", kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"a/b","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"a b","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"caf\u00e9","state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":7,"state":"active","activatedAt":0,"expiresAt":0,"key":"{K32}"})", kInvalid},
    // States and times.
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"revoked","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     "0 id=k1 state=2 activatedAt=0 expiresAt=0 secret=" SECRET_0_31},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"Active","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"expired","activatedAt":0,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E,
     R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":9007199254740993,"expiresAt":9223372036854775807,"key":"{K32}"})",
     "0 id=k1 state=0 activatedAt=9007199254740993 expiresAt=9223372036854775807 secret=" SECRET_0_31},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":-1,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":-1,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":1.5,"expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":"0","expiresAt":0,"key":"{K32}"})",
     kInvalid},
    {E, R"({"v":1,"kind":"envelope","id":"k1","state":"active","activatedAt":0,"expiresAt":null,"key":"{K32}"})",
     kInvalid},
    // Not a record at all.
    {E, "", kInvalid},
    {E, "{}", kInvalid},
    {E, "[]", kInvalid},
    {E, "{" ENV_META R"(,"key":"{K32}")", kInvalid},
    // Signing records: RSA of 2048 to 4096 bits only.
    {S, "{" SIG_META R"(,"spki":"{S2048}"})",
     "0 id=fallback state=0 activatedAt=0 expiresAt=0 keyId=YI8oODjUOLbloHmJBdLQ-w der=294 modulus=256"},
    {S, "{" SIG_META R"(,"spki":"{S4096}"})", nullptr},
    {S, "{" SIG_META R"(,"spki":"{S1024}"})", kInvalid},
    {S, "{" SIG_META R"(,"spki":"{SEC}"})", kInvalid},
    {S, "{" SIG_META R"(,"spki":"{S2048_TRAILING}"})", kInvalid},
    {S, "{" SIG_META R"(,"spki":"{K32}"})", kInvalid},
    {S, "{" SIG_META R"(,"spki":""})", kInvalid},
    {S, "{" SIG_META R"(,"key":"{K32}"})", kInvalid},
    {S, R"({"v":2,"kind":"signing","id":"fallback","state":"active","activatedAt":0,"expiresAt":0,"spki":"{S2048}"})",
     kInvalid},
    {S, "{" ENV_META R"(,"key":"{K32}"})", kInvalid},
    // Bootstrap records.
    {B, "{" BOOT_META "," APDUS R"(,"generation":"g1"})",
     "0 id=current state=0 activatedAt=0 expiresAt=0 v=1 apdus=00a4040000,80ca9f7f00,0084000008 generation=g1"},
    {B,
     R"({"v":2,"kind":"bootstrap","id":"current","state":"revoked","activatedAt":0,"expiresAt":0,)" APDUS
     R"(,"generation":"{GEN32}"})",
     "0 id=current state=2 activatedAt=0 expiresAt=0 v=2 apdus=00a4040000,80ca9f7f00,0084000008 "
     "generation=gggggggggggggggggggggggggggggggg"},
    {B,
     R"({"v":3,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,"expiresAt":0,)" APDUS
     R"(,"generation":"g1"})",
     kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","{HEX522}","00"],"generation":"g1"})", nullptr},
    {B, "{" BOOT_META R"(,"apdus":["00","{HEX523}","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","{HEX524}","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","0","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","0G","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00"," 00","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00",0,"00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":["00","00","00","00"],"generation":"g1"})", kInvalid},
    {B, "{" BOOT_META R"(,"apdus":"000000","generation":"g1"})", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"generation":"{GEN33}"})", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"generation":""})", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"generation":"g/1"})", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"generation":1})", kInvalid},
    {B, "{" BOOT_META "," APDUS "}", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"generation":"g1","x":0})", kInvalid},
    {B, "{" BOOT_META "," APDUS R"(,"key":"g1"})", kInvalid},
};

// SCOPED_TRACE attaches the filled record to any failure, so the failing row can be told apart. An
// accepted row gives activatedAt 9007199254740993 back exactly, which a value passed through a
// double could not hold, and expiresAt reaches 9223372036854775807.
TEST(KeyRecordParse, EachRecordGivesItsStatusAndWholeOutput) {
  for (const auto& c : kCases) {
    std::string text = fill(c.text);
    SCOPED_TRACE(text);
    std::string got = parse(c.kind, text);
    if (c.result) {
      EXPECT_EQ(got, c.result);
    } else {
      // Rows with a nullptr result only need a successful status here. Their full output is
      // compared in AcceptsTheLargestKeyAndApdu.
      EXPECT_EQ(got.substr(0, 2), "0 ");
    }
  }
}

// These are the largest accepted inputs, compared in full. A 4096-bit key gives a 550-byte DER and
// a 512-byte modulus, and an APDU of 522 hex digits (261 bytes) is kept whole. APDU hex comes back
// lower case, as the 80CA9F7F00 row also shows.
TEST(KeyRecordParse, AcceptsTheLargestKeyAndApdu) {
  std::string signing = parse(S, fill("{" SIG_META R"(,"spki":"{S4096}"})"));
  EXPECT_EQ(signing, std::string("0 id=fallback state=0 activatedAt=0 expiresAt=0 keyId=") + kRsa4096KeyId +
                         " der=550 modulus=512");
  std::string bootstrap = parse(B, fill("{" BOOT_META R"(,"apdus":["00","{HEX522}","00"],"generation":"g1"})"));
  EXPECT_EQ(bootstrap, "0 id=current state=0 activatedAt=0 expiresAt=0 v=1 apdus=00,00" + std::string(520, 'f') +
                           ",00 generation=g1");
}

// Each refused call passes an envelope output except where that output is the point. Kinds 3 and
// -1 lie outside the three kinds, the third call has a null envelope output, and the fourth has
// null text with a nonzero length.
TEST(KeyRecordParse, RefusesBadArgumentsWithoutTouchingOtherOutputs) {
  std::string text = fill("{" ENV_META R"(,"key":"{K32}"})");
  we_envelope_key envelope{};
  we_signing_key signing;
  memset(&signing, 0x5a, sizeof signing);
  EXPECT_EQ(we_key_record_parse(3, text.data(), text.size(), nullptr, &envelope, &signing, nullptr),
            WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_record_parse(-1, text.data(), text.size(), nullptr, &envelope, &signing, nullptr),
            WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_record_parse(E, text.data(), text.size(), nullptr, nullptr, &signing, nullptr),
            WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_record_parse(E, nullptr, 10, nullptr, &envelope, nullptr, nullptr), WE_KEY_STORE_INVALID);
  // The outputs of other kinds are ignored.
  EXPECT_EQ(we_key_record_parse(E, text.data(), text.size(), nullptr, &envelope, nullptr, nullptr), WE_KEY_STORE_OK);
  // None of the calls above, refused or successful, touched the signing output: it still holds its
  // 0x5a filler.
  EXPECT_EQ(signing.meta.id[0], 0x5a);
  // Release empties the secret pointer but leaves the metadata readable. A second release of the
  // same key and a release of nullptr must both return without harm.
  we_envelope_key_release(&envelope);
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_STREQ(envelope.meta.id, "k1");
  we_envelope_key_release(&envelope);
  we_envelope_key_release(nullptr);
}

// Each SPKI is decoded to DER and imported over a 0x5a-filled key. RSA keys of 2048 and 4096 bits
// give modulus lengths of 256 and 512 bytes and keep a byte-for-byte copy of the DER. RSA 1024 and
// an EC P-256 key are refused with -1 and leave the key all zero. we_public_key_clear must zero
// every field either way.
TEST(PublicKey, KeyIdIsTheFirstHalfOfTheDerDigest) {
  struct KeyCase {
    const char* spki;
    int result;
    const char* key_id;
    uint64_t modulus;
  };
  const KeyCase keys[] = {
      {kRsa2048Spki, 0, kRsa2048KeyId, 256},
      {kRsa4096Spki, 0, kRsa4096KeyId, 512},
      {kRsa1024Spki, -1, "", 0},
      {kEcP256Spki, -1, "", 0},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key_id);
    auto der = der_of(k.spki);
    we_public_key key;
    memset(&key, 0x5a, sizeof key);
    ASSERT_EQ(we_public_key_from_spki(der.data(), der.size(), &key), k.result);
    EXPECT_STREQ(key.key_id, k.key_id);
    EXPECT_EQ(key.modulus_length, k.modulus);
    if (k.result == 0) {
      EXPECT_EQ(std::vector<uint8_t>(key.der, key.der + key.der_length), der);
    } else {
      EXPECT_TRUE(all_zero(key));
    }
    we_public_key_clear(&key);
    EXPECT_TRUE(all_zero(key));
  }
  // These calls check the arguments: a null DER, a zero length, a null output, a DER cut short by
  // one byte and 1025 zero bytes are each refused with -1. The key is not prefilled, so only the
  // return value is checked.
  auto der = der_of(kRsa2048Spki);
  we_public_key key;
  EXPECT_EQ(we_public_key_from_spki(nullptr, der.size(), &key), -1);
  EXPECT_EQ(we_public_key_from_spki(der.data(), 0, &key), -1);
  EXPECT_EQ(we_public_key_from_spki(der.data(), der.size(), nullptr), -1);
  EXPECT_EQ(we_public_key_from_spki(der.data(), der.size() - 1, &key), -1);
  std::vector<uint8_t> long_der(1025, 0);
  EXPECT_EQ(we_public_key_from_spki(long_der.data(), long_der.size(), &key), -1);
  we_public_key_clear(nullptr);
}

// A revoked state decides first. Expiry is checked next and reports key_revoked, and activation
// comes last and reports key_unavailable. An expires_at of 0 never expires, even at UINT64_MAX.
// Expiry applies from now == expires_at, and activation from now == activated_at. The key
// activated at 2000, expiring at 1000 and seen at 1500 is refused as expired before activation is
// looked at. An admissible key sets the reason to nullptr, replacing the "unset" seed.
TEST(KeyRecordAdmissible, FollowsStateThenExpiryThenActivation) {
  struct AdmissibleCase {
    int32_t state;
    uint64_t activated_at;
    uint64_t expires_at;
    uint64_t now;
    bool admissible;
    const char* reason;
  };
  const AdmissibleCase cases[] = {
      {WE_KEY_STATE_ACTIVE, 0, 0, 0, true, nullptr},
      {WE_KEY_STATE_ACTIVE, 0, 0, UINT64_MAX, true, nullptr},
      {WE_KEY_STATE_RETIRING, 0, 0, 5, true, nullptr},
      {WE_KEY_STATE_REVOKED, 0, 0, 5, false, "key_revoked"},
      {WE_KEY_STATE_ACTIVE, 0, 1000, 999, true, nullptr},
      {WE_KEY_STATE_ACTIVE, 0, 1000, 1000, false, "key_revoked"},
      {WE_KEY_STATE_ACTIVE, 2000, 1000, 1500, false, "key_revoked"},
      {WE_KEY_STATE_ACTIVE, 500, 0, 499, false, "key_unavailable"},
      {WE_KEY_STATE_ACTIVE, 500, 0, 500, true, nullptr},
      {WE_KEY_STATE_REVOKED, 500, 0, 0, false, "key_revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.activated_at << " " << c.expires_at << " " << c.now);
    we_key_record_meta meta{};
    meta.state = c.state;
    meta.activated_at = c.activated_at;
    meta.expires_at = c.expires_at;
    const char* reason = "unset";
    EXPECT_EQ(we_key_record_admissible(&meta, c.now, &reason), c.admissible);
    EXPECT_STREQ(reason, c.reason);
    // The reason pointer is optional: passing nullptr must give the same verdict.
    EXPECT_EQ(we_key_record_admissible(&meta, c.now, nullptr), c.admissible);
  }
  const char* reason = nullptr;
  // A null record is never admissible and reports key_unavailable.
  EXPECT_FALSE(we_key_record_admissible(nullptr, 0, &reason));
  EXPECT_STREQ(reason, "key_unavailable");
}

// Kinds 0 to 2 map to three service names that share one prefix, and the kind name is the part
// after that prefix. Other kinds give nullptr or -1. Each builder needs room for the terminating
// NUL, so a buffer exactly as long as the text is refused. Accounts take the form "user/slot",
// with a user of at most 8 characters and a slot of at most 64. A buffer of 6 cannot hold "user/s"
// plus its NUL.
TEST(KeyStoreNames, FormatsServiceAccountAndTargetWithinTheirLimits) {
  char buffer[WE_KEY_STORE_TARGET_SIZE];
  const char* kinds[] = {"org.fenu.bridge.envelope", "org.fenu.bridge.signing", "org.fenu.bridge.bootstrap"};
  for (int kind = 0; kind < 3; ++kind) {
    ASSERT_EQ(we_key_store_service(buffer, WE_KEY_STORE_SERVICE_SIZE, kind), 0);
    EXPECT_STREQ(buffer, kinds[kind]);
    EXPECT_STREQ(we_key_store_kind_name(kind), kinds[kind] + strlen("org.fenu.bridge."));
  }
  EXPECT_EQ(we_key_store_kind_name(3), nullptr);
  EXPECT_EQ(we_key_store_kind_name(-1), nullptr);
  EXPECT_EQ(we_key_store_service(buffer, sizeof buffer, 3), -1);
  EXPECT_EQ(we_key_store_service(nullptr, sizeof buffer, 0), -1);
  EXPECT_EQ(we_key_store_service(buffer, strlen("org.fenu.bridge.envelope"), 0), -1);

  ASSERT_EQ(we_key_store_account(buffer, WE_KEY_STORE_ACCOUNT_SIZE, "user", "fallback"), 0);
  EXPECT_STREQ(buffer, "user/fallback");
  EXPECT_EQ(we_key_store_account(buffer, WE_KEY_STORE_ACCOUNT_SIZE, "12345678", std::string(64, 's').c_str()), 0);
  EXPECT_EQ(we_key_store_account(buffer, WE_KEY_STORE_ACCOUNT_SIZE, "123456789", "s"), -1);
  EXPECT_EQ(we_key_store_account(buffer, WE_KEY_STORE_ACCOUNT_SIZE, "user", std::string(65, 's').c_str()), -1);
  EXPECT_EQ(we_key_store_account(buffer, WE_KEY_STORE_ACCOUNT_SIZE, nullptr, "s"), -1);
  EXPECT_EQ(we_key_store_account(buffer, 6, "user", "s"), -1);

  ASSERT_EQ(we_key_store_target(buffer, sizeof buffer, WE_KEY_KIND_BOOTSTRAP, "user", "current"), 0);
  EXPECT_STREQ(buffer, "org.fenu.bridge.bootstrap/user/current");
  // "org.fenu.bridge.envelope/user/" is 30 characters: a slot of 193 fills the target to 223.
  EXPECT_EQ(we_key_store_target(buffer, sizeof buffer, 0, "user", std::string(193, 's').c_str()), 0);
  // The target accepts a 193-character slot that an account would refuse, so its limit is the
  // length of the whole target rather than the slot's 64.
  EXPECT_EQ(we_key_store_target(buffer, sizeof buffer, 0, "user", std::string(194, 's').c_str()), -1);
  // A slot that ends in the lone lead byte 0xc3 is not complete UTF-8 and is refused.
  EXPECT_EQ(we_key_store_target(buffer, sizeof buffer, 0, "user", "caf\xc3"), -1);
  EXPECT_EQ(we_key_store_target(buffer, sizeof buffer, 3, "user", "s"), -1);

  we_key_store_names names;
  // A null user becomes "user" in all three names. The builder refuses what its account part
  // refuses, such as a 65-character slot, and it refuses a null slot.
  ASSERT_EQ(we_key_store_names_build(&names, WE_KEY_KIND_SIGNING, nullptr, "fallback"), 0);
  EXPECT_STREQ(names.service, "org.fenu.bridge.signing");
  EXPECT_STREQ(names.target, "org.fenu.bridge.signing/user/fallback");
  EXPECT_STREQ(names.account, "user/fallback");
  EXPECT_EQ(we_key_store_names_build(&names, WE_KEY_KIND_SIGNING, "user", std::string(65, 's').c_str()), -1);
  EXPECT_EQ(we_key_store_names_build(&names, WE_KEY_KIND_SIGNING, "user", nullptr), -1);
}

// The standby table has no context and answers unavailable to every read, write and removal.
TEST(KeyStoreStandby, EveryOperationIsUnavailable) {
  const we_key_store_ops* table = we_key_store_unavailable();
  EXPECT_EQ(table->context, nullptr);
  // Outputs start as junk: every read must clear them, even when it can do nothing else.
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  memset(&envelope, 0xA5, sizeof envelope);
  memset(&signing, 0xA5, sizeof signing);
  memset(&bootstrap, 0xA5, sizeof bootstrap);
  const uint8_t blob[] = "{}";
  EXPECT_EQ(table->read_envelope(table->context, "k1", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(table->read_signing(table->context, nullptr, &signing), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(table->read_bootstrap(table->context, &bootstrap), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_TRUE(all_zero(envelope));
  EXPECT_TRUE(all_zero(signing));
  EXPECT_TRUE(all_zero(bootstrap));
  EXPECT_EQ(table->write(table->context, 0, "k1", blob, 2), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(table->remove(table->context, 0, "k1"), WE_KEY_STORE_UNAVAILABLE);
  // we_key_store_available is false for this table and for null, and true for the platform table,
  // whose context is the string "user".
  EXPECT_FALSE(we_key_store_available(table));
  EXPECT_FALSE(we_key_store_available(nullptr));
  EXPECT_TRUE(we_key_store_available(we_key_store_platform()));
  EXPECT_STREQ(static_cast<const char*>(we_key_store_platform()->context), "user");
}

// The in-memory table stands in for the platform one in other tests: it must answer the same way.
TEST(MemoryKeyStore, ReadsRevokesAndMissesLikeThePlatformStore) {
  // Five records are written through the table's own write, then read back. Revoked envelope and
  // signing records give REVOKED with a zeroed output, and a missing slot gives NOT_FOUND. A null
  // signing id reads the "fallback" slot. A revoked bootstrap record is still returned with OK and
  // state=2.
  memory_key_store store;
  memory_key_store_init(&store);
  const we_key_store_ops& ops = store.ops;
  std::string records[] = {envelope_record("k1"), envelope_record("old", "revoked"), signing_record("fallback"),
                           signing_record("gone", "revoked"), bootstrap_record("current", "revoked")};
  const int kinds[] = {E, E, S, S, B};
  const char* slots[] = {"k1", "old", "fallback", "gone", "current"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ops.write(ops.context, kinds[i], slots[i], reinterpret_cast<const uint8_t*>(records[i].data()),
                        static_cast<uint32_t>(records[i].size())),
              WE_KEY_STORE_OK);
  }
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  ASSERT_EQ(ops.read_envelope(ops.context, "k1", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(envelope), std::string("id=k1 state=0 activatedAt=0 expiresAt=0 secret=") + kEnvelopeKeyHex);
  we_envelope_key_release(&envelope);
  EXPECT_EQ(ops.read_envelope(ops.context, "old", &envelope), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(envelope));
  EXPECT_EQ(ops.read_envelope(ops.context, "none", &envelope), WE_KEY_STORE_NOT_FOUND);
  ASSERT_EQ(ops.read_signing(ops.context, nullptr, &signing), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(signing), std::string("id=fallback state=0 activatedAt=1700000000000 expiresAt=0 keyId=") +
                                   kRsa2048KeyId + " der=294 modulus=256");
  EXPECT_EQ(ops.read_signing(ops.context, "gone", &signing), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(signing));
  ASSERT_EQ(ops.read_bootstrap(ops.context, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(bootstrap),
            "id=current state=2 activatedAt=0 expiresAt=4102444800000 v=2 "
            "apdus=00a4040007a0000000031010,80ca9f7f00,0084000008 generation=g-7");
  // A 194-character slot cannot form a target and is refused as invalid. So is a null id, which
  // must still leave the output zeroed.
  EXPECT_EQ(ops.read_envelope(ops.context, std::string(194, 's').c_str(), &envelope), WE_KEY_STORE_INVALID);
  memset(&envelope, 0xA5, sizeof envelope);
  EXPECT_EQ(ops.read_envelope(ops.context, nullptr, &envelope), WE_KEY_STORE_INVALID);
  EXPECT_TRUE(all_zero(envelope));
  // Removal matches the kind as well as the slot: "k1" exists only as an envelope.
  EXPECT_EQ(ops.remove(ops.context, S, "k1"), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(ops.remove(ops.context, E, "k1"), WE_KEY_STORE_OK);
  EXPECT_EQ(ops.read_envelope(ops.context, "k1", &envelope), WE_KEY_STORE_NOT_FOUND);
  // Setting failure makes the read answer with that status even though the signing record exists.
  store.failure = WE_KEY_STORE_UNAVAILABLE;
  EXPECT_EQ(ops.read_signing(ops.context, nullptr, &signing), WE_KEY_STORE_UNAVAILABLE);
  memory_key_store_destroy(&store);
}

// Every allocation of a parse refused in turn: the parse fails, its output is empty, nothing leaks, and no freed
// block still holds the envelope key, as text or as bytes.
TEST(KeyRecordParse, RefusedAllocationsLeaveNothingBehind) {
  // One record of each kind is parsed while the sweep refuses allocations. key_bytes is the
  // decoded envelope key, passed with its base64 text so the sweep can look for both forms. The
  // lambda returns whether the parse succeeded. A refused parse must report INVALID rather than
  // any other status, with its metadata and its own output zero.
  const std::string texts[] = {envelope_record("k1"), signing_record("fallback"), bootstrap_record("current")};
  const std::vector<uint8_t> key = der_of(kEnvelopeKey);
  const std::string key_bytes(key.begin(), key.end());
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const std::string& text = texts[kind];
    int refused = alloc_sweep_secret({kEnvelopeKey, key_bytes}, [&] {
      we_envelope_key envelope;
      we_signing_key signing;
      we_bootstrap_record bootstrap;
      we_key_record_meta meta;
      we_key_store_status status =
          we_key_record_parse(kind, text.data(), text.size(), &meta, &envelope, &signing, &bootstrap);
      if (status != WE_KEY_STORE_OK) {
        EXPECT_EQ(status, WE_KEY_STORE_INVALID);
        EXPECT_TRUE(all_zero(meta));
        EXPECT_TRUE(kind != E || all_zero(envelope));
        EXPECT_TRUE(kind != S || all_zero(signing));
        EXPECT_TRUE(kind != B || all_zero(bootstrap));
        return false;
      }
      // Only an envelope holds memory that has to be given back before the sweep's leak check.
      if (kind == E) we_envelope_key_release(&envelope);
      return true;
    });
    // A zero count would mean the sweep never reached an allocation, and the test would prove
    // nothing.
    EXPECT_GT(refused, 0) << "the parse allocated nothing to refuse";
  }
}

// The record is written before the sweep, so only the read's own allocations are refused. A
// refused read must answer INVALID and leave the secret pointer null.
TEST(MemoryKeyStore, RefusedAllocationsDuringAReadLeaveTheKeyEmpty) {
  memory_key_store store;
  memory_key_store_init(&store);
  std::string record = envelope_record("k1");
  ASSERT_EQ(store.ops.write(store.ops.context, E, "k1", reinterpret_cast<const uint8_t*>(record.data()),
                            static_cast<uint32_t>(record.size())),
            WE_KEY_STORE_OK);
  int refused = alloc_sweep([&] {
    we_envelope_key envelope{};
    we_key_store_status status = store.ops.read_envelope(store.ops.context, "k1", &envelope);
    if (status != WE_KEY_STORE_OK) {
      EXPECT_EQ(status, WE_KEY_STORE_INVALID);
      EXPECT_EQ(envelope.secret, nullptr);
      return false;
    }
    we_envelope_key_release(&envelope);
    return true;
  });
  EXPECT_GT(refused, 0) << "the read allocated nothing to refuse";
  memory_key_store_destroy(&store);
}

}  // namespace
