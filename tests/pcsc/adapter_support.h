/*
 * Wraps the real PC/SC adapter for the rig tests. RealAdapter creates the adapter and forwards
 * each call through its function table with a zeroed we_pcsc_result. describe and render flatten
 * results and reader lists into strings that a test can compare in one EXPECT_EQ. deadline_in
 * turns a delay into an absolute deadline on the monotonic clock.
 */
#pragma once
// Small helpers over the real adapter for the rig tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "pcsc/pcsc_real.h"
#include "pcsc/readers.h"
#include "support/hex.h"

// "kind operation code retryable reason", the whole result in one comparable line.
inline std::string describe(const we_pcsc_result& r) {
  // %llX writes at most 16 hex digits, so 24 bytes hold any code; 0 writes as "0".
  char code[24];
  snprintf(code, sizeof code, "%llX", static_cast<unsigned long long>(r.pcsc_code));
  // Null operation or reason strings print as "-", so a plain success reads like "0
  // establish_context 0 0 -".
  return std::to_string(r.kind) + " " + (r.operation ? r.operation : "-") + " " + code + " " +
         std::to_string(r.retryable) + " " + (r.reason ? r.reason : "-");
}

// "name card ATR" per reader, one line.
inline std::string render(const we_reader_list* list) {
  std::string s;
  // A null list renders as an empty string. A reader without a card has a zero-length ATR, which
  // leaves a trailing space after its flag.
  for (size_t i = 0; list && i < list->count; ++i) {
    const we_reader_info& r = list->readers[i];
    if (!s.empty()) s += "; ";
    s += std::string(r.name) + " " + (r.card_present ? "1" : "0") + " " + hex_of(r.atr, r.atr_length);
  }
  return s;
}

inline uint64_t deadline_in(int ms) {
  // The deadline is absolute, so deadline_in(0) - 1 is already past.
  return static_cast<uint64_t>(we_os_monotonic_ms()) + static_cast<uint64_t>(ms);
}

// The real adapter, destroyed at scope end.
struct RealAdapter {
  // Created in the member initializer; the tests assert it is not null before use.
  we_pcsc_adapter* a = we_pcsc_real_create();
  ~RealAdapter() { we_pcsc_real_destroy(a); }

  we_pcsc_result establish() {
    we_pcsc_result r{};
    // Each call passes the adapter itself and fills r through the out pointer.
    a->establish(&r, a);
    return r;
  }
  we_pcsc_result release() {
    we_pcsc_result r{};
    a->release(&r, a);
    return r;
  }
  we_pcsc_result list(we_reader_list** out) {
    we_pcsc_result r{};
    a->list(&r, a, out);
    return r;
  }
  // The current list rendered, or the failure described.
  std::string listing() {
    we_reader_list* list = nullptr;
    we_pcsc_result r = this->list(&list);
    return r.kind == WE_PCSC_OK ? render(list) : describe(r);
  }
  we_reader_id id_of(const char* name) {
    we_reader_list* list = nullptr;
    we_pcsc_result r = this->list(&list);
    EXPECT_EQ(r.kind, WE_PCSC_OK) << describe(r);
    for (size_t i = 0; list && i < list->count; ++i)
      if (strcmp(list->readers[i].name, name) == 0) return list->readers[i].id;
    // A missing reader fails the test without stopping it and returns a value-initialized id.
    ADD_FAILURE() << "no reader " << name;
    return we_reader_id{};
  }
  we_pcsc_result connect(uint32_t owner, const we_reader_id& id, int share, we_pcsc_connection** connection,
                         we_pcsc_connect_info* info = nullptr, uint64_t deadline = WE_PCSC_NO_DEADLINE) {
    we_pcsc_result r{};
    a->connect(&r, a, owner, id.bytes, share, deadline, connection, info);
    return r;
  }
  we_pcsc_result disconnect(uint32_t owner, we_pcsc_connection* connection, int disposition = 0) {
    we_pcsc_result r{};
    a->disconnect(&r, a, owner, connection, disposition);
    return r;
  }
  // The answer in hex, or the failure described.
  std::string transmit(uint32_t owner, we_pcsc_connection* connection, const std::string& command,
                       uint64_t capacity = 258, uint64_t deadline = WE_PCSC_NO_DEADLINE) {
    auto bytes = bytes_of(command);
    // One byte beyond capacity keeps data() pointing at storage even when capacity is 0.
    std::vector<uint8_t> response(capacity + 1);
    uint64_t length = 0;
    we_pcsc_result r{};
    a->transmit(&r, a, owner, connection, bytes.data(), bytes.size(), deadline, response.data(), capacity, &length);
    // A failed transmit reads as its description, so a test compares answers and errors with one
    // string.
    if (r.kind != WE_PCSC_OK) return describe(r);
    return hex_of(response.data(), length);
  }
  we_pcsc_result wait(uint64_t deadline, uint32_t* event) {
    we_pcsc_result r{};
    a->wait(&r, a, deadline, event);
    return r;
  }
  we_pcsc_result cancel() {
    we_pcsc_result r{};
    a->cancel(&r, a);
    return r;
  }
};
