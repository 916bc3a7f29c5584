/*
 * Evaluates a version-1 response description over one answer. The answer is first cut into
 * records, by the split pattern with or without per-segment length bytes, or is taken whole; then
 * every top-level rule runs on every record. A rule finds its field by a search pattern or a byte
 * position, and measures it by a fixed length, a length read from the answer or a terminator
 * pattern. It then reads its header bytes into named dynamics, converts the field, maps it through
 * its value table, applies its conversion steps and appends it to the shared result. A repeating
 * rule continues on the rest of the window, and a sub-block runs child rules on what the parent
 * left. Everything draws on one set of counters for applications, work, nesting depth and record
 * visits, and going past any limit makes the answer unparsable.
 */
#include "bundle/parser_v1.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "json/json_object.h"

namespace {

constexpr const char* kRuleApplicationsExceeded = "rule_applications_exceeded";
constexpr const char* kFieldOutOfRange = "field_out_of_range";
constexpr const char* kDynamicOutOfRange = "dynamic_out_of_range";
constexpr const char* kSbDepthExceeded = "sb_depth_exceeded";
constexpr const char* kCountOutOfRange = "count_out_of_range";
constexpr const char* kRecordVisitsExceeded = "record_visits_exceeded";
constexpr const char* kMissingLengthByte = "missing_length_byte";
constexpr const char* kDeclaredLengthExceedsPayload = "declared_length_exceeds_payload";

// Upper bound on a sub-block's repetition count and on its stride.
constexpr uint64_t kMaxCount = 1024;

// Only out of memory keeps its own error; every other conversion failure becomes unparsable with
// the converter's reason.
we_apdu_error from_convert(int status, const char* reason) {
  return status == WE_CONVERT_NO_MEMORY ? we_apdu_no_memory() : we_apdu_unparsable(reason);
}

// Last occurrence of the pattern in the window, or false.
bool find_last(we_window window, const we_pattern* pattern, size_t* at) {
  // Scans start positions from the last one down: for window 01 90 02 90 and pattern 90 it stops
  // at 3.
  if (pattern->count > window.length) return false;
  for (size_t i = window.length - pattern->count + 1; i-- > 0;) {
    if (std::memcmp(window.data + i, pattern->bytes, pattern->count) == 0) {
      *at = i;
      return true;
    }
  }
  return false;
}

// Takes units from the per-answer work allowance; false once it is spent.
bool spend_work(we_parse_counters* counters, uint64_t units) {
  uint64_t total = 0;
  // Overflow-checked, and the allowance is left untouched when the spend is refused.
  if (we_size_add_overflows(counters->work, units, &total) || total > WE_MAX_RULE_WORK) return false;
  counters->work = total;
  return true;
}

// we_read_fd, with the header bytes taken from the work allowance: a repeating rule reads its header again on
// every iteration without consuming it, so the copies alone could grow with the square of the answer.
we_apdu_error read_header(const we_rule* rule, we_window window, we_dynamics* dynamics, uint64_t* header_length,
                          we_parse_counters* counters) {
  we_apdu_error error = we_read_fd(rule, window, dynamics, header_length);
  if (we_apdu_error_ok(&error) && !spend_work(counters, *header_length)) {
    return we_apdu_unparsable(kRuleApplicationsExceeded);
  }
  return error;
}

size_t value_length(const we_value* value) {
  return value->is_bytes ? value->length : value->text.length;
}

// Callers keep from within the window's length.
we_window sub_window(we_window window, uint64_t from) {
  return we_window{window.data + from, window.length - static_cast<size_t>(from)};
}

// Value table lookup: a matching member replaces the value by its text.
bool map_through_fv(const we_rule* rule, we_response_type type, we_value* value, bool* mapped) {
  // The lookup key is a text value's text, or a single byte of BYTES type written as decimal
  // digits without leading zeros, so 0x07 looks up "7", 0x2A "42" and 0xC8 "200" (three digits fit
  // the buffer), or else the raw bytes. No matching member is not an error: the value stays as it
  // was and *mapped is false.
  char decimal[4];
  const uint8_t* key = nullptr;
  size_t key_length = 0;
  if (!value->is_bytes) {
    key = value->text.data;
    key_length = value->text.length;
  } else if (value->length == 1 && type == WE_TYPE_BYTES) {
    uint8_t b = value->bytes[0];
    size_t n = 0;
    if (b >= 100) decimal[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) decimal[n++] = static_cast<char>('0' + b / 10 % 10);
    decimal[n++] = static_cast<char>('0' + b % 10);
    key = reinterpret_cast<const uint8_t*>(decimal);
    key_length = n;
  } else {
    key = value->bytes;
    key_length = value->length;
  }
  *mapped = false;
  const UTF8String* text = we_rule_fv_lookup(rule, key, key_length);
  if (!text) return true;
  // The replacement is built before the old value is destroyed, so running out of memory leaves
  // the value unchanged; that is the only case that returns false.
  we_value replaced;
  we_value_init(&replaced);
  if (text->length && !UTF8String_pushText(&replaced.text, reinterpret_cast<const char*>(text->data), text->length)) {
    we_value_destroy(&replaced);
    return false;
  }
  we_value_destroy(value);
  *value = replaced;
  *mapped = true;
  return true;
}

// Pad bytes and byte order handed to the converter and the conversion steps; sub-block children
// always get zero pads with big_endian false.
struct Paddings {
  uint8_t left;
  uint8_t right;
  bool big_endian;
};

// Declared ahead because apply and apply_sub_block call each other.
we_apdu_error apply(const we_rule* rule, int64_t position_shift, we_response_type type, Paddings pads, we_window w,
                    we_rule_context* context, bool* produced);

// One extraction: finds and measures the field in *w, reads its header, converts, maps and reports the value.
// Sets *end_loop unless a repeating rule may look again, and drops the consumed bytes from the front of *w.
we_apdu_error iterate(const we_rule* rule, const we_pattern* search, bool positional, int64_t p, bool has_length,
                      int64_t length, bool repeat, we_response_type* type, Paddings pads, we_window* w,
                      we_rule_context* context, bool* produced, bool* own_value, bool* end_loop) {
  const uint64_t len = w->length;
  // A terminator exists only when the length is given as a pattern, and then it takes the place of
  // a length.
  const we_pattern* terminator = rule->fl_kind == WE_FL_PATTERN ? &rule->fl_pattern : nullptr;
  bool has_field = false;
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_consumption = false;
  uint64_t consumption = 0;
  uint64_t header = 0;
  we_dynamics dynamics;
  we_dynamics_init(&dynamics);
  auto release_dynamics = we_scope_exit([&] { we_dynamics_destroy(&dynamics); });
  *end_loop = true;

  auto read_header_at = [&](uint64_t at) {
    return read_header(rule, sub_window(*w, at), &dynamics, &header, context->counters);
  };

  // A negative position counts from the end, -1 being the last byte, and is used only with a
  // positive fixed length; otherwise nothing is extracted and no error is raised. The magnitude is
  // computed as -(p+1)+1 so the most negative p does not overflow. With p = -3 and len 10 the
  // header is read at 7 and the field starts after it.
  if (positional && p < 0) {
    if (has_length && length > 0) {
      uint64_t magnitude = static_cast<uint64_t>(-(p + 1)) + 1;
      if (magnitude > len) return we_apdu_unparsable(kFieldOutOfRange);
      uint64_t s = len - magnitude;
      we_apdu_error error = read_header_at(s);
      if (!we_apdu_error_ok(&error)) return error;
      start = s + header;
      end = start + static_cast<uint64_t>(length);
      if (end > len) return we_apdu_unparsable(kFieldOutOfRange);
      has_field = true;
    }
  } else if (positional && static_cast<uint64_t>(p) < len) {
    uint64_t at = static_cast<uint64_t>(p);
    if (terminator) {
      size_t t = 0;
      // The terminator is the first one in the whole window, not the first after the position, and
      // one at offset 0 counts as none. Consumption stops at the terminator's start, so the
      // remaining window begins with it.
      if (terminator->count <= len && we_window_find(*w, 0, terminator, &t) && t != 0) {
        we_apdu_error error = read_header_at(at);
        if (!we_apdu_error_ok(&error)) return error;
        if (t >= at + header) {
          has_field = true;
          start = at + header;
          end = t;
          has_consumption = true;
          consumption = t;
          *end_loop = !repeat;
        }
      }
    } else if (!has_length || length != 0) {
      we_apdu_error error = read_header_at(at);
      if (!we_apdu_error_ok(&error)) return error;
      start = at + header;
      if (!has_length) {
        if (start > len) return we_apdu_unparsable(kFieldOutOfRange);
        end = len;
      } else if (length > 0) {
        end = start + static_cast<uint64_t>(length);
        if (end > len) return we_apdu_unparsable(kFieldOutOfRange);
      } else {
        uint64_t back = static_cast<uint64_t>(-(length + 1)) + 1;
        if (back > len || len - back < start) return we_apdu_unparsable(kFieldOutOfRange);
        end = len - back;
      }
      has_field = true;
    }
  } else if (search) {
    size_t f = 0;
    if (search->count <= len && we_window_find(*w, 0, search, &f)) {
      uint64_t a = f + search->count;
      if (terminator) {
        size_t t = 0;
        // Here the last terminator in the window closes the field, so a searched field reaches as
        // far as it can.
        if (terminator->count <= len && find_last(*w, terminator, &t) && t != 0) {
          if (a > len) return we_apdu_unparsable(kFieldOutOfRange);
          we_apdu_error error = read_header_at(a);
          if (!we_apdu_error_ok(&error)) return error;
          if (t >= a + header) {
            has_field = true;
            start = a + header;
            end = t;
            has_consumption = true;
            consumption = t;
            *end_loop = !repeat;
          }
        }
      } else if (has_length && length > 0) {
        if (a > len) return we_apdu_unparsable(kFieldOutOfRange);
        we_apdu_error error = read_header_at(a);
        if (!we_apdu_error_ok(&error)) return error;
        start = a + header;
        end = start + static_cast<uint64_t>(length);
        if (end > len) return we_apdu_unparsable(kFieldOutOfRange);
        has_field = true;
        has_consumption = true;
        // Consumption is the pattern end plus the length, without the header bytes.
        consumption = a + static_cast<uint64_t>(length);
        *end_loop = !repeat;
      } else if (has_length && length == 0) {
        // Length 0 only skips past the pattern, so a repeating rule with it steps from one
        // occurrence to the next without producing anything.
        has_consumption = true;
        consumption = a;
        *end_loop = !repeat;
      } else if (has_length) {
        return we_apdu_unparsable(kFieldOutOfRange);
      }
    }
  }

  if (has_field) {
    we_value value;
    we_value_init(&value);
    auto release_value = we_scope_exit([&] { we_value_destroy(&value); });
    const char* reason = nullptr;
    int status = we_convert(*type, w->data + start, static_cast<size_t>(end - start), pads.left, pads.right,
                            pads.big_endian, -1, &value, &reason);
    if (status != WE_CONVERT_OK) return from_convert(status, reason);
    // An empty conversion result is dropped without error and does not count as produced.
    if (!we_value_is_empty(&value)) {
      if (rule->has_fv) {
        bool mapped = false;
        if (!map_through_fv(rule, *type, &value, &mapped)) return we_apdu_no_memory();
        // After a mapping the type stays STRING for the rest of this rule: type points into apply,
        // so later passes of a repeating rule and sub-block children that inherit the rule's type
        // see it.
        if (mapped) *type = WE_TYPE_STRING;
      }
      // Step by step, so that what a step adds to the value is taken from the work allowance: a chain of hex steps
      // doubles the value each time.
      for (size_t step = 0; rule->has_fc && step < rule->fc_count; ++step) {
        size_t before = value_length(&value);
        status = we_fc_apply(&rule->fc[step], 1, &dynamics, pads.left, pads.right, pads.big_endian, &value, &reason);
        if (status != WE_CONVERT_OK) return from_convert(status, reason);
        size_t after = value_length(&value);
        if (after > before && !spend_work(context->counters, after - before)) {
          return we_apdu_unparsable(kRuleApplicationsExceeded);
        }
      }
      // The steps may empty the value, in which case nothing is appended; unnamed rules append
      // under the empty name.
      if (!we_value_is_empty(&value)) {
        status =
            we_parse_result_append(context->result, rule->has_fn ? rule->fn : "", rule->fn_length, &value, &reason);
        if (status != 0) return from_convert(status, reason);
        *produced = true;
        *own_value = true;
      }
    }
  }
  if (has_consumption) {
    // sub_window needs the consumption to lie within the window.
    if (consumption > w->length) return we_apdu_unparsable(kFieldOutOfRange);
    *w = sub_window(*w, consumption);
  }
  return we_apdu_success();
}

// Runs the child rules over the window the parent left, once per repetition, after reading the
// parent's header there into dynamics of its own. The count comes from fm: a number, the first
// byte of a named header value (1 when it is absent or empty), or 0 for a repeating rule, which
// therefore runs no pass; without fm there is one pass. Children with a numeric position shift by
// k times the parent's length: stride 4 and child position 1 give 1, 5, 9.
we_apdu_error apply_sub_block(const we_rule* rule, bool has_length, int64_t length, we_response_type type, we_window w,
                              we_rule_context* context, bool own_value, bool* produced) {
  we_parse_counters* counters = context->counters;
  // Depth is counted across the whole answer and restored on every exit, so only the current chain
  // of nested sub-blocks counts.
  if (++counters->depth > WE_MAX_SB_DEPTH) {
    --counters->depth;
    return we_apdu_unparsable(kSbDepthExceeded);
  }
  auto restore_depth = we_scope_exit([&] { --counters->depth; });
  we_dynamics dynamics;
  we_dynamics_init(&dynamics);
  auto release_dynamics = we_scope_exit([&] { we_dynamics_destroy(&dynamics); });
  uint64_t header = 0;
  we_apdu_error error = read_header(rule, w, &dynamics, &header, counters);
  if (!we_apdu_error_ok(&error)) return error;

  int64_t repetitions = 1;
  uint64_t stride = has_length ? static_cast<uint64_t>(length) : 0;
  if (rule->fm_kind == WE_FM_NUMBER) {
    repetitions = rule->fm;
    // A negative count turns into a huge unsigned value and fails the 1024 limit.
    if (static_cast<uint64_t>(repetitions) > kMaxCount) return we_apdu_unparsable(kCountOutOfRange);
  } else if (rule->fm_kind == WE_FM_DYNAMIC) {
    size_t n = 0;
    const uint8_t* data = we_dynamics_get(&dynamics, rule->fm_name, &n);
    repetitions = data && n > 0 ? data[0] : 1;
  } else if (rule->fm_kind == WE_FM_TRUE) {
    repetitions = 0;
  }
  // A negative parent length likewise becomes a huge stride and fails here.
  if (has_length && stride > kMaxCount) return we_apdu_unparsable(kCountOutOfRange);

  bool any = false;
  Paddings plain{0x00, 0x00, false};
  for (int64_t k = 0; k < repetitions; ++k) {
    bool iteration_produced = false;
    for (size_t c = 0; c < rule->sb_count; ++c) {
      const we_rule* child = &rule->sb[c];
      int64_t shift = child->fp_kind == WE_FP_NUMBER ? k * static_cast<int64_t>(stride) : 0;
      bool child_produced = false;
      // Every child gets the same window by value, so one child's consumption does not move the
      // others.
      error = apply(child, shift, child->has_type ? child->type : type, plain, w, context, &child_produced);
      if (!we_apdu_error_ok(&error)) return error;
      iteration_produced = iteration_produced || child_produced;
    }
    // Repetitions stop at the first pass in which no child produced anything.
    if (!iteration_produced) break;
    any = true;
  }
  // The guard is disarmed so the dynamics, released before the marker is appended, are not
  // destroyed twice.
  release_dynamics.release();
  we_dynamics_destroy(&dynamics);
  // When the parent appended no value of its own but some pass produced output, "1" is appended
  // under the parent's name as a presence mark.
  if (!own_value && any) {
    we_value marker;
    we_value_init(&marker);
    auto release_marker = we_scope_exit([&] { we_value_destroy(&marker); });
    if (!UTF8String_pushText(&marker.text, "1", 1)) return we_apdu_no_memory();
    const char* reason = nullptr;
    int status =
        we_parse_result_append(context->result, rule->has_fn ? rule->fn : "", rule->fn_length, &marker, &reason);
    if (status != 0) return from_convert(status, reason);
    *produced = true;
  }
  return we_apdu_success();
}

// Counts one application, works out how the field is located and measured, then calls iterate
// until it ends the loop, each pass narrowing w by what it consumed. The remaining window and the
// possibly changed type then go to the sub-block.
we_apdu_error apply(const we_rule* rule, int64_t position_shift, we_response_type type, Paddings pads, we_window w,
                    we_rule_context* context, bool* produced) {
  *produced = false;
  // Counted per call, children included, across the whole answer.
  if (++context->counters->applications > WE_MAX_RULE_APPLICATIONS) {
    return we_apdu_unparsable(kRuleApplicationsExceeded);
  }
  const we_pattern* search = nullptr;
  bool positional = false;
  int64_t p = 0;
  // fs takes precedence over a pattern in fp; a numeric fp is a position, shifted for sub-block
  // children.
  if (rule->has_fs) {
    search = &rule->fs;
  } else if (rule->fp_kind == WE_FP_PATTERN) {
    search = &rule->fp_pattern;
  } else if (rule->fp_kind == WE_FP_NUMBER) {
    positional = true;
    p = rule->fp + position_shift;
  }
  bool has_length = false;
  int64_t length = 0;
  if (rule->fl_kind == WE_FL_NUMBER) {
    has_length = true;
    length = rule->fl;
  } else if (rule->fl_kind == WE_FL_OBJECT) {
    // The length is read big-endian from 1 to 4 bytes at fl_position in the current window, so
    // bytes 01 02 give 258. It is read once, before any pass, so every repetition uses the same
    // length.
    int64_t n = rule->fl_count;
    int64_t q = rule->fl_position;
    if (n < 1 || n > 4 || q < 0 || static_cast<uint64_t>(q) + static_cast<uint64_t>(n) > w.length) {
      return we_apdu_unparsable(kFieldOutOfRange);
    }
    uint64_t value = 0;
    for (int64_t i = 0; i < n; ++i) value = value << 8 | w.data[q + i];
    has_length = true;
    length = static_cast<int64_t>(value);
  }
  bool repeat = rule->fm_kind == WE_FM_TRUE;
  bool own_value = false;
  bool end_loop = false;
  for (uint64_t iteration = 0; !end_loop; ++iteration) {
    // The first pass is the application itself; each repetition costs one unit of work.
    if (iteration > 0 && !spend_work(context->counters, 1)) return we_apdu_unparsable(kRuleApplicationsExceeded);
    we_apdu_error error = iterate(rule, search, positional, p, has_length, length, repeat, &type, pads, &w, context,
                                  produced, &own_value, &end_loop);
    if (!we_apdu_error_ok(&error)) return error;
  }
  // Rules without children end here; the sub-block sees w after the last pass's consumption.
  if (rule->sb_count == 0) return we_apdu_success();
  return apply_sub_block(rule, has_length, length, type, w, context, own_value, produced);
}

}  // namespace

// First occurrence at or after from, found with memchr on the pattern's first byte and a full
// compare at each hit. An empty pattern, one longer than the window, or from past the last start
// position all give false.
bool we_window_find(we_window window, size_t from, const we_pattern* pattern, size_t* at) {
  size_t m = pattern->count;
  if (m == 0 || m > window.length || from > window.length - m) return false;
  const uint8_t* base = window.data;
  size_t last = window.length - m;
  size_t i = from;
  while (i <= last) {
    const void* hit = std::memchr(base + i, pattern->bytes[0], last - i + 1);
    if (!hit) return false;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (std::memcmp(base + i, pattern->bytes, m) == 0) {
      *at = i;
      return true;
    }
    ++i;
  }
  return false;
}

// Exact match at that offset only; positions too close to the end give false instead of reading
// past it.
bool we_window_has_at(we_window window, size_t at, const we_pattern* pattern) {
  size_t m = pattern->count;
  if (m == 0 || m > window.length || at > window.length - m) return false;
  return std::memcmp(window.data + at, pattern->bytes, m) == 0;
}

void we_chunks_init(we_chunks* chunks) {
  chunks->count = 0;
  chunks->capacity = 0;
  chunks->items = nullptr;
}

void we_chunks_destroy(we_chunks* chunks) {
  we_free(chunks->items);
  we_chunks_init(chunks);
}

// Capacity starts at 8 and doubles, overflow-checked; a failed realloc leaves the old items and
// count as they were.
we_apdu_error we_chunks_push(we_chunks* chunks, we_window window) {
  if (chunks->count == chunks->capacity) {
    uint64_t capacity = 8;
    uint64_t bytes = 0;
    if (chunks->capacity && we_size_mul_overflows(chunks->capacity, 2, &capacity)) return we_apdu_no_memory();
    if (we_size_mul_overflows(capacity, sizeof(we_window), &bytes)) return we_apdu_no_memory();
    auto* grown = static_cast<we_window*>(we_realloc(chunks->items, bytes));
    if (!grown) return we_apdu_no_memory();
    chunks->items = grown;
    chunks->capacity = capacity;
  }
  chunks->items[chunks->count++] = window;
  return we_apdu_success();
}

// Each fd entry copies n bytes at p, counted from the window start, into the dynamics under its
// name (the empty name when it has none). The header length is the sum of all n even when entries
// overlap: entries (0,1) and (1,2) give 3. An entry outside the window makes the answer
// unparsable, and entries added before it stay in the dynamics.
we_apdu_error we_read_fd(const we_rule* rule, we_window window, we_dynamics* dynamics, uint64_t* header_length) {
  uint64_t total = 0;
  for (size_t i = 0; i < rule->fd_count; ++i) {
    const we_fd_entry* entry = &rule->fd[i];
    int64_t p = entry->position;
    int64_t n = entry->length;
    if (p < 0 || n < 0 || static_cast<uint64_t>(p) + static_cast<uint64_t>(n) > window.length) {
      return we_apdu_unparsable(kDynamicOutOfRange);
    }
    int status = we_dynamics_add(dynamics, entry->has_name ? entry->name : "", entry->has_name ? entry->name_length : 0,
                                 window.data + p, static_cast<size_t>(n));
    if (status == WE_DYNAMIC_NO_MEMORY) return we_apdu_no_memory();
    total += static_cast<uint64_t>(n);
  }
  *header_length = total;
  return we_apdu_success();
}

we_apdu_error we_apply_rule(const we_rule* rule, we_response_type type, uint8_t left_padding, uint8_t right_padding,
                            bool big_endian, we_window window, we_rule_context* context, bool* produced) {
  return apply(rule, 0, type, Paddings{left_padding, right_padding, big_endian}, window, context, produced);
}

// Every rule gets the whole window by value, so rules do not consume for one another; all share
// one result and one set of counters.
we_apdu_error we_parser_v1_apply_rules(const we_rule* rules, size_t count, we_response_type default_type,
                                       uint8_t left_padding, uint8_t right_padding, bool big_endian, we_window window,
                                       we_parse_counters* counters, we_parse_result* result) {
  we_rule_context context{result, counters};
  for (size_t i = 0; i < count; ++i) {
    bool produced = false;
    we_apdu_error error = we_apply_rule(&rules[i], rules[i].has_type ? rules[i].type : default_type, left_padding,
                                        right_padding, big_endian, window, &context, &produced);
    if (!we_apdu_error_ok(&error)) return error;
  }
  return we_apdu_success();
}

namespace {

// Without a length position, each record starts at an occurrence of the split pattern and runs to
// the next. An occurrence right at the search start is stepped over, so no record is empty, and
// bytes before a first occurrence past offset 0 form their own record. The tail is kept only if
// longer than 2 bytes: with pattern AA, the answer AA 01 02 AA 03 gives AA 01 02 and drops AA 03.
we_apdu_error split_records(const we_response_desc* desc, we_window w, we_chunks* records) {
  const we_pattern* s = &desc->split;
  const size_t len = w.length;
  if (!desc->has_split_length_pos) {
    size_t r = 0;
    size_t from = 0;
    size_t o = 0;
    while (we_window_find(w, from, s, &o)) {
      if (o == from) {
        from = o + 1;
        continue;
      }
      we_apdu_error error = we_chunks_push(records, we_window{w.data + r, o - r});
      if (!we_apdu_error_ok(&error)) return error;
      r = o;
      from = o;
    }
    if (len - r > 2) return we_chunks_push(records, we_window{w.data + r, len - r});
    return we_apdu_success();
  }
  // With a length position, a record starts at the pattern and chains segments, each ending one
  // byte past its length byte (at x + pos) plus that byte's value, until the end of the answer or
  // the next pattern. With pos 1 and pattern 70, the answer 70 02 AA BB 70 01 CC gives records 70
  // 02 AA BB and 70 01 CC.
  const uint64_t pos = desc->split_length_pos;
  size_t f = 0;
  // No pattern at all makes the whole answer one record if it has at least 3 bytes; bytes before
  // the first pattern become a record of their own.
  if (!we_window_find(w, 0, s, &f)) return len >= 3 ? we_chunks_push(records, w) : we_apdu_success();
  if (f > 0) {
    we_apdu_error error = we_chunks_push(records, we_window{w.data, f});
    if (!we_apdu_error_ok(&error)) return error;
  }
  // One segment from x: its length byte at x + pos; returns the segment end in *e.
  auto segment = [&](uint64_t x, uint64_t* e) {
    uint64_t at = 0;
    if (we_size_add_overflows(x, pos, &at) || at >= len) return we_apdu_unparsable(kMissingLengthByte);
    uint64_t next = at + 1 + w.data[at];
    if (next > len) return we_apdu_unparsable(kDeclaredLengthExceedsPayload);
    *e = next;
    return we_apdu_success();
  };
  uint64_t x = f;
  while (true) {
    // A stretch that does not start with the pattern ends the splitting and is kept only with at
    // least 3 bytes.
    if (!we_window_has_at(w, static_cast<size_t>(x), s)) {
      if (len - x >= 3) return we_chunks_push(records, we_window{w.data + x, static_cast<size_t>(len - x)});
      return we_apdu_success();
    }
    uint64_t e = 0;
    we_apdu_error error = segment(x, &e);
    if (!we_apdu_error_ok(&error)) return error;
    // Each segment ends past its own length byte, so the chain always moves forward.
    while (e != len && !we_window_has_at(w, static_cast<size_t>(e), s)) {
      error = segment(e, &e);
      if (!we_apdu_error_ok(&error)) return error;
    }
    error = we_chunks_push(records, we_window{w.data + x, static_cast<size_t>(e - x)});
    if (!we_apdu_error_ok(&error)) return error;
    x = e;
  }
}

}  // namespace

// Each record costs one visit from the per-answer allowance and gets every rule of the
// description.
we_apdu_error we_parser_v1_evaluate(const we_response_desc* desc, we_response_type default_type, we_window window,
                                    we_parse_counters* counters, we_parse_result* result) {
  we_chunks records;
  we_chunks_init(&records);
  auto release = we_scope_exit([&] { we_chunks_destroy(&records); });
  we_apdu_error error = desc->has_split ? split_records(desc, window, &records) : we_chunks_push(&records, window);
  if (!we_apdu_error_ok(&error)) return error;
  for (size_t i = 0; i < records.count; ++i) {
    if (++counters->visits > WE_MAX_RECORD_VISITS) return we_apdu_unparsable(kRecordVisitsExceeded);
    error = we_parser_v1_apply_rules(desc->rules, desc->rule_count, default_type, desc->left_padding,
                                     desc->right_padding, desc->big_endian, records.items[i], counters, result);
    if (!we_apdu_error_ok(&error)) return error;
  }
  return we_apdu_success();
}
