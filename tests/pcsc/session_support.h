/*
 * Builds one-line test views over the session table's C interfaces. `describe` flattens a
 * `we_session_status` into text that tests compare as a whole. `CountingAdapter` copies a real
 * adapter's function table, points its context at itself and swaps in three forwarders, so
 * `adapter()` can go wherever a `we_pcsc_adapter*` is expected. `FakeAdapter` fills only connect,
 * disconnect and transmit, records each call, and hands out heap handles. `reader_number` builds
 * distinct reader identifiers from a small integer.
 */
#pragma once
// Helpers for the session-table and security-session tests: whole statuses as one line, a wrapper that counts the
// calls a real adapter receives, and an injected adapter for the paths the rig cannot produce on demand.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/error.h"
#include "pcsc/pcsc_adapter.h"
#include "pcsc/readers.h"
#include "pcsc/session.h"
#include "support/hex.h"

// "OK", or "code [operation=…] [field=…] [reason=…] [retryable=…] [pcscCode=…]".
inline std::string describe(const we_session_status& s) {
  // An OK status returns before any detail is read. Otherwise each detail field is appended only
  // when set, and an unnamed code prints as "?".
  if (s.code == WE_STATUS_OK) return "OK";
  const char* name = we_error_code_name(s.code);
  std::string out = name ? name : "?";
  const we_error_detail& d = s.detail;
  if (d.operation) out += std::string(" operation=") + d.operation;
  if (d.field) out += std::string(" field=") + d.field;
  if (d.reason) out += std::string(" reason=") + d.reason;
  // Numeric details are gated by their `has_` flags rather than by their value, so a present zero
  // still prints, as in "retryable=0".
  if (d.has_retryable) out += " retryable=" + std::to_string(d.retryable);
  if (d.has_pcsc_code) out += " pcscCode=" + std::to_string(d.pcsc_code);
  return out;
}

// Forwards every operation to a real adapter and counts connects, disconnects and transmits.
struct CountingAdapter {
  we_pcsc_adapter ops{};
  we_pcsc_adapter* real = nullptr;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> transmits{0};
  std::atomic<int> transmits_running{0};
  std::atomic<int> disconnects_during_transmit{0};

  explicit CountingAdapter(we_pcsc_adapter* wrapped) : real(wrapped) {
    // Copying the whole table makes every operation not replaced below go straight to the real
    // adapter. Replacing the context lets the captureless lambdas find this wrapper. The
    // forwarders pass `self->real`, not `a`, so the real adapter still sees its own context.
    ops = *wrapped;
    ops.context = this;
    ops.connect = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, const uint8_t* id, int share,
                     uint64_t deadline, we_pcsc_connection** c, we_pcsc_connect_info* info) {
      auto* self = static_cast<CountingAdapter*>(a->context);
      ++self->connects;
      self->real->connect(out, self->real, owner, id, share, deadline, c, info);
    };
    ops.disconnect = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, we_pcsc_connection* c,
                        int disposition) {
      auto* self = static_cast<CountingAdapter*>(a->context);
      ++self->disconnects;
      // Checked before forwarding: a disconnect counts as during a transmit while any transmit is
      // running on any connection, not only on the one being disconnected.
      if (self->transmits_running.load() > 0) ++self->disconnects_during_transmit;
      self->real->disconnect(out, self->real, owner, c, disposition);
    };
    ops.transmit = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, we_pcsc_connection* c,
                      const uint8_t* command, uint64_t length, uint64_t deadline, uint8_t* response, uint64_t capacity,
                      uint64_t* received) {
      auto* self = static_cast<CountingAdapter*>(a->context);
      ++self->transmits;
      // The counter rises before the real call and falls after it, so it stays nonzero for the
      // whole blocking transmit; tests poll it to learn that a transmit has started.
      ++self->transmits_running;
      self->real->transmit(out, self->real, owner, c, command, length, deadline, response, capacity, received);
      --self->transmits_running;
    };
  }
  we_pcsc_adapter* adapter() { return &ops; }
};

// An injected adapter: connects to any reader, answers every command with `answer` (hex), and records what it
// was asked. `connect_kind` and `transmit_kind` make those operations fail with that kind.
struct FakeAdapter {
  we_pcsc_adapter ops{};
  std::string answer = "9000";
  std::vector<std::string> script;  // answers in order (the last repeats); "!" fails as a pulled card would
  size_t transmitted = 0;
  we_pcsc_kind connect_kind = WE_PCSC_OK;
  bool connect_without_connection = false;
  we_pcsc_kind transmit_kind = WE_PCSC_OK;
  we_pcsc_kind disconnect_kind = WE_PCSC_OK;
  std::vector<std::string> calls;  // "connect OWNER", "disconnect OWNER DISPOSITION", "transmit OWNER HEX"
  int open_connections = 0;

  // `ops{}` zero-initialises the table, so every operation other than these three stays null.
  FakeAdapter() {
    ops.context = this;
    ops.connect = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, const uint8_t*, int share, uint64_t,
                     we_pcsc_connection** c, we_pcsc_connect_info* info) {
      auto* self = static_cast<FakeAdapter*>(a->context);
      self->calls.push_back("connect " + std::to_string(owner));
      *out = we_pcsc_result{self->connect_kind, "connect", 0, 0, nullptr};
      *c = nullptr;
      // `*c` was cleared first, so a failed connect, or one flagged `connect_without_connection`,
      // returns without a handle.
      if (self->connect_kind != WE_PCSC_OK || self->connect_without_connection) return;
      *c = reinterpret_cast<we_pcsc_connection*>(new uint32_t(owner));
      ++self->open_connections;
      if (info) {
        *info = we_pcsc_connect_info{};
        info->shared = share == WE_PCSC_SHARE_SHARED;
        info->protocol = 2;
      }
    };
    ops.disconnect = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, we_pcsc_connection* c,
                        int disposition) {
      auto* self = static_cast<FakeAdapter*>(a->context);
      self->calls.push_back("disconnect " + std::to_string(owner) + " " + std::to_string(disposition));
      delete reinterpret_cast<uint32_t*>(c);
      --self->open_connections;
      *out = we_pcsc_result{self->disconnect_kind, "disconnect", self->disconnect_kind ? 0x80100069u : 0u, 0, nullptr};
    };
    ops.transmit = [](we_pcsc_result* out, we_pcsc_adapter* a, uint32_t owner, we_pcsc_connection*,
                      const uint8_t* command, uint64_t length, uint64_t, uint8_t* response, uint64_t capacity,
                      uint64_t* received) {
      auto* self = static_cast<FakeAdapter*>(a->context);
      self->calls.push_back("transmit " + std::to_string(owner) + " " + hex_of(command, length));
      *out = we_pcsc_result{self->transmit_kind, "transmit", 0, 0, nullptr};
      *received = 0;
      if (self->transmit_kind != WE_PCSC_OK) return;
      std::string text = self->answer;
      // The index is clamped to the last entry. With a script of {"6100","9000"}, the third
      // transmit uses min(2,1)=1 and answers "9000". `transmitted` also advances for "!".
      if (!self->script.empty()) text = self->script[std::min(self->transmitted, self->script.size() - 1)];
      ++self->transmitted;
      if (text == "!") {
        *out = we_pcsc_result{WE_PCSC_NO_CARD, "transmit", 0x80100069u, 0, nullptr};
        return;
      }
      std::vector<uint8_t> bytes = bytes_of(text);
      // An answer larger than the caller's buffer fails as `WE_PCSC_CARD_PROTOCOL` with reason
      // "response_overflow", and `*received` stays 0.
      if (bytes.size() > capacity) {
        *out = we_pcsc_result{WE_PCSC_CARD_PROTOCOL, "transmit", 0, 0, "response_overflow"};
        return;
      }
      memcpy(response, bytes.data(), bytes.size());
      *received = bytes.size();
    };
  }
  ~FakeAdapter() = default;
  we_pcsc_adapter* adapter() { return &ops; }
  std::string take_calls() {
    std::string s;
    // Joins the calls with "; " and clears them, so each check sees only the calls made since the
    // previous one, for example "connect 1; transmit 1 80CA0000".
    for (const auto& c : calls) s += (s.empty() ? "" : "; ") + c;
    calls.clear();
    return s;
  }
};

// Puts `n` little-endian into the first two bytes and leaves the rest zero except byte 15. For
// example, n=258 gives bytes[0]=2 and bytes[1]=1. Numbers that agree modulo 65536 produce the same
// identifier.
inline we_reader_id reader_number(int n) {
  we_reader_id id{};
  id.bytes[0] = static_cast<uint8_t>(n);
  id.bytes[1] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = 0xA5;
  return id;
}
