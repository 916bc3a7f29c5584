// Security sessions over an injected adapter and the in-memory key store: every outcome of begin, the nonce and
// counter rows of check and consume, and failure sweeps that prove the card's identity is wiped. The same
// bootstraps over the real service and a virtual card are in security_session_rig_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/security_support.h"
#include "pcsc/session_support.h"
#include "support/alloc_sweep.h"
#include "support/memory_key_store.h"

namespace {

// The caller that opens the session in SetUp. Begins made under any other id are refused as
// not_owner.
constexpr uint32_t kOwner = 1;

// Replaces one member's value in a JSON record with raw text. It searches for "member": and starts
// after the name plus its two quotes and colon (size + 3), ending at the next comma or closing
// brace. For example, "expiresAt":0, becomes "expiresAt":1000, for value "1000". This only suits
// values without commas, and the member must be present in the record.
std::string with_member(std::string record, const std::string& member, const std::string& value) {
  size_t at = record.find("\"" + member + "\":");
  size_t start = at + member.size() + 3;
  size_t end = record.find_first_of(",}", start);
  return record.replace(start, end - start, value);
}

// Keeps an in-memory key store, a fake adapter and a table with one session that kOwner opens in
// SetUp on reader 0 with no deadline. handle points at that slot, so tests read and write
// handle->security directly.
class SecuritySession : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_key_store_init(&store);
    ASSERT_EQ(we_session_table_init(&table), 0);
    reader = reader_number(0);
    we_session_status s{};
    we_session_open(&s, &table, fake.adapter(), kOwner, reader.bytes, 0, WE_PCSC_NO_DEADLINE, &handle);
    ASSERT_EQ(describe(s), "OK");
  }
  void TearDown() override {
    we_session_close_all(&table, fake.adapter());
    we_session_table_destroy(&table);
    memory_key_store_destroy(&store);
  }

  // Writes through the store's own ops table, the same table begin reads through. ASSERT fails the
  // test if the store refuses the write.
  void put(int kind, const char* slot, const std::string& text) {
    ASSERT_EQ(store.ops.write(store.ops.context, kind, slot, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<uint32_t>(text.size())),
              WE_KEY_STORE_OK);
  }

  // "status | snapshot"; the live state must equal the snapshot on success and be inactive on failure.
  std::string begin(const we_key_store_ops* key_store, uint32_t caller = kOwner) {
    we_session_status s{};
    we_security_state snapshot;
    // Filling the snapshot with 0xEE first means a begin that never writes it shows as garbage
    // rather than as the all-zero "inactive" state.
    memset(&snapshot, 0xEE, sizeof snapshot);
    we_security_session_begin(&s, &table, fake.adapter(), key_store, caller, reader.bytes, WE_PCSC_NO_DEADLINE,
                              &snapshot);
    std::string out = describe(s) + " | " + describe(snapshot);
    // On success the returned snapshot must equal the live slot byte for byte; any difference
    // appends LIVE-DIFFERS so the expected string cannot match.
    if (s.code == WE_STATUS_OK && memcmp(&snapshot, &handle->security, sizeof snapshot) != 0) out += " LIVE-DIFFERS";
    // On failure the owner's live slot must be cleared. This check runs only for kOwner, whose
    // slot begin addresses.
    if (s.code != WE_STATUS_OK && caller == kOwner && describe(handle->security) != "inactive")
      out += " LIVE-LEFT " + describe(handle->security);
    return out;
  }

  memory_key_store store;
  FakeAdapter fake;
  we_session_table table{};
  we_reader_id reader{};
  we_session* handle = nullptr;
};

// The identity begin stores: the UUID answer's 16 bytes followed by the fenu id's 16 bytes, shown
// in hex.
const std::string kIdentity = std::string(kCardUuid) + kFenuId;

// answers is the fake adapter's reply script, consumed in order; transmits is how many APDUs begin
// must send.
struct BeginRow {
  const char* name;
  std::string bootstrap;  // "" for none
  std::string fallback;   // "" for none
  std::vector<std::string> answers;
  std::string expected;
  size_t transmits;
};

TEST_F(SecuritySession, BeginFollowsTheBootstrapRecordAndTheFallbackKey) {
  const std::string spki2048 = spki_hex(kRsa2048Spki);
  const std::string spki4096 = spki_hex(kRsa4096Spki);
  const std::string spki1024 = spki_hex(kRsa1024Spki);
  const std::string fallback = signing_record("fallback");
  const std::string identity_ok =
      "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=" + kIdentity;
  const std::string fallback_only = "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=-";
  const std::string identity_failed =
      "card_protocol_error operation=connect reason=identity_bootstrap_failed | inactive";
  const std::string key_failed = "card_protocol_error operation=connect reason=key_bootstrap_failed | inactive";
  auto half = [](const std::string& hex, bool first) {
    size_t cut = (hex.size() / 4) * 2;
    return first ? hex.substr(0, cut) : hex.substr(cut);
  };
  // The identity case: select succeeds, then the UUID and fenu id each arrive as 16 data bytes
  // plus 9000.
  const std::vector<std::string> identity_answers = {"9000", std::string(kCardUuid) + "9000",
                                                     std::string(kFenuId) + "9000"};
  // Each identity answer must be exactly 16 data bytes plus the 2-byte status word. The "17 bytes"
  // row sends 15 + 2 and the "19 bytes" row sends 16 + 1 + 2, and both fail. Key rows split one
  // SPKI over two answers, which begin joins; "key all in the second answer" shows an empty first
  // part is fine. A retiring record still runs, and a card key replaces the fallback, marked
  // "(card)".
  const BeginRow rows[] = {
      {"no records", "", "", {}, "OK | active counter=1 key=- identity=-", 0},
      {"fallback only", "", fallback, {}, fallback_only, 0},
      {"identity and fallback", bootstrap_text(2), fallback, identity_answers, identity_ok, 3},
      {"identity without fallback", bootstrap_text(2), "", identity_answers,
       "OK | active counter=1 key=- identity=" + kIdentity, 3},
      {"identity: select refused", bootstrap_text(2), fallback, {"6A82"}, identity_failed, 1},
      {"identity: 17 bytes",
       bootstrap_text(2),
       fallback,
       {"9000", std::string(kCardUuid).substr(2) + "9000"},
       identity_failed,
       2},
      {"identity: 19 bytes",
       bootstrap_text(2),
       fallback,
       {"9000", std::string(kCardUuid) + "9000", std::string(kFenuId) + "009000"},
       identity_failed,
       3},
      {"identity: status word",
       bootstrap_text(2),
       fallback,
       {"9000", std::string(kCardUuid) + "6300"},
       identity_failed,
       2},
      {"identity: card pulled", bootstrap_text(2), fallback, {"9000", "!"}, identity_failed, 2},
      {"identity: one byte", bootstrap_text(2), fallback, {"90"}, identity_failed, 1},
      {"key 2048 beats the fallback",
       bootstrap_text(1),
       fallback,
       {"9000", half(spki2048, true) + "9000", half(spki2048, false) + "9000"},
       "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(card) identity=-",
       3},
      {"key 4096",
       bootstrap_text(1),
       "",
       {"9000", half(spki4096, true) + "9000", half(spki4096, false) + "9000"},
       "OK | active counter=1 key=" + std::string(kRsa4096KeyId) + "(card) identity=-",
       3},
      {"key all in the second answer",
       bootstrap_text(1),
       "",
       {"9000", "9000", spki2048 + "9000"},
       "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(card) identity=-",
       3},
      {"key 1024 bits",
       bootstrap_text(1),
       fallback,
       {"9000", half(spki1024, true) + "9000", half(spki1024, false) + "9000"},
       key_failed,
       3},
      {"key with a byte too many", bootstrap_text(1), fallback, {"9000", spki2048 + "9000", "009000"}, key_failed, 3},
      {"key over 1024 bytes",
       bootstrap_text(1),
       fallback,
       {"9000", std::string(1000, 'A') + "9000", std::string(50, 'A') + "9000"},
       key_failed,
       3},
      {"key exactly 1024 bytes of junk",
       bootstrap_text(1),
       fallback,
       {"9000", std::string(1024, 'A') + "9000", std::string(1024, 'A') + "9000"},
       key_failed,
       3},
      {"key: second answer refused",
       bootstrap_text(1),
       fallback,
       {"9000", half(spki2048, true) + "9000", "6982"},
       key_failed,
       3},
      {"key: select pulled", bootstrap_text(1), fallback, {"!"}, key_failed, 1},
      {"record not yet active", bootstrap_text(2, "active", 4102444800000), fallback, identity_answers, fallback_only,
       0},
      {"record revoked", bootstrap_text(2, "revoked"), fallback, identity_answers, fallback_only, 0},
      {"record expired", bootstrap_text(1, "retiring", 0, 1000), fallback, identity_answers, fallback_only, 0},
      {"retiring record still runs", bootstrap_text(2, "retiring"), fallback, identity_answers, identity_ok, 3},
      {"fallback revoked", "", signing_record("fallback", "revoked"), {}, "OK | active counter=1 key=- identity=-", 0},
      {"fallback not yet active",
       "",
       with_member(fallback, "activatedAt", "4102444800000"),
       {},
       "OK | active counter=1 key=- identity=-",
       0},
      {"fallback expired", bootstrap_text(2), with_member(fallback, "expiresAt", "1000"), identity_answers,
       "OK | active counter=1 key=- identity=" + kIdentity, 3},
  };
  // Each row starts from a fresh, empty store, and the fake's script, transmit count and call log
  // are reset, so nothing from an earlier row is read or counted.
  for (const BeginRow& r : rows) {
    SCOPED_TRACE(r.name);
    memory_key_store_destroy(&store);
    memory_key_store_init(&store);
    if (!r.bootstrap.empty()) put(WE_KEY_KIND_BOOTSTRAP, "current", r.bootstrap);
    if (!r.fallback.empty()) put(WE_KEY_KIND_SIGNING, "fallback", r.fallback);
    fake.script = r.answers;
    fake.transmitted = 0;
    fake.calls.clear();
    EXPECT_EQ(begin(&store.ops), r.expected);
    EXPECT_EQ(fake.transmitted, r.transmits);
    // Whenever begin sends anything, the first call the fake logs is the record's select.
    if (r.transmits > 0) {
      EXPECT_EQ(fake.calls[0], std::string("transmit 1 ") + kSelect);
    }
  }
}

// The checks run in order on one session. A foreign caller gets not_owner. A reader with no
// session gets connection_required. The owner with a null key store still begins, with counter 1
// and no key or identity. After the reader is poisoned, begin reports no_card.
TEST_F(SecuritySession, BeginNeedsTheCallersLiveConnection) {
  EXPECT_EQ(begin(nullptr, 2), "not_owner | inactive");
  we_reader_id other = reader_number(9);
  we_session_status s{};
  we_security_state snapshot{};
  we_security_session_begin(&s, &table, fake.adapter(), nullptr, kOwner, other.bytes, WE_PCSC_NO_DEADLINE, &snapshot);
  EXPECT_EQ(describe(s), "invalid_request reason=connection_required");
  EXPECT_EQ(begin(nullptr), "OK | active counter=1 key=- identity=-");
  we_session_poison_reader(&table, fake.adapter(), reader.bytes);
  EXPECT_EQ(begin(nullptr), "no_card | inactive");
}

// Two begins on one session give different nonces, and the second replaces the first. Checking the
// first nonce against the newer snapshot reports stale_session, and consume refuses it against the
// live slot.
TEST_F(SecuritySession, EveryBeginHasANewNonce) {
  we_security_state first{}, second{};
  we_session_status s{};
  we_security_session_begin(&s, &table, fake.adapter(), nullptr, kOwner, reader.bytes, WE_PCSC_NO_DEADLINE, &first);
  we_security_session_begin(&s, &table, fake.adapter(), nullptr, kOwner, reader.bytes, WE_PCSC_NO_DEADLINE, &second);
  EXPECT_NE(memcmp(first.nonce, second.nonce, sizeof first.nonce), 0);
  we_session_status checked{};
  we_security_session_check(&checked, &second, first.nonce, 1);
  EXPECT_EQ(describe(checked), "replay reason=stale_session");
  EXPECT_EQ(we_security_session_consume(&table, handle, first.nonce, 1), -1);
  we_security_session_end(&first);
  we_security_session_end(&second);
}

// The rows run in order against one live session; consume returns 0 when accepted and -1 when
// refused. Trace: 1 is consumed, so next is 2. Then 1 and 0 read as consumed, 3 is a gap, and the
// other nonce is stale. 2 is consumed. 3 is only checked, so next stays 3; UINT64_MAX is a gap;
// finally 3 is consumed.
TEST_F(SecuritySession, CountersAdvanceByOneAndAreConsumedOnce) {
  we_session_status s{};
  we_security_state snapshot{};
  we_security_session_begin(&s, &table, fake.adapter(), nullptr, kOwner, reader.bytes, WE_PCSC_NO_DEADLINE, &snapshot);
  ASSERT_EQ(describe(s), "OK");
  uint8_t other[WE_SECURITY_NONCE_BYTES];
  memcpy(other, snapshot.nonce, sizeof other);
  // Differs from the live nonce only in one bit of its last byte, which is enough to be stale.
  other[31] ^= 1;

  enum Nonce { kSame, kOther };
  struct Row {
    Nonce nonce;
    uint64_t counter;
    const char* check;  // against a fresh snapshot
    int consume;        // -2: not consumed
  };
  const Row rows[] = {
      {kSame, 1, "OK", 0},
      {kSame, 1, "replay reason=counter_consumed", -1},
      {kSame, 3, "invalid_request field=sessionCounter reason=counter_gap", -1},
      {kSame, 0, "replay reason=counter_consumed", -1},
      {kOther, 2, "replay reason=stale_session", -1},
      {kSame, 2, "OK", 0},
      {kSame, 3, "OK", -2},
      {kSame, UINT64_MAX, "invalid_request field=sessionCounter reason=counter_gap", -1},
      {kSame, 3, "OK", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.counter));
    const uint8_t* nonce = r.nonce == kSame ? snapshot.nonce : other;
    we_security_state fresh{};
    // Each row takes a fresh snapshot, so its check sees the previous row's consume.
    we_security_session_snapshot(&table, handle, &fresh);
    we_session_status checked{};
    we_security_session_check(&checked, &fresh, nonce, r.counter);
    EXPECT_EQ(describe(checked), r.check);
    if (r.consume != -2) {
      EXPECT_EQ(we_security_session_consume(&table, handle, nonce, r.counter), r.consume);
    }
    we_security_session_end(&fresh);
  }
  // The check of an old snapshot still passes; consume, under the lock, has the last word.
  we_session_status checked{};
  we_security_session_check(&checked, &snapshot, snapshot.nonce, 1);
  EXPECT_EQ(describe(checked), "OK");
  // The live slot now expects 4, so the old counter 1 is refused even though the stale snapshot's
  // check passed.
  EXPECT_EQ(we_security_session_consume(&table, handle, snapshot.nonce, 1), -1);
  we_security_session_end(&snapshot);
}

// Moves the live counter to WE_SECURITY_COUNTER_LAST. Consuming LAST - 1 is then refused as
// already used. Consuming LAST is accepted and ends the session: not active, counter 0, no key or
// identity, the exhausted flag set, and a zero nonce. Later checks report counter_exhausted and
// consume refuses.
TEST_F(SecuritySession, TheLastCounterEndsTheSessionAsExhausted) {
  put(WE_KEY_KIND_SIGNING, "fallback", signing_record("fallback"));
  we_session_status s{};
  we_security_state snapshot{};
  we_security_session_begin(&s, &table, fake.adapter(), &store.ops, kOwner, reader.bytes, WE_PCSC_NO_DEADLINE,
                            &snapshot);
  ASSERT_EQ(describe(s), "OK");
  // The slot is edited under the table lock, the same lock under which consume and snapshot read
  // it.
  we_session_table_lock(&table);
  handle->security.next_counter = WE_SECURITY_COUNTER_LAST;
  we_session_table_unlock(&table);
  EXPECT_EQ(we_security_session_consume(&table, handle, snapshot.nonce, WE_SECURITY_COUNTER_LAST - 1), -1);
  EXPECT_EQ(we_security_session_consume(&table, handle, snapshot.nonce, WE_SECURITY_COUNTER_LAST), 0);
  we_security_state after{};
  we_security_session_snapshot(&table, handle, &after);
  EXPECT_EQ(describe(after), "not-active counter=0 key=- identity=- exhausted");
  we_security_state zero_nonce{};
  EXPECT_EQ(memcmp(after.nonce, zero_nonce.nonce, sizeof after.nonce), 0);
  we_session_status checked{};
  we_security_session_check(&checked, &after, snapshot.nonce, WE_SECURITY_COUNTER_LAST + 1);
  EXPECT_EQ(describe(checked), "invalid_request field=sessionCounter reason=counter_exhausted");
  EXPECT_EQ(we_security_session_consume(&table, handle, after.nonce, 0), -1);
  // A new begin starts over.
  EXPECT_EQ(begin(&store.ops), "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=-");
  we_security_session_end(&snapshot);
}

// With a null table, consume and snapshot act on the given slot directly. A slot expecting counter
// 4 with a nonce of all 7s accepts 4 and then shows 5. end zeroes the state, which describe prints
// as "inactive".
TEST_F(SecuritySession, WithoutATableTheStateIsUsedDirectly) {
  we_session slot{};
  slot.security.active = 1;
  slot.security.next_counter = 4;
  memset(slot.security.nonce, 7, sizeof slot.security.nonce);
  uint8_t nonce[WE_SECURITY_NONCE_BYTES];
  memset(nonce, 7, sizeof nonce);
  EXPECT_EQ(we_security_session_consume(nullptr, &slot, nonce, 4), 0);
  we_security_state snapshot{};
  we_security_session_snapshot(nullptr, &slot, &snapshot);
  EXPECT_EQ(snapshot.next_counter, 5u);
  we_security_session_end(&slot.security);
  EXPECT_EQ(describe(slot.security), "inactive");
}

// Every allocation of a begin with the identity bootstrap fails in turn: the result is either a clean failure with
// an inactive state or a whole session, and no freed block ever holds the card's identity or the previous nonce.
TEST_F(SecuritySession, AllocationFailuresLeaveNoHalfSessionAndNoIdentityInFreedMemory) {
  put(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_text(2));
  put(WE_KEY_KIND_SIGNING, "fallback", signing_record("fallback"));
  fake.script = {"9000", std::string(kCardUuid) + "9000", std::string(kFenuId) + "9000"};
  // A first successful begin gives a nonce that must not survive in any block freed by the swept
  // begins.
  we_security_state earlier{};
  we_session_status s{};
  we_security_session_begin(&s, &table, fake.adapter(), &store.ops, kOwner, reader.bytes, WE_PCSC_NO_DEADLINE,
                            &earlier);
  ASSERT_EQ(describe(s), "OK");
  std::vector<uint8_t> uuid = bytes_of(kCardUuid), fenu = bytes_of(kFenuId);
  std::string nonce(reinterpret_cast<const char*>(earlier.nonce), sizeof earlier.nonce);
  // The markers are raw bytes, not hex: the earlier nonce and the binary UUID and fenu id.
  std::string uuid_marker(uuid.begin(), uuid.end()), fenu_marker(fenu.begin(), fenu.end());
  std::string last;
  alloc_sweep_secret(
      {nonce, uuid_marker, fenu_marker},
      [&] {
        fake.transmitted = 0;
        last = begin(&store.ops);
        // A run counts as a success when the described result starts with "OK".
        return last.rfind("OK", 0) == 0;
      },
      [&](bool ok, const SweepRun& run) {
        SCOPED_TRACE(run.budget);
        // A run in which no allocation was refused must produce the full session with the fallback
        // key and the card identity.
        if (!run.refused) {
          EXPECT_TRUE(ok);
          EXPECT_EQ(last,
                    "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=" + kIdentity);
          return;
        }
        // A key store that runs out of memory reads as no record, so a refused run may still begin a session.
        if (!ok) {
          // A failed run must report internal_error with an all-zero snapshot.
          EXPECT_EQ(last, "internal_error | inactive");
        }
        // In every refused run, neither LIVE marker may appear: the live slot either matches the
        // snapshot or was cleared.
        EXPECT_EQ(last.find("LIVE"), std::string::npos) << last;
      });
  we_security_session_end(&earlier);
}

}  // namespace
