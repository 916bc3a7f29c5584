// Security sessions end to end: the records are written into a private Secret Service by the real
// fenu-bridge-provision, read back by the platform key store, and the bootstrap APDUs go through the session table
// and the real adapter to a virtual card in a private pcscd. Runs under with-pcscd.sh and with-keyring.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/security_support.h"
#include "pcsc/adapter_support.h"
#include "pcsc/session_support.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

// Caller id used for every open, begin and close in this file. Begin and close name the same owner
// that opened the session.
constexpr uint32_t kOwner = 3;

// Runs the provisioning tool with the given arguments after its program path, feeding input on
// stdin. It folds the exit status, stdout and stderr into one string such as "0 stored bootstrap
// current\n", so one EXPECT_EQ checks the whole outcome. Stdout and stderr are joined with no
// separator.
std::string provision(const std::vector<std::string>& args, const std::string& input = "") {
  ProcessOptions options;
  options.input = input;
  std::vector<std::string> argv = {program_path("fenu-bridge-provision")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, options);
  return std::to_string(r.status) + " " + r.out + r.err;
}

// Splits a hex string on a whole byte: cut is half the digit count rounded down to an even number.
// A 588-digit string (294 bytes) gives cut 294, so 147 bytes go to each answer. With 590 digits
// (295 bytes) the cut is still 294, so the odd byte lands in the second half.
std::string half(const std::string& hex, bool first) {
  size_t cut = (hex.size() / 4) * 2;
  return first ? hex.substr(0, cut) : hex.substr(cut);
}

// One case of the table below: the records to store, the rules for the virtual card, the expected
// "status | snapshot" line and the card's command log.
struct Row {
  const char* name;
  std::string bootstrap;          // "" for none
  std::string fallback;           // "" for none
  std::vector<std::string> card;  // fenu-vcard rules
  std::string expected;
  std::string commands;  // the APDUs the card saw, in order
};

// SetUp needs a running rig and a usable platform key store, then establishes the real adapter's
// context and initializes the table. TearDown closes whatever sessions remain before destroying
// the table, so a row that returns early or an assertion that fails still releases the reader.
class SecuritySessionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    ASSERT_TRUE(we_key_store_available(we_key_store_platform()));
    ASSERT_NE(real.a, nullptr);
    ASSERT_EQ(describe(real.establish()), "0 establish_context 0 0 -");
    ASSERT_EQ(we_session_table_init(&table), 0);
    // The virtual card writes its command log here, which commands_seen reads back. The directory
    // comes from FENU_PCSC_RIG_DIR when it is set, else /tmp.
    record_path = std::string(getenv("FENU_PCSC_RIG_DIR") ? getenv("FENU_PCSC_RIG_DIR") : "/tmp") + "/card.log";
  }
  void TearDown() override {
    we_session_close_all(&table, real.a);
    we_session_table_destroy(&table);
  }

  // Stores exactly the given records (the others are deleted) through the provisioning tool.
  void provision_records(const std::string& bootstrap, const std::string& fallback) {
    // Both deletes run first and their replies are ignored, so a record left by an earlier row or
    // run cannot be read by this one. A delete of an absent record is harmless here.
    provision({"delete", "bootstrap", "current"});
    provision({"delete", "signing", "fallback"});
    if (!bootstrap.empty()) {
      // The tool's reply names the kind and slot it stored, which confirms the text landed where
      // the key store is read at begin.
      EXPECT_EQ(provision({"put"}, bootstrap), "0 stored bootstrap current\n");
    }
    if (!fallback.empty()) {
      EXPECT_EQ(provision({"put"}, fallback), "0 stored signing fallback\n");
    }
  }

  // Reads the card's log line by line and drops lines that start with "control" (rfind at position
  // 0 is a prefix test). It joins the rest with single spaces, so a row compares against strings
  // like all_three. A missing log, as when no card ever ran, yields "".
  std::string commands_seen() {
    std::ifstream in(record_path);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("control", 0) != 0) out += (out.empty() ? "" : " ") + line;
    return out;
  }

  // Stores the row's records before the card is inserted, so begin finds them. It then opens a
  // session for kOwner, begins the security session against the platform key store, and returns
  // "status | snapshot". Insertion or open failures return a string no row expects, so the row
  // fails visibly.
  std::string run(const Row& r) {
    provision_records(r.bootstrap, r.fallback);
    // Deleting the old log keeps the previous row's APDUs out of this row's comparison.
    std::remove(record_path.c_str());
    std::vector<std::string> args = {"--record", record_path};
    for (const auto& rule : r.card) {
      args.push_back("--exact");
      args.push_back(rule);
    }
    VirtualCard card(0, args);
    if (!card.insert()) return "card not inserted";
    we_reader_id id = real.id_of(kVirtualReader0);
    we_session_status s{};
    we_session* handle = nullptr;
    we_session_open(&s, &table, real.a, kOwner, id.bytes, 0, deadline_in(10000), &handle);
    // When open fails, begin never runs and the row reports the open status instead.
    if (s.code != WE_STATUS_OK) return "open: " + describe(s);
    we_security_state snapshot{};
    we_security_session_begin(&s, &table, real.a, we_key_store_platform(), kOwner, id.bytes, deadline_in(10000),
                              &snapshot);
    // The snapshot is described before end, because end leaves it in a state that describe would
    // print as "inactive".
    std::string out = describe(s) + " | " + describe(snapshot);
    we_security_session_end(&snapshot);
    // The session is closed after the snapshot ends, so the next row opens the reader afresh.
    we_session_close(&s, &table, real.a, kOwner, id.bytes, 0);
    return out;
  }

  RealAdapter real;
  we_session_table table{};
  std::string record_path;
};

// Each row provisions records through the real tool, scripts the virtual card, and then checks
// both the begin result and the exact APDUs the card received, in order.
TEST_F(SecuritySessionRig, BootstrapsReadTheCardAndTheStore) {
  const std::string spki2048 = spki_hex(kRsa2048Spki);
  const std::string spki4096 = spki_hex(kRsa4096Spki);
  const std::string spki1024 = spki_hex(kRsa1024Spki);
  const std::string fallback = signing_record("fallback");
  // The outcome when the bootstrap is skipped: the fallback key is bound and there is no identity.
  const std::string fallback_only = "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=-";
  const std::string identity = std::string(kCardUuid) + kFenuId;
  const std::string identity_failed =
      "card_protocol_error operation=connect reason=identity_bootstrap_failed | inactive";
  const std::string key_failed = "card_protocol_error operation=connect reason=key_bootstrap_failed | inactive";
  const std::string select = std::string(kSelect) + "=9000";
  // The log for a begin that sent select, first and second. Failing key rows still expect all
  // three, because the log records what the card received, not what it answered; "key: the second
  // part refused" has no rule for the second read yet lists it.
  const std::string all_three = std::string(kSelect) + " " + kFirst + " " + kSecond;
  // Select succeeds, the first read returns the card UUID and the second the fenu id, each
  // followed by 9000.
  const std::vector<std::string> identity_card = {select, std::string(kFirst) + "=" + kCardUuid + "9000",
                                                  std::string(kSecond) + "=" + kFenuId + "9000"};
  // The "17 bytes" row drops one UUID byte, so the answer is 15 data bytes plus the status word.
  // Rows whose record is not yet active, revoked or expired expect an empty log: begin sends no
  // APDU and keeps only the fallback key. Bootstrap version 2 rows read an identity; version 1
  // rows read a key.
  const Row rows[] = {
      {"identity with the fallback key", bootstrap_text(2), fallback, identity_card,
       "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(fallback) identity=" + identity, all_three},
      {"identity: the application is missing",
       bootstrap_text(2),
       fallback,
       {std::string(kSelect) + "=6A82"},
       identity_failed,
       kSelect},
      {"identity: 17 bytes",
       bootstrap_text(2),
       fallback,
       {select, std::string(kFirst) + "=" + std::string(kCardUuid).substr(2) + "9000"},
       identity_failed,
       std::string(kSelect) + " " + kFirst},
      {"key of 2048 bits over two answers",
       bootstrap_text(1),
       fallback,
       {select, std::string(kFirst) + "=" + half(spki2048, true) + "9000",
        std::string(kSecond) + "=" + half(spki2048, false) + "9000"},
       "OK | active counter=1 key=" + std::string(kRsa2048KeyId) + "(card) identity=-",
       all_three},
      {"key of 4096 bits over two answers",
       bootstrap_text(1),
       "",
       {select, std::string(kFirst) + "=" + half(spki4096, true) + "9000",
        std::string(kSecond) + "=" + half(spki4096, false) + "9000"},
       "OK | active counter=1 key=" + std::string(kRsa4096KeyId) + "(card) identity=-",
       all_three},
      {"key of 1024 bits",
       bootstrap_text(1),
       fallback,
       {select, std::string(kFirst) + "=" + half(spki1024, true) + "9000",
        std::string(kSecond) + "=" + half(spki1024, false) + "9000"},
       key_failed,
       all_three},
      {"key parts over 1024 bytes",
       bootstrap_text(1),
       fallback,
       {select, std::string(kFirst) + "=size:602", std::string(kSecond) + "=size:602"},
       key_failed,
       all_three},
      {"key: the second part refused",
       bootstrap_text(1),
       fallback,
       {select, std::string(kFirst) + "=" + half(spki2048, true) + "9000"},
       key_failed,
       all_three},
      {"record not yet active: no APDU, the fallback key", bootstrap_text(2, "active", 4102444800000), fallback,
       identity_card, fallback_only, ""},
      {"record revoked", bootstrap_text(1, "revoked"), fallback, identity_card, fallback_only, ""},
      {"record expired", bootstrap_text(2, "active", 0, 1000), fallback, identity_card, fallback_only, ""},
      {"no record, no fallback", "", "", identity_card, "OK | active counter=1 key=- identity=-", ""},
      {"fallback revoked", "", signing_record("fallback", "revoked"), identity_card,
       "OK | active counter=1 key=- identity=-", ""},
  };
  // SCOPED_TRACE puts the row's name into any failure. The log is read only after run has closed
  // the session.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r), r.expected);
    EXPECT_EQ(commands_seen(), r.commands);
  }
}

// Opens the session while the card is present, removes it, and poisons the reader. Begin must then
// report no_card and leave an all-zero snapshot.
TEST_F(SecuritySessionRig, ACardPulledBeforeBeginIsNoCard) {
  provision_records(bootstrap_text(2), signing_record("fallback"));
  VirtualCard card(0, {"--exact", std::string(kSelect) + "=9000"});
  ASSERT_TRUE(card.insert());
  we_reader_id id = real.id_of(kVirtualReader0);
  we_session_status s{};
  we_session* handle = nullptr;
  we_session_open(&s, &table, real.a, kOwner, id.bytes, 0, deadline_in(10000), &handle);
  ASSERT_EQ(describe(s), "OK");
  ASSERT_TRUE(card.remove());
  we_session_poison_reader(&table, real.a, id.bytes);  // what the watcher does
  we_security_state snapshot{};
  we_security_session_begin(&s, &table, real.a, we_key_store_platform(), kOwner, id.bytes, deadline_in(10000),
                            &snapshot);
  EXPECT_EQ(describe(s) + " | " + describe(snapshot), "no_card | inactive");
}

// The card's rule for the first read is "remove", so the card goes away in the middle of the
// identity bootstrap. Begin must fail with identity_bootstrap_failed and return an inactive
// snapshot. Only run's result is compared here, not the command log.
TEST_F(SecuritySessionRig, ACardPulledDuringTheBootstrapFailsItAndLeavesNothing) {
  provision_records(bootstrap_text(2), signing_record("fallback"));
  Row row{"pulled",
          bootstrap_text(2),
          signing_record("fallback"),
          {std::string(kSelect) + "=9000", std::string(kFirst) + "=remove"},
          "card_protocol_error operation=connect reason=identity_bootstrap_failed | inactive",
          ""};
  EXPECT_EQ(run(row), row.expected);
}

}  // namespace
