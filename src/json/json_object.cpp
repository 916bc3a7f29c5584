/*
 * JSON objects as an owned, growable block of key/value pairs kept in insertion order, looked up
 * by a linear scan. Appends copy the key text and move or copy the value in; setValue replaces the
 * value of an existing key and fails when the key is absent. Parsing works like array parsing:
 * pairs gather on a per-thread stack shared by nested calls and move into a heap object after the
 * closing brace, and a failure wipes the pairs gathered at that level. The wipe variants clear
 * pair contents before freeing them, for values that may hold secrets.
 */
#include "json/json_object.h"

#include <sodium.h>

#include <cstring>

#include "foundation/alloc.h"
#include "json/json_pair.h"
#include "json/parse_stack.h"

namespace {

bool reserve_one(JsonObject* object) {
  if (object->count < object->capacity) return true;
  // Same doubling as for arrays: capacity 0 starts at 1, and 2 with count 2 becomes 4.
  size_t capacity = object->capacity ? object->capacity : 1;
  while (capacity < object->count + 1) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity <<= 1;
  }
  uint64_t bytes = 0;
  if (we_size_mul_overflows(capacity, sizeof(JsonPair), &bytes)) return false;
  auto* pairs = static_cast<JsonPair*>(we_realloc(object->pairs, bytes));
  if (!pairs) return false;
  object->pairs = pairs;
  object->capacity = capacity;
  return true;
}

const JsonPair* find(const JsonObject* object, const char* key) {
  for (size_t i = 0; i < object->count; ++i) {
    // The first match wins; parsing does not refuse duplicate keys, so a later pair with the same
    // key is never found here.
    if (UTF8String_matches(&object->pairs[i].key, key)) return &object->pairs[i];
  }
  return nullptr;
}

}  // namespace

void JsonObject_init(JsonObject* object) {
  object->count = 0;
  object->capacity = 0;
  object->pairs = nullptr;
}

void JsonObject_destroy(JsonObject* object) {
  for (size_t i = 0; i < object->count; ++i) JsonPair_destroy(&object->pairs[i]);
  we_free(object->pairs);
  JsonObject_init(object);
}

void JsonObject_free(JsonObject* object) {
  if (!object) return;
  JsonObject_destroy(object);
  we_free(object);
}

void JsonObject_wipeAndFree(JsonObject* object) {
  if (!object) return;
  // JsonObject_wipe already destroys the pairs, so only the shell is left to free.
  JsonObject_wipe(object);
  we_free(object);
}

void JsonObject_wipe(JsonObject* object) {
  for (size_t i = 0; i < object->count; ++i) JsonPair_wipe(&object->pairs[i]);
  // Each pair's contents are cleared first; the destroy then frees them and the block.
  JsonObject_destroy(object);
}

bool JsonObject_copy(JsonObject* dst, const JsonObject* src) {
  JsonObject_init(dst);
  if (src->count == 0) return true;
  uint64_t bytes = 0;
  if (we_size_mul_overflows(src->count, sizeof(JsonPair), &bytes)) return false;
  dst->pairs = static_cast<JsonPair*>(we_malloc(bytes));
  if (!dst->pairs) return false;
  dst->capacity = src->count;
  for (size_t i = 0; i < src->count; ++i) {
    if (!JsonPair_copy(&dst->pairs[i], &src->pairs[i])) {
      // The source may hold secrets, so the part already copied is wiped, not just freed.
      JsonObject_wipe(dst);
      return false;
    }
    dst->count = i + 1;
  }
  return true;
}

bool JsonObject_appendMove(JsonObject* object, const char* key, JsonValue* value) {
  UTF8String copy;
  UTF8String_init(&copy);
  // The key is copied before room is reserved, so a failure at either step leaves the object
  // unchanged and the value still the caller's.
  if (!UTF8String_pushText(&copy, key, 0)) return false;
  if (!reserve_one(object)) {
    UTF8String_destroy(&copy);
    return false;
  }
  JsonPair& pair = object->pairs[object->count++];
  pair.key = copy;
  pair.value = *value;
  // The source value is reset because the pair now owns its storage.
  JsonValue_init(value);
  return true;
}

bool JsonObject_appendString(JsonObject* object, const char* key, const char* text, size_t length) {
  // Zero length with text means the length is measured with strlen.
  if (length == 0 && text) length = std::strlen(text);
  JsonValue value;
  if (!JsonValue_setString(&value, text, length)) return false;
  if (!JsonObject_appendMove(object, key, &value)) {
    JsonValue_destroy(&value);
    return false;
  }
  return true;
}

bool JsonObject_appendKeyValue(JsonObject* object, const char* key, const JsonValue* value) {
  JsonValue copy;
  if (!JsonValue_copy(&copy, value)) return false;
  if (!JsonObject_appendMove(object, key, &copy)) {
    JsonValue_destroy(&copy);
    return false;
  }
  return true;
}

bool JsonObject_appendPair(JsonObject* object, const JsonPair* pair) {
  JsonPair copy;
  // Both the key and the value are copied, so the object never shares storage with the caller's
  // pair.
  if (!JsonPair_copy(&copy, pair)) return false;
  if (!reserve_one(object)) {
    JsonPair_destroy(&copy);
    return false;
  }
  object->pairs[object->count++] = copy;
  return true;
}

bool JsonObject_getValue(const JsonObject* object, JsonValue* out, const char* key) {
  const JsonPair* pair = find(object, key);
  if (!pair) return false;
  *out = pair->value;
  return true;
}

bool JsonObject_getFirstValue(const JsonObject* object, JsonValue* out) {
  if (object->count == 0) return false;
  *out = object->pairs[0].value;
  return true;
}

bool JsonObject_setValue(JsonObject* object, const char* key, const JsonValue* value) {
  auto* pair = const_cast<JsonPair*>(find(object, key));
  if (!pair) return false;
  // The copy is made before the old value is destroyed, so a failed copy leaves the old value in
  // place.
  JsonValue copy;
  if (!JsonValue_copy(&copy, value)) return false;
  JsonValue_destroy(&pair->value);
  pair->value = copy;
  return true;
}

bool JsonObject_parse(JsonObject** out, JsonByteStream* stream) {
  return JsonObject_parseDepth(out, stream, 1);
}

bool JsonObject_parseDepth(JsonObject** out, JsonByteStream* stream, int depth) {
  // A separate per-thread stack of pairs, shared by nested object parses through their base index.
  static thread_local we_json_parse_stack<JsonPair> stack;
  *out = nullptr;
  uint8_t c;
  if (depth > WE_JSON_MAX_DEPTH || !JsonByteStream_peek(stream, &c) || c != '{') return false;
  JsonByteStream_skip(stream, 1);
  const size_t base = stack.count;
  auto fail = [&] {
    stack.unwind_to(base, JsonPair_wipe);
    return false;
  };
  if (!JsonByteStream_skipWhitespace(stream)) return fail();
  // Reading *cursor is in range because skipWhitespace returned true, meaning a byte remains.
  if (*stream->cursor == '}') {
    JsonByteStream_skip(stream, 1);
  } else {
    for (;;) {
      JsonPair pair;
      // The pair's value is parsed at depth + 1, so the nesting limit counts objects and arrays
      // alike.
      if (!JsonPair_parseInto(&pair, stream, depth + 1)) return fail();
      if (!stack.push(pair)) {
        JsonPair_wipe(&pair);
        return fail();
      }
      if (!JsonByteStream_read(stream, &c, 1)) return fail();
      if (c == '}') break;
      if (c != ',') return fail();
    }
  }
  auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (!object) return fail();
  JsonObject_init(object);
  if (!stack.take_from(base, &object->pairs, &object->count)) {
    we_free(object);
    return fail();
  }
  // Capacity equals count, so the next append reallocates.
  object->capacity = object->count;
  *out = object;
  return true;
}

bool JsonObject_toString(const JsonObject* object, UTF8String* text) {
  if (!UTF8String_pushByte(text, '{')) return false;
  for (size_t i = 0; i < object->count; ++i) {
    if (i && !UTF8String_pushByte(text, ',')) return false;
    // Pairs are written in insertion order with commas between them and no spaces.
    if (!JsonPair_toString(&object->pairs[i], text)) return false;
  }
  return UTF8String_pushByte(text, '}');
}
