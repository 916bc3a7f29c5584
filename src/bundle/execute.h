#pragma once
// Bundle execution: the commands of a bundle tried in order over a card session until one is answered 90 00 and
// parsed by its plan; a refused command passes the turn to the next, and only the last one's refusal is reported
// (raw answer or PC/SC code). The outcome is one transceive result and its compact text for the extension.

#include <cstddef>
#include <cstdint>

#include "bundle/model.h"
#include "foundation/utf.h"
#include "host/error.h"
#include "json/json_value.h"

struct we_session_table;
struct we_pcsc_adapter;

enum we_transceive_kind : int {
  WE_TRANSCEIVE_PARSED = 0,
  WE_TRANSCEIVE_RAW = 1,
  WE_TRANSCEIVE_ERROR = 2,
};

struct we_transceive_result {
  uint64_t index;           // the command the result describes
  we_transceive_kind kind;  //
  JsonObject* object;       // kind 0: the parsed answer, owned; null when no field was found
  uint8_t* raw;             // kind 1: the whole answer with its status word, owned
  size_t raw_length;        //
  uint32_t code;            // kind 2: the PC/SC status code
};

struct we_execute_hooks {
  void* user_data;
  // Before each command that requires a fingerprint: an error code to end the bundle with, or 0 to go on.
  int (*before_apdu)(void* user_data, uint64_t index, const we_apdu_command* command, uint64_t deadline);
  // After each exchange that the card answered.
  void (*after_exchange)(void* user_data, uint64_t index, const uint8_t* apdu, size_t apdu_length,
                         const uint8_t* answer, size_t answer_length);
};

constexpr uint64_t WE_EXECUTE_ANSWER_CAPACITY = 65538;  // 65536 data bytes and the status word
constexpr uint64_t WE_EXECUTE_DEADLINE_MAX = 0xFFFFFFFFFFFFFFFEull;

// One exchange as execution sees it: the answer with its status word, or an error with its detail.
using we_execute_transmit_fn = void (*)(we_session_status* status, void* context, const uint8_t* command,
                                        uint64_t command_length, uint64_t deadline, uint8_t* response,
                                        uint64_t capacity, uint64_t* response_length);

// Runs the bundle over the caller's session on the reader (we_session_transmit). base_ms is the monotonic time the
// request was accepted; every command's deadline counts from it. hooks may be null.
[[nodiscard]] we_session_status we_execute_bundle(we_session_table* session_table, we_pcsc_adapter* adapter,
                                                  uint32_t caller_id, const uint8_t* reader_id,
                                                  const we_apdu_bundle* bundle, uint64_t base_ms,
                                                  const we_execute_hooks* hooks, we_transceive_result* result);
// The same over any exchange; the bundle tool runs bundles on scripted answers with it.
[[nodiscard]] we_session_status we_execute_bundle_over(we_execute_transmit_fn transmit, void* context,
                                                       const we_apdu_bundle* bundle, uint64_t base_ms,
                                                       const we_execute_hooks* hooks, we_transceive_result* result);

// Appends {"cmdIdx":N,"cmdRes":…} / {"cmdIdx":N,"cmdRaw":"HEX"} / {"cmdIdx":N,"cmdErr":"8 HEX"}; false for an
// absent result or text, an unknown kind or a failed append.
[[nodiscard]] bool we_transceive_result_to_text(const we_transceive_result* result, UTF8String* text);
// Releases the object and the raw copy (wiped) and clears the record; null is accepted.
void we_transceive_result_destroy(we_transceive_result* result);
