#pragma once
// Rule application: cutting a card answer into fields by rules and by version-1 descriptions, under the
// per-answer budgets that bound the work a hostile plan or answer can cause.

#include <cstddef>
#include <cstdint>

#include "bundle/convert.h"
#include "bundle/result.h"
#include "bundle/rules.h"
#include "bundle/types.h"

constexpr uint64_t WE_MAX_RECORD_VISITS = 1024;
constexpr uint64_t WE_MAX_RULE_APPLICATIONS = 4096;
constexpr uint64_t WE_MAX_SB_DEPTH = 8;
// The work inside applications: one unit per repeated iteration of an FM "true" rule, per byte read into FD header
// values and per byte an FC step adds to a value. Sixteen times the largest answer (65,536 bytes): as if sixteen
// repeating rules each stepped through a whole answer byte by byte, or every FD slot of a rule copied all of it once.
constexpr uint64_t WE_MAX_RULE_WORK = 16 * 65536;

// A stretch of the answer; never owns bytes.
struct we_window {
  const uint8_t* data;
  size_t length;
};

struct we_chunks {
  size_t count;
  size_t capacity;
  we_window* items;
};

struct we_parse_counters {
  uint64_t visits;
  uint64_t applications;
  uint64_t depth;
  uint64_t work;
};

struct we_rule_context {
  we_parse_result* result;
  we_parse_counters* counters;
};

void we_chunks_init(we_chunks* chunks);
void we_chunks_destroy(we_chunks* chunks);
we_apdu_error we_chunks_push(we_chunks* chunks, we_window window);

we_apdu_error we_apply_rule(const we_rule* rule, we_response_type type, uint8_t left_padding, uint8_t right_padding,
                            bool big_endian, we_window window, we_rule_context* context, bool* produced);
we_apdu_error we_parser_v1_apply_rules(const we_rule* rules, size_t count, we_response_type default_type,
                                       uint8_t left_padding, uint8_t right_padding, bool big_endian, we_window window,
                                       we_parse_counters* counters, we_parse_result* result);
we_apdu_error we_parser_v1_evaluate(const we_response_desc* desc, we_response_type default_type, we_window window,
                                    we_parse_counters* counters, we_parse_result* result);
we_apdu_error we_read_fd(const we_rule* rule, we_window window, we_dynamics* dynamics, uint64_t* header_length);

// First occurrence of the pattern in the window at or after from, or false.
bool we_window_find(we_window window, size_t from, const we_pattern* pattern, size_t* at);
// Whether the pattern occurs at offset at (and fits).
bool we_window_has_at(we_window window, size_t at, const we_pattern* pattern);
