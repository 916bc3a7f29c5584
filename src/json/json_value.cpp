/*
 * Implements the tagged JSON value: a kind plus one heap-owned payload pointer for strings,
 * numbers, arrays and objects, while null, true and false carry none. Most builders and parsers
 * first reset the value to null and attach a payload only once it is complete. JsonValue_parse
 * reads a whole document and rejects trailing text, recursing through JsonValue_parseDepth into
 * the string, array, object and number readers. Destroy frees the payload tree; wipe also zeroes
 * string buffers first, and the parse paths use it on failure.
 */
#include "json/json_value.h"

#include <sodium.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/alloc.h"
#include "json/json_array.h"
#include "json/json_object.h"
#include "json/json_string.h"

namespace {

constexpr size_t kMaxNumberText = 256;
// Not every integer beyond 2^53 is representable as a double, so toIntegral refuses whole reals
// past this bound; the bound also keeps the int64 cast defined.
constexpr double kIntegralLimit = 9007199254740992.0;  // 2^53

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// Bytes allowed right after a number; anything else, such as the letter in "12a", makes
// JsonValue_parseNumber fail.
bool is_value_end(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}';
}

UTF8String* new_string() {
  auto* s = static_cast<UTF8String*>(we_malloc(sizeof(UTF8String)));
  if (s) UTF8String_init(s);
  return s;
}

// The number block is allocated before the kind is set, so on allocation failure the value remains
// null.
bool set_number(JsonValue* value, bool is_integer, int64_t integer, double real) {
  auto* number = static_cast<JsonNumber*>(we_malloc(sizeof(JsonNumber)));
  if (!number) return false;
  number->is_integer = is_integer;
  number->integer = is_integer ? integer : 0;
  number->real = real;
  value->kind = JSON_NUMBER;
  value->number = number;
  return true;
}

// Decimal digits of a signed 64-bit value, as "%lld" writes them.
bool push_int64(UTF8String* text, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  // Negating in unsigned arithmetic keeps INT64_MIN defined: -9223372036854775808 gives magnitude
  // 9223372036854775808, which int64 cannot hold.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--at = '-';
  return UTF8String_pushText(text, at, static_cast<size_t>(end - at));
}

bool match_word(JsonByteStream* stream, const char* word, size_t length) {
  if (stream->remaining < length || std::memcmp(stream->cursor, word, length) != 0) return false;
  return JsonByteStream_skip(stream, length);
}

// Zeroes the whole capacity rather than just the length, because bytes past the length may still
// hold earlier content; the struct itself is not freed.
void wipe_string(UTF8String* s) {
  if (s->data && s->capacity) sodium_memzero(s->data, s->capacity);
  UTF8String_destroy(s);
}

}  // namespace

void JsonValue_init(JsonValue* value) {
  value->kind = JSON_NULL;
  value->payload = nullptr;
}

void JsonValue_destroy(JsonValue* value) {
  switch (value->kind) {
    case JSON_STRING:
      UTF8String_destroy(value->string);
      we_free(value->string);
      break;
    case JSON_NUMBER:
      we_free(value->number);
      break;
    case JSON_ARRAY:
      JsonArray_destroy(value->array);
      we_free(value->array);
      break;
    case JSON_OBJECT:
      JsonObject_destroy(value->object);
      we_free(value->object);
      break;
    default:
      break;
  }
  // Resetting to null makes a destroyed value reusable and a second destroy harmless.
  JsonValue_init(value);
}

// Strings are zeroed, freed and reset here, then return early. Each array item is wiped, which
// resets it to null, so the closing destroy frees only the item block and the array. Objects rely
// on JsonObject_wipe for their pairs.
void JsonValue_wipe(JsonValue* value) {
  switch (value->kind) {
    case JSON_STRING:
      wipe_string(value->string);
      we_free(value->string);
      JsonValue_init(value);
      return;
    case JSON_ARRAY:
      for (size_t i = 0; i < value->array->count; ++i) JsonValue_wipe(&value->array->items[i]);
      break;
    case JSON_OBJECT:
      JsonObject_wipe(value->object);
      break;
    default:
      break;
  }
  JsonValue_destroy(value);
}

void JsonValue_free(JsonValue* value) {
  if (!value) return;
  JsonValue_destroy(value);
  we_free(value);
}

void JsonValue_wipeAndFree(JsonValue* value) {
  if (!value) return;
  JsonValue_wipe(value);
  we_free(value);
}

// dst is reset first, and a payload is attached only after its deep copy succeeds, so on failure
// dst is null.
bool JsonValue_copy(JsonValue* dst, const JsonValue* src) {
  JsonValue_init(dst);
  switch (src->kind) {
    case JSON_STRING: {
      UTF8String* s = new_string();
      if (!s) return false;
      if (!UTF8String_copy(s, src->string)) {
        we_free(s);
        return false;
      }
      dst->kind = JSON_STRING;
      dst->string = s;
      return true;
    }
    case JSON_NUMBER:
      return set_number(dst, src->number->is_integer, src->number->integer, src->number->real);
    case JSON_ARRAY: {
      auto* a = static_cast<JsonArray*>(we_malloc(sizeof(JsonArray)));
      if (!a) return false;
      if (!JsonArray_copy(a, src->array)) {
        we_free(a);
        return false;
      }
      dst->kind = JSON_ARRAY;
      dst->array = a;
      return true;
    }
    case JSON_OBJECT: {
      auto* o = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
      if (!o) return false;
      if (!JsonObject_copy(o, src->object)) {
        we_free(o);
        return false;
      }
      dst->kind = JSON_OBJECT;
      dst->object = o;
      return true;
    }
    case JSON_FALSE:
    case JSON_TRUE:
      dst->kind = src->kind;
      return true;
    default:
      return true;
  }
}

// Kinds must match, so true against false is unequal. Objects compare pair by pair in order, so
// {"a":1,"b":2} and {"b":2,"a":1} are unequal. An integer against a real falls back to the reals,
// and integers store their double, so 1 equals 1.0.
bool JsonValue_equals(const JsonValue* a, const JsonValue* b) {
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case JSON_STRING:
      return UTF8String_equals(a->string, b->string);
    case JSON_NUMBER:
      if (a->number->is_integer && b->number->is_integer) return a->number->integer == b->number->integer;
      return a->number->real == b->number->real;  // NaN equals nothing
    case JSON_ARRAY: {
      if (a->array->count != b->array->count) return false;
      for (size_t i = 0; i < a->array->count; ++i) {
        if (!JsonValue_equals(&a->array->items[i], &b->array->items[i])) return false;
      }
      return true;
    }
    case JSON_OBJECT: {
      if (a->object->count != b->object->count) return false;
      for (size_t i = 0; i < a->object->count; ++i) {
        const JsonPair& p = a->object->pairs[i];
        const JsonPair& q = b->object->pairs[i];
        if (!UTF8String_equals(&p.key, &q.key) || !JsonValue_equals(&p.value, &q.value)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

bool JsonValue_isInteger(const JsonValue* value) {
  return value->kind == JSON_NUMBER && value->number->is_integer;
}

bool JsonValue_toInt64(const JsonValue* value, int64_t* out) {
  if (!JsonValue_isInteger(value)) return false;
  *out = value->number->integer;
  return true;
}

// A whole real such as 3.0 gives 3; 2.5, NaN, infinities and magnitudes beyond 2^53 fail.
bool JsonValue_toIntegral(const JsonValue* value, int64_t* out) {
  if (value->kind != JSON_NUMBER) return false;
  if (value->number->is_integer) {
    *out = value->number->integer;
    return true;
  }
  double real = value->number->real;
  if (std::isnan(real) || real != std::trunc(real) || real > kIntegralLimit || real < -kIntegralLimit) return false;
  *out = static_cast<int64_t>(real);
  return true;
}

bool JsonValue_parse(JsonValue** out, bool allocate, JsonByteStream* stream) {
  JsonValue* value = nullptr;
  if (allocate) {
    *out = nullptr;
    value = static_cast<JsonValue*>(we_malloc(sizeof(JsonValue)));
    if (!value) return false;
  } else {
    value = *out;
    if (!value) return false;
  }
  JsonValue_init(value);
  // skipWhitespace reports whether a byte remains, so the first call rejects an empty or blank
  // document and the last rejects any text after the value. The top level starts at depth 1.
  bool ok = JsonByteStream_skipWhitespace(stream) && JsonValue_parseDepth(value, stream, 1) &&
            !JsonByteStream_skipWhitespace(stream);
  if (!ok) {
    JsonValue_wipe(value);  // a half-read key record must not linger in freed memory
    if (allocate) we_free(value);
    return false;
  }
  if (allocate) *out = value;
  return true;
}

bool JsonValue_parseDepth(JsonValue* value, JsonByteStream* stream, int depth) {
  JsonValue_init(value);
  uint8_t c;
  if (!JsonByteStream_skipWhitespace(stream) || !JsonByteStream_peek(stream, &c)) return false;
  bool ok = false;
  // The first byte picks the reader; the array and object parsers receive this level's depth as it
  // is.
  switch (c) {
    case '"': {
      UTF8String* s = new_string();
      if (!s) return false;
      if (!JsonString_parseInto(s, stream)) {
        wipe_string(s);
        we_free(s);
        return false;
      }
      value->kind = JSON_STRING;
      value->string = s;
      ok = true;
      break;
    }
    case '[': {
      JsonArray* a = nullptr;
      if (!JsonArray_parseDepth(&a, stream, depth)) return false;
      value->kind = JSON_ARRAY;
      value->array = a;
      ok = true;
      break;
    }
    case '{': {
      JsonObject* o = nullptr;
      if (!JsonObject_parseDepth(&o, stream, depth)) return false;
      value->kind = JSON_OBJECT;
      value->object = o;
      ok = true;
      break;
    }
    case 't':
      // The comma expression sets the kind only when the word matched; on a mismatch the value
      // stays null.
      ok = match_word(stream, "true", 4) && (value->kind = JSON_TRUE, true);
      break;
    case 'f':
      ok = match_word(stream, "false", 5) && (value->kind = JSON_FALSE, true);
      break;
    case 'n':
      // No kind change is needed, since the value was reset to JSON_NULL above.
      ok = match_word(stream, "null", 4);
      break;
    default:
      if (c == '-' || is_digit(c)) ok = JsonValue_parseNumber(value, stream);
      break;
  }
  if (!ok) return false;
  // A value must be followed by a separator, a closing bracket or the end: "truex" and "1 2" are not JSON.
  if (JsonByteStream_skipWhitespace(stream)) {
    c = *stream->cursor;
    if (c != ',' && c != ']' && c != '}') {
      // A string or container already built is wiped, so its text is zeroed before the value
      // returns to null.
      JsonValue_wipe(value);
      return false;
    }
  }
  return true;
}

bool JsonValue_parseNumber(JsonValue* value, JsonByteStream* stream) {
  JsonValue_init(value);
  const uint8_t* p = stream->cursor;
  const uint8_t* end = p + stream->remaining;
  const uint8_t* start = p;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  // A digit must follow the optional minus, so "-" and "-x" fail.
  if (p >= end || !is_digit(*p)) return false;
  // Integer digits, accumulated while they fit.
  uint64_t magnitude = 0;
  bool fits = true;
  // A leading zero ends the integer part, so "012" stops after the 0 and then fails the end-byte
  // check below.
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p)) {
      uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Once the magnitude overflows 64 bits, fits goes false and later digits are only skipped;
      // such a number is read by strtod below.
      if (fits &&
          (__builtin_mul_overflow(magnitude, 10, &magnitude) || __builtin_add_overflow(magnitude, digit, &magnitude))) {
        fits = false;
      }
      ++p;
    }
  }
  // A fraction or exponent makes the number real even when it is whole: "1.0" and "1e2" become
  // reals.
  bool integral = true;
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p >= end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && !is_value_end(*p)) return false;
  size_t length = static_cast<size_t>(p - start);
  // Longer texts are refused so the copy into the stack buffer below cannot overrun it.
  if (length > kMaxNumberText) return false;

  if (integral && fits) {
    constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX);
    if (!negative && magnitude <= kMaxMagnitude) {
      if (!set_number(value, true, static_cast<int64_t>(magnitude), static_cast<double>(magnitude))) return false;
      return JsonByteStream_skip(stream, length);
    }
    if (negative && magnitude <= kMaxMagnitude + 1) {
      // A negative magnitude may be one above INT64_MAX: "-9223372036854775808" maps straight to
      // INT64_MIN, since negating that magnitude as int64 would overflow.
      int64_t integer = magnitude == kMaxMagnitude + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
      if (!set_number(value, true, integer, static_cast<double>(integer))) return false;
      return JsonByteStream_skip(stream, length);
    }
  }
  // Reals and out-of-range integers go through strtod on a NUL-terminated copy;
  // "18446744073709551616" becomes the real 1.8446744073709552e19.
  char text[kMaxNumberText + 1];
  std::memcpy(text, start, length);
  text[length] = '\0';
  char* parsed_end = nullptr;
  errno = 0;
  double real = std::strtod(text, &parsed_end);
  // ERANGE rejects magnitudes beyond a double, such as 1e400, and strtod must consume the whole
  // scanned text.
  if (errno == ERANGE || parsed_end != text + length) return false;
  if (!set_number(value, false, 0, real)) return false;
  return JsonByteStream_skip(stream, length);
}

bool JsonValue_toString(const JsonValue* value, UTF8String* text) {
  switch (value->kind) {
    case JSON_STRING:
      return JsonString_toString(value->string, text);
    case JSON_NUMBER: {
      if (value->number->is_integer) return push_int64(text, value->number->integer);
      char digits[32];
      // %.17g keeps enough digits for a double to read back to the same value; a whole real such
      // as 2.0 prints as "2" and reads back as an integer.
      int n = std::snprintf(digits, sizeof digits, "%.17g", value->number->real);
      return n > 0 && static_cast<size_t>(n) < sizeof digits &&
             UTF8String_pushText(text, digits, static_cast<size_t>(n));
    }
    case JSON_FALSE:
      return UTF8String_pushText(text, "false", 5);
    case JSON_TRUE:
      return UTF8String_pushText(text, "true", 4);
    case JSON_ARRAY:
      return JsonArray_toString(value->array, text);
    case JSON_OBJECT:
      return JsonObject_toString(value->object, text);
    default:
      return UTF8String_pushText(text, "null", 4);
  }
}

// Unlike JsonObject_appendString, length 0 means an empty string here, and text is not read.
bool JsonValue_setString(JsonValue* value, const char* text, size_t length) {
  JsonValue_init(value);
  UTF8String* s = new_string();
  if (!s) return false;
  if (length && !UTF8String_pushText(s, text, length)) {
    we_free(s);
    return false;
  }
  value->kind = JSON_STRING;
  value->string = s;
  return true;
}

bool JsonValue_setInteger(JsonValue* value, int64_t integer) {
  JsonValue_init(value);
  return set_number(value, true, integer, static_cast<double>(integer));
}

bool JsonValue_setReal(JsonValue* value, double real) {
  JsonValue_init(value);
  // Infinity and NaN have no JSON text.
  if (!std::isfinite(real)) return false;
  return set_number(value, false, 0, real);
}

void JsonValue_setBool(JsonValue* value, bool truth) {
  value->kind = truth ? JSON_TRUE : JSON_FALSE;
  value->payload = nullptr;
}

// An empty array is built on the stack and adopted, so it takes the same path as a moved array.
bool JsonValue_setArray(JsonValue* value) {
  JsonArray empty;
  JsonArray_init(&empty);
  return JsonValue_adoptArray(value, &empty);
}

bool JsonValue_setObject(JsonValue* value) {
  JsonObject empty;
  JsonObject_init(&empty);
  return JsonValue_adoptObject(value, &empty);
}

// The struct is copied shallowly and the source reset, leaving the item block with one owner; when
// allocation fails the source keeps its items.
bool JsonValue_adoptArray(JsonValue* value, JsonArray* array) {
  JsonValue_init(value);
  auto* a = static_cast<JsonArray*>(we_malloc(sizeof(JsonArray)));
  if (!a) return false;
  *a = *array;
  JsonArray_init(array);
  value->kind = JSON_ARRAY;
  value->array = a;
  return true;
}

bool JsonValue_adoptObject(JsonValue* value, JsonObject* object) {
  JsonValue_init(value);
  auto* o = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (!o) return false;
  *o = *object;
  JsonObject_init(object);
  value->kind = JSON_OBJECT;
  value->object = o;
  return true;
}

// Same move for text: the buffer passes to the new heap string, and text is left initialised and
// empty.
bool JsonValue_adoptString(JsonValue* value, UTF8String* text) {
  JsonValue_init(value);
  UTF8String* s = new_string();
  if (!s) return false;
  *s = *text;
  UTF8String_init(text);
  value->kind = JSON_STRING;
  value->string = s;
  return true;
}
