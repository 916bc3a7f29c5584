// Signed commands and their execution, each beside its reference in the same run.
// 1. Opening a signed command (envelope, key-store reads, signature, checks, bundle read; 1 KiB bundle) with RSA
//    2048 and 4096 keys, beside RSA-PSS verification alone of the same signed input (key parse, SHA-256, verify),
//    and beside the bare Mbed TLS verification with a key parsed once. The ratio opening / verification is the
//    figure to watch (target at most 1.15).
// 2. Executing a one-command bundle per APDU over the real session table and adapter on a virtual card, beside
//    the exchange chain alone (we_connection_transmit_chained over SCardTransmit on the same card). Ratio of
//    rates, target at least 0.9.
// Without a PC/SC rig in the environment it starts itself again under tests/support/with-pcscd.sh.
#include <benchmark/benchmark.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_store.h"
#include "auth/mbedtls_compat.h"
#include "auth/security_session.h"
#include "auth/signature.h"
#include "auth/signature_input.h"
#include "auth/signed_command.h"
#include "bundle/execute.h"
#include "foundation/clock.h"
#include "foundation/codec.h"
#include "issue/issue.h"
#include "json/json.h"
#include "pcsc/connection.h"
#include "pcsc/pcsc_real.h"
#include "pcsc/readers.h"
#include "pcsc/session.h"
#include "support/pcsc_fixture.h"

namespace {

// Fixed time handed to every open. Each command is signed with expires_at = kNow + 60000, so an
// open at kNow always falls inside the command's lifetime and no wall clock is read.
constexpr uint64_t kNow = 1700000000000;
// The signer gets this text, while the session slot and the rebuilt signed fields are filled with
// raw 0x11 bytes. The two must stay in step, or the opener and the reference verification would
// see different nonces.
constexpr char kNonceText[] = "ERERERERERERERERERERERERERERERERERERERERERE";  // 32 bytes of 0x11
// Given as text to the signer and converted by uuid_into into the first 16 identity bytes of the
// session and of the signed fields.
constexpr char kCardUuid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// Same handling as the card UUID, but it fills identity bytes 16 to 31.
constexpr char kFenuId[] = "ffeeddcc-bbaa-9988-7766-554433221100";
// Used as both the session's next_counter and the command's counter, so the two agree at the first
// open.
constexpr uint64_t kCounter = 5;

// A missing file gives an empty string, not an error; the parse that follows is what then leaves
// Signed not ready.
std::string read_file(const std::string& name) {
  std::ifstream file(std::string(FENU_BENCH_KEYS_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Reads two hex digits per byte and skips a hyphen where one stands. For "0a1b2c3d-4e5f…", bytes 0
// to 3 come from offsets 0, 2, 4 and 6. At offset 8 it meets '-', moves to 9 and reads 0x4e as
// byte 4. Nothing is validated: a failed sscanf stores 0.
void uuid_into(const char* text, uint8_t* out) {
  for (int i = 0, at = 0; i < 16; ++i, at += 2) {
    if (text[at] == '-') ++at;
    unsigned value = 0;
    std::sscanf(text + at, "%2x", &value);
    out[i] = static_cast<uint8_t>(value);
  }
}

// A bundle text of 1 KiB: commands of the usual shape, padded with white space to the size.
std::string bundle_of_1k() {
  // Commands are appended while they fit, then the text is closed and padded. The result is always
  // exactly 1024 bytes of valid JSON.
  std::string text = "[";
  for (int i = 0;; ++i) {
    char apdu[32];
    // Command i reads record i. For example, i = 10 gives "00B0000A00".
    std::snprintf(apdu, sizeof apdu, "00B0%04X00", i);
    std::string command = std::string(i ? "," : "") + R"({"Name":"read )" + std::to_string(i) + R"(","Apdu":")" + apdu +
                          R"(","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[)" +
                          R"({"FN":"id","FP":"0","FL":"2"}]}})";
    // The +1 keeps room for the closing ']', so the resize below only ever adds spaces and never
    // cuts the array.
    if (text.size() + command.size() + 1 > 1024) break;
    text += command;
  }
  text += "]";
  text.resize(1024, ' ');
  return text;
}

// One key size: the store, the connection's security session, the signed command and its signed input.
struct Signed {
  // Kept as members because the store callbacks reread them on every call through context.
  std::string signing_record;
  std::string envelope_record;
  we_key_store_ops store{};
  we_session_table table{};
  we_signing_key signing{};
  // Owns the parsed signed command. request.signature points inside it, so it must outlive
  // request.
  JsonObject* document = nullptr;
  // Owned copy of the envelope text. request.envelope points at its bytes.
  std::string envelope;
  we_signed_request request{};
  std::vector<uint8_t> input;      // the signed input, for verification alone
  std::vector<uint8_t> signature;  // decoded
  // Public key parsed once in the constructor, so the bare timing leaves parsing out.
  mbedtls_pk_context pk;
  // Set only as the last step. Every early return in the constructor leaves it false, and main
  // checks it.
  bool ready = false;

  // pk is initialised first, so the destructor can free it whichever step failed.
  explicit Signed(int bits) {
    mbedtls_pk_init(&pk);
    std::string pem = read_file("rsa" + std::to_string(bits) + ".pem");
    signing_record = read_file("rsa" + std::to_string(bits) + ".json");
    envelope_record = read_file("envelope.json");
    // The parsed signing key is used in three places: it goes into the session, the signed fields
    // and the verification alone.
    if (we_key_record_parse(WE_KEY_KIND_SIGNING, signing_record.data(), signing_record.size(), nullptr, nullptr,
                            &signing, nullptr) != WE_KEY_STORE_OK) {
      return;
    }
    // The callbacks cast context back to this object, so a Signed must never move or be copied.
    // main keeps each one on the heap behind a pointer.
    store.context = this;
    // Clears the output before anything else, so it is defined even when a null id is rejected.
    store.read_envelope = [](void* context, const char* id, we_envelope_key* out) {
      auto* self = static_cast<Signed*>(context);
      we_key_record_clear_output(WE_KEY_KIND_ENVELOPE, out, nullptr, nullptr);
      if (!id) return WE_KEY_STORE_INVALID;
      return we_key_record_read(WE_KEY_KIND_ENVELOPE, reinterpret_cast<const uint8_t*>(self->envelope_record.data()),
                                self->envelope_record.size(), out, nullptr, nullptr);
    };
    // Ignores the id and always reads the one signing record.
    store.read_signing = [](void* context, const char*, we_signing_key* out) {
      auto* self = static_cast<Signed*>(context);
      we_key_record_clear_output(WE_KEY_KIND_SIGNING, nullptr, out, nullptr);
      return we_key_record_read(WE_KEY_KIND_SIGNING, reinterpret_cast<const uint8_t*>(self->signing_record.data()),
                                self->signing_record.size(), nullptr, out, nullptr);
    };
    // Slot 0 is filled by hand as an in-use session owned by 1, with the nonce, counter, key and
    // identity that the command is signed with.
    if (we_session_table_init(&table) != 0) return;
    we_session& slot = table.slots[0];
    slot.in_use = 1;
    slot.owner = 1;
    we_security_state& s = slot.security;
    s.active = 1;
    std::memset(s.nonce, 0x11, sizeof s.nonce);
    s.next_counter = kCounter;
    s.signing_key = signing;
    s.has_signing_key = 1;
    s.bound_to_fallback = 1;  // the store is read again on every command, the costlier case
    s.has_identity = 1;
    // Identity layout: the card UUID bytes come first, then the fenu id bytes at offset 16.
    uuid_into(kCardUuid, s.identity);
    uuid_into(kFenuId, s.identity + 16);

    const std::string bundle = bundle_of_1k();
    we_issue_command command{};
    command.signing_key_pem = reinterpret_cast<const uint8_t*>(pem.data());
    command.signing_key_length = pem.size();
    command.envelope_record = envelope_record.data();
    command.envelope_record_length = envelope_record.size();
    command.contract_version = "v1";
    command.session_nonce = kNonceText;
    command.session_counter = kCounter;
    command.card_uuid = kCardUuid;
    command.fenu_id = kFenuId;
    command.expires_at = kNow + 60000;
    command.bundle = reinterpret_cast<const uint8_t*>(bundle.data());
    command.bundle_length = bundle.size();
    UTF8String text;
    UTF8String_init(&text);
    // The signed text is parsed so that its "a" member (the envelope) and its "signature" object
    // can form the request, as a received command would.
    if (we_issue_sign(&command, &text) != WE_ISSUE_OK) return;
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data, text.length);
    bool parsed = JsonObject_parse(&document, &stream);
    UTF8String_destroy(&text);
    if (!parsed) return;
    JsonValue a;
    JsonValue object;
    if (!JsonObject_getValue(document, &a, "a") || !JsonObject_getValue(document, &object, "signature")) return;
    envelope = std::string(UTF8String_view(a.string));
    request.signature = object.object;
    request.envelope = envelope.data();
    request.envelope_length = envelope.size();
    request.expected_contract_version = "v1";

    JsonValue value;
    // The decode goes into a buffer of the largest signature size, which is then shrunk to the
    // decoded length.
    if (!JsonObject_getValue(object.object, &value, "value")) return;
    std::string_view value_text = UTF8String_view(value.string);
    signature.resize(WE_SIGNATURE_MAX_BYTES);
    size_t length = 0;
    if (we_base64_decode_exact(value_text.data(), value_text.size(), signature.data(), signature.size(), &length) !=
        0) {
      return;
    }
    signature.resize(length);
    // The following steps rebuild the signed fields as the opener should, to get the exact input
    // that the verification-alone timing checks.
    uint8_t nonce[32];
    std::memset(nonce, 0x11, sizeof nonce);
    uint8_t identity[32];
    std::memcpy(identity, s.identity, sizeof identity);
    we_key_record_meta envelope_meta{};
    we_envelope_key unused{};
    // The envelope record is parsed only for its id. The key it yields is released straight away.
    if (we_key_record_parse(WE_KEY_KIND_ENVELOPE, envelope_record.data(), envelope_record.size(), &envelope_meta,
                            &unused, nullptr, nullptr) != WE_KEY_STORE_OK) {
      return;
    }
    we_envelope_key_release(&unused);
    we_signed_fields fields{};
    fields.contract_version = "v1";
    fields.signing_key_id = signing.key.key_id;
    fields.envelope_key_id = envelope_meta.id;
    fields.session_nonce = nonce;
    fields.session_counter = kCounter;
    fields.card_uuid = identity;
    fields.fenu_id = identity + 16;
    fields.expires_at = kNow + 60000;
    fields.payload = reinterpret_cast<const uint8_t*>(bundle.data());
    fields.payload_length = bundle.size();
    // Two passes: a null buffer returns the needed length, and the second call must write exactly
    // that many bytes.
    int64_t input_length = we_build_signed_input(&fields, nullptr, 0);
    if (input_length < 0) return;
    input.resize(static_cast<size_t>(input_length));
    if (we_build_signed_input(&fields, input.data(), input.size()) != input_length) return;
    // Sets PSS with SHA-256 on the parsed key, so the bare call verifies the same scheme.
    if (mbedtls_pk_parse_public_key(&pk, signing.key.der, signing.key.der_length) != 0 ||
        we_mbedtls_rsa_use_pss_sha256(mbedtls_pk_rsa(pk)) != 0) {
      return;
    }
    ready = true;
  }
  // Releases what the constructor acquired.
  ~Signed() {
    JsonObject_free(document);
    mbedtls_pk_free(&pk);
    we_session_table_destroy(&table);
  }
};

// Keyed by key size in bits. The objects are held by pointer so they stay at a fixed address, and
// they are deleted at the end of main.
std::map<int, Signed*> g_signed;

using Clock = std::chrono::steady_clock;

// Elapsed time as a double, so sub-microsecond parts add up over many iterations.
double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The opening, verification alone and bare verification in turn in every iteration, so that all three meet the
// same machine load (the machine is shared); the counters are microseconds per call and the ratio.
void opening_beside_verification(benchmark::State& state) {
  // The argument is the key size registered with Arg, 2048 or 4096.
  Signed& s = *g_signed[static_cast<int>(state.range(0))];
  double open_us = 0;
  double alone_us = 0;
  double bare_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    we_session_status status{};
    uint8_t nonce[32];
    we_apdu_bundle bundle;
    uint64_t counter = 0;
    // The nonce and counter outputs are not used. Freeing the bundle falls inside the timed span,
    // so the opening's figure includes its cleanup.
    we_signed_command_open(&status, &s.table, &s.store, &s.table.slots[0], &s.request, kNow, nonce, &bundle, &counter);
    we_apdu_bundle_destroy(&bundle);
    open_us += microseconds_since(start);
    // The status is checked after the timing, so a failure still gets recorded.
    if (status.code != WE_STATUS_OK) {
      state.SkipWithError("the command did not open");
      break;
    }

    start = Clock::now();
    we_signature_result alone =
        we_signature_verify(&s.signing.key, s.input.data(), s.input.size(), s.signature.data(), s.signature.size());
    alone_us += microseconds_since(start);

    start = Clock::now();
    // Bare path: hashes the input with libsodium SHA-256, then verifies with the pre-parsed key
    // and the fixed salt length.
    uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, s.input.data(), s.input.size());
    int bare =
        we_mbedtls_rsa_pss_verify_sha256(mbedtls_pk_rsa(s.pk), hash, WE_SIGNATURE_SALT_BYTES, s.signature.data());
    bare_us += microseconds_since(start);
    if (alone != WE_SIGNATURE_VALID || bare != 0) {
      state.SkipWithError("the signature did not verify");
      break;
    }
  }
  // Totals become per-call means. For example, totals of 520000 us (open) and 480000 us (alone)
  // over 1000 iterations give 520 and 480 us and a ratio of 1.083. A zero total gives ratio 0
  // rather than a division by zero.
  double n = static_cast<double>(state.iterations());
  state.counters["open_us"] = open_us / n;
  state.counters["verify_us"] = alone_us / n;
  state.counters["bare_us"] = bare_us / n;
  state.counters["ratio"] = alone_us > 0 ? open_us / alone_us : 0;
}

// Part 2: the rig.
const uint8_t kCommand[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
constexpr char kBundle[] = R"([{"Name":"id","Apdu":"80CA000000","RequireFingerPrint":0,"ResponseType":"hex",)"
                           R"("ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2"}]}}])";

// Two routes to one card: the adapter and session table run bundles, and the raw PC/SC context and
// handle feed the chain alone. It is global because raw_exchange ignores its context pointer.
struct Rig {
  we_pcsc_adapter* adapter = nullptr;
  we_session_table table{};
  we_reader_id reader{};
  we_apdu_bundle bundle{};
  SCARDCONTEXT raw_context = 0;
  SCARDHANDLE raw_card = 0;
  DWORD raw_protocol = 0;
};

Rig g_rig;

// Exchange callback for the chain. It picks the PCI that matches the protocol negotiated at
// connect and reports zero bytes received on any failure.
void raw_exchange(we_pcsc_result* out, void*, const uint8_t* command, uint64_t command_length, uint8_t* response,
                  uint64_t capacity, uint64_t* received) {
  DWORD length = static_cast<DWORD>(capacity);
  const SCARD_IO_REQUEST* pci = g_rig.raw_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  LONG rv = SCardTransmit(g_rig.raw_card, pci, command, static_cast<DWORD>(command_length), nullptr, response, &length);
  *out = we_pcsc_result{rv == SCARD_S_SUCCESS ? WE_PCSC_OK : WE_PCSC_FAILURE, "transmit", 0, 0, nullptr};
  *received = rv == SCARD_S_SUCCESS ? length : 0;
}

// Clock callback for the chain, in milliseconds.
uint64_t monotonic(void*) {
  return static_cast<uint64_t>(we_os_monotonic_ms());
}

// One bundle execution (one APDU) and one exchange chain alone on the same card in every iteration; the counters
// are APDUs per second of each and their ratio.
void execution_beside_chain(benchmark::State& state) {
  // Sized to execute's answer capacity, so both paths get the same room for a reply.
  std::vector<uint8_t> response(WE_EXECUTE_ANSWER_CAPACITY);
  double execute_us = 0;
  double chain_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    we_pcsc_result r{};
    uint64_t length = 0;
    // The deadline is 30000 ms past now. The fixed card never comes near it.
    we_connection_transmit_chained(&r, raw_exchange, nullptr, monotonic, nullptr, kCommand, sizeof kCommand,
                                   static_cast<uint64_t>(we_os_monotonic_ms()) + 30000, response.data(),
                                   response.size(), &length);
    chain_us += microseconds_since(start);
    // The four-byte answer 01 02 90 00 is the only one accepted.
    if (r.kind != WE_PCSC_OK || length != 4) {
      state.SkipWithError("the exchange chain failed");
      break;
    }

    start = Clock::now();
    we_transceive_result result;
    // Runs the bundle on the session opened in set_up_rig, owner 1, with the reader found there.
    we_session_status status = we_execute_bundle(&g_rig.table, g_rig.adapter, 1, g_rig.reader.bytes, &g_rig.bundle,
                                                 static_cast<uint64_t>(we_os_monotonic_ms()), nullptr, &result);
    // Read before destroy, which releases result.object.
    bool parsed = status.code == WE_STATUS_OK && result.kind == WE_TRANSCEIVE_PARSED && result.object;
    we_transceive_result_destroy(&result);
    execute_us += microseconds_since(start);
    if (!parsed) {
      state.SkipWithError("execution failed");
      break;
    }
  }
  // APDUs per second = iterations / seconds. chain_us / execute_us equals the execute rate divided
  // by the chain rate: for example, 1.0 s against 1.1 s for 2000 APDUs gives 0.909.
  state.counters["execute_per_s"] = execute_us > 0 ? 1e6 * static_cast<double>(state.iterations()) / execute_us : 0;
  state.counters["chain_per_s"] = chain_us > 0 ? 1e6 * static_cast<double>(state.iterations()) / chain_us : 0;
  state.counters["ratio"] = execute_us > 0 ? chain_us / execute_us : 0;
}

// Each step needs the one before it. Any failure returns false and main exits, leaving the rest
// unset.
bool set_up_rig() {
  g_rig.adapter = we_pcsc_real_create();
  if (!g_rig.adapter) return false;
  we_pcsc_result r{};
  g_rig.adapter->establish(&r, g_rig.adapter);
  if (r.kind != WE_PCSC_OK) return false;
  we_reader_list* readers = nullptr;
  g_rig.adapter->list(&r, g_rig.adapter, &readers);
  if (r.kind != WE_PCSC_OK || !readers) return false;
  bool found = false;
  for (size_t i = 0; i < readers->count; ++i) {
    // If two readers have this name, the last one wins.
    if (std::string(readers->readers[i].name) == kVirtualReader0) {
      g_rig.reader = readers->readers[i].id;
      found = true;
    }
  }
  if (!found || we_session_table_init(&g_rig.table) != 0) return false;
  we_session_status status{};
  we_session* handle = nullptr;
  // Opened in shared mode, so the raw SCardConnect below can hold the same card at the same time.
  we_session_open(&status, &g_rig.table, g_rig.adapter, 1, g_rig.reader.bytes, WE_PCSC_SHARE_SHARED,
                  WE_PCSC_NO_DEADLINE, &handle);
  if (status.code != WE_STATUS_OK) return false;
  JsonByteStream stream;
  // Drops the terminating NUL from the length.
  JsonByteStream_loadFromBuffer(&stream, kBundle, sizeof kBundle - 1);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return false;
  we_apdu_error error = we_apdu_bundle_from_json(value->array, &g_rig.bundle);
  JsonValue_free(value);
  if (!we_apdu_error_ok(&error)) return false;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_rig.raw_context) != SCARD_S_SUCCESS) return false;
  return SCardConnect(g_rig.raw_context, kVirtualReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &g_rig.raw_card, &g_rig.raw_protocol) == SCARD_S_SUCCESS;
}

// Keeps the counters of each benchmark's mean over its repetitions.
class CounterReporter : public benchmark::ConsoleReporter {
 public:
  // OO_None turns colored console output off.
  CounterReporter() : ConsoleReporter(OO_None) {}
  // Stores only "mean" aggregates, keyed as "function/args counter", for example
  // "opening_beside_verification/2048 ratio". It then lets the console print as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "mean") continue;
      std::string benchmark = run.run_name.function_name;
      if (!run.run_name.args.empty()) benchmark += "/" + run.run_name.args;
      for (const auto& [name, counter] : run.counters) means[benchmark + " " + name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A name never reported reads as 0, because operator[] inserts a default value.
  double mean(const std::string& benchmark, const char* counter) { return means[benchmark + " " + counter]; }

 private:
  std::map<std::string, double> means;
};

// The benchmark needs the rig's private pcscd; started from a shell, it runs itself again inside one.
int run_under_rig(int argc, char** argv) {
  // readlink does not terminate its output, so one byte is kept free and the NUL is added by hand.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::vector<char*> args;
  std::string shell = "/bin/sh";
  std::string script = FENU_RIG_SCRIPT;
  args.push_back(shell.data());
  args.push_back(script.data());
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // The script receives this executable's path and the original arguments. execv returns only if
  // it fails.
  execv(shell.c_str(), args.data());
  std::perror("fenu-bench-auth: cannot start the PC/SC rig");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the rig the program replaces itself, so the code below runs only with PC/SC available.
  if (!pcsc_rig::available()) return run_under_rig(argc, argv);
  // Needed before the crypto_hash_sha256 calls in the benchmark.
  if (sodium_init() < 0) return 1;
  // The card is set to answer the exact command 80CA000000 with 01029000.
  VirtualCard card(0, {"--exact", "80CA000000=01029000"});
  if (!card.insert()) {
    std::fprintf(stderr, "fenu-bench-auth: the virtual card did not appear\n");
    return 1;
  }
  if (!set_up_rig()) {
    std::fprintf(stderr, "fenu-bench-auth: cannot reach the card\n");
    return 1;
  }
  // Both key sizes are signed before any timing. A failure exits with 1 without further cleanup.
  for (int bits : {2048, 4096}) {
    g_signed[bits] = new Signed(bits);
    if (!g_signed[bits]->ready) {
      std::fprintf(stderr, "fenu-bench-auth: cannot sign with the RSA %d fixture key\n", bits);
      return 1;
    }
  }

  // Runs after the setup and takes the benchmark library's own command-line flags.
  benchmark::Initialize(&argc, argv);
  // Three repetitions make the library report a mean aggregate, the only run the reporter keeps.
  benchmark::RegisterBenchmark("opening_beside_verification", opening_beside_verification)
      ->Arg(2048)
      ->Arg(4096)
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("execution_beside_chain", execution_beside_chain)->MinTime(1.0)->Repetitions(3);
  CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (int bits : {2048, 4096}) {
    std::string name = "opening_beside_verification/" + std::to_string(bits);
    std::printf(
        "RSA %d, 1 KiB bundle: opening %.1f us, RSA-PSS verification alone %.1f us (bare Mbed TLS %.1f us), "
        "ratio %.3f (target <= 1.15)\n",
        bits, reporter.mean(name, "open_us"), reporter.mean(name, "verify_us"), reporter.mean(name, "bare_us"),
        reporter.mean(name, "ratio"));
  }
  std::printf("APDUs per second: bundle execution %.0f, exchange chain alone %.0f, ratio %.3f (target >= 0.9)\n",
              reporter.mean("execution_beside_chain", "execute_per_s"),
              reporter.mean("execution_beside_chain", "chain_per_s"), reporter.mean("execution_beside_chain", "ratio"));
  // Cleanup runs in reverse order of setup: the bundle, then the sessions and table, then the raw
  // card and context, then the adapter and the signed fixtures.
  we_apdu_bundle_destroy(&g_rig.bundle);
  we_session_close_all(&g_rig.table, g_rig.adapter);
  we_session_table_destroy(&g_rig.table);
  SCardDisconnect(g_rig.raw_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(g_rig.raw_context);
  we_pcsc_real_destroy(g_rig.adapter);
  for (auto& entry : g_signed) delete entry.second;
  return 0;
}
