/*
 * JSON arrays as a counted, growable block of JsonValue items owned by the array. Values are moved
 * in after reserve_one has made room. Copies and the append helpers build a value first and
 * destroy it if the move fails. Parsing gathers items on a per-thread stack shared by every
 * nesting level and moves them into a new heap array only after the closing bracket; on error the
 * items of that level are wiped off the stack. toString writes compact text with no spaces.
 */
#include "json/json_array.h"

#include "foundation/alloc.h"
#include "json/parse_stack.h"

namespace {

// Room for one more item: capacity becomes the smallest power of two above count.
bool reserve_one(JsonArray* array) {
  if (array->count < array->capacity) return true;
  // Capacity doubles from its current value: 4 with count 4 becomes 8, and 0 starts at 1.
  size_t capacity = array->capacity ? array->capacity : 1;
  while (capacity < array->count + 1) {
    // Stops before the shift would wrap size_t.
    if (capacity > SIZE_MAX / 2) return false;
    capacity <<= 1;
  }
  uint64_t bytes = 0;
  if (we_size_mul_overflows(capacity, sizeof(JsonValue), &bytes)) return false;
  auto* items = static_cast<JsonValue*>(we_realloc(array->items, bytes));
  // items is replaced only on success, so a failed growth leaves the array as it was.
  if (!items) return false;
  array->items = items;
  array->capacity = capacity;
  return true;
}

}  // namespace

void JsonArray_init(JsonArray* array) {
  array->count = 0;
  array->capacity = 0;
  array->items = nullptr;
}

void JsonArray_destroy(JsonArray* array) {
  for (size_t i = 0; i < array->count; ++i) JsonValue_destroy(&array->items[i]);
  we_free(array->items);
  // Resetting leaves the array empty and ready for reuse.
  JsonArray_init(array);
}

bool JsonArray_copy(JsonArray* dst, const JsonArray* src) {
  JsonArray_init(dst);
  if (src->count == 0) return true;
  uint64_t bytes = 0;
  if (we_size_mul_overflows(src->count, sizeof(JsonValue), &bytes)) return false;
  dst->items = static_cast<JsonValue*>(we_malloc(bytes));
  if (!dst->items) return false;
  // Capacity is exactly count, and count rises only after each item is copied, so cleanup touches
  // only copied items.
  dst->capacity = src->count;
  for (size_t i = 0; i < src->count; ++i) {
    if (!JsonValue_copy(&dst->items[i], &src->items[i])) {
      // The source may hold secrets (a bundle's APDUs), so the part already copied is wiped, not just freed.
      for (size_t j = 0; j < dst->count; ++j) JsonValue_wipe(&dst->items[j]);
      JsonArray_destroy(dst);
      return false;
    }
    dst->count = i + 1;
  }
  return true;
}

bool JsonArray_appendMove(JsonArray* array, JsonValue* value) {
  if (!reserve_one(array)) return false;
  // Copying the struct hands over ownership; the source is reset so the caller's destroy cannot
  // free what the array now holds.
  array->items[array->count++] = *value;
  JsonValue_init(value);
  return true;
}

bool JsonArray_append(JsonArray* array, const JsonValue* value) {
  JsonValue copy;
  if (!JsonValue_copy(&copy, value)) return false;
  if (!JsonArray_appendMove(array, &copy)) {
    JsonValue_destroy(&copy);
    return false;
  }
  return true;
}

bool JsonArray_appendString(JsonArray* array, const char* text, size_t length) {
  // Zero length with text means the length is measured up to the NUL; null text is passed on with
  // length 0.
  if (length == 0 && text) {
    while (text[length]) ++length;
  }
  JsonValue value;
  if (!JsonValue_setString(&value, text, length)) return false;
  if (!JsonArray_appendMove(array, &value)) {
    JsonValue_destroy(&value);
    return false;
  }
  return true;
}

bool JsonArray_appendBytes(JsonArray* array, const uint8_t* bytes, size_t length) {
  // Builds the nested array first: the bytes 0x01, 0xFF become a single item [1,255].
  JsonArray numbers;
  JsonArray_init(&numbers);
  if (length) {
    uint64_t size = 0;
    if (we_size_mul_overflows(length, sizeof(JsonValue), &size)) return false;
    numbers.items = static_cast<JsonValue*>(we_malloc(size));
    if (!numbers.items) return false;
    numbers.capacity = length;
    for (size_t i = 0; i < length; ++i) {
      if (!JsonValue_setInteger(&numbers.items[i], bytes[i])) {
        JsonArray_destroy(&numbers);
        return false;
      }
      numbers.count = i + 1;
    }
  }
  JsonValue item;
  if (!JsonValue_adoptArray(&item, &numbers)) {
    JsonArray_destroy(&numbers);
    return false;
  }
  if (!JsonArray_appendMove(array, &item)) {
    JsonValue_destroy(&item);
    return false;
  }
  return true;
}

bool JsonArray_parse(JsonArray** out, JsonByteStream* stream) {
  return JsonArray_parseDepth(out, stream, 1);
}

bool JsonArray_parseDepth(JsonArray** out, JsonByteStream* stream, int depth) {
  // One stack per thread is shared by all nested calls; base marks where this level's items start,
  // so inner levels push and take only above it.
  static thread_local we_json_parse_stack<JsonValue> stack;
  *out = nullptr;
  uint8_t c;
  // Each nested value is parsed at depth + 1, so nesting deeper than WE_JSON_MAX_DEPTH is refused.
  if (depth > WE_JSON_MAX_DEPTH || !JsonByteStream_peek(stream, &c) || c != '[') return false;
  JsonByteStream_skip(stream, 1);
  const size_t base = stack.count;
  auto fail = [&] {
    stack.unwind_to(base, JsonValue_wipe);
    return false;
  };
  if (!JsonByteStream_skipWhitespace(stream)) return fail();
  // Reading *cursor is in range because skipWhitespace returned true, meaning a byte remains.
  if (*stream->cursor == ']') {
    JsonByteStream_skip(stream, 1);
  } else {
    for (;;) {
      // Parsed into a local: a nested container may move the stack.
      JsonValue item;
      if (!JsonValue_parseDepth(&item, stream, depth + 1)) return fail();
      if (!stack.push(item)) {
        JsonValue_wipe(&item);
        return fail();
      }
      // The byte right after each item must be ',' or ']'.
      if (!JsonByteStream_read(stream, &c, 1)) return fail();
      if (c == ']') break;
      if (c != ',') return fail();
    }
  }
  auto* array = static_cast<JsonArray*>(we_malloc(sizeof(JsonArray)));
  if (!array) return fail();
  JsonArray_init(array);
  // If take_from fails, the empty shell is freed before fail() unwinds this level's items.
  if (!stack.take_from(base, &array->items, &array->count)) {
    we_free(array);
    return fail();
  }
  // Capacity equals count, so the next append reallocates.
  array->capacity = array->count;
  *out = array;
  return true;
}

bool JsonArray_toString(const JsonArray* array, UTF8String* text) {
  if (!UTF8String_pushByte(text, '[')) return false;
  for (size_t i = 0; i < array->count; ++i) {
    // A comma comes before every item after the first, giving output such as [1,2].
    if (i && !UTF8String_pushByte(text, ',')) return false;
    if (!JsonValue_toString(&array->items[i], text)) return false;
  }
  return UTF8String_pushByte(text, ']');
}
