#pragma once
// Signed commands for the tests: the fixture keys (RSA 2048, 3072 and 4096 with their signing records, and an
// envelope record), a key store that counts its reads, and a connection whose security state the test writes.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/key_store.h"
#include "auth/security_session.h"
#include "auth/signed_command.h"
#include "issue/issue.h"
#include "json/json.h"
#include "pcsc/session.h"
#include "support/memory_key_store.h"

// Guarded memory for envelope keys needs libsodium started before the first test.
inline const int kSodiumStarted = sodium_init();

inline std::string fixture_text(const std::string& name) {
  std::ifstream file(std::string(FENU_TEST_KEYS_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

constexpr const char kNonceText[] = "ERERERERERERERERERERERERERERERERERERERERERE";  // 32 bytes of 0x11
constexpr const char kCardUuid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char kFenuId[] = "ffeeddcc-bbaa-9988-7766-554433221100";
constexpr uint64_t kNow = 1700000000000;
constexpr const char kBundle[] =
    R"([{"Name":"select","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,"ResponseType":"hex",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2"}]}}])";

inline void uuid_into(const char* text, uint8_t* out) {
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (text[at] == '-') ++at;
    unsigned value = 0;
    sscanf(text + at, "%2x", &value);
    out[i] = static_cast<uint8_t>(value);
    at += 2;
  }
}

// A key-store table over a memory store that counts the reads the opening makes.
struct counting_store {
  memory_key_store inner;
  we_key_store_ops ops{};
  int envelope_reads = 0;
  int signing_reads = 0;

  counting_store() {
    memory_key_store_init(&inner);
    ops = inner.ops;
    ops.context = this;
    ops.read_envelope = [](void* context, const char* id, we_envelope_key* out) {
      auto* self = static_cast<counting_store*>(context);
      ++self->envelope_reads;
      return self->inner.ops.read_envelope(self->inner.ops.context, id, out);
    };
    ops.read_signing = [](void* context, const char* id, we_signing_key* out) {
      auto* self = static_cast<counting_store*>(context);
      ++self->signing_reads;
      return self->inner.ops.read_signing(self->inner.ops.context, id, out);
    };
  }
  ~counting_store() { memory_key_store_destroy(&inner); }
  counting_store(const counting_store&) = delete;
  counting_store& operator=(const counting_store&) = delete;

  void put(const std::string& record) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, record.data(), record.size());
    JsonObject* object = nullptr;
    ASSERT_TRUE(JsonObject_parse(&object, &stream));
    JsonValue kind;
    JsonValue id;
    ASSERT_TRUE(JsonObject_getValue(object, &kind, "kind"));
    ASSERT_TRUE(JsonObject_getValue(object, &id, "id"));
    std::string kind_name(UTF8String_view(kind.string));
    std::string slot(UTF8String_view(id.string));
    JsonObject_free(object);
    int k = kind_name == "envelope" ? WE_KEY_KIND_ENVELOPE : kind_name == "signing" ? WE_KEY_KIND_SIGNING : 2;
    ASSERT_EQ(inner.ops.write(inner.ops.context, k, slot.c_str(), reinterpret_cast<const uint8_t*>(record.data()),
                              static_cast<uint32_t>(record.size())),
              WE_KEY_STORE_OK);
  }
  void remove(int kind, const char* slot) { (void)inner.ops.remove(inner.ops.context, kind, slot); }
};

// One record text with one member's value replaced (the value given as JSON text).
inline std::string with_member(const std::string& record, const std::string& key, const std::string& json_value) {
  std::string marker = "\"" + key + "\":";
  size_t at = record.find(marker);
  EXPECT_NE(at, std::string::npos);
  size_t start = at + marker.size();
  size_t end = start;
  if (record[start] == '"') {
    end = record.find('"', start + 1) + 1;
  } else {
    while (end < record.size() && record[end] != ',' && record[end] != '}') ++end;
  }
  return record.substr(0, start) + json_value + record.substr(end);
}

// The parameters of one issued command; defaults make a command that opens.
struct issue_params {
  std::string signing_pem;
  std::string envelope_record;
  std::string contract_version = "v1";
  std::string nonce = kNonceText;
  uint64_t counter = 5;
  const char* card_uuid = kCardUuid;
  const char* fenu_id = kFenuId;
  uint64_t expires_at = kNow + 60000;
  std::string bundle = kBundle;
};

// {"a":…,"signature":{…}} as the issuing library makes it.
inline std::string issue(const issue_params& p) {
  we_issue_command command{};
  command.signing_key_pem = reinterpret_cast<const uint8_t*>(p.signing_pem.data());
  command.signing_key_length = p.signing_pem.size();
  command.envelope_record = p.envelope_record.data();
  command.envelope_record_length = p.envelope_record.size();
  command.contract_version = p.contract_version.c_str();
  command.session_nonce = p.nonce.c_str();
  command.session_counter = p.counter;
  command.card_uuid = p.card_uuid;
  command.fenu_id = p.fenu_id;
  command.expires_at = p.expires_at;
  command.bundle = reinterpret_cast<const uint8_t*>(p.bundle.data());
  command.bundle_length = p.bundle.size();
  UTF8String out;
  UTF8String_init(&out);
  EXPECT_EQ(we_issue_sign(&command, &out), WE_ISSUE_OK);
  std::string text(UTF8String_view(&out));
  UTF8String_destroy(&out);
  return text;
}

// A session table with one connection whose security state the test sets by hand.
struct connection_fixture {
  we_session_table table;
  we_session* session = nullptr;

  connection_fixture() {
    EXPECT_EQ(we_session_table_init(&table), 0);
    session = &table.slots[0];
    session->in_use = 1;
    session->owner = 1;
  }
  ~connection_fixture() {
    we_security_session_end(&session->security);
    we_session_table_destroy(&table);
  }
  connection_fixture(const connection_fixture&) = delete;
  connection_fixture& operator=(const connection_fixture&) = delete;

  // An active session at counter next, holding the signing record's key and the card identity.
  void begin(const std::string& signing_record, uint64_t next, bool fallback = true, bool identity = true) {
    we_security_state& s = session->security;
    we_security_session_end(&s);
    s.active = 1;
    std::memset(s.nonce, 0x11, sizeof s.nonce);
    s.next_counter = next;
    ASSERT_EQ(we_key_record_parse(WE_KEY_KIND_SIGNING, signing_record.data(), signing_record.size(), nullptr,
                                  nullptr, &s.signing_key, nullptr),
              WE_KEY_STORE_OK);
    s.has_signing_key = 1;
    s.bound_to_fallback = fallback ? 1 : 0;
    if (identity) {
      s.has_identity = 1;
      uuid_into(kCardUuid, s.identity);
      uuid_into(kFenuId, s.identity + 16);
    }
  }
};

// An issued command as the transmit handler hands it over: the parsed document and the request over it.
struct parsed_command {
  JsonObject* document = nullptr;
  std::string envelope;
  we_signed_request request{};

  explicit parsed_command(const std::string& text, const char* contract = "v1") {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    EXPECT_TRUE(JsonObject_parse(&document, &stream));
    JsonValue a;
    JsonValue signature;
    EXPECT_TRUE(JsonObject_getValue(document, &a, "a"));
    EXPECT_TRUE(JsonObject_getValue(document, &signature, "signature"));
    envelope = std::string(UTF8String_view(a.string));
    request.signature = signature.object;
    request.envelope = envelope.data();
    request.envelope_length = envelope.size();
    request.expected_contract_version = contract;
  }
  ~parsed_command() { JsonObject_free(document); }
  parsed_command(const parsed_command&) = delete;
  parsed_command& operator=(const parsed_command&) = delete;

  JsonObject* signature() const { return const_cast<JsonObject*>(request.signature); }
  // Replaces one member of the signature object by the JSON value text (or removes it for an empty text).
  void set(const char* key, const std::string& json_value) {
    JsonObject* object = signature();
    JsonValue value;
    JsonValue* pointer = &value;
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, json_value.data(), json_value.size());
    ASSERT_TRUE(JsonValue_parse(&pointer, false, &stream)) << json_value;
    for (size_t i = 0; i < object->count; ++i) {
      if (UTF8String_view(&object->pairs[i].key) == key) {
        JsonValue_destroy(&object->pairs[i].value);
        object->pairs[i].value = value;
        return;
      }
    }
    ADD_FAILURE() << "no member " << key;
    JsonValue_destroy(&value);
  }
  std::string member_text(const char* key) const {
    JsonValue value;
    EXPECT_TRUE(JsonObject_getValue(request.signature, &value, key));
    return value.kind == JSON_STRING ? std::string(UTF8String_view(value.string)) : std::string();
  }
};
