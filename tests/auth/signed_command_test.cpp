// Opening signed commands: every check in its order, with the fixture RSA keys and a real envelope key.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "auth/envelope.h"
#include "auth/signed_command.h"
#include "foundation/codec.h"
#include "host/error.h"
#include "foundation/clock.h"
#include "support/alloc_sweep.h"
#include "support/guarded_blocks.h"
#include "auth/signing_support.h"

namespace {

// Everything one opening depends on; a row's fault changes one part of it.
struct scenario {
  // The key store the opening reads through. open() resets its read counters before each call, so
  // a row's expected counts cover only that one opening.
  counting_store store;
  // Owns the session table. The constructor's begin() leaves slot 0 active at next counter 5,
  // holding the fixture signing key bound to the fallback slot and carrying the card identity.
  connection_fixture connection;
  // The inputs handed to issue(). open() issues a fresh command from them, so a fault placed here
  // changes what gets signed, unlike edit, which changes a command after signing.
  issue_params params;
  std::string signing_record;
  // Points at store.ops by default. A row can set it to null so the envelope step fails before any
  // read is made.
  const we_key_store_ops* key_store = nullptr;
  bool null_request = false;
  bool null_signature = false;
  // Passed to parsed_command as the version the opening must find. The issued command carries v1,
  // so any other value, or null, fails the first comparison.
  const char* expected_contract = "v1";
  // The wall clock handed to the opening. The rows expect zero to fail the expiry check as
  // expired.
  uint64_t now = kNow;
  std::function<void(parsed_command&)> edit;        // applied to the issued command
  // Runs after edit. open() then points the request at the changed string again, because the edit
  // may move its buffer.
  std::function<void(std::string&)> edit_envelope;  // applied to the envelope text

  // The RSA modulus size in bits. It picks the rsaN.pem and rsaN.json fixtures and, in one row,
  // the record of another size.
  int bits;

  // Builds the scenario with the fixture key of this size. Both records go into the store under
  // their own ids. The connection begins at counter 5, which matches issue_params' default
  // counter, so an untouched scenario opens.
  explicit scenario(int key_bits) : bits(key_bits) {
    params.signing_pem = fixture_text("rsa" + std::to_string(bits) + ".pem");
    signing_record = fixture_text("rsa" + std::to_string(bits) + ".json");
    params.envelope_record = fixture_text("envelope.json");
    store.put(params.envelope_record);
    store.put(signing_record);
    key_store = &store.ops;
    connection.begin(signing_record, 5);
  }
};

// What one opening left behind, read straight after the call.
struct outcome {
  we_session_status status{};
  int envelope_reads = 0;
  int signing_reads = 0;
  // Taken from bundle.count whether or not the opening succeeded. On failure open() also expects
  // it to be zero.
  size_t commands = 0;
  // open() seeds this with 99, so a failure that leaves the counter unwritten fails the zero
  // check.
  uint64_t counter = 0;
  // True when the nonce output equals 32 bytes of 0x11, the fill begin() writes into the session
  // nonce.
  bool nonce_set = false;
  long keys_held = 0;  // guarded blocks the opening left allocated
};

// Issues a command from the scenario, applies its edits and calls we_signed_command_open once. It
// then records the outputs and read counts, and on failure also checks that every output was
// cleared.
outcome open(scenario& s) {
  // The parsed_command owns the JSON document that request.signature points into, so it must
  // outlive the call.
  parsed_command command(issue(s.params), s.expected_contract);
  if (s.edit) s.edit(command);
  if (s.edit_envelope) {
    s.edit_envelope(command.envelope);
    // The edit may have reallocated the envelope string, so the pointer and length are set again
    // from it.
    command.request.envelope = command.envelope.data();
    command.request.envelope_length = command.envelope.size();
  }
  if (s.null_signature) command.request.signature = nullptr;
  outcome o;
  uint8_t nonce[32];
  // The nonce and bundle are filled with 0xAA first, so a failure that leaves them untouched fails
  // the zero and null checks below.
  std::memset(nonce, 0xAA, sizeof nonce);
  we_apdu_bundle bundle;
  std::memset(&bundle, 0xAA, sizeof bundle);
  o.counter = 99;
  s.store.envelope_reads = 0;
  s.store.signing_reads = 0;
  // Guarded blocks are counted before and after the call. A positive difference means the opening
  // left envelope key memory allocated.
  const long guarded_before = g_guarded_blocks.load();
  we_signed_command_open(&o.status, &s.connection.table, s.key_store, s.connection.session,
                         s.null_request ? nullptr : &command.request, s.now, nonce, &bundle, &o.counter);
  o.keys_held = g_guarded_blocks.load() - guarded_before;
  o.envelope_reads = s.store.envelope_reads;
  o.signing_reads = s.store.signing_reads;
  o.commands = bundle.count;
  uint8_t expected[32];
  std::memset(expected, 0x11, sizeof expected);
  o.nonce_set = std::memcmp(nonce, expected, 32) == 0;
  // Only a successful opening hands the bundle to the caller, so only then is it destroyed here.
  if (o.status.code == WE_STATUS_OK) {
    we_apdu_bundle_destroy(&bundle);
  } else {
    // Outputs are cleared, and nothing is owned on failure.
    EXPECT_EQ(bundle.count, 0u);
    EXPECT_EQ(bundle.commands, nullptr);
    EXPECT_EQ(bundle.json, nullptr);
    EXPECT_TRUE(sodium_is_zero(nonce, sizeof nonce));
    EXPECT_EQ(o.counter, 0u);
  }
  return o;
}

// Turns a null detail string into empty text, so a null detail matches a null expectation in the
// comparisons.
std::string text_or_empty(const char* text) {
  return text ? text : "";
}

// Issues a command, decodes its base64 signature, lets change alter the raw bytes and re-encodes
// them as a quoted JSON string. Rows can then test a wrong length or a flipped bit while the text
// stays valid base64.
std::string signature_value_with(scenario& s, const std::function<void(std::vector<uint8_t>&)>& change) {
  parsed_command command(issue(s.params));
  std::string value = command.member_text("value");
  // 600 bytes hold the 512-byte signature of a 4096-bit key. The resize to n keeps only the real
  // length.
  std::vector<uint8_t> bytes(600);
  size_t n = 0;
  EXPECT_EQ(we_base64_decode_exact(value.data(), value.size(), bytes.data(), bytes.size(), &n), 0);
  bytes.resize(n);
  change(bytes);
  std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL) + 1);
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return "\"" + std::string(text.data()) + "\"";
}

// Replaces a numeric timestamp member of a key record. For example, activatedAt = kNow + 1 makes
// the key not yet active, and expiresAt = kNow makes it expired at the opening's now.
std::string future_record(const std::string& record, const char* member, uint64_t when) {
  return with_member(record, member, std::to_string(when));
}

// One expected failure: the fault applied to a fresh scenario, and the code, detail strings and
// read counts it must produce. A null string means that detail part must be absent.
struct Row {
  const char* name;
  std::function<void(scenario&)> fault;
  int code;
  const char* operation;
  const char* field;
  const char* reason;
  int envelope_reads;  // the envelope key was read (the envelope steps ran)
  int signing_reads;   // the fallback slot was read again
};

// A 65-character id; both key-id rows expect the opening to refuse it.
const std::string k65(65, 'a');

// One row per check, in the order the opening makes them; the reads show how far it got.
const std::vector<Row>& rows() {
  // Built once and shared by every RSA size. Each lambda acts only on the scenario it is given, so
  // rows share no state.
  static const std::vector<Row> table = {
      {"no request", [](scenario& s) { s.null_request = true; }, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr,
       "missing", 0, 0},
      {"no signature object", [](scenario& s) { s.null_signature = true; }, WE_ERROR_SIGNATURE_INVALID, nullptr,
       nullptr, "missing", 0, 0},
      {"other contract version", [](scenario& s) { s.expected_contract = "v2"; }, WE_ERROR_INVALID_REQUEST, nullptr,
       "contractVersion", "version_mismatch", 0, 0},
      {"no expected version", [](scenario& s) { s.expected_contract = nullptr; }, WE_ERROR_INVALID_REQUEST, nullptr,
       "contractVersion", "version_mismatch", 0, 0},
      {"contract version of 32 bytes",
       [](scenario& s) {
         // The expected version is made equal to the command's own 32-character version. The
         // refusal therefore comes from the length alone, not from a mismatch of text.
         s.expected_contract = "v1111111111111111111111111111111";
         s.edit = [](parsed_command& c) { c.set("contractVersion", "\"v1111111111111111111111111111111\""); };
       },
       WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch", 0, 0},
      {"contract version a number", [](scenario& s) { s.edit = [](parsed_command& c) { c.set("contractVersion", "1"); }; },
       WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch", 0, 0},
      {"envelope key id of 65 bytes",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("envelopeKeyId", "\"" + k65 + "\""); }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_unavailable", 0, 0},
      {"envelope key id with a NUL",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("envelopeKeyId", "\"env-1\\u0000x\""); }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_unavailable", 0, 0},
      {"no key store", [](scenario& s) { s.key_store = nullptr; }, WE_ERROR_ENVELOPE_INVALID, "envelope_open",
       nullptr, "key_unavailable", 0, 0},
      {"envelope key not stored", [](scenario& s) { s.store.remove(WE_KEY_KIND_ENVELOPE, "env-1"); },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_unavailable", 1, 0},
      {"envelope key revoked",
       [](scenario& s) { s.store.put(with_member(s.params.envelope_record, "state", "\"revoked\"")); },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_revoked", 1, 0},
      {"key store unavailable", [](scenario& s) { s.store.inner.failure = WE_KEY_STORE_UNAVAILABLE; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_unavailable", 1, 0},
      {"envelope key not yet active",
       [](scenario& s) { s.store.put(future_record(s.params.envelope_record, "activatedAt", kNow + 1)); },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_unavailable", 1, 0},
      {"envelope key expired",
       [](scenario& s) { s.store.put(future_record(s.params.envelope_record, "expiresAt", kNow)); },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "key_revoked", 1, 0},
      {"envelope nonce text altered", [](scenario& s) { s.edit_envelope = [](std::string& e) { e[3] ^= 1; }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "authentication_failed", 1, 0},
      {"envelope nonce in upper case",
       [](scenario& s) { s.edit_envelope = [](std::string& e) { e.replace(0, 24, "ABCDEF0123456789ABCDEF01"); }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "authentication_failed", 1, 0},
      {"envelope of 47 characters",
       [](scenario& s) { s.edit_envelope = [](std::string& e) { e = e.substr(0, 24) + std::string(23, 'A'); }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "authentication_failed", 1, 0},
      {"envelope of 15 bytes",
       [](scenario& s) { s.edit_envelope = [](std::string& e) { e = e.substr(0, 24) + "AAAAAAAAAAAAAAAAAAAA"; }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "authentication_failed", 1, 0},
      {"ciphertext altered", [](scenario& s) { s.edit_envelope = [](std::string& e) { e[30] ^= 1; }; },
       WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, "authentication_failed", 1, 0},
      {"session without signing key", [](scenario& s) { s.connection.session->security.has_signing_key = 0; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_unavailable", 1, 0},
      {"other signing key id",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("signingKeyId", "\"AAAAAAAAAAAAAAAAAAAAAA\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_mismatch", 1, 0},
      {"signing key id of 65 bytes",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("signingKeyId", "\"" + k65 + "\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_mismatch", 1, 0},
      {"fallback slot emptied since connect", [](scenario& s) { s.store.remove(WE_KEY_KIND_SIGNING, "fallback"); },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked", 1, 1},
      {"fallback slot holds another key",
       [](scenario& s) {
         // Stores the record of the other size: for 2048 the 3072 record, otherwise the 2048 one.
         // The row expects it to displace the key the session was bound to.
         s.store.put(fixture_text(s.bits == 2048 ? "rsa3072.json" : "rsa2048.json"));
       },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked", 1, 1},
      {"fallback key revoked since connect",
       [](scenario& s) { s.store.put(with_member(s.signing_record, "state", "\"revoked\"")); },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked", 1, 1},
      {"fallback key expired since connect",
       [](scenario& s) { s.store.put(future_record(s.signing_record, "expiresAt", kNow)); },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked", 1, 1},
      {"card's own key expired",
       [](scenario& s) {
         // Unbinding from the fallback makes the session's own key the one checked, so
         // signing_reads stays 0.
         s.connection.session->security.bound_to_fallback = 0;
         s.connection.session->security.signing_key.meta.expires_at = kNow;
       },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_revoked", 1, 0},
      {"card's own key not yet active",
       [](scenario& s) {
         // Active one millisecond after now. The row expects key_unavailable here, where an
         // expired key gives key_revoked.
         s.connection.session->security.bound_to_fallback = 0;
         s.connection.session->security.signing_key.meta.activated_at = kNow + 1;
       },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "key_unavailable", 1, 0},
      {"nonce of 42 characters",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("sessionNonce", "\"ERERERERERERERERERERERERERERERERERERERERER\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"counter 0", [](scenario& s) { s.edit = [](parsed_command& c) { c.set("sessionCounter", "0"); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"counter 2^53",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("sessionCounter", "9007199254740992"); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"card UUID of 37 bytes",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("cardUuid", "\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f90\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"card UUID in upper case",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("cardUuid", "\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"fenu id without its dashes",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("fenuId", "\"ffeeddccbbaa99887766554433221100\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"expiresAt 0", [](scenario& s) { s.edit = [](parsed_command& c) { c.set("expiresAt", "0"); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"signature one byte short",
       [](scenario& s) {
         // Drops the last decoded byte, so the value is still valid base64 but one byte shorter
         // than the modulus, which gives bad_length.
         std::string value = signature_value_with(s, [](std::vector<uint8_t>& b) { b.pop_back(); });
         // The value is captured by copy because edit runs later, inside open().
         s.edit = [value](parsed_command& c) { c.set("value", value); };
       },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "bad_length", 1, 1},
      {"signature not base64", [](scenario& s) { s.edit = [](parsed_command& c) { c.set("value", "\"AAA*\""); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "bad_length", 1, 1},
      {"signature with one bit flipped",
       [](scenario& s) {
         // Flips one bit in the middle byte. The length is unchanged, so the opening reaches RSA
         // verification and fails there.
         std::string value = signature_value_with(s, [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x04; });
         s.edit = [value](parsed_command& c) { c.set("value", value); };
       },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"signed member changed after signing",
       [](scenario& s) { s.edit = [](parsed_command& c) { c.set("expiresAt", std::to_string(kNow + 60001)); }; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "verification_failed", 1, 1},
      {"command for another card",
       [](scenario& s) { s.params.card_uuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa"; }, WE_ERROR_SIGNATURE_INVALID,
       nullptr, nullptr, "card_mismatch", 1, 1},
      {"card named on a connection without identity",
       [](scenario& s) { s.connection.session->security.has_identity = 0; }, WE_ERROR_SIGNATURE_INVALID, nullptr,
       nullptr, "card_mismatch", 1, 1},
      {"expired at this very millisecond", [](scenario& s) { s.params.expires_at = kNow; },
       WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "expired", 1, 1},
      {"no wall clock", [](scenario& s) { s.now = 0; }, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, "expired", 1,
       1},
      {"nonce of an earlier session",
       [](scenario& s) { s.params.nonce = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI"; }, WE_ERROR_REPLAY, nullptr,
       nullptr, "stale_session", 1, 1},
      {"counter already consumed", [](scenario& s) { s.params.counter = 4; }, WE_ERROR_REPLAY, nullptr, nullptr,
       "counter_consumed", 1, 1},
      {"counter ahead", [](scenario& s) { s.params.counter = 6; }, WE_ERROR_INVALID_REQUEST, nullptr,
       "sessionCounter", "counter_gap", 1, 1},
      {"bundle not JSON", [](scenario& s) { s.params.bundle = "[{]"; }, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr,
       "not_json", 1, 1},
      {"bundle with trailing text", [](scenario& s) { s.params.bundle = std::string(kBundle) + " x"; },
       WE_ERROR_INVALID_BUNDLE, nullptr, nullptr, "not_json", 1, 1},
      {"empty bundle text", [](scenario& s) { s.params.bundle = ""; }, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr,
       "not_json", 1, 1},
      {"bundle an object", [](scenario& s) { s.params.bundle = "{}"; }, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr,
       "not_array", 1, 1},
      {"bundle without commands", [](scenario& s) { s.params.bundle = " [] "; }, WE_ERROR_INVALID_BUNDLE, nullptr,
       nullptr, "empty_bundle", 1, 1},
      {"command without Apdu",
       [](scenario& s) {
         // Every member of a bundle entry except Apdu, so the failure names Apdu as its field with
         // missing_key.
         s.params.bundle = R"([{"Name":"x","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{}}])";
       },
       WE_ERROR_INVALID_BUNDLE, nullptr, "Apdu", "missing_key", 1, 1},
  };
  return table;
}

// Parameterised by RSA key size in bits.
class Opening : public ::testing::TestWithParam<int> {};

// The read counts show how far the opening got before it stopped. A row that fails with the right
// code but at a later step still fails here.
TEST_P(Opening, EachCheckFailsWithItsErrorBeforeTheLaterOnesRun) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // A fresh scenario for each row, so one row's changes to the store or session never reach the
    // next.
    scenario s(GetParam());
    row.fault(s);
    outcome o = open(s);
    EXPECT_EQ(o.status.code, row.code);
    EXPECT_EQ(text_or_empty(o.status.detail.operation), text_or_empty(row.operation));
    EXPECT_EQ(text_or_empty(o.status.detail.field), text_or_empty(row.field));
    EXPECT_EQ(text_or_empty(o.status.detail.reason), text_or_empty(row.reason));
    EXPECT_EQ(o.envelope_reads, row.envelope_reads);
    EXPECT_EQ(o.signing_reads, row.signing_reads);
    // Every failing path must release the guarded envelope key blocks it allocated.
    EXPECT_EQ(o.keys_held, 0);
  }
}

// Each case must open to exactly one command, the issued counter and the session nonce, with an
// empty error detail.
TEST_P(Opening, AValidCommandOpensToItsBundleNonceAndCounter) {
  struct Case {
    const char* name;
    std::function<void(scenario&)> change;
  };
  const Case cases[] = {
      {"bound to this card", [](scenario&) {}},
      {"nil UUIDs on a connection with identity",
       [](scenario& s) { s.params.card_uuid = s.params.fenu_id = nullptr; }},
      {"nil UUIDs on a connection without identity",
       [](scenario& s) {
         s.params.card_uuid = s.params.fenu_id = nullptr;
         s.connection.session->security.has_identity = 0;
       }},
      {"expiring one millisecond after now", [](scenario& s) { s.params.expires_at = kNow + 1; }},
      {"the card's own key, never consulted in the store",
       [](scenario& s) {
         s.connection.session->security.bound_to_fallback = 0;
         s.store.remove(WE_KEY_KIND_SIGNING, "fallback");
       }},
      {"white space around the bundle", [](scenario& s) { s.params.bundle = "\n\t " + std::string(kBundle) + " \r\n"; }},
      {"the last counter value",
       [](scenario& s) {
         // 0x1FFFFFFFFFFFFF is 2^53 - 1 = 9007199254740991. The session expects that same value,
         // so there is no gap; the counter 2^53 row shows one more is refused.
         s.params.counter = 0x1FFFFFFFFFFFFFull;
         s.connection.session->security.next_counter = 0x1FFFFFFFFFFFFFull;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario s(GetParam());
    c.change(s);
    outcome o = open(s);
    // Stops this case on failure so the later checks do not run on an unopened command, and prints
    // the reason.
    ASSERT_EQ(o.status.code, WE_STATUS_OK) << text_or_empty(o.status.detail.reason);
    EXPECT_TRUE(we_error_detail_is_empty(&o.status.detail));
    EXPECT_EQ(o.commands, 1u);
    // The counter output is the command's counter, not a value taken from the session.
    EXPECT_EQ(o.counter, s.params.counter);
    EXPECT_TRUE(o.nonce_set);
    EXPECT_EQ(o.keys_held, 0);
  }
}

// Runs both parameterised tests with the 2048, 3072 and 4096 bit fixtures.
INSTANTIATE_TEST_SUITE_P(Rsa, Opening, ::testing::Values(2048, 3072, 4096));

// Two openings with the same counter both succeed and next_counter stays at 5, so advancing the
// counter is left to the caller.
TEST(Opening, LeavesTheCounterToTheCaller) {
  scenario s(2048);
  EXPECT_EQ(open(s).status.code, WE_STATUS_OK);
  EXPECT_EQ(s.connection.session->security.next_counter, 5u);
  EXPECT_EQ(open(s).status.code, WE_STATUS_OK);
}

// Flips the low bit of each envelope character, then of each signature character, one at a time.
// Every flip must be refused at the step that owns that byte.
TEST(Opening, EveryByteOfTheEnvelopeAndSignatureIsCovered) {
  scenario s(2048);
  const std::string text = issue(s.params);
  parsed_command pristine(text);
  const std::string envelope = pristine.envelope;
  const std::string value = pristine.member_text("value");
  // Read only for the modulus length, which decides which reason a given signature flip must
  // produce.
  const we_security_state& state = s.connection.session->security;
  for (size_t i = 0; i < envelope.size(); ++i) {
    // Parsed again for each position, so exactly one flipped character is present in each call.
    parsed_command command(text);
    command.envelope[i] ^= 0x01;
    we_session_status status;
    uint8_t nonce[32];
    we_apdu_bundle bundle;
    uint64_t counter;
    we_signed_command_open(&status, &s.connection.table, &s.store.ops, s.connection.session, &command.request, kNow,
                           nonce, &bundle, &counter);
    // Any flip, in the nonce text or the ciphertext, must fail authentication rather than pass on
    // to a later step.
    ASSERT_EQ(status.code, WE_ERROR_ENVELOPE_INVALID) << "envelope byte " << i;
    ASSERT_STREQ(status.detail.reason, "authentication_failed") << "envelope byte " << i;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    parsed_command command(text);
    std::string flipped = value;
    flipped[i] ^= 0x01;
    command.set("value", "\"" + flipped + "\"");
    uint8_t decoded[600];
    size_t n = 0;
    // Predicts the reason. If the flipped text still decodes to exactly the modulus length,
    // verification must fail; if decoding fails or the length changes, the result is bad_length.
    bool right_length = we_base64_decode_exact(flipped.data(), flipped.size(), decoded, sizeof decoded, &n) == 0 &&
                        n == state.signing_key.key.modulus_length;
    we_session_status status;
    uint8_t nonce[32];
    we_apdu_bundle bundle;
    uint64_t counter;
    we_signed_command_open(&status, &s.connection.table, &s.store.ops, s.connection.session, &command.request, kNow,
                           nonce, &bundle, &counter);
    ASSERT_EQ(status.code, WE_ERROR_SIGNATURE_INVALID) << "signature character " << i;
    ASSERT_STREQ(status.detail.reason, right_length ? "verification_failed" : "bad_length")
        << "signature character " << i;
  }
}

// Out of memory anywhere is internal_error or a clean refusal; no freed block keeps the envelope key or the bundle.
TEST(Opening, FailureSweepLeavesNoKeyOrBundleInFreedMemory) {
  // Uses one 2048-bit command for every run of the sweep.
  scenario s(2048);
  const std::string text = issue(s.params);
  // The envelope key's bytes as they stand in its record.
  std::string record = s.params.envelope_record;
  // Adding 7 skips the seven characters "key":" to reach the start of the base64 key text.
  size_t key_at = record.find("\"key\":\"") + 7;
  std::string key_text = record.substr(key_at, record.find('"', key_at) - key_at);
  uint8_t key[32];
  size_t key_length = 0;
  ASSERT_EQ(we_base64_decode_exact(key_text.data(), key_text.size(), key, sizeof key, &key_length), 0);
  // The raw 32 key bytes are the marker that must not remain in any freed block.
  std::string key_marker(reinterpret_cast<const char*>(key), 32);
  // The Apdu text from kBundle, which would show up in any freed copy of the bundle.
  const std::string bundle_marker = "00A4040007A0000000041010";
  parsed_command command(text);
  // Runs the body under the allocation sweep and checks freed memory for both markers.
  alloc_sweep_secret({key_marker, bundle_marker}, [&] {
    we_session_status status;
    uint8_t nonce[32];
    we_apdu_bundle bundle;
    uint64_t counter;
    we_signed_command_open(&status, &s.connection.table, &s.store.ops, s.connection.session, &command.request, kNow,
                           nonce, &bundle, &counter);
    bool ok = status.code == WE_STATUS_OK;
    if (!ok) {
      // Besides internal_error, a failed allocation may surface as a refusal at one key step. The
      // envelope key gives key_unavailable and the fallback signing key gives key_revoked.
      EXPECT_TRUE(status.code == WE_ERROR_INTERNAL_ERROR ||
                  (status.code == WE_ERROR_ENVELOPE_INVALID && text_or_empty(status.detail.reason) ==
                                                                   "key_unavailable") ||
                  (status.code == WE_ERROR_SIGNATURE_INVALID && text_or_empty(status.detail.reason) == "key_revoked"))
          << status.code << " " << text_or_empty(status.detail.reason);
    }
    // Destroyed on both paths; after a failure the opening leaves the bundle empty, as open()
    // checks.
    we_apdu_bundle_destroy(&bundle);
    // Tells the sweep whether this run opened the command.
    return ok;
  });
  // Wipes the local copy of the envelope key once the sweep has finished.
  sodium_memzero(key, sizeof key);
}

}  // namespace
