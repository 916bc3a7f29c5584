// The provisioning verbs over an in-memory key store and scripted streams.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "auth/record_support.h"
#include "foundation/alloc.h"
#include "provision/provision_main.h"
#include "support/alloc_sweep.h"
#include "support/memory_key_store.h"

namespace {

// Exercises we_provision_main in-process against a memory_key_store, with both of its streams
// routed through scripted_read and scripted_write so each read or write can be cut short,
// interrupted or failed. run points the global g_script at a Script for one call, prepends the
// program name, and returns the exit code together with everything written. Table-driven tests
// compare exit codes, messages and the targets left in the store; others cover replacing and
// deleting, null arguments, and every refused allocation of a put through alloc_sweep. sodium_init
// runs during static initialisation, so libsodium is set up before any test body.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// A scripted stream: each step of a read or write is a byte limit, or a negative errno for a failure.
struct Script {
  std::string input;
  // Bytes of input already handed out; each read continues from here and returns 0 once it reaches
  // input.size().
  size_t offset = 0;
  std::deque<int> reads;   // per read: bytes at most (0 = all that is left), or -errno
  std::deque<int> writes;  // per write: bytes at most (0 = the whole request), -errno, or kWriteNothing
  // Everything scripted_write accepted, in call order; the input and output streams append to this
  // same string.
  std::string output;
};
// Positive and far above the small byte limits the rows use, so scripted_write can tell it apart
// from a limit and from a -errno; it makes a write return 0 without taking anything.
constexpr int kWriteNothing = 1 << 30;
// The handlers receive only a handle, so the current script is reached through this global; run
// sets it before the call and resets it to null afterwards.
Script* g_script = nullptr;

// An empty reads queue acts as step 0, so once the script runs out the rest of the input comes in
// reads as large as length allows. Example: 10 bytes of input, offset 4, length 100, step 5 gives
// n = min(100, 6) = 6, then min(6, 5) = 5, and offset becomes 9.
int scripted_read(we_os_handle, void* buffer, size_t length) {
  Script& s = *g_script;
  int step = 0;
  if (!s.reads.empty()) {
    step = s.reads.front();
    s.reads.pop_front();
  }
  if (step < 0) {
    errno = -step;
    return -1;
  }
  // At the end of the input this is 0, which the caller sees as end of file.
  size_t n = std::min(length, s.input.size() - s.offset);
  if (step > 0) n = std::min(n, static_cast<size_t>(step));
  memcpy(buffer, s.input.data() + s.offset, n);
  s.offset += n;
  return static_cast<int>(n);
}

// kWriteNothing is tested before the sign, so it returns 0 bytes written; 0 accepts the whole
// request and a positive step accepts at most that many bytes, leaving the rest for the caller to
// write again. Example: step 3 on the 19-byte "stored envelope k1\n" appends "sto" and returns 3.
int scripted_write(we_os_handle, const void* buffer, size_t length) {
  Script& s = *g_script;
  int step = 0;
  if (!s.writes.empty()) {
    step = s.writes.front();
    s.writes.pop_front();
  }
  if (step == kWriteNothing) return 0;
  if (step < 0) {
    errno = -step;
    return -1;
  }
  size_t n = step > 0 ? std::min(length, static_cast<size_t>(step)) : length;
  s.output.append(static_cast<const char*>(buffer), n);
  return static_cast<int>(n);
}

struct Outcome {
  int code;
  std::string out;
};

// The two streams differ only in their handle (0 and 1), which both handlers ignore, so input
// always comes from script.input and output always goes to script.output. The returned text is
// script.output as it stands, so a Script reused across runs carries earlier output forward.
Outcome run(std::vector<const char*> argv, Script& script, memory_key_store& store) {
  g_script = &script;
  we_stream input{0, scripted_read, scripted_write};
  we_stream output{1, scripted_read, scripted_write};
  // we_provision_main expects argv[0] to be the program name, so the rows list only what follows
  // it.
  argv.insert(argv.begin(), "fenu-bridge-provision");
  int code = we_provision_main(static_cast<int>(argv.size()), argv.data(), &input, &output, &store.ops);
  g_script = nullptr;
  return {code, script.output};
}

// A record padded with trailing white space to exactly n bytes.
std::string padded(const std::string& record, size_t n) {
  // Requires n >= record.size(), because the count is unsigned; trailing spaces come after the
  // complete record.
  return record + std::string(n - record.size(), ' ');
}

// One case of put or delete: failure is the status handed to the store, and code and out are the
// expected exit code and standard output.
struct Row {
  const char* name;
  std::vector<const char*> argv;
  std::string input;
  we_key_store_status failure;
  int code;
  std::string out;
  std::vector<std::string> stored;  // the targets the store holds afterwards
};

// Each target is org.fenu.bridge.<kind>/user/<id>, built from the same kinds and ids that the
// records below use.
const std::string kEnvelopeTarget = "org.fenu.bridge.envelope/user/k1";
const std::string kSigningTarget = "org.fenu.bridge.signing/user/fallback";
const std::string kBootstrapTarget = "org.fenu.bridge.bootstrap/user/current";
const std::string kMalformed = "record: malformed\n";

TEST(ProvisionMain, VerbsGiveTheirExitCodesAndMessages) {
  std::string envelope = envelope_record("k1");
  // The same record with only the kind's first letter in upper case, to show that kinds are
  // matched by case.
  std::string wrong_case = envelope;
  wrong_case.replace(wrong_case.find("envelope"), 8, "Envelope");
  // An id of 64 characters passes the argument check and reaches the store, giving 4 (not found);
  // 65 characters is a usage error (1).
  std::string id64(64, 'a');
  std::string id65(65, 'a');
  // Exit codes fixed by these rows: 0 done, 1 usage, 2 malformed record, 3 store unavailable, 4
  // nothing to delete. A revoked record is still stored, a NOT_FOUND from the store during a put
  // is reported as unavailable, and a delete prints nothing.
  const Row rows[] = {
      {"put envelope", {"put"}, envelope, WE_KEY_STORE_OK, 0, "stored envelope k1\n", {kEnvelopeTarget}},
      {"put signing",
       {"put"},
       signing_record("fallback"),
       WE_KEY_STORE_OK,
       0,
       "stored signing fallback\n",
       {kSigningTarget}},
      {"put bootstrap",
       {"put"},
       bootstrap_record("current") + "\n",
       WE_KEY_STORE_OK,
       0,
       "stored bootstrap current\n",
       {kBootstrapTarget}},
      {"put exactly the limit",
       {"put"},
       padded(envelope, WE_PROVISION_INPUT_MAX),
       WE_KEY_STORE_OK,
       0,
       "stored envelope k1\n",
       {kEnvelopeTarget}},
      {"put one byte over", {"put"}, padded(envelope, WE_PROVISION_INPUT_MAX + 1), WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put empty", {"put"}, "", WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put no object", {"put"}, "[1]", WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put leading space", {"put"}, " " + envelope, WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put no kind", {"put"}, R"({"v":1})", WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put empty kind", {"put"}, R"({"kind":""})", WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put numeric kind", {"put"}, R"({"kind":1})", WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put kind in other case", {"put"}, wrong_case, WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put revoked record",
       {"put"},
       envelope_record("k1", "revoked"),
       WE_KEY_STORE_OK,
       0,
       "stored envelope k1\n",
       {kEnvelopeTarget}},
      {"put invalid record", {"put"}, envelope_record("k/1"), WE_KEY_STORE_OK, 2, kMalformed, {}},
      {"put store refuses", {"put"}, envelope, WE_KEY_STORE_UNAVAILABLE, 3, "store: unavailable\n", {}},
      {"put store not found", {"put"}, envelope, WE_KEY_STORE_NOT_FOUND, 3, "store: unavailable\n", {}},
      {"put with an argument", {"put", "x"}, envelope, WE_KEY_STORE_OK, 1, "", {}},
      {"delete missing", {"delete", "signing", "fallback"}, "", WE_KEY_STORE_OK, 4, "", {}},
      {"delete store fails", {"delete", "signing", "fallback"}, "", WE_KEY_STORE_UNAVAILABLE, 3, "", {}},
      {"delete id of 64", {"delete", "envelope", id64.c_str()}, "", WE_KEY_STORE_OK, 4, "", {}},
      {"delete id of 65", {"delete", "envelope", id65.c_str()}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"delete empty id", {"delete", "envelope", ""}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"delete id with slash", {"delete", "envelope", "a/b"}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"delete kind in other case", {"delete", "Signing", "fallback"}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"delete three arguments", {"delete", "signing"}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"delete five arguments", {"delete", "signing", "a", "b"}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"verb in other case", {"Put"}, envelope, WE_KEY_STORE_OK, 1, "", {}},
      {"unknown verb", {"get", "signing", "fallback"}, "", WE_KEY_STORE_OK, 1, "", {}},
      {"no verb", {}, "", WE_KEY_STORE_OK, 1, "", {}},
  };
  // Each row gets a fresh store and script, so no row sees another row's records.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    memory_key_store store;
    memory_key_store_init(&store);
    // Set before the run, so the expected code shows how the tool reports this store status.
    store.failure = row.failure;
    Script script;
    script.input = row.input;
    Outcome got = run(row.argv, script, store);
    EXPECT_EQ(got.code, row.code);
    EXPECT_EQ(got.out, row.out);
    std::vector<std::string> stored;
    // Only the keys (the targets) are collected here; the stored bytes are compared below.
    for (const auto& entry : store.records) stored.push_back(entry.first);
    EXPECT_EQ(stored, row.stored);
    // What is stored is the input, byte for byte.
    if (!row.stored.empty()) {
      // Trailing padding is included: the row at exactly WE_PROVISION_INPUT_MAX bytes must store
      // all of its spaces.
      EXPECT_EQ(store.records.begin()->second, row.input);
    }
    memory_key_store_destroy(&store);
  }
}

TEST(ProvisionMain, PutReplacesAndDeleteRemoves) {
  memory_key_store store;
  memory_key_store_init(&store);
  Script first;
  // First a "retiring" record, then one with the default state under the same id and so the same
  // target; the second put must replace the first, not add to it.
  first.input = envelope_record("k1", "retiring");
  EXPECT_EQ(run({"put"}, first, store).out, "stored envelope k1\n");
  Script second;
  second.input = envelope_record("k1");
  EXPECT_EQ(run({"put"}, second, store).out, "stored envelope k1\n");
  ASSERT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.records.begin()->second, envelope_record("k1"));
  Script none;
  // Deleting the present record gives 0 and empties the store; the same delete again gives 4.
  EXPECT_EQ(run({"delete", "envelope", "k1"}, none, store).code, 0);
  EXPECT_TRUE(store.records.empty());
  EXPECT_EQ(run({"delete", "envelope", "k1"}, none, store).code, 4);
  memory_key_store_destroy(&store);
}

TEST(ProvisionMain, ReadsInPiecesAndRetriesInterruptedCalls) {
  std::string record = envelope_record("k1");
  struct StreamRow {
    const char* name;
    std::string input;
    std::deque<int> reads;
    std::deque<int> writes;
    int code;
    std::string out;
  };
  // Each reads entry is one read call, 0 meaning everything that is left. The one-byte row has
  // record.size() + 1 steps, so its last read returns 0 as end of input. In the full-buffer rows
  // the first read returns as much as the tool asks for, and the next call is interrupted
  // (retried) or fails with EIO, which ends in 1. A write that takes 0 bytes ends in 1 rather than
  // being retried, and so does a failed write of the malformed message.
  const StreamRow rows[] = {
      {"one byte at a time", record, std::deque<int>(record.size() + 1, 1), {}, 0, "stored envelope k1\n"},
      {"interrupted reads", record, {-EINTR, 5, -EINTR, 0, -EINTR}, {}, 0, "stored envelope k1\n"},
      {"interrupted after a full buffer",
       padded(record, WE_PROVISION_INPUT_MAX),
       {0, -EINTR},
       {},
       0,
       "stored envelope k1\n"},
      {"read error", record, {5, -EIO}, {}, 1, ""},
      {"read error after a full buffer", padded(record, WE_PROVISION_INPUT_MAX), {0, -EIO}, {}, 1, ""},
      {"partial and interrupted writes", record, {}, {3, -EINTR, 4, 0}, 0, "stored envelope k1\n"},
      {"write error", record, {}, {3, -EPIPE}, 1, "sto"},
      {"write makes no progress", record, {}, {kWriteNothing}, 1, ""},
      {"malformed message cannot be written", "{}", {}, {-EIO}, 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    memory_key_store store;
    memory_key_store_init(&store);
    Script script;
    script.input = row.input;
    script.reads = row.reads;
    script.writes = row.writes;
    // Every row here is a put, the only verb that reads input and writes output.
    Outcome got = run({"put"}, script, store);
    EXPECT_EQ(got.code, row.code);
    EXPECT_EQ(got.out, row.out);
    memory_key_store_destroy(&store);
  }
}

TEST(ProvisionMain, NullArgumentsEndWithOne) {
  memory_key_store store;
  memory_key_store_init(&store);
  we_stream stream{0, scripted_read, scripted_write};
  const char* argv[] = {"fenu-bridge-provision", "delete", "envelope", "k1"};
  // Each call has one null: argv, the input stream, the output stream, the store ops, or, below,
  // one argv entry. g_script is not set here, so the expected path returns 1 without reading or
  // writing.
  EXPECT_EQ(we_provision_main(4, nullptr, &stream, &stream, &store.ops), 1);
  EXPECT_EQ(we_provision_main(4, argv, nullptr, &stream, &store.ops), 1);
  EXPECT_EQ(we_provision_main(4, argv, &stream, nullptr, &store.ops), 1);
  EXPECT_EQ(we_provision_main(4, argv, &stream, &stream, nullptr), 1);
  // argc still counts 4, with a null in slot 2.
  const char* holes[] = {"fenu-bridge-provision", "delete", nullptr, "k1"};
  EXPECT_EQ(we_provision_main(4, holes, &stream, &stream, &store.ops), 1);
  memory_key_store_destroy(&store);
}

// Every allocation of a put refused in turn: the tool fails (1 or 2), stores nothing, and leaks nothing.
TEST(ProvisionMain, RefusedAllocationsStoreNothing) {
  for (const std::string& record : {envelope_record("k1"), signing_record("fallback"), bootstrap_record("current")}) {
    // The first lambda runs one put and returns whether it succeeded with something stored; the
    // second judges each run, given whether alloc_sweep refused an allocation in it. The returned
    // count must be positive.
    int refused = alloc_sweep(
        [&] {
          memory_key_store store;
          memory_key_store_init(&store);
          Script script;
          script.input = record;
          Outcome got = run({"put"}, script, store);
          // Read before destroy, which ends the use of records.
          bool stored = !store.records.empty();
          memory_key_store_destroy(&store);
          // Exit code 0 counts as success only if a record was actually stored.
          if (got.code == 0) return stored;
          // A refused allocation may end as 1, or as 2 with the malformed message, but not as 3 or
          // 4, and must leave the store empty.
          EXPECT_TRUE(got.code == 1 || (got.code == 2 && got.out == kMalformed)) << got.code << " " << got.out;
          EXPECT_FALSE(stored);
          return false;
        },
        [](bool ok, const SweepRun& run) {
          // A run in which an allocation was refused must not succeed; a run with nothing refused
          // must.
          if (run.refused) {
            EXPECT_FALSE(ok) << "succeeded although allocation " << run.budget << " was refused";
          } else {
            EXPECT_TRUE(ok);
          }
        });
    EXPECT_GT(refused, 0) << "the put allocated nothing to refuse";
  }
}

}  // namespace
