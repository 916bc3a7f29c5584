/*
 * Turns the bytes of a card field into the value the extension sees, either text or raw bytes,
 * according to a response type. An FC chain is text such as "hex|left:4", split into steps of a
 * type with an optional literal or "@name" parameter. Applying a chain converts the current value
 * step by step, each step reading the previous step's result, and a parameter both limits the Left
 * and Right slices and truncates the step's result. The dynamics list holds up to 16 named byte
 * strings that are copied in and zeroed on destroy; a "@name" step uses the first byte of its
 * entry as its limit.
 */
#include "bundle/convert.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/codec.h"

namespace {

// Failure reasons are returned through *reason as pointers to these static strings, so callers may
// keep them.
constexpr const char* kShortField = "short_field";
constexpr const char* kTextNotUtf8 = "text_not_utf8";
constexpr const char* kNumberOverflow = "number_overflow";
constexpr const char* kDynamicUnresolved = "dynamic_unresolved";
constexpr const char* kWrongType = "wrong_type";
constexpr const char* kUnregisteredType = "unregistered_type";

// Appending nothing counts as success and leaves the text untouched.
int push_text(we_value* out, const uint8_t* bytes, size_t length) {
  if (length == 0) return WE_CONVERT_OK;
  return UTF8String_pushText(&out->text, reinterpret_cast<const char*>(bytes), length) ? WE_CONVERT_OK
                                                                                       : WE_CONVERT_NO_MEMORY;
}

// Nothing is appended when validation fails, so the value stays as it was.
int push_utf8(we_value* out, const uint8_t* bytes, size_t length, const char** reason) {
  if (length > 0 && !we_utf8_validate(bytes, length)) {
    *reason = kTextNotUtf8;
    return WE_CONVERT_FAILED;
  }
  return push_text(out, bytes, length);
}

// With two set, both numbers are passed as int to suit "%d%d"; otherwise one long long is passed
// to suit "%lld"; 48 bytes is enough for any of these results.
int push_format(we_value* out, const char* format, long long a, long long b, bool two) {
  char buffer[48];
  int n = two ? std::snprintf(buffer, sizeof buffer, format, static_cast<int>(a), static_cast<int>(b))
              : std::snprintf(buffer, sizeof buffer, format, a);
  return push_text(out, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
}

// Reads two bytes as a signed number: FF FE gives 0xFFFE, which is -2 in big-endian order, and
// 0xFEFF, which is -257 in little-endian order.
int16_t read_int16(const uint8_t* b, bool big_endian) {
  uint16_t raw = big_endian ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
  return static_cast<int16_t>(raw);
}

// The bytes read as text up to the first zero byte, as a hexadecimal number with optional sign and 0x prefix.
int read_hex_number(const uint8_t* b, size_t n, long long* out, const char** reason) {
  const void* zero = n ? std::memchr(b, 0, n) : nullptr;
  if (zero) n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - b);
  size_t i = 0;
  while (i < n && ((b[i] >= 9 && b[i] <= 13) || b[i] == ' ')) ++i;
  bool negative = false;
  if (i < n && (b[i] == '+' || b[i] == '-')) negative = b[i++] == '-';
  // The 0x prefix is dropped only when at least one more byte follows the '0'. Digits stop at the
  // first non-hex byte, so "  -0x1Fz" gives -31, and a field with no digits gives 0.
  if (i + 1 < n && b[i] == '0' && (b[i + 1] == 'x' || b[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  for (; i < n; ++i) {
    int digit = we_hex_digit(b[i]);
    if (digit < 0) break;
    // Checked before multiplying: any value up to 2^60-1 times 16 plus 15 still fits in 64 bits,
    // so 16 digits always fit and a 17th fails unless the earlier ones were leading zeros.
    if (value > (uint64_t{1} << 60) - 1) {
      *reason = kNumberOverflow;
      return WE_CONVERT_FAILED;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  constexpr uint64_t kTop = uint64_t{1} << 63;
  // A negative number may reach a magnitude of 2^63, so "-8000000000000000" gives INT64_MIN, while
  // "8000000000000000" fails because a positive value must stay below 2^63.
  if (negative) {
    if (value > kTop) {
      *reason = kNumberOverflow;
      return WE_CONVERT_FAILED;
    }
    *out = value == kTop ? static_cast<long long>(INT64_MIN) : -static_cast<long long>(value);
  } else {
    if (value >= kTop) {
      *reason = kNumberOverflow;
      return WE_CONVERT_FAILED;
    }
    *out = static_cast<long long>(value);
  }
  return WE_CONVERT_OK;
}

// Optional sign followed by decimal digits only, with no spaces and at least one digit;
// "-9223372036854775808" is accepted and "9223372036854775808" is rejected.
bool parse_int64(const char* text, size_t length, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == length) return false;
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Makes sure magnitude*10+digit cannot go past 2^63, so the unsigned arithmetic never wraps.
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    *out = magnitude == kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude == kLimit) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// These characters only split steps; grouping and alternatives are not given any meaning.
bool is_separator(char c) {
  return c == '(' || c == ')' || c == '|';
}

// Returns 0, or 1 with *reason set. A colon in the last position is not taken as the separator, so
// a step like "hex:" goes whole, colon included, to the type parser.
int parse_step(const char* step, size_t length, we_fc_step* out, const char** reason) {
  size_t colon = length;
  for (size_t i = 0; i + 1 < length; ++i) {
    if (step[i] == ':') {
      colon = i;
      break;
    }
  }
  // Zeroing leaves has_parameter and is_dynamic clear for a step that is only a type.
  std::memset(out, 0, sizeof *out);
  if (!we_response_type_parse(step, colon, &out->type)) {
    *reason = kUnregisteredType;
    return 1;
  }
  if (colon == length) return 0;
  const char* parameter = step + colon + 1;
  size_t parameter_length = length - colon - 1;
  out->has_parameter = true;
  // A parameter such as "@len" names a dynamic entry of 1 to WE_DYNAMIC_NAME_MAX characters; "@"
  // alone is rejected as wrong_type.
  if (parameter[0] == '@') {
    size_t name_length = parameter_length - 1;
    if (name_length < 1 || name_length > WE_DYNAMIC_NAME_MAX) {
      *reason = kWrongType;
      return 1;
    }
    out->is_dynamic = true;
    std::memcpy(out->dynamic_name, parameter + 1, name_length);
    out->dynamic_name[name_length] = 0;
    return 0;
  }
  // Otherwise the parameter must be a whole decimal int64; a negative literal such as "left:-1" is
  // accepted and later means no limit.
  if (!parse_int64(parameter, parameter_length, &out->parameter)) {
    *reason = kWrongType;
    return 1;
  }
  return 0;
}

}  // namespace

void we_value_init(we_value* value) {
  value->is_bytes = false;
  UTF8String_init(&value->text);
  value->bytes = nullptr;
  value->length = 0;
}

// Resets every field, so the value can be reused as an empty one.
void we_value_destroy(we_value* value) {
  UTF8String_destroy(&value->text);
  we_free(value->bytes);
  value->bytes = nullptr;
  value->length = 0;
  value->is_bytes = false;
}

// Checks the length of whichever form is active.
bool we_value_is_empty(const we_value* value) {
  return value->is_bytes ? value->length == 0 : value->text.length == 0;
}

// Entries past the count are never read, so emptying the list is enough.
void we_dynamics_init(we_dynamics* list) {
  list->count = 0;
}

void we_dynamics_destroy(we_dynamics* list) {
  for (size_t i = 0; i < list->count; ++i) {
    // Dynamic values are zeroed before they are freed.
    if (list->entries[i].data) sodium_memzero(list->entries[i].data, list->entries[i].length);
    we_free(list->entries[i].data);
    list->entries[i].data = nullptr;
    list->entries[i].length = 0;
  }
  list->count = 0;
}

// Refuses null arguments, names outside 1 to 63 characters, and a full list. The data is copied,
// and empty data is stored as null. The count is raised only after the copy succeeds, so a failed
// allocation leaves the list as it was. Duplicate names are not checked; both are kept, and
// lookups find the first.
int we_dynamics_add(we_dynamics* list, const char* name, size_t name_length, const uint8_t* data, size_t length) {
  if (!list || !name || name_length < 1 || name_length > WE_DYNAMIC_NAME_MAX || list->count >= WE_DYNAMICS_MAX) {
    return WE_DYNAMIC_REFUSED;
  }
  we_dynamic_entry* entry = &list->entries[list->count];
  entry->data = nullptr;
  if (length > 0) {
    entry->data = static_cast<uint8_t*>(we_malloc(length));
    if (!entry->data) return WE_DYNAMIC_NO_MEMORY;
    std::memcpy(entry->data, data, length);
  }
  entry->length = length;
  std::memcpy(entry->name, name, name_length);
  entry->name[name_length] = 0;
  ++list->count;
  return WE_DYNAMIC_ADDED;
}

// Linear search by exact name that returns the first match. An entry with no data returns null
// just like a missing name, and only *length_out, which is then 0, tells the two apart.
const uint8_t* we_dynamics_get(const we_dynamics* list, const char* name, size_t* length_out) {
  if (!list || !name || list->count == 0) return nullptr;
  for (size_t i = 0; i < list->count; ++i) {
    if (std::strcmp(list->entries[i].name, name) == 0) {
      if (length_out) *length_out = list->entries[i].length;
      return list->entries[i].data;
    }
  }
  return nullptr;
}

int we_convert(we_response_type type, const uint8_t* b, size_t n, uint8_t left_padding, uint8_t right_padding,
               bool big_endian, int64_t limit, we_value* out, const char** reason) {
  switch (type) {
    // At most one padding byte is dropped at each end: with 0x20 on both sides, "  AB " becomes "
    // AB".
    case WE_TYPE_STRING: {
      size_t start = 0;
      size_t end = n;
      if (n > 0 && b[0] == left_padding) start = 1;
      if (end > start && b[end - 1] == right_padding) --end;
      return push_utf8(out, b + start, end - start, reason);
    }
    // Only the first two bytes are read and any extra bytes are ignored; the result is signed
    // decimal.
    case WE_TYPE_SMALL_INT:
      if (n < 2) {
        *reason = kShortField;
        return WE_CONVERT_FAILED;
      }
      return push_format(out, "%lld", read_int16(b, big_endian), 0, false);
    // Space for two uppercase digits per byte plus a terminator is reserved up front, so
    // {0x0A,0xFF} appends "0AFF".
    case WE_TYPE_HEX: {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      if (n == 0) return WE_CONVERT_OK;
      uint64_t doubled = 0;
      if (we_size_mul_overflows(n, 2, &doubled) ||
          !UTF8String_assertCapacity(&out->text, out->text.length + doubled + 1)) {
        return WE_CONVERT_NO_MEMORY;
      }
      for (size_t i = 0; i < n; ++i) {
        char pair[2] = {kDigits[b[i] >> 4], kDigits[b[i] & 15]};
        if (!UTF8String_pushText(&out->text, pair, 2)) return WE_CONVERT_NO_MEMORY;
      }
      return WE_CONVERT_OK;
    }
    // The two signed 16-bit halves are printed back to back in decimal: big-endian 00 01 00 02
    // gives "12", and 00 01 FF FE gives "1-2".
    case WE_TYPE_BIG_INT:
      if (n < 4) {
        *reason = kShortField;
        return WE_CONVERT_FAILED;
      }
      return push_format(out, "%d%d", read_int16(b, big_endian), read_int16(b + 2, big_endian), true);
    // The value becomes the bytes form even when the field is empty.
    case WE_TYPE_BYTES:
      out->is_bytes = true;
      if (n == 0) return WE_CONVERT_OK;
      out->bytes = static_cast<uint8_t*>(we_malloc(n));
      if (!out->bytes) return WE_CONVERT_NO_MEMORY;
      std::memcpy(out->bytes, b, n);
      out->length = n;
      return WE_CONVERT_OK;
    // Only the first byte counts: any nonzero byte gives "1".
    case WE_TYPE_BOOL:
      if (n < 1) {
        *reason = kShortField;
        return WE_CONVERT_FAILED;
      }
      return push_text(out, reinterpret_cast<const uint8_t*>(b[0] ? "1" : "0"), 1);
    case WE_TYPE_USER_INFO:
      return push_utf8(out, b, n, reason);
    // The field holds hexadecimal text, which is printed in decimal: the bytes "1F" give "31".
    case WE_TYPE_DEC: {
      long long number = 0;
      int status = read_hex_number(b, n, &number, reason);
      if (status != WE_CONVERT_OK) return status;
      return push_format(out, "%lld", number, 0, false);
    }
    // Keeps the first limit bytes: "ABCDE" with limit 3 gives "ABC". A negative limit, or one of
    // at least n, keeps everything. A cut inside a multi-byte character fails as text_not_utf8.
    case WE_TYPE_LEFT:
      if (limit >= 0 && static_cast<uint64_t>(limit) < n) n = static_cast<size_t>(limit);
      return push_utf8(out, b, n, reason);
    // Keeps the last limit bytes: "ABCDE" with limit 2 gives "DE".
    case WE_TYPE_RIGHT:
      if (limit >= 0 && static_cast<uint64_t>(limit) < n) {
        b += n - static_cast<size_t>(limit);
        n = static_cast<size_t>(limit);
      }
      return push_utf8(out, b, n, reason);
  }
  // Unreachable for a registered type; treated as a field the type cannot hold.
  *reason = kShortField;
  return WE_CONVERT_FAILED;
}

// Empty pieces between separators are skipped, so "hex|(left:4)" gives the steps hex and left:4,
// and "()" gives no steps. More steps than capacity fail as wrong_type, and *count_out is set only
// on success.
int we_fc_parse(const char* text, size_t length, we_fc_step* steps, size_t capacity, size_t* count_out,
                const char** reason) {
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < length && !is_separator(text[i])) ++i;
    if (count >= capacity) {
      *reason = kWrongType;
      return 1;
    }
    if (parse_step(text + start, i - start, &steps[count], reason) != 0) return 1;
    ++count;
  }
  *count_out = count;
  return 0;
}

int we_fc_apply(const we_fc_step* steps, size_t count, const we_dynamics* list, uint8_t left_padding,
                uint8_t right_padding, bool big_endian, we_value* value, const char** reason) {
  // On failure the value keeps the previous step's result, which the caller still owns and must
  // release.
  for (size_t s = 0; s < count; ++s) {
    const we_fc_step* step = &steps[s];
    int64_t limit = -1;
    if (step->has_parameter && !step->is_dynamic) limit = step->parameter;
    // A dynamic parameter uses the first byte of its entry as the limit, so an entry holding 04
    // limits to 4; a missing or empty entry fails as dynamic_unresolved.
    if (step->has_parameter && step->is_dynamic) {
      size_t length = 0;
      const uint8_t* data = we_dynamics_get(list, step->dynamic_name, &length);
      if (!data || length == 0) {
        *reason = kDynamicUnresolved;
        return WE_CONVERT_FAILED;
      }
      limit = data[0];
    }
    we_value fresh;
    we_value_init(&fresh);
    // Each step reads the active form of the current value, so a bytes result can feed a text
    // type.
    const uint8_t* input = value->is_bytes ? value->bytes : value->text.data;
    size_t input_length = value->is_bytes ? value->length : value->text.length;
    int status =
        we_convert(step->type, input, input_length, left_padding, right_padding, big_endian, limit, &fresh, reason);
    if (status != WE_CONVERT_OK) {
      we_value_destroy(&fresh);
      return status;
    }
    // The old value is released only after the conversion succeeds; the assignment then moves
    // ownership, and fresh is not destroyed afterwards.
    we_value_destroy(value);
    *value = fresh;
    // Any step with a limit truncates its result, not just Left and Right: "hex:4" on
    // {0x12,0x34,0x56} yields "123456" and then "1234". Bytes only get a shorter length, while
    // text is terminated again and checked once more, since the cut may split a UTF-8 character.
    if (limit < 0) continue;
    size_t cut = static_cast<size_t>(limit);
    if (value->is_bytes && value->length > cut) {
      value->length = cut;
    } else if (!value->is_bytes && value->text.length > cut) {
      value->text.length = cut;
      value->text.data[cut] = 0;
      if (cut > 0 && !we_utf8_validate(value->text.data, cut)) {
        *reason = kTextNotUtf8;
        return WE_CONVERT_FAILED;
      }
    }
  }
  return WE_CONVERT_OK;
}
