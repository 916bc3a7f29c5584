/*
 * Sends one command through the exchange function, then keeps sending GET RESPONSE while the last
 * status word starts with 61. Each answer is appended to the caller's buffer after the previous
 * data. The deadline is checked before and after every exchange, and at most
 * WE_CHAIN_MAX_EXCHANGES exchanges are made.
 */
#include "pcsc/connection.h"

namespace {

we_pcsc_result chain_result(we_pcsc_kind kind, const char* reason) {
  return we_pcsc_result{kind, "transmit", 0, 0, reason};
}

}  // namespace

void we_connection_transmit_chained(we_pcsc_result* out, we_exchange_fn exchange, void* exchange_context,
                                    we_chain_clock_fn clock, void* clock_context, const uint8_t* command,
                                    uint64_t command_length, uint64_t deadline, uint8_t* response, uint64_t capacity,
                                    uint64_t* response_length) {
  if (response_length) *response_length = 0;
  if (!exchange || !response_length || (!response && capacity)) {
    *out = chain_result(WE_PCSC_FAILURE, nullptr);
    return;
  }
  // Timing applies only with a clock and a real deadline; otherwise no timeout is ever reported.
  const bool timed = clock && deadline != WE_PCSC_NO_DEADLINE;
  uint8_t get_response[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
  const uint8_t* current = command;
  uint64_t current_length = command_length;
  uint64_t position = 0;
  for (int exchanges = 0; exchanges < WE_CHAIN_MAX_EXCHANGES; ++exchanges) {
    // Checked again after the exchange, so an answer that arrives past the deadline is reported as
    // a timeout, not as success.
    if (timed && clock(clock_context) >= deadline) {
      *out = chain_result(WE_PCSC_TIMEOUT, nullptr);
      return;
    }
    // The space left. For example, with capacity 300 and a first answer of 258 bytes ending 61 20,
    // position becomes 256, the next room is 44, and Le 0x20 asks for 32 bytes.
    uint64_t room = capacity - position;
    uint64_t received = 0;
    we_pcsc_result step{};
    exchange(&step, exchange_context, current, current_length, response ? response + position : nullptr, room,
             &received);
    if (step.kind != WE_PCSC_OK) {
      *out = step;
      return;
    }
    if (timed && clock(clock_context) >= deadline) {
      *out = chain_result(WE_PCSC_TIMEOUT, nullptr);
      return;
    }
    // The exchange reports capacity + 1 for an answer that did not fit.
    if (received > room) {
      *out = chain_result(WE_PCSC_CARD_PROTOCOL, "response_overflow");
      return;
    }
    // Every answer must carry at least a status word; checking this first also keeps the index
    // below from reaching before the buffer.
    if (received < 2) {
      *out = chain_result(WE_PCSC_CARD_PROTOCOL, "short_response");
      return;
    }
    position += received;
    // Any first status byte other than 61 ends the chain with all data gathered so far plus this
    // status word.
    if (response[position - 2] != 0x61) {
      *response_length = position;
      *out = chain_result(WE_PCSC_OK, nullptr);
      return;
    }
    // More data waits on the card: drop the 61xx and ask for it; Le 00 asks for 256 bytes.
    get_response[4] = response[position - 1];
    // The 61xx is overwritten, so the next answer's data follows the earlier data directly.
    position -= 2;
    current = get_response;
    current_length = sizeof get_response;
  }
  *out = chain_result(WE_PCSC_CARD_PROTOCOL, "get_response_limit");
}
