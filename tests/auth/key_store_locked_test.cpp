// The platform key store when the Secret Service's default collection is locked: every operation refuses at once
// instead of raising an unlock prompt (tests/support/with-keyring.sh starts the private service).

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "auth/key_store.h"
#include "auth/record_support.h"
#include "support/process.h"

namespace {

[[maybe_unused]] const int kSodiumReady = sodium_init();

const char kSecrets[] = "--dest=org.freedesktop.secrets";

std::string bus_call(const std::vector<std::string>& call) {
  std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply=literal", kSecrets};
  argv.insert(argv.end(), call.begin(), call.end());
  return run_process(argv).out;
}

std::string default_collection() {
  std::string path =
      bus_call({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
  path.erase(0, path.find_first_not_of(" \n"));
  path.erase(path.find_last_not_of(" \n") + 1);
  return path;
}

std::string locked_property(const std::string& collection) {
  return bus_call(
      {collection, "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection", "string:Locked"});
}

TEST(LockedSecretService, EveryOperationIsUnavailableWithoutPrompting) {
  ASSERT_NE(std::getenv("FENU_BARE_BUS_CONFIG"), nullptr) << "run this test through with-keyring.sh";
  const we_key_store_ops& store = *we_key_store_platform();
  std::string record = envelope_record("k1");
  ASSERT_EQ(store.write(store.context, WE_KEY_KIND_ENVELOPE, "k1", reinterpret_cast<const uint8_t*>(record.data()),
                        static_cast<uint32_t>(record.size())),
            WE_KEY_STORE_OK);

  std::string collection = default_collection();
  ASSERT_EQ(collection.rfind("/org/freedesktop/secrets/collection/", 0), 0u) << collection;
  bus_call({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", "array:objpath:" + collection});
  ASSERT_NE(locked_property(collection).find("true"), std::string::npos);

  // The record is still there, but a locked store neither shows it nor pretends it is missing.
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_record bootstrap;
  EXPECT_EQ(store.read_envelope(store.context, "k1", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_EQ(store.read_signing(store.context, nullptr, &signing), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(store.read_bootstrap(store.context, &bootstrap), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(store.write(store.context, WE_KEY_KIND_ENVELOPE, "k2", reinterpret_cast<const uint8_t*>(record.data()),
                        static_cast<uint32_t>(record.size())),
            WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(store.remove(store.context, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_UNAVAILABLE);
  we_key_slot slots[2];
  size_t count = 7;
  EXPECT_EQ(store.list(store.context, WE_KEY_KIND_ENVELOPE, slots, 2, &count), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(count, 0u);

  // The same from fresh processes, each killed (failing its row) if it waits for more than a few seconds.
  struct Row {
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {{program_path("fenu-key-store-probe")},
       "",
       0,
       "read_envelope=3 read_signing=3 read_bootstrap=3 write=3 delete=3\n"},
      {{program_path("fenu-bridge-provision"), "put"}, envelope_record("k3"), 3, "store: unavailable\n"},
      {{program_path("fenu-bridge-provision"), "delete", "envelope", "k1"}, "", 3, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.back());
    ProcessOptions options;
    options.input = row.input;
    options.timeout_ms = 5000;
    ProcessResult r = run_process(row.argv, options);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
  // Nothing asked for an unlock behind our back.
  EXPECT_NE(locked_property(collection).find("true"), std::string::npos);
}

}  // namespace
