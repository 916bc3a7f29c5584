/*
 * Tests the Windows Credential Manager backing of the key store by comparing what the store's
 * table returns with what the Win32 credential calls see directly. Each test runs on a copy of the
 * platform table whose context is swapped for a test scope, so its records are kept apart from
 * those written through the platform's own context. The fixture wipes every credential under the
 * host's target prefix before and after each test, so no test depends on another's leftovers. The
 * helpers in record_support.h build the record texts and turn what is read back into comparable
 * strings.
 */
#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/key_store.h"
#include "auth/record_support.h"

namespace {

// Records of these tests live under their own scope; the fixture removes every credential of ours before and
// after each test, so a failed run leaves nothing behind for the next.
constexpr const char kTestScope[] = "wintest";

// Deletes every credential whose target matches the prefix, whatever its scope or owner, including
// ones written directly in these tests. CredEnumerateW fails when nothing matches, which is the
// normal case on a clean machine and simply returns.
void remove_our_credentials() {
  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  if (!CredEnumerateW(L"org.fenu.bridge.*", 0, &count, &found)) return;
  for (DWORD i = 0; i < count; ++i) CredDeleteW(found[i]->TargetName, found[i]->Type, 0);
  CredFree(found);
}

// Widens each char to one wchar_t, which suits the ASCII targets built here.
std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// Gives each test a clean credential set and a store table pointed at kTestScope.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    remove_our_credentials();
    // The platform table is copied before its context is replaced, so the shared table that other
    // tests use keeps its own context.
    store_ = *we_key_store_platform();
    store_.context = const_cast<char*>(kTestScope);
  }
  void TearDown() override { remove_our_credentials(); }

  we_key_store_status write(int kind, const char* slot, const std::string& blob) {
    return store_.write(store_.context, kind, slot, reinterpret_cast<const uint8_t*>(blob.data()),
                        static_cast<uint32_t>(blob.size()));
  }
  // Checks the status and still describes the key whatever it was, so the tests can see that a
  // failed read leaves an emptied key (id empty, secret none). The key is released on every path.
  std::string read_envelope(const char* id, we_key_store_status expected) {
    we_envelope_key key;
    EXPECT_EQ(store_.read_envelope(store_.context, id, &key), expected);
    std::string text = describe(key);
    we_envelope_key_release(&key);
    return text;
  }

  we_key_store_ops store_;
};

TEST_F(CredentialStore, RecordsOfEveryKindComeBackAsWritten) {
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-1", envelope_record("k-1")), WE_KEY_STORE_OK);
  ASSERT_EQ(write(WE_KEY_KIND_SIGNING, "fallback", signing_record("fallback")), WE_KEY_STORE_OK);
  ASSERT_EQ(write(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_record("current")), WE_KEY_STORE_OK);

  EXPECT_EQ(read_envelope("k-1", WE_KEY_STORE_OK),
            std::string("id=k-1 state=0 activatedAt=0 expiresAt=0 secret=") + kEnvelopeKeyHex);
  we_signing_key signing;
  EXPECT_EQ(store_.read_signing(store_.context, nullptr, &signing), WE_KEY_STORE_OK);
  // A null id made read_signing return the record written under slot "fallback".
  EXPECT_EQ(describe_meta(signing.meta), "id=fallback state=0 activatedAt=1700000000000 expiresAt=0");
  // 256 bytes is the modulus of the 2048-bit key that signing_record embeds.
  EXPECT_EQ(signing.key.modulus_length, 256u);
  we_bootstrap_record bootstrap;
  EXPECT_EQ(store_.read_bootstrap(store_.context, &bootstrap), WE_KEY_STORE_OK);
  // The first APDU was written in uppercase and comes back in lowercase, because describe prints
  // through hex_of with HexCase::lower.
  EXPECT_EQ(describe(bootstrap),
            "id=current state=0 activatedAt=0 expiresAt=4102444800000 v=2 "
            "apdus=00a4040007a0000000031010,80ca9f7f00,0084000008 generation=g-7");
}

// What another program (or an administrator's tool) sees: a generic credential for the local machine, named
// after the host, with the account as its user name and the record's bytes unchanged.
TEST_F(CredentialStore, TheCredentialCarriesTheRecordsNames) {
  // The platform's own context is used here, so the target is the prefix, the kind, "/user/" and
  // the slot, and the user name is "user/k-names".
  const we_key_store_ops* platform = we_key_store_platform();
  const std::string record = envelope_record("k-names");
  ASSERT_EQ(platform->write(platform->context, WE_KEY_KIND_ENVELOPE, "k-names",
                            reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size())),
            WE_KEY_STORE_OK);
  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(L"org.fenu.bridge.envelope/user/k-names", CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::wstring(credential->UserName), L"user/k-names");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize),
            record);
  CredFree(credential);
}

TEST_F(CredentialStore, MissingAndRemovedRecordsAreNotFound) {
  // A read of an absent slot still empties its output.
  EXPECT_EQ(read_envelope("k-2", WE_KEY_STORE_NOT_FOUND), "id= state=0 activatedAt=0 expiresAt=0 secret=none");
  EXPECT_EQ(store_.remove(store_.context, WE_KEY_KIND_ENVELOPE, "k-2"), WE_KEY_STORE_NOT_FOUND);
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-2", envelope_record("k-2")), WE_KEY_STORE_OK);
  // The same slot of another kind is another credential.
  EXPECT_EQ(store_.remove(store_.context, WE_KEY_KIND_SIGNING, "k-2"), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store_.remove(store_.context, WE_KEY_KIND_ENVELOPE, "k-2"), WE_KEY_STORE_OK);
  // Removing a record a second time reports not found rather than success.
  EXPECT_EQ(store_.remove(store_.context, WE_KEY_KIND_ENVELOPE, "k-2"), WE_KEY_STORE_NOT_FOUND);
  read_envelope("k-2", WE_KEY_STORE_NOT_FOUND);
}

TEST_F(CredentialStore, WritingAgainReplacesTheRecord) {
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-3", envelope_record("k-3")), WE_KEY_STORE_OK);
  // The second write overwrites the first in place; a revoked envelope read then reports REVOKED
  // and hands out no secret.
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-3", envelope_record("k-3", "revoked")), WE_KEY_STORE_OK);
  EXPECT_EQ(read_envelope("k-3", WE_KEY_STORE_REVOKED), "id= state=0 activatedAt=0 expiresAt=0 secret=none");
  // A revoked bootstrap record is handed out; its reader decides.
  ASSERT_EQ(write(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_record("current", "revoked")), WE_KEY_STORE_OK);
  we_bootstrap_record bootstrap;
  EXPECT_EQ(store_.read_bootstrap(store_.context, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_EQ(bootstrap.meta.state, WE_KEY_STATE_REVOKED);
}

// The Credential Manager keeps at most 2,560 bytes; a longer record is refused and the slot keeps what it had.
TEST_F(CredentialStore, ARecordOverTheLimitFailsWithNothingStored) {
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-4", envelope_record("k-4")), WE_KEY_STORE_OK);
  // 2561 bytes is one over the limit. The existing k-4 keeps its record (checked at the next
  // read), and k-5 is never created.
  EXPECT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-4", std::string(2561, 'x')), WE_KEY_STORE_INVALID);
  EXPECT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-5", std::string(2561, 'x')), WE_KEY_STORE_INVALID);
  EXPECT_EQ(read_envelope("k-4", WE_KEY_STORE_OK),
            std::string("id=k-4 state=0 activatedAt=0 expiresAt=0 secret=") + kEnvelopeKeyHex);
  read_envelope("k-5", WE_KEY_STORE_NOT_FOUND);
  // Exactly at the limit is stored (and, not being a record, read back as invalid).
  EXPECT_EQ(write(WE_KEY_KIND_ENVELOPE, "k-6", std::string(2560, 'x')), WE_KEY_STORE_OK);
  read_envelope("k-6", WE_KEY_STORE_INVALID);
}

TEST_F(CredentialStore, NamesThatCannotBeFormedAreInvalid) {
  // 65 characters is one more than the store accepts for a slot.
  const std::string long_slot(65, 's');
  const char* slots[] = {long_slot.c_str(), "bad\xff", nullptr};
  for (const char* slot : slots) {
    // SCOPED_TRACE cannot take the null slot, so it gets a placeholder label.
    SCOPED_TRACE(slot ? slot : "(null)");
    EXPECT_EQ(write(WE_KEY_KIND_ENVELOPE, slot, envelope_record("k")), WE_KEY_STORE_INVALID);
    EXPECT_EQ(store_.remove(store_.context, WE_KEY_KIND_ENVELOPE, slot), WE_KEY_STORE_INVALID);
    read_envelope(slot, WE_KEY_STORE_INVALID);
  }
  // Kind 7 matches none of the kinds, so it is refused even with a well-formed slot.
  EXPECT_EQ(write(7, "k", envelope_record("k")), WE_KEY_STORE_INVALID);
  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  // The enumeration fails only when no target matches, which shows that none of the refused calls
  // left a credential behind.
  EXPECT_FALSE(CredEnumerateW(L"org.fenu.bridge.*", 0, &count, &found));  // nothing was stored
}

TEST_F(CredentialStore, ListingFindsOnlyTheKindsOwnRecords) {
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "a", envelope_record("a")), WE_KEY_STORE_OK);
  ASSERT_EQ(write(WE_KEY_KIND_ENVELOPE, "b", envelope_record("b")), WE_KEY_STORE_OK);
  ASSERT_EQ(write(WE_KEY_KIND_SIGNING, "c", signing_record("c")), WE_KEY_STORE_OK);
  const we_key_store_ops* platform = we_key_store_platform();
  // Written through the platform context, "d" lands in the user scope and must not appear in a
  // listing for kTestScope.
  const std::string other_scope = envelope_record("d");
  ASSERT_EQ(
      platform->write(platform->context, WE_KEY_KIND_ENVELOPE, "d",
                      reinterpret_cast<const uint8_t*>(other_scope.data()), static_cast<uint32_t>(other_scope.size())),
      WE_KEY_STORE_OK);
  // Somebody else's credential under one of our targets, with a user name that is not its account.
  std::wstring target = wide(std::string("org.fenu.bridge.envelope/") + kTestScope + "/e");
  wchar_t user[] = L"someone";
  // The target has the shape of a record of ours in slot "e", but its user name is not
  // "wintest/e", so listing must skip it. The fixture's wipe still deletes it.
  CREDENTIALW foreign{};
  foreign.Type = CRED_TYPE_GENERIC;
  foreign.TargetName = target.data();
  foreign.Persist = CRED_PERSIST_LOCAL_MACHINE;
  foreign.UserName = user;
  ASSERT_TRUE(CredWriteW(&foreign, 0));

  we_key_slot slots[4];
  size_t count = 0;
  ASSERT_EQ(store_.list(store_.context, WE_KEY_KIND_ENVELOPE, slots, 4, &count), WE_KEY_STORE_OK);
  std::vector<std::string> ids;
  // min keeps the loop inside the array, because count can exceed the capacity that was passed.
  for (size_t i = 0; i < std::min<size_t>(count, 4); ++i) ids.push_back(slots[i].id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // With capacity 1 the call still succeeds: count reports both matches, and only one slot is
  // filled.
  ASSERT_EQ(store_.list(store_.context, WE_KEY_KIND_ENVELOPE, slots, 1, &count), WE_KEY_STORE_OK);
  EXPECT_EQ(count, 2u);  // all are counted, the first capacity handed out
  ASSERT_EQ(store_.list(store_.context, WE_KEY_KIND_BOOTSTRAP, slots, 4, &count), WE_KEY_STORE_OK);
  EXPECT_EQ(count, 0u);
}

}  // namespace
