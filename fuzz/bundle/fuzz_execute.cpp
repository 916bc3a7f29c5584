// Bundle execution over a card whose answers come from the input: never a crash or leak, at most one command per
// exchange and none after the one that ends the bundle, and a result that describes a command of the bundle and
// writes as text.
//
// Input: 2 bytes (big-endian) bundle text length, the bundle text, 8 bytes of base time, then one exchange after
// another: a byte that says what happens (0-4 an answer of the next byte's count of bytes, 5 a PC/SC failure with
// the next 4 bytes as its code, 6 a PC/SC failure without a code, 7 a timeout, 8 a lost card, 9 a refused prompt),
// its bytes, and so on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bundle/execute.h"
#include "bundle/model.h"
#include "json/json.h"

namespace {

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  size_t exchanges = 0;
  size_t prompts = 0;
  uint64_t last_index = 0;
  bool ended = false;  // the script ran out: the exchange failed

  bool byte(uint8_t* out) {
    if (at >= size) return false;
    *out = data[at++];
    return true;
  }
};

void transmit(we_session_status* status, void* context, const uint8_t*, uint64_t, uint64_t, uint8_t* response,
              uint64_t capacity, uint64_t* response_length) {
  auto* script = static_cast<Script*>(context);
  *status = we_session_status{};
  ++script->exchanges;
  uint8_t what = 0;
  if (!script->byte(&what)) {
    script->ended = true;
    status->code = WE_ERROR_INTERNAL_ERROR;
    return;
  }
  switch (what % 10) {
    case 5: {
      uint8_t code[4]{};
      for (uint8_t& b : code) (void)script->byte(&b);
      status->code = WE_ERROR_PCSC_ERROR;
      status->detail.operation = "transmit";
      status->detail.has_retryable = true;
      status->detail.has_pcsc_code = true;
      status->detail.pcsc_code =
          static_cast<int64_t>(static_cast<uint32_t>(code[0]) << 24 | code[1] << 16 | code[2] << 8 | code[3]);
      return;
    }
    case 6:
      status->code = WE_ERROR_PCSC_ERROR;
      status->detail.operation = "transmit";
      status->detail.has_retryable = true;
      return;
    case 7:
      status->code = WE_ERROR_TIMEOUT;
      status->detail.operation = "transmit";
      return;
    case 8:
    case 9:
      status->code = WE_ERROR_NO_CARD;
      return;
    default: {
      uint8_t length = 0;
      (void)script->byte(&length);
      size_t n = length;
      if (n > script->size - script->at) n = script->size - script->at;
      if (n > capacity) std::abort();
      std::memcpy(response, script->data + script->at, n);
      script->at += n;
      *response_length = n;
      return;
    }
  }
}

int before_apdu(void* user, uint64_t, const we_apdu_command*, uint64_t) {
  auto* script = static_cast<Script*>(user);
  ++script->prompts;
  // Peeks at the next exchange: 9 is a refused prompt.
  if (script->at < script->size && script->data[script->at] % 10 == 9) {
    ++script->at;
    return WE_ERROR_TIMEOUT;
  }
  return 0;
}

void after_exchange(void* user, uint64_t index, const uint8_t* apdu, size_t apdu_length, const uint8_t* answer,
                    size_t answer_length) {
  auto* script = static_cast<Script*>(user);
  if (!apdu || apdu_length == 0 || (!answer && answer_length) || answer_length > WE_EXECUTE_ANSWER_CAPACITY) {
    std::abort();
  }
  if (script->last_index > index) std::abort();  // commands run in order
  script->last_index = index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t text_length = static_cast<size_t>(data[0]) << 8 | data[1];
  if (size < 2 + text_length + 8) return 0;
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, data + 2, text_length);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return 0;
  we_apdu_bundle bundle{};
  bool read = false;
  if (value->kind == JSON_ARRAY) {
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    read = we_apdu_error_ok(&error);
  }
  JsonValue_wipeAndFree(value);
  if (!read) return 0;

  uint64_t base = 0;
  for (size_t i = 0; i < 8; ++i) base = base << 8 | data[2 + text_length + i];
  Script script{data + 2 + text_length + 8, size - 2 - text_length - 8};
  we_execute_hooks hooks{&script, before_apdu, after_exchange};
  we_transceive_result result;
  we_session_status status = we_execute_bundle_over(transmit, &script, &bundle, base, &hooks, &result);

  if (script.exchanges > bundle.count) std::abort();
  if (status.code == WE_STATUS_OK) {
    if (result.index >= bundle.count || result.index + 1 != script.exchanges) std::abort();
    if (result.kind == WE_TRANSCEIVE_RAW && (result.raw_length < 2 || result.index + 1 != bundle.count)) std::abort();
    if (result.kind == WE_TRANSCEIVE_ERROR && result.index + 1 != bundle.count) std::abort();
    UTF8String text;
    UTF8String_init(&text);
    if (!we_transceive_result_to_text(&result, &text)) std::abort();
    if (text.length < 12 || std::memcmp(text.data, "{\"cmdIdx\":", 10) != 0) std::abort();
    UTF8String_destroy(&text);
  } else if (result.object || result.raw || result.kind != WE_TRANSCEIVE_PARSED) {
    std::abort();  // a failed run owns nothing
  }
  we_transceive_result_destroy(&result);
  we_apdu_bundle_destroy(&bundle);
  return 0;
}
