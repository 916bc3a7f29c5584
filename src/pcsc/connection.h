#pragma once
// The exchange chain: one command to the card, then GET RESPONSE for as long as the card answers 61xx, so that
// the caller gets the whole answer (all data parts, then the last status word).

#include <cstdint>

#include "pcsc/pcsc_adapter.h"

// Sends one command and reports the bytes received; capacity + 1 means the answer did not fit.
using we_exchange_fn = void (*)(we_pcsc_result* out, void* context, const uint8_t* command, uint64_t command_length,
                                uint8_t* response, uint64_t capacity, uint64_t* received);
// Milliseconds of the clock that deadlines are measured on.
using we_chain_clock_fn = uint64_t (*)(void* context);

constexpr int WE_CHAIN_MAX_EXCHANGES = 33;  // the command and at most 32 GET RESPONSE

// Deadline: on the clock's scale, WE_PCSC_NO_DEADLINE for none; without a clock deadlines are not checked.
// Results made here carry "transmit", pcsc code 0, retryable 0; a failed exchange's result comes back as is.
void we_connection_transmit_chained(we_pcsc_result* out, we_exchange_fn exchange, void* exchange_context,
                                    we_chain_clock_fn clock, void* clock_context, const uint8_t* command,
                                    uint64_t command_length, uint64_t deadline, uint8_t* response, uint64_t capacity,
                                    uint64_t* response_length);
