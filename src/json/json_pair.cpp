/*
 * Holds one object member, a key string and its value, and handles its lifecycle, deep copy,
 * parsing of a "key": value member from a byte stream, and compact writing. Wipe zeroes the key
 * buffer before freeing it and wipes the value recursively. Parsing calls wipe on any failure, so
 * a half-read key is zeroed rather than left in freed memory.
 */
#include "json/json_pair.h"

#include <sodium.h>

#include "json/json_string.h"

void JsonPair_init(JsonPair* pair) {
  UTF8String_init(&pair->key);
  JsonValue_init(&pair->value);
}

void JsonPair_destroy(JsonPair* pair) {
  UTF8String_destroy(&pair->key);
  // The key is re-initialised after being freed so the pair is left empty and can be reused.
  UTF8String_init(&pair->key);
  JsonValue_destroy(&pair->value);
}

void JsonPair_wipe(JsonPair* pair) {
  if (pair->key.data && pair->key.capacity) sodium_memzero(pair->key.data, pair->key.capacity);
  UTF8String_destroy(&pair->key);
  UTF8String_init(&pair->key);
  JsonValue_wipe(&pair->value);
}

bool JsonPair_copy(JsonPair* dst, const JsonPair* src) {
  JsonPair_init(dst);
  if (!UTF8String_copy(&dst->key, &src->key)) return false;
  if (!JsonValue_copy(&dst->value, &src->value)) {
    JsonPair_wipe(dst);
    return false;
  }
  return true;
}

bool JsonPair_parseInto(JsonPair* pair, JsonByteStream* stream, int depth) {
  JsonPair_init(pair);
  uint8_t c;
  bool ok = JsonByteStream_skipWhitespace(stream) && JsonString_parseInto(&pair->key, stream) &&
            JsonByteStream_skipWhitespace(stream) && JsonByteStream_read(stream, &c, 1) && c == ':' &&
            JsonValue_parseDepth(&pair->value, stream, depth);
  if (!ok) JsonPair_wipe(pair);
  return ok;
}

bool JsonPair_toString(const JsonPair* pair, UTF8String* text) {
  return JsonString_toString(&pair->key, text) && UTF8String_pushByte(text, ':') &&
         JsonValue_toString(&pair->value, text);
}
