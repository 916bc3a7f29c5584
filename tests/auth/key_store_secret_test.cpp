// The platform key store against a private Secret Service (tests/support/with-keyring.sh starts it).

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/key_store.h"
#include "auth/record_support.h"
#include "support/process.h"

namespace {

// The envelope reads below return secrets in libsodium's guarded memory, so the library is started
// during static initialisation, before any test runs.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// Every operation goes through the platform table, and each call passes the table's context back
// as its first argument.
const we_key_store_ops& store() {
  return *we_key_store_platform();
}

// Writes the record as raw bytes, so the blob's length must fit the write's 32-bit size.
we_key_store_status put(int kind, const char* slot, const std::string& blob) {
  return store().write(store().context, kind, slot, reinterpret_cast<const uint8_t*>(blob.data()),
                       static_cast<uint32_t>(blob.size()));
}

// Everything the store holds under a target, as the administrator's tool shows it.
std::string inspect(const std::string& target) {
  // Runs a secret-tool search for every item under one target attribute. Standard error is
  // appended so that an empty or failed search still shows its message when a check prints the
  // listing.
  ProcessResult r = run_process({"/usr/bin/secret-tool", "search", "--all", "target", target});
  return r.out + r.err;
}

// How many items the store holds under a target.
int items_under(const std::string& target) {
  std::string listing = inspect(target);
  int count = 0;
  // secret-tool prints one "label = " line per item, so counting those lines counts items. Each
  // search starts one character past the previous match.
  for (size_t at = listing.find("label = "); at != std::string::npos; at = listing.find("label = ", at + 1)) ++count;
  return count;
}

// SetUp stops any test not started through the wrapper script, which sets the bare-bus variable
// and starts the private service. TearDown removes every slot these tests use under all three
// kinds, ignoring not-found, so each test starts without records left by the one before.
class SecretServiceStore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("FENU_BARE_BUS_CONFIG"), nullptr) << "run this test through with-keyring.sh";
  }
  void TearDown() override {
    for (int kind = 0; kind < 3; ++kind) {
      for (const char* slot : {"k1", "k2", "old", "fallback", "gone", "current", "bin", "foreign"}) {
        (void)store().remove(store().context, kind, slot);
      }
    }
  }
};

// Records of all three kinds are written and read back through the same table. A null signing id
// reads the "fallback" slot, and naming that slot directly reads the same record.
TEST_F(SecretServiceStore, WrittenRecordsReadBackUnderTheirSlots) {
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k1", envelope_record("k1")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_SIGNING, "fallback", signing_record("fallback")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_record("current")), WE_KEY_STORE_OK);

  we_envelope_key envelope;
  ASSERT_EQ(store().read_envelope(store().context, "k1", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(envelope), std::string("id=k1 state=0 activatedAt=0 expiresAt=0 secret=") + kEnvelopeKeyHex);
  we_envelope_key_release(&envelope);
  we_signing_key signing;
  ASSERT_EQ(store().read_signing(store().context, nullptr, &signing), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(signing), std::string("id=fallback state=0 activatedAt=1700000000000 expiresAt=0 keyId=") +
                                   kRsa2048KeyId + " der=294 modulus=256");
  ASSERT_EQ(store().read_signing(store().context, "fallback", &signing), WE_KEY_STORE_OK);
  we_bootstrap_record bootstrap;
  ASSERT_EQ(store().read_bootstrap(store().context, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(bootstrap),
            "id=current state=0 activatedAt=0 expiresAt=4102444800000 v=2 "
            "apdus=00a4040007a0000000031010,80ca9f7f00,0084000008 generation=g-7");

  // Every item carries all three names and the target as its label, in the store's default collection.
  std::string listing = inspect("org.fenu.bridge.envelope/user/k1");
  // The item's label is its target, and its secret is the record text exactly as written. It
  // carries the schema plus the service and account attributes.
  EXPECT_NE(listing.find("label = org.fenu.bridge.envelope/user/k1\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("secret = " + envelope_record("k1") + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("schema = org.fenu.bridge\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.service = org.fenu.bridge.envelope\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = user/k1\n"), std::string::npos) << listing;
}

// An empty store answers NOT_FOUND for every read and for a removal, and the failed envelope read
// leaves the secret pointer null.
TEST_F(SecretServiceStore, MissingRecordsAreNotFound) {
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  EXPECT_EQ(store().read_envelope(store().context, "k1", &envelope), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_EQ(store().read_signing(store().context, nullptr, &signing), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store().read_bootstrap(store().context, &bootstrap), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_NOT_FOUND);
  // The same slot under another kind is another record.
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "fallback", envelope_record("fallback")), WE_KEY_STORE_OK);
  // The envelope record in slot "fallback" is not found by a signing read or a signing removal.
  // Only removal under its own kind succeeds.
  EXPECT_EQ(store().read_signing(store().context, nullptr, &signing), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_SIGNING, "fallback"), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "fallback"), WE_KEY_STORE_OK);
}

// Revoked envelope and signing records are refused with REVOKED and zeroed outputs. The revoked
// bootstrap record is returned with OK, and its state still reads revoked.
TEST_F(SecretServiceStore, RevokedKeysComeBackEmptyButABootstrapRecordStays) {
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "old", envelope_record("old", "revoked")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_SIGNING, "gone", signing_record("gone", "revoked")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_record("current", "revoked")), WE_KEY_STORE_OK);
  we_envelope_key envelope;
  EXPECT_EQ(store().read_envelope(store().context, "old", &envelope), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(envelope));
  we_signing_key signing;
  EXPECT_EQ(store().read_signing(store().context, "gone", &signing), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(signing));
  we_bootstrap_record bootstrap;
  ASSERT_EQ(store().read_bootstrap(store().context, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_EQ(bootstrap.meta.state, WE_KEY_STATE_REVOKED);
}

// Writing the same slot twice keeps a single item holding the second record, so the read sees the
// active state, not the first write's retiring. After removal the read is NOT_FOUND and the item
// is gone from the service as well.
TEST_F(SecretServiceStore, AWriteReplacesTheRecordAndADeleteRemovesIt) {
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k1", envelope_record("k1", "retiring")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k1", envelope_record("k1")), WE_KEY_STORE_OK);
  EXPECT_EQ(items_under("org.fenu.bridge.envelope/user/k1"), 1);
  we_envelope_key envelope;
  ASSERT_EQ(store().read_envelope(store().context, "k1", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(envelope.meta.state, WE_KEY_STATE_ACTIVE);
  we_envelope_key_release(&envelope);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_OK);
  EXPECT_EQ(store().read_envelope(store().context, "k1", &envelope), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(items_under("org.fenu.bridge.envelope/user/k1"), 0);
}

// A stored record keeps every byte, a NUL included: read back, the bytes after it make the record malformed.
TEST_F(SecretServiceStore, RecordsAreStoredAsBinary) {
  // If the bytes were kept only up to the NUL, the read would find a valid record. INVALID with a
  // null secret shows the bytes after the NUL came back too.
  std::string blob = envelope_record("bin") + std::string(1, '\0') + "tail";
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "bin", blob), WE_KEY_STORE_OK);
  we_envelope_key envelope;
  EXPECT_EQ(store().read_envelope(store().context, "bin", &envelope), WE_KEY_STORE_INVALID);
  EXPECT_EQ(envelope.secret, nullptr);
}

// An item that shares only some of the names is somebody else's: never read, never deleted.
TEST_F(SecretServiceStore, ItemsMatchingOnlySomeNamesAreLeftAlone) {
  // secret-tool stores the foreign item with only a target attribute, equal to the target this
  // store would form for envelope slot "foreign". The store must neither read nor delete it, and
  // it stays the only item under that target until the final clear.
  ProcessOptions foreign;
  foreign.input = envelope_record("foreign");
  ASSERT_EQ(run_process(
                {"/usr/bin/secret-tool", "store", "--label=foreign", "target", "org.fenu.bridge.envelope/user/foreign"},
                foreign)
                .status,
            0);
  we_envelope_key envelope;
  EXPECT_EQ(store().read_envelope(store().context, "foreign", &envelope), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "foreign"), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(items_under("org.fenu.bridge.envelope/user/foreign"), 1);
  ASSERT_EQ(run_process({"/usr/bin/secret-tool", "clear", "target", "org.fenu.bridge.envelope/user/foreign"}).status,
            0);
}

// A listing names the slots of one kind's records and counts nothing that is not a whole record of ours: an item
// with only some of the names, or with names that disagree, is somebody else's.
TEST_F(SecretServiceStore, ListingNamesEachRecordOfAKindAndNothingElse) {
  // Beside four records of ours, three strangers are stored. One has only a target, one has a
  // target and an account that name different slots, and one has no target at all. None of them
  // may appear in an envelope listing.
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k1", envelope_record("k1")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_ENVELOPE, "k2", envelope_record("k2")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_SIGNING, "fallback", signing_record("fallback")), WE_KEY_STORE_OK);
  ASSERT_EQ(put(WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_record("current")), WE_KEY_STORE_OK);
  ProcessOptions foreign;
  foreign.input = envelope_record("foreign");
  const std::vector<std::vector<std::string>> strangers = {
      {"target", "org.fenu.bridge.envelope/user/foreign"},
      {"xdg:schema", "org.fenu.bridge", "service", "org.fenu.bridge.envelope", "target",
       "org.fenu.bridge.envelope/user/odd", "account", "user/other"},
      {"xdg:schema", "org.fenu.bridge", "service", "org.fenu.bridge.envelope", "account", "user/partial"},
  };
  for (const auto& attributes : strangers) {
    std::vector<std::string> argv = {"/usr/bin/secret-tool", "store", "--label=stranger"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    ASSERT_EQ(run_process(argv, foreign).status, 0);
  }
  // cleanup clears each stranger by the same attributes it was stored with. It is needed because
  // TearDown removes only the slots of our own records.
  auto cleanup = [&] {
    for (const auto& attributes : strangers) {
      std::vector<std::string> argv = {"/usr/bin/secret-tool", "clear"};
      argv.insert(argv.end(), attributes.begin(), attributes.end());
      run_process(argv);
    }
  };

  struct Row {
    int kind;
    size_t capacity;
    size_t count;
    std::string ids;  // the filled slots, sorted
  };
  // With capacity 1 the count is still 2, the full number of records, but which of the two fills
  // the single slot is not fixed, hence "?". Capacity 0 with null slots only counts.
  const Row rows[] = {
      {WE_KEY_KIND_ENVELOPE, 4, 2, "k1 k2"},    {WE_KEY_KIND_ENVELOPE, 1, 2, "?"},
      {WE_KEY_KIND_ENVELOPE, 0, 2, ""},         {WE_KEY_KIND_SIGNING, 4, 1, "fallback"},
      {WE_KEY_KIND_BOOTSTRAP, 4, 1, "current"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + " capacity " + std::to_string(row.capacity));
    we_key_slot slots[4];
    memset(slots, 0, sizeof slots);
    // count starts at 99, so each row proves that list overwrote it.
    size_t count = 99;
    ASSERT_EQ(store().list(store().context, row.kind, row.capacity ? slots : nullptr, row.capacity, &count),
              WE_KEY_STORE_OK);
    EXPECT_EQ(count, row.count);
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::min(count, row.capacity); ++i) ids.push_back(slots[i].id);
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
    if (row.ids == "?") {
      EXPECT_TRUE(joined == "k1" || joined == "k2") << joined;
    } else {
      EXPECT_EQ(joined, row.ids);
    }
  }
  size_t count = 0;
  // A kind outside 0 to 2 is refused, and so are null slots with a nonzero capacity.
  EXPECT_EQ(store().list(store().context, 3, nullptr, 0, &count), WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().list(store().context, WE_KEY_KIND_ENVELOPE, nullptr, 2, &count), WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, "k2"), WE_KEY_STORE_OK);
  // After k2 is removed, the envelope count drops to 1.
  EXPECT_EQ(store().list(store().context, WE_KEY_KIND_ENVELOPE, nullptr, 0, &count), WE_KEY_STORE_OK);
  EXPECT_EQ(count, 1u);
  cleanup();
}

// A refused read still empties its output first, as every read does: a caller never finds a stale key in it.
TEST_F(SecretServiceStore, NamesThatCannotBeFormedAreRefusedBeforeTheStore) {
  // Each of these slots fails before a name is formed. The 194 characters overrun the target,
  // since 30 plus 194 is 224, past the 223 that fit. The 65 characters exceed the account's slot
  // limit of 64. The lone 0xc3 byte is not complete UTF-8, and a null id has no slot.
  const std::string long_slot(194, 's');
  const std::string slot_of_65(65, 's');
  const char* const slots[] = {long_slot.c_str(), slot_of_65.c_str(), "caf\xc3", nullptr};
  for (const char* slot : slots) {
    SCOPED_TRACE(slot ? slot : "null id");
    we_envelope_key envelope;
    memset(&envelope, 0xa5, sizeof envelope);
    EXPECT_EQ(store().read_envelope(store().context, slot, &envelope), WE_KEY_STORE_INVALID);
    EXPECT_TRUE(all_zero(envelope));
    if (!slot) continue;  // a null signing id is the slot "fallback"
    we_signing_key signing;
    memset(&signing, 0xa5, sizeof signing);
    EXPECT_EQ(store().read_signing(store().context, slot, &signing), WE_KEY_STORE_INVALID);
    EXPECT_TRUE(all_zero(signing));
  }
  // Writes and removals are refused the same way for a slot that is too long, kind 3, null data or
  // a null slot.
  EXPECT_EQ(put(WE_KEY_KIND_ENVELOPE, long_slot.c_str(), envelope_record("k1")), WE_KEY_STORE_INVALID);
  EXPECT_EQ(put(3, "k1", envelope_record("k1")), WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().write(store().context, WE_KEY_KIND_ENVELOPE, "k1", nullptr, 0), WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().write(store().context, WE_KEY_KIND_ENVELOPE, nullptr, reinterpret_cast<const uint8_t*>("{}"), 2),
            WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().remove(store().context, WE_KEY_KIND_ENVELOPE, nullptr), WE_KEY_STORE_INVALID);
  EXPECT_EQ(store().remove(store().context, 3, "k1"), WE_KEY_STORE_INVALID);
}

// The provisioning tool reads a record on standard input, stores it under the kind and id written
// inside it, and prints both. The library must then find each record where the tool put it. A
// delete by the tool must remove the record for the library too.
TEST_F(SecretServiceStore, RecordsFromTheProvisioningToolReadBackUnderTheSameNames) {
  struct Put {
    std::string record;
    std::string message;
  };
  const Put puts[] = {
      {envelope_record("k2"), "stored envelope k2\n"},
      {signing_record("fallback"), "stored signing fallback\n"},
      {bootstrap_record("current"), "stored bootstrap current\n"},
  };
  for (const auto& p : puts) {
    ProcessOptions options;
    options.input = p.record;
    ProcessResult r = run_process({program_path("fenu-bridge-provision"), "put"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.message);
    EXPECT_EQ(r.err, "");
  }
  we_envelope_key envelope;
  ASSERT_EQ(store().read_envelope(store().context, "k2", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(describe(envelope), std::string("id=k2 state=0 activatedAt=0 expiresAt=0 secret=") + kEnvelopeKeyHex);
  we_envelope_key_release(&envelope);
  we_signing_key signing;
  ASSERT_EQ(store().read_signing(store().context, nullptr, &signing), WE_KEY_STORE_OK);
  EXPECT_STREQ(signing.key.key_id, kRsa2048KeyId);
  we_bootstrap_record bootstrap;
  ASSERT_EQ(store().read_bootstrap(store().context, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_STREQ(bootstrap.generation, "g-7");

  ProcessResult deleted = run_process({program_path("fenu-bridge-provision"), "delete", "signing", "fallback"});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(store().read_signing(store().context, nullptr, &signing), WE_KEY_STORE_NOT_FOUND);
}

// Without a bus, or with a bus that has no Secret Service, every operation answers "unavailable", and quickly:
// the probe is killed (and the row fails) if it takes longer than a few seconds.
TEST(AbsentSecretService, EveryOperationIsUnavailableAtOnce) {
  // Each row runs the probe with a changed environment and a five-second limit. The rows cover no
  // bus address, a "disabled:" address, a socket path that does not exist, and a fresh bus from
  // dbus-run-session with the bare configuration, which has no Secret Service. In every case the
  // probe exits 0 and prints the same status for all five operations.
  const char* bare = std::getenv("FENU_BARE_BUS_CONFIG");
  ASSERT_NE(bare, nullptr) << "run this test through with-keyring.sh";
  const std::string probe = program_path("fenu-key-store-probe");
  const std::string unavailable = "read_envelope=3 read_signing=3 read_bootstrap=3 write=3 delete=3\n";
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<std::string> unset;
    bool own_stderr;  // false when a bus daemon shares the probe's standard error
  };
  const Row rows[] = {
      {"no bus address", {probe}, {}, {"DBUS_SESSION_BUS_ADDRESS"}, true},
      {"bus disabled", {probe}, {"DBUS_SESSION_BUS_ADDRESS=disabled:"}, {}, true},
      {"bus gone", {probe}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, {}, true},
      {"bus without a Secret Service",
       {"/usr/bin/dbus-run-session", std::string("--config-file=") + bare, "--", probe},
       {},
       {"DBUS_SESSION_BUS_ADDRESS"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions options;
    options.env = row.env;
    options.unset = row.unset;
    options.timeout_ms = 5000;
    ProcessResult r = run_process(row.argv, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, unavailable);
    if (row.own_stderr) {
      EXPECT_EQ(r.err, "");
    }
  }
  // And the private store itself is there for the same probe.
  ProcessResult r = run_process({probe});
  EXPECT_EQ(r.out, "read_envelope=1 read_signing=1 read_bootstrap=1 write=0 delete=0\n");
}

// With no bus address in the environment, the user's runtime directory's "bus" socket is the session bus.
TEST(AbsentSecretService, TheRuntimeDirectorysBusServesWithoutAnAddress) {
  // The socket path is the address after "unix:path=", up to the first comma:
  // "unix:path=/tmp/b/bus,guid=1" gives "/tmp/b/bus". Without a comma, find returns npos, and
  // substr keeps the rest of the string.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr) << "run this test through with-keyring.sh";
  std::string socket = address;
  ASSERT_EQ(socket.rfind("unix:path=", 0), 0u) << socket;
  socket = socket.substr(strlen("unix:path="), socket.find(',') - strlen("unix:path="));
  // mkdtemp replaces the X's to make a new directory, and "bus" inside it is linked to the live
  // socket. The probe then gets only XDG_RUNTIME_DIR, with the address variable removed, and must
  // still reach the private store.
  char runtime[] = "/tmp/fenu-runtime.XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  const std::string bus = std::string(runtime) + "/bus";
  ASSERT_EQ(symlink(socket.c_str(), bus.c_str()), 0);
  ProcessOptions options;
  options.env = {std::string("XDG_RUNTIME_DIR=") + runtime};
  options.unset = {"DBUS_SESSION_BUS_ADDRESS"};
  options.timeout_ms = 5000;
  ProcessResult r = run_process({program_path("fenu-key-store-probe")}, options);
  unlink(bus.c_str());
  rmdir(runtime);
  EXPECT_EQ(r.out, "read_envelope=1 read_signing=1 read_bootstrap=1 write=0 delete=0\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
