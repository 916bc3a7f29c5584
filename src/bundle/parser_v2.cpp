/*
 * Builds version-2 plan trees from parsed JSON and evaluates them against a card answer.
 * we_plan_v2_from_json reads the top-level settings and hands the root object to
 * we_v2_node_from_json, which recurses through read_split, read_rules and read_children, tallying
 * depth and rules on the shared plan and rejecting any bad or over-budget shape with a key and
 * reason. During evaluation a split node cuts its window into records with collect_records and
 * runs every child on each record, while a rules node hands its window to the version-1 rule
 * engine. One we_parse_counters is threaded through the whole walk, so every budget is shared
 * across the tree.
 */
#include "bundle/parser_v2.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"

namespace {

// Reasons for a bad plan; each goes to we_apdu_invalid with the offending key, or with null when
// no single key is at fault.
constexpr const char* kNotObject = "not_object";
constexpr const char* kMissingKey = "missing_key";
constexpr const char* kDuplicateKey = "duplicate_key";
constexpr const char* kUnknownKey = "unknown_key";
constexpr const char* kWrongType = "wrong_type";
constexpr const char* kBadEndian = "bad_endian";
constexpr const char* kBadVersion = "bad_version";
constexpr const char* kDepthExceeded = "depth_exceeded";
constexpr const char* kSplitAndRules = "split_and_rules";
constexpr const char* kEmptyRules = "empty_rules";
constexpr const char* kTooManyRules = "too_many_rules";
constexpr const char* kEmptyChildren = "empty_children";
constexpr const char* kEmptyValue = "empty_value";
constexpr const char* kBadLengthPos = "bad_length_pos";
constexpr const char* kBadMaxRecords = "bad_max_records";

// Reasons for an answer the plan cannot cut; each of these goes to we_apdu_unparsable instead of
// we_apdu_invalid.
constexpr const char* kRecordVisitsExceeded = "record_visits_exceeded";
constexpr const char* kLeadingBytes = "leading_bytes";
constexpr const char* kNoRecord = "no_record";
constexpr const char* kMissingLengthByte = "missing_length_byte";
constexpr const char* kDeclaredLengthExceedsPayload = "declared_length_exceeds_payload";
constexpr const char* kMaxRecordsExceeded = "max_records_exceeded";
constexpr const char* kFieldOutOfRange = "field_out_of_range";

we_apdu_error unknown_key(const UTF8String* key) {
  return we_apdu_invalid(we_key_vocabulary_lookup(key->data, key->length), kUnknownKey);
}

// Finds the index of key among names, or count.
template <size_t N>
size_t key_index(const UTF8String* key, const char* const (&names)[N]) {
  // Callers compare the result with N to spot an unknown key before they use it to index their
  // seen or members arrays.
  size_t k = 0;
  while (k < N && !we_json_key_is(key, names[k])) ++k;
  return k;
}

// Reads a split object: marker (a non-empty hex string) and maxRecords (an integer from 1 to
// WE_V2_MAX_RECORDS) are required, and lengthPos (a non-negative integer) is optional. Each key
// may appear once, and the first bad key ends the read.
we_apdu_error read_split(const JsonObject* object, we_v2_node* node) {
  static constexpr const char* kKeys[] = {"marker", "lengthPos", "maxRecords"};
  bool seen[3] = {};
  // An empty object is reported as a missing marker, the first required key.
  if (object->count == 0) return we_apdu_invalid("marker", kMissingKey);
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    size_t k = key_index(&pair->key, kKeys);
    if (k == 3) return unknown_key(&pair->key);
    if (seen[k]) return we_apdu_invalid(kKeys[k], kDuplicateKey);
    seen[k] = true;
    const JsonValue* value = &pair->value;
    if (k == 0) {
      if (value->kind != JSON_STRING) return we_apdu_invalid("marker", kWrongType);
      // The decoded bytes go straight into node->marker; an undecodable string counts as a wrong
      // type and a zero-length one as empty.
      we_hex_outcome outcome =
          we_hex_decode(reinterpret_cast<const char*>(value->string->data), value->string->length, &node->marker);
      if (outcome == WE_HEX_INVALID) return we_apdu_invalid("marker", kWrongType);
      if (outcome == WE_HEX_EMPTY) return we_apdu_invalid("marker", kEmptyValue);
    } else {
      int64_t number = 0;
      if (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &number))
        return we_apdu_invalid(kKeys[k], kWrongType);
      if (k == 1) {
        // lengthPos has only a lower bound here; a position past a record's end is caught later,
        // when collect_records cuts records.
        if (number < 0) return we_apdu_invalid("lengthPos", kBadLengthPos);
        node->has_length_pos = true;
        node->length_pos = static_cast<uint64_t>(number);
      } else {
        // The range is checked on the signed value, so -1 and 257 both fail before the cast.
        if (number < 1 || number > static_cast<int64_t>(WE_V2_MAX_RECORDS)) {
          return we_apdu_invalid("maxRecords", kBadMaxRecords);
        }
        node->max_records = static_cast<uint64_t>(number);
      }
    }
  }
  // Only lengthPos may be absent; has_length_pos then stays false and records are cut by marker
  // search.
  if (!seen[0]) return we_apdu_invalid("marker", kMissingKey);
  if (!seen[2]) return we_apdu_invalid("maxRecords", kMissingKey);
  return we_apdu_success();
}

we_apdu_error read_rules(const JsonArray* array, we_plan_v2* plan, we_v2_node* node) {
  if (array->count == 0) return we_apdu_invalid("rules", kEmptyRules);
  // rule_count covers the whole zero-filled array before any rule is read, so after a failure
  // part-way through, we_v2_free_rules walks every slot.
  node->rules = static_cast<we_rule*>(we_calloc(array->count, sizeof(we_rule)));
  if (!node->rules) return we_apdu_no_memory();
  node->rule_count = array->count;
  for (size_t i = 0; i < array->count; ++i) {
    if (array->items[i].kind != JSON_OBJECT) return we_apdu_invalid(nullptr, kNotObject);
    we_apdu_error error = we_rule_from_json(array->items[i].object, false, &node->rules[i]);
    if (!we_apdu_error_ok(&error)) return error;
    // total_rules is kept on the plan, nested sb rules included, so the cap holds across all rules
    // nodes together. Example: after 1,020 rules, a rule with four sb rules brings the total to
    // 1,025 and fails.
    plan->total_rules += we_v2_count_rule(&node->rules[i]);
    if (plan->total_rules > WE_V2_MAX_RULES) return we_apdu_invalid("rules", kTooManyRules);
  }
  return we_apdu_success();
}

we_apdu_error read_children(const JsonArray* array, uint64_t depth, we_plan_v2* plan, we_v2_node* node) {
  if (array->count == 0) return we_apdu_invalid("children", kEmptyChildren);
  // As in read_rules, child_count covers the zeroed array before any child is read, so
  // we_v2_free_node can recurse into all of them after a failure; children are read one level
  // below their parent.
  node->children = static_cast<we_v2_node*>(we_calloc(array->count, sizeof(we_v2_node)));
  if (!node->children) return we_apdu_no_memory();
  node->child_count = array->count;
  for (size_t i = 0; i < array->count; ++i) {
    if (array->items[i].kind != JSON_OBJECT) return we_apdu_invalid(nullptr, kNotObject);
    we_apdu_error error = we_v2_node_from_json(array->items[i].object, depth + 1, plan, &node->children[i]);
    if (!we_apdu_error_ok(&error)) return error;
  }
  return we_apdu_success();
}

// The node's records, collected from s to the end of the window.
we_apdu_error collect_records(const we_v2_node* node, we_window w, size_t s, we_parse_counters* counters,
                              we_chunks* records) {
  const uint64_t len = w.length;
  const uint64_t pos = node->length_pos;
  // Draws on counters->visits, the budget shared with the rest of the evaluation, and turns false
  // once it passes WE_MAX_RECORD_VISITS.
  auto visit = [&] { return ++counters->visits <= WE_MAX_RECORD_VISITS; };
  while (s < len) {
    uint64_t end = len;
    // With lengthPos, a record is a chain of segments: the byte at segment start plus pos counts
    // the bytes after it, and the segment ends just past them. The chain stops at the window end
    // or where the marker begins. Example: pos 2, s 0 and byte 2 holding 3 give e = 2 + 1 + 3 = 6;
    // if the marker starts at offset 6, the record is bytes 0 to 5.
    if (node->has_length_pos) {
      if (!visit()) return we_apdu_unparsable(kRecordVisitsExceeded);
      uint64_t x = s;
      while (true) {
        uint64_t at = 0;
        // Offsets are summed in 64 bits with overflow checks, so a huge lengthPos cannot wrap.
        if (we_size_add_overflows(x, pos, &at)) return we_apdu_unparsable(kFieldOutOfRange);
        if (at >= len) return we_apdu_unparsable(kMissingLengthByte);
        uint64_t e = 0;
        if (we_size_add_overflows(at, 1u + w.data[at], &e)) return we_apdu_unparsable(kFieldOutOfRange);
        if (e > len) return we_apdu_unparsable(kDeclaredLengthExceedsPayload);
        if (e == len || we_window_has_at(w, static_cast<size_t>(e), &node->marker)) {
          end = e;
          break;
        }
        // Each further segment of the same record costs one more visit, so a long chain of short
        // segments is bounded too.
        if (!visit()) return we_apdu_unparsable(kRecordVisitsExceeded);
        x = e;
      }
    } else {
      // Without lengthPos, the search starts marker.count bytes after s so that it skips the
      // occurrence at s; if no later marker is found, the record runs to the window end.
      size_t next = 0;
      if (we_window_find(w, s + node->marker.count, &node->marker, &next)) end = next;
    }
    // Checked before each push, so a window with more than max_records records fails and is not
    // cut short; exactly max_records succeeds.
    if (records->count >= node->max_records) return we_apdu_unparsable(kMaxRecordsExceeded);
    // Records point into the window; only the we_chunks array is allocated.
    we_apdu_error error = we_chunks_push(records, we_window{w.data + s, static_cast<size_t>(end - s)});
    if (!we_apdu_error_ok(&error)) return error;
    s = static_cast<size_t>(end);
  }
  return we_apdu_success();
}

}  // namespace

// Counts a rule plus all its sb rules, recursively. Example: a rule with two sb rules, each
// holding one sb rule of its own, counts 1 + 2 + 2 = 5.
uint64_t we_v2_count_rule(const we_rule* rule) {
  uint64_t total = 1;
  for (size_t i = 0; i < rule->sb_count; ++i) total += we_v2_count_rule(&rule->sb[i]);
  return total;
}

void we_v2_free_rules(we_v2_node* node) {
  for (size_t i = 0; i < node->rule_count; ++i) we_rule_free_contents(&node->rules[i]);
  we_free(node->rules);
  node->rules = nullptr;
  node->rule_count = 0;
}

// Frees children depth first, then the node's own rules; the node itself stays in place, since it
// lives in its parent's children array or in the plan.
void we_v2_free_node(we_v2_node* node) {
  if (!node) return;
  for (size_t i = 0; i < node->child_count; ++i) we_v2_free_node(&node->children[i]);
  we_free(node->children);
  node->children = nullptr;
  node->child_count = 0;
  we_v2_free_rules(node);
}

void we_plan_v2_destroy(we_plan_v2* plan) {
  if (!plan) return;
  we_v2_free_node(&plan->root);
  // Zeroing after freeing returns the plan to the state that we_plan_v2_from_json starts from.
  std::memset(plan, 0, sizeof *plan);
}

// A node holds either rules alone or split together with children. depth is its level, 1 at the
// root, and plan->deepest keeps the largest level seen.
we_apdu_error we_v2_node_from_json(const JsonObject* object, uint64_t depth, we_plan_v2* plan, we_v2_node* node) {
  if (!object) return we_apdu_invalid(nullptr, kNotObject);
  if (depth > WE_V2_MAX_DEPTH) return we_apdu_invalid(nullptr, kDepthExceeded);
  if (depth > plan->deepest) plan->deepest = depth;
  static constexpr const char* kKeys[] = {"split", "rules", "children"};
  const JsonValue* members[3] = {};
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    size_t k = key_index(&pair->key, kKeys);
    if (k == 3) return unknown_key(&pair->key);
    if (members[k]) return we_apdu_invalid(kKeys[k], kDuplicateKey);
    // split must be an object and rules and children arrays, each checked as its key is met.
    int expected = k == 0 ? JSON_OBJECT : JSON_ARRAY;
    if (pair->value.kind != expected) return we_apdu_invalid(kKeys[k], kWrongType);
    members[k] = &pair->value;
  }
  if (object->count == 0) return we_apdu_invalid("rules", kMissingKey);
  const JsonValue* split = members[0];
  const JsonValue* rules = members[1];
  const JsonValue* children = members[2];
  // A rules node may carry neither split nor children; the error names split even when only
  // children is present.
  if (rules) {
    if (split || children) return we_apdu_invalid("split", kSplitAndRules);
    return read_rules(rules->array, plan, node);
  }
  if (split && !children) return we_apdu_invalid("children", kMissingKey);
  if (children && !split) return we_apdu_invalid("split", kMissingKey);
  if (!split) return we_apdu_invalid("rules", kMissingKey);
  node->is_split = true;
  we_apdu_error error = read_split(split->object, node);
  if (!we_apdu_error_ok(&error)) return error;
  return read_children(children->array, depth, plan, node);
}

we_apdu_error we_plan_v2_from_json(const JsonObject* object, we_plan_v2* plan) {
  std::memset(plan, 0, sizeof *plan);
  if (!object) return we_apdu_invalid(nullptr, kNotObject);
  // Every failure after the first zeroing passes through fail, which destroys whatever was built,
  // so the caller owns a plan only on success.
  auto fail = [&](we_apdu_error e) {
    we_plan_v2_destroy(plan);
    return e;
  };
  if (object->count == 0) return fail(we_apdu_invalid("version", kMissingKey));
  static constexpr const char* kKeys[] = {"version", "LeftPadding", "RightPadding", "IsBigEndian", "root"};
  bool seen[5] = {};
  int64_t version = 0;
  const JsonObject* root = nullptr;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    const JsonValue* value = &pair->value;
    size_t k = key_index(&pair->key, kKeys);
    if (k == 5) return fail(unknown_key(&pair->key));
    if (seen[k]) return fail(we_apdu_invalid(kKeys[k], kDuplicateKey));
    seen[k] = true;
    if (k == 0) {
      if (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &version)) {
        return fail(we_apdu_invalid("version", kWrongType));
      }
    } else if (k == 1 || k == 2) {
      // we_json_padding returns a reason string for a bad value, or null after it stores the
      // padding.
      const char* reason = we_json_padding(value, k == 1 ? &plan->left_padding : &plan->right_padding);
      if (reason) return fail(we_apdu_invalid(kKeys[k], reason));
    } else if (k == 3) {
      if (!we_json_endian(value, &plan->big_endian)) return fail(we_apdu_invalid("IsBigEndian", kBadEndian));
    } else {
      if (value->kind != JSON_OBJECT) return fail(we_apdu_invalid("root", kWrongType));
      root = value->object;
    }
  }
  // These checks come after the loop, so an error in any other key is reported before a missing or
  // wrong version; only version 2 is accepted.
  if (!seen[0]) return fail(we_apdu_invalid("version", kMissingKey));
  if (version != 2) return fail(we_apdu_invalid(nullptr, kBadVersion));
  if (!root) return fail(we_apdu_invalid("root", kMissingKey));
  // The root is read at depth 1, so WE_V2_MAX_DEPTH counts the root as a level.
  we_apdu_error error = we_v2_node_from_json(root, 1, plan, &plan->root);
  if (!we_apdu_error_ok(&error)) return fail(error);
  return error;
}

we_apdu_error we_v2_eval_node(const we_v2_node* node, const we_plan_v2* plan, we_response_type default_type,
                              we_window w, bool outermost, we_parse_counters* counters, we_parse_result* result) {
  if (!node->is_split) {
    // Only an outermost rules node counts a visit here; a nested one runs once per record of its
    // parent, and that record was already counted.
    if (outermost && ++counters->visits > WE_MAX_RECORD_VISITS) return we_apdu_unparsable(kRecordVisitsExceeded);
    return we_parser_v1_apply_rules(node->rules, node->rule_count, default_type, plan->left_padding,
                                    plan->right_padding, plan->big_endian, w, counters, result);
  }
  // An empty window yields no records and no error at any depth.
  if (w.length == 0) return we_apdu_success();
  size_t start = 0;
  // The whole answer must begin with the marker, while in a nested window any bytes before the
  // first marker are skipped.
  if (outermost) {
    if (!we_window_has_at(w, 0, &node->marker)) return we_apdu_unparsable(kLeadingBytes);
  } else if (!we_window_find(w, 0, &node->marker, &start)) {
    return we_apdu_unparsable(kNoRecord);
  }
  we_chunks records;
  we_chunks_init(&records);
  // The records only borrow from w, so freeing the chunk array on every exit is all the cleanup
  // needed.
  auto release = we_scope_exit([&] { we_chunks_destroy(&records); });
  we_apdu_error error = collect_records(node, w, start, counters, &records);
  if (!we_apdu_error_ok(&error)) return error;
  for (size_t i = 0; i < records.count; ++i) {
    // Records cut by lengthPos were counted per segment in collect_records; marker-cut records
    // cost one visit each here.
    if (!node->has_length_pos && ++counters->visits > WE_MAX_RECORD_VISITS) {
      return we_apdu_unparsable(kRecordVisitsExceeded);
    }
    // Every child sees the same record in turn and all write into one result; the first error
    // stops the walk, and entries already appended stay.
    for (size_t c = 0; c < node->child_count; ++c) {
      error = we_v2_eval_node(&node->children[c], plan, default_type, records.items[i], false, counters, result);
      if (!we_apdu_error_ok(&error)) return error;
    }
  }
  return we_apdu_success();
}

we_apdu_error we_parser_v2_evaluate(const we_plan_v2* plan, we_response_type default_type, we_window window,
                                    we_parse_counters* counters, we_parse_result* result) {
  // Starts at the root with outermost set, so a splitting root needs the answer to open with its
  // marker.
  return we_v2_eval_node(&plan->root, plan, default_type, window, true, counters, result);
}
