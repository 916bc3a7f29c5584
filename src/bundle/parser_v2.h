/*
 * Declares the version-2 plan, a tree of nodes read from JSON that the plan owns, and the calls
 * that build, free and evaluate it with the version-1 windows, counters and rule application.
 */
#pragma once
// Version-2 plan trees: split nodes cut a window into marker-led records for their children, rules nodes apply
// rule lists to their window.

#include <cstddef>
#include <cstdint>

#include "bundle/parser_v1.h"
#include "bundle/result.h"
#include "bundle/rules.h"
#include "bundle/types.h"
#include "json/json_value.h"

// Bounds on plan shape: node depth with the root at 1, rules across the whole plan including
// nested sb rules, and the largest maxRecords a split may declare.
constexpr uint64_t WE_V2_MAX_DEPTH = 8;
constexpr uint64_t WE_V2_MAX_RULES = 1024;
constexpr uint64_t WE_V2_MAX_RECORDS = 256;

// When is_split is set the node uses marker, the length fields, max_records and children, and
// otherwise only rules; nodes are zero-filled when allocated, so unused fields stay zero.
struct we_v2_node {
  bool is_split;
  we_pattern marker;
  bool has_length_pos;
  uint64_t length_pos;
  uint64_t max_records;
  size_t child_count;
  we_v2_node* children;  // owned
  size_t rule_count;
  we_rule* rules;  // owned
};

// Padding and endianness apply to every rules node in the tree; deepest and total_rules are
// tallies kept while the plan is read.
struct we_plan_v2 {
  uint8_t left_padding;
  uint8_t right_padding;
  bool big_endian;
  we_v2_node root;
  uint64_t deepest;
  uint64_t total_rules;
};

we_apdu_error we_plan_v2_from_json(const JsonObject* object, we_plan_v2* plan);
void we_plan_v2_destroy(we_plan_v2* plan);
we_apdu_error we_v2_node_from_json(const JsonObject* object, uint64_t depth, we_plan_v2* plan, we_v2_node* node);
uint64_t we_v2_count_rule(const we_rule* rule);
void we_v2_free_node(we_v2_node* node);
void we_v2_free_rules(we_v2_node* node);
we_apdu_error we_parser_v2_evaluate(const we_plan_v2* plan, we_response_type default_type, we_window window,
                                    we_parse_counters* counters, we_parse_result* result);
we_apdu_error we_v2_eval_node(const we_v2_node* node, const we_plan_v2* plan, we_response_type default_type,
                              we_window window, bool outermost, we_parse_counters* counters, we_parse_result* result);
