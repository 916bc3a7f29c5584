/*
 * Collects parsed fields as named lists of values and keeps a running length of the JSON text they
 * will produce. Before changing anything, each append works out how much the value, and a new name
 * if there is one, add to that length and refuses with result_too_large when the total would pass
 * WE_PARSE_RESULT_MAX_SIZE. Entries keep insertion order and each name appears once;
 * we_parse_result_to_json copies them into a JSON object. Appends return 0 on success, 2 when too
 * large and 3 when out of memory.
 */
#include "bundle/result.h"

#include <cstring>

#include "foundation/alloc.h"
#include "json/json_array.h"
#include "json/json_object.h"
#include "json/json_pair.h"

namespace {

constexpr const char* kResultTooLarge = "result_too_large";

// JSON text length of a value, or false when the sum overflows.
bool value_size(const we_value* value, uint64_t* out) {
  // The starting 2 covers a byte array's brackets or a string's quotes; bytes are written as
  // comma-separated decimals. Example: bytes 7 and 200 give 2 + 1 + (3 + 1) = 7, the length of
  // [7,200].
  uint64_t size = 2;
  if (value->is_bytes) {
    for (size_t i = 0; i < value->length; ++i) {
      uint8_t b = value->bytes[i];
      uint64_t digits = b < 10 ? 1 : b < 100 ? 2 : 3;
      if (i > 0) ++digits;
      if (we_size_add_overflows(size, digits, &size)) return false;
    }
  } else {
    for (size_t i = 0; i < value->text.length; ++i) {
      uint8_t b = value->text.data[i];
      uint64_t width = 1;
      if (b == '\\' || b == '"' || b == 8 || b == 9 || b == 10 || b == 12 || b == 13) {
        width = 2;
      } else if (b < 32) {
        width = 6;
      }
      if (we_size_add_overflows(size, width, &size)) return false;
    }
  }
  *out = size;
  return true;
}

we_parse_entry* find_entry(we_parse_result* result, const char* name, size_t name_length) {
  for (size_t i = 0; i < result->count; ++i) {
    we_parse_entry* entry = &result->entries[i];
    // A zero-length name matches only another zero-length one, without calling memcmp.
    if (entry->name_length == name_length && (name_length == 0 || std::memcmp(entry->name, name, name_length) == 0)) {
      return entry;
    }
  }
  return nullptr;
}

bool append_value(JsonArray* array, const we_value* value) {
  if (value->is_bytes) return JsonArray_appendBytes(array, value->bytes, value->length);
  return JsonArray_appendString(array, reinterpret_cast<const char*>(value->text.data), value->text.length);
}

// A new entry with an empty array at the end; null when out of memory (the result is then unchanged).
we_parse_entry* add_entry(we_parse_result* result, const char* name, size_t name_length) {
  if (result->count == result->capacity) {
    // Capacity starts at 8 entries and then doubles; both the doubling and the byte size are
    // overflow-checked.
    uint64_t capacity = result->capacity ? 0 : 8;
    if (result->capacity && we_size_mul_overflows(result->capacity, 2, &capacity)) return nullptr;
    uint64_t bytes = 0;
    if (we_size_mul_overflows(capacity, sizeof(we_parse_entry), &bytes)) return nullptr;
    auto* grown = static_cast<we_parse_entry*>(we_realloc(result->entries, bytes));
    if (!grown) return nullptr;
    result->entries = grown;
    result->capacity = capacity;
  }
  uint64_t name_bytes = 0;
  if (we_size_add_overflows(name_length, 1, &name_bytes)) return nullptr;
  auto* copy = static_cast<char*>(we_malloc(name_bytes));
  if (!copy) return nullptr;
  // The copy ends with a NUL, but name_length keeps the true length, so names may hold zero bytes.
  if (name_length) std::memcpy(copy, name, name_length);
  copy[name_length] = 0;
  // The entry sits just past count and is not yet counted; the caller increments count once its
  // first value is stored.
  we_parse_entry* entry = &result->entries[result->count];
  entry->name = copy;
  entry->name_length = name_length;
  JsonArray_init(&entry->values);
  return entry;
}

void drop_last_entry(we_parse_result* result) {
  // Undoes add_entry for the uncounted slot at count.
  we_parse_entry* entry = &result->entries[result->count];
  we_free(entry->name);
  JsonArray_destroy(&entry->values);
}

}  // namespace

void we_parse_result_init(we_parse_result* result) {
  result->count = 0;
  result->capacity = 0;
  result->entries = nullptr;
  // 2 is the length of the empty object's braces.
  result->size = 2;
}

void we_parse_result_destroy(we_parse_result* result) {
  if (!result) return;
  for (size_t i = 0; i < result->count; ++i) {
    we_free(result->entries[i].name);
    JsonArray_destroy(&result->entries[i].values);
  }
  we_free(result->entries);
  // Re-initialising leaves the result ready for reuse.
  we_parse_result_init(result);
}

bool we_parse_result_is_empty(const we_parse_result* result) {
  return result->count == 0;
}

int we_parse_result_append(we_parse_result* result, const char* name, size_t name_length, const we_value* value,
                           const char** reason) {
  uint64_t value_bytes = 0;
  uint64_t growth = 0;
  uint64_t total = 0;
  auto too_large = [&] {
    *reason = kResultTooLarge;
    return 2;
  };
  if (!value_size(value, &value_bytes)) return too_large();
  we_parse_entry* entry = find_entry(result, name, name_length);
  if (entry) {
    // An existing entry grows by the value, plus a comma when its array already holds a value.
    growth = value_bytes + (entry->values.count > 0 ? 1 : 0);
    if (we_size_add_overflows(result->size, growth, &total) || total > WE_PARSE_RESULT_MAX_SIZE) return too_large();
    if (!append_value(&entry->values, value)) return 3;
    result->size = total;
    return 0;
  }
  // A new entry costs its name, 5 characters for quotes, colon and array brackets, the value, and
  // a comma when other entries exist. Example: a first entry ab with byte 7 adds 2 + 5 + 3 = 10,
  // making size 12, the length of {"ab":[[7]]}.
  if (we_size_add_overflows(name_length, 5, &growth) || we_size_add_overflows(growth, value_bytes, &growth) ||
      we_size_add_overflows(growth, result->count > 0 ? 1 : 0, &growth) ||
      we_size_add_overflows(result->size, growth, &total) || total > WE_PARSE_RESULT_MAX_SIZE) {
    return too_large();
  }
  entry = add_entry(result, name, name_length);
  if (!entry) return 3;
  // If the first value cannot be stored, the uncounted entry is freed and count is unchanged.
  if (!append_value(&entry->values, value)) {
    drop_last_entry(result);
    return 3;
  }
  ++result->count;
  result->size = total;
  return 0;
}

int we_parse_result_append_empty(we_parse_result* result, const char* name, size_t name_length) {
  // A name already present is left as it is, which counts as success.
  if (find_entry(result, name, name_length)) return 0;
  uint64_t growth = 0;
  uint64_t total = 0;
  // The cost of a new entry without a value, its array staying []; unlike we_parse_result_append,
  // no reason is set when 2 is returned.
  if (we_size_add_overflows(name_length, 5, &growth) ||
      we_size_add_overflows(growth, result->count > 0 ? 1 : 0, &growth) ||
      we_size_add_overflows(result->size, growth, &total) || total > WE_PARSE_RESULT_MAX_SIZE) {
    return 2;
  }
  if (!add_entry(result, name, name_length)) return 3;
  ++result->count;
  result->size = total;
  return 0;
}

int we_parse_result_to_json(const we_parse_result* result, JsonObject* object) {
  for (size_t i = 0; i < result->count; ++i) {
    const we_parse_entry* entry = &result->entries[i];
    // A borrowed pair: appending copies the key (by its length, so names may hold zero bytes) and the array.
    JsonPair pair;
    pair.key.length = entry->name_length;
    pair.key.capacity = entry->name_length + 1;
    pair.key.data = reinterpret_cast<uint8_t*>(entry->name);
    pair.value.kind = JSON_ARRAY;
    pair.value.array = const_cast<JsonArray*>(&entry->values);
    if (!JsonObject_appendPair(object, &pair)) return 3;
  }
  return 0;
}
