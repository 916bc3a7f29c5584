// A signed transmit through a fenu-bridge process (request written to reply read) beside its floor, in the same
// run and the same iterations: RSA-PSS verification of the same signed input (SHA-256 included), one raw
// SCardTransmit of the same APDU on the same card, and one round trip of a frame of the same size through the
// minimal echo host. Then transmits per second with one and two callers keeping the queue busy.
//
//   tests/support/with-keyring.sh tests/support/with-pcscd.sh <build>/bin/fenu-bench-transmit [iterations]
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <sodium.h>

#include "auth/key_store.h"
#include "auth/mbedtls_compat.h"
#include "auth/public_key.h"
#include "auth/signature.h"
#include "auth/signature_input.h"
#include "foundation/clock.h"
#include "issue/issue.h"
#include "support/host_pipe.h"
#include "support/pcsc_fixture.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The card rule in main answers this APDU. apdu in main holds the same bytes for the raw
// SCardTransmit.
const char kApdu[] = "00B0000002";
// A bundle with a single rule, sent inside every signed request.
const char kBundle[] =
    R"([{"Name":"r","Apdu":"00B0000002","RequireFingerPrint":0,"Timeout":30000,"ResponseType":"hex",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"v","FP":"0","FL":"2"}]}}])";

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string text_of(const UTF8String& text) {
  return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

// The PEM private key, plus the signing and envelope records as fenu-bridge-provision takes them.
struct Keys {
  std::string pem, signing_record, envelope_record;
};

bool provision(const std::string& record) {
  ProcessOptions options;
  options.input = record;
  return run_process({program_path("fenu-bridge-provision"), "put"}, options).status == 0;
}

// A transmit request for the connection, signed with the library fenu-bridge-issue uses.
std::string signed_request(const Keys& keys, const std::string& id, int reader, const std::string& nonce,
                           uint64_t counter) {
  we_issue_command command{};
  command.signing_key_pem = reinterpret_cast<const uint8_t*>(keys.pem.data());
  command.signing_key_length = keys.pem.size();
  command.envelope_record = keys.envelope_record.data();
  command.envelope_record_length = keys.envelope_record.size();
  command.contract_version = "v1";
  command.session_nonce = nonce.c_str();
  command.session_counter = counter;
  command.expires_at = we_os_wall_ms() + 3600000;
  command.bundle = reinterpret_cast<const uint8_t*>(kBundle);
  command.bundle_length = strlen(kBundle);
  UTF8String out;
  UTF8String_init(&out);
  std::string signed_part;
  if (we_issue_sign(&command, &out) == WE_ISSUE_OK) signed_part = text_of(out);
  UTF8String_destroy(&out);
  if (signed_part.size() < 2) return "";
  return R"({"i":")" + id + R"(","c":4,"r":)" + std::to_string(reader) + "," + signed_part.substr(1);
}

std::string nonce_of(const std::string& reply) {
  std::smatch m;
  // A nonce is 43 characters of the URL-safe base64 alphabet. If no match is found, an empty
  // string is returned.
  static const std::regex kNonce(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re");
  return std::regex_search(reply, m, kNonce) ? std::string(m[1]) : "";
}

bool answered(const std::string& reply) {
  // The command result is looked for with backslash-escaped quotes, so it must appear as text
  // inside a JSON string of the reply.
  return reply.find(R"(\"cmdRes\":{\"v\":[\"0102\"]})") != std::string::npos;
}

// RSASSA-PSS over input with the PEM private key, as the issuing side signs.
bool pss_sign(const std::string& pem, const std::vector<uint8_t>& input, uint8_t* signature) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  uint8_t hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, input.data(), input.size());
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            we_mbedtls_pk_parse_private_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                                            mbedtls_ctr_drbg_random, &drbg) == 0 &&
            we_mbedtls_rsa_use_pss_sha256(mbedtls_pk_rsa(pk)) == 0 &&
            mbedtls_rsa_rsassa_pss_sign_ext(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, MBEDTLS_MD_SHA256,
                                            sizeof hash, hash, WE_SIGNATURE_SALT_BYTES, signature) == 0;
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

// Takes a copy, so the caller's order is untouched. With an even count it takes the upper middle:
// 4 values give index 2. An empty vector gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Needs both the PC/SC rig and a session bus for the key store, and exits with 2 otherwise.
  if (!pcsc_rig::available() || !getenv("DBUS_SESSION_BUS_ADDRESS")) {
    fprintf(stderr, "fenu-bench-transmit: run under tests/support/with-keyring.sh tests/support/with-pcscd.sh\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  // Defaults to 300. atoi of a non-number gives 0.
  const int iterations = argc > 1 ? atoi(argv[1]) : 300;

  Keys keys;
  {
    UTF8String pem, signing, envelope;
    UTF8String_init(&pem);
    UTF8String_init(&signing);
    UTF8String_init(&envelope);
    // Makes a 2048-bit signing key with id "fallback" and an envelope key named "bench".
    bool made = we_issue_keygen_signing(2048, "fallback", &pem, &signing) == WE_ISSUE_OK &&
                we_issue_keygen_envelope("bench", &envelope) == WE_ISSUE_OK;
    keys = Keys{text_of(pem), text_of(signing), text_of(envelope)};
    UTF8String_destroy(&pem);
    UTF8String_destroy(&signing);
    UTF8String_destroy(&envelope);
    // The bootstrap record is removed before the new keys are provisioned. Its exit status is not
    // checked.
    run_process({program_path("fenu-bridge-provision"), "delete", "bootstrap", "current"});
    if (!made || !provision(keys.signing_record) || !provision(keys.envelope_record)) {
      fprintf(stderr, "fenu-bench-transmit: cannot make or provision the keys\n");
      return 1;
    }
  }
  // Both cards answer kApdu with the same reply, so transmits to either reader succeed.
  const std::string rule = std::string(kApdu) + "=01029000";
  VirtualCard card0(0, {"--exact", rule}), card1(1, {"--exact", rule});
  if (!card0.insert() || !card1.insert()) {
    fprintf(stderr, "fenu-bench-transmit: the virtual cards did not appear\n");
    return 1;
  }

  // One bridge process serves the whole run. It makes two connections, to reader 0 and reader 1,
  // each with its own session nonce.
  HostPipe bridge({program_path("fenu-bridge"), "chrome-extension://bench/"});
  const std::string nonce = nonce_of(bridge.request(R"({"i":"1.c","c":2,"r":0,"p":"shared"})"));
  const std::string nonce2 = nonce_of(bridge.request(R"({"i":"2.c","c":2,"r":1,"p":"shared"})"));
  if (nonce.empty() || nonce2.empty()) {
    fprintf(stderr, "fenu-bench-transmit: connect failed\n");
    return 1;
  }
  // Every command is signed before the clock runs: signing is the issuing service's work, not the host's.
  const int pipelined = 400;
  std::vector<std::string> requests, second;
  for (int k = 0; k < iterations + 2 * pipelined; ++k)
    requests.push_back(signed_request(keys, "1." + std::to_string(k), 0, nonce, static_cast<uint64_t>(k + 1)));
  for (int k = 0; k < pipelined; ++k)
    second.push_back(signed_request(keys, "2." + std::to_string(k), 1, nonce2, static_cast<uint64_t>(k + 1)));
  // Only the last request of each list is checked for an empty result.
  if (requests.back().empty() || second.back().empty()) return 1;

  // The floor's parts: the same signed input verified with the same key, the APDU on the same card through a
  // shared connection of this process, a frame of the request's size through the echo host.
  we_public_key key{};
  std::vector<uint8_t> input, signature;
  {
    std::smatch m;
    static const std::regex kSpki(R"re("spki":"([^"]*)")re");
    std::regex_search(keys.signing_record, m, kSpki);
    // The record's base64 SPKI is decoded into a buffer as long as the text, which always exceeds
    // the decoded length.
    std::string spki = m[1];
    std::vector<uint8_t> der(spki.size());
    size_t der_length = 0;
    if (sodium_base642bin(der.data(), der.size(), spki.c_str(), spki.size(), nullptr, &der_length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        we_public_key_from_spki(der.data(), der_length, &key) != 0) {
      fprintf(stderr, "fenu-bench-transmit: cannot read the signing key\n");
      return 1;
    }
    // Any input of the command's size verifies at the same cost; sign one with the same key.
    input.assign(static_cast<size_t>(200 + strlen(kBundle)), 0x5A);
    // 256 bytes, the size of an RSA-2048 signature.
    signature.resize(256);
    if (!pss_sign(keys.pem, input, signature.data())) {
      fprintf(stderr, "fenu-bench-transmit: cannot sign the verification input\n");
      return 1;
    }
  }
  SCARDCONTEXT raw = 0;
  SCARDHANDLE raw_card = 0;
  DWORD protocol = 0;
  // A shared raw connection from this process to the same first card the bridge uses.
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &raw) != SCARD_S_SUCCESS ||
      SCardConnect(raw, kVirtualReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &raw_card,
                   &protocol) != SCARD_S_SUCCESS) {
    fprintf(stderr, "fenu-bench-transmit: raw connect failed\n");
    return 1;
  }
  const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  HostPipe echo({program_path("fenu-echo-host")});
  // Same length as the first request, so the echo host moves a frame of the request's size.
  const std::string echo_frame(requests[0].size(), 'x');

  std::vector<double> host_us, verify_us, card_us, echo_us, store_us;
  const we_key_store_ops* store = we_key_store_platform();
  // Each iteration times the bridge request, then each floor part in turn, so every sample of each
  // kind comes from the same stretch of the run.
  for (int k = 0; k < iterations; ++k) {
    Clock::time_point start = Clock::now();
    std::string reply = bridge.request(requests[static_cast<size_t>(k)]);
    host_us.push_back(us_since(start));
    if (!answered(reply)) {
      fprintf(stderr, "fenu-bench-transmit: transmit failed: %s\n", reply.c_str());
      return 1;
    }
    start = Clock::now();
    bool valid =
        we_signature_verify(&key, input.data(), input.size(), signature.data(), signature.size()) == WE_SIGNATURE_VALID;
    verify_us.push_back(us_since(start));
    uint8_t answer[258];
    DWORD answer_length = sizeof answer;
    start = Clock::now();
    LONG rv = SCardTransmit(raw_card, pci, apdu, sizeof apdu, nullptr, answer, &answer_length);
    card_us.push_back(us_since(start));
    start = Clock::now();
    std::string echoed = echo.request(echo_frame);
    echo_us.push_back(us_since(start));
    // What opening a command asks of the key store: the envelope key, and whether the fallback key is current.
    start = Clock::now();
    we_envelope_key envelope{};
    we_signing_key signing{};
    store->read_envelope(store->context, "bench", &envelope);
    store->read_signing(store->context, nullptr, &signing);
    store_us.push_back(us_since(start));
    we_envelope_key_release(&envelope);
    we_public_key_clear(&signing.key);
    // Failures are checked after all timings, so the checks are not timed.
    if (!valid || rv != SCARD_S_SUCCESS || echoed != echo_frame) {
      fprintf(stderr, "fenu-bench-transmit: a floor part failed\n");
      return 1;
    }
  }
  SCardDisconnect(raw_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(raw);
  echo.finish();

  // Throughput: keep eight transactions in flight (the queue's size), with one caller and with two.
  auto throughput = [&](int callers) {
    // One caller starts after the timed loop's requests. Two callers start 400 further on, so no
    // session counter is sent twice on the first connection.
    size_t next1 = static_cast<size_t>(iterations) + (callers == 1 ? 0 : static_cast<size_t>(pipelined)), next2 = 0;
    const int total = pipelined;
    int sent = 0, done = 0;
    Clock::time_point start = Clock::now();
    while (done < total) {
      while (sent < total && sent - done < 8) {
        bool use_second = callers == 2 && (sent % 2 == 1);
        bridge.send(use_second ? second[next2++] : requests[next1++]);
        ++sent;
      }
      std::string reply = bridge.next_reply();
      if (!answered(reply)) {
        fprintf(stderr, "fenu-bench-transmit: pipelined transmit failed: %s\n", reply.c_str());
        return 0.0;
      }
      ++done;
    }
    // For example, 400 requests in 0.5 s gives 800 per second.
    return total / (us_since(start) / 1e6);
  };
  double one = throughput(1);
  double two = throughput(2);
  bridge.finish();

  const double host = median(host_us), verify = median(verify_us), card = median(card_us), pipe = median(echo_us);
  // The floor is the sum of the three medians, not the median of per-iteration sums.
  const double floor = verify + card + pipe;
  printf("one signed transmit of a one-APDU bundle, microseconds (median of %d):\n", iterations);
  printf("  through fenu-bridge                 %9.1f\n", host);
  printf(
      "  floor                               %9.1f   = RSA-PSS verification %.1f + raw SCardTransmit %.1f"
      " + echo-host round trip %.1f\n",
      floor, verify, card, pipe);
  printf("  ratio                               %9.2f   (target <= 1.5)\n", host / floor);
  // The store share is the median of the key-store reads over the median bridge request time.
  printf("  of the host's time, the two key-store reads an opening makes (envelope key, fallback key) %.1f (%.0f%%)\n",
         median(store_us), 100.0 * median(store_us) / host);
  printf("transmits per second, eight in flight: one caller %.0f, two callers on two cards %.0f\n", one, two);
  return 0;
}
