/*
 * Tests the JSON value model with gtest. Parsed documents are compared, looked up, edited, copied,
 * built by hand, written back with json_text and wiped. Several tests pair an operation with its
 * cleanup to fix who owns what: moving appends and adopts leave their source as JSON_NULL, while
 * copies and replacements stay the caller's to destroy. The byte-stream cursor is checked at its
 * end. The failure tests hand copy, write and append steps to alloc_sweep and state what a refused
 * allocation must leave behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc.h"
#include "support/alloc_sweep.h"
#include "support/json_text.h"

namespace {

// One row of kEquality: two JSON texts and whether JsonValue_equals must call them equal.
struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

// The second row shows that two integers are compared as integers. 9007199254740993 and
// 9007199254740992 round to the same double, yet the expected result is false. Arrays compare by
// position and length, objects by key order as well as content, and a string never equals an array
// holding it.
const EqualityCase kEquality[] = {
    {"1", "1.0", true},  // an integer and a real compare as doubles
    {"9007199254740993", "9007199254740992", false},
    {"[1,2]", "[1,2]", true},
    {"[1,2]", "[2,1]", false},
    {"[1]", "[1,1]", false},
    {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
    {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // key order matters
    {R"({"a":"x"})", R"({"a":"y"})", false},
    {"null", "null", true},
    {"true", "false", false},
    {"\"\"", "\"\"", true},
    {"\"a\"", "[\"a\"]", false},
};

TEST(JsonModel, EqualityFollowsKindsOrderAndNumericValue) {
  for (const auto& c : kEquality) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both texts must parse before equality means anything, so a parse failure stops the whole
    // test.
    JsonPtr a = parse_json(c.a), b = parse_json(c.b);
    ASSERT_NE(a.get(), nullptr);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(JsonValue_equals(a.get(), b.get()), c.equal);
  }
}

TEST(JsonModel, FirstDuplicateKeyWinsLookups) {
  // Duplicate keys are kept, not merged: the object holds both pairs, so count is 2.
  JsonPtr p = parse_json(R"({"a":1,"a":2})");
  ASSERT_NE(p.get(), nullptr);
  EXPECT_EQ(p.get()->object->count, 2u);
  JsonValue found;
  // Lookup returns the first pair with the key, so the value is 1, not 2. A missing key reports
  // false.
  ASSERT_TRUE(JsonObject_getValue(p.get()->object, &found, "a"));
  EXPECT_EQ(found.number->integer, 1);
  EXPECT_FALSE(JsonObject_getValue(p.get()->object, &found, "b"));
  ASSERT_TRUE(JsonObject_getFirstValue(p.get()->object, &found));
  EXPECT_EQ(found.number->integer, 1);
}

TEST(JsonModel, SetValueReplacesOnlyAnExistingKey) {
  JsonPtr p = parse_json(R"({"a":1,"a":2})");
  JsonValue replacement;
  ASSERT_TRUE(JsonValue_setString(&replacement, "x", 1));
  // Only the first "a" is replaced, as the written text shows, and an absent key is refused rather
  // than appended. The test still destroys replacement afterwards, and the object keeps writing
  // "x".
  EXPECT_TRUE(JsonObject_setValue(p.get()->object, "a", &replacement));
  EXPECT_FALSE(JsonObject_setValue(p.get()->object, "b", &replacement));
  JsonValue_destroy(&replacement);
  EXPECT_EQ(json_text(p.get()), R"({"a":"x","a":2})");
}

TEST(JsonModel, CopiesAreDeepAndExactlySized) {
  JsonPtr p = parse_json(R"({"k":[1,"s",{"n":null}]})");
  JsonValue copy;
  ASSERT_TRUE(JsonValue_copy(&copy, p.get()));
  EXPECT_TRUE(JsonValue_equals(&copy, p.get()));
  // The copy's object has room for exactly its one pair, with no spare capacity.
  EXPECT_EQ(copy.object->capacity, 1u);
  // Destroying the source before writing the copy shows that the copy shares no storage with it.
  JsonValue_destroy(p.get());
  EXPECT_EQ(json_text(&copy), R"({"k":[1,"s",{"n":null}]})");
  JsonValue_destroy(&copy);
  // Destroy leaves the value as JSON_NULL.
  EXPECT_EQ(copy.kind, JSON_NULL);
}

TEST(JsonModel, BuiltDocumentsWriteCompactly) {
  JsonObject object;
  JsonObject_init(&object);
  JsonValue v;
  ASSERT_TRUE(JsonValue_setString(&v, "1.a", 3));
  // appendMove takes v's contents and resets v to JSON_NULL, so v can be set again at once.
  ASSERT_TRUE(JsonObject_appendMove(&object, "i", &v));
  EXPECT_EQ(v.kind, JSON_NULL);
  ASSERT_TRUE(JsonValue_setInteger(&v, -7));
  ASSERT_TRUE(JsonObject_appendKeyValue(&object, "n", &v));
  JsonValue_destroy(&v);
  JsonArray array;
  JsonArray_init(&array);
  const uint8_t bytes[] = {0x00, 0xFF};
  // Bytes become an array of numbers, one per byte, so 0x00 and 0xFF write as [0,255]. A zero
  // length still appends an empty array.
  ASSERT_TRUE(JsonArray_appendBytes(&array, bytes, 2));
  ASSERT_TRUE(JsonArray_appendBytes(&array, bytes, 0));
  // With a length of 0, the whole "t\"" text still appears in the written document, with its quote
  // escaped.
  ASSERT_TRUE(JsonArray_appendString(&array, "t\"", 0));
  JsonValue_setBool(&v, true);
  ASSERT_TRUE(JsonArray_append(&array, &v));
  ASSERT_TRUE(JsonValue_adoptArray(&v, &array));
  ASSERT_TRUE(JsonObject_appendMove(&object, "d", &v));
  // Infinity is refused; the next call sets a finite 0.25 into the same v.
  EXPECT_FALSE(JsonValue_setReal(&v, 1.0 / 0.0));
  ASSERT_TRUE(JsonValue_setReal(&v, 0.25));
  ASSERT_TRUE(JsonObject_appendMove(&object, "r", &v));
  // adoptArray and adoptObject wrap the built containers in v. Keys then write in insertion order:
  // i, n, d, r.
  ASSERT_TRUE(JsonValue_adoptObject(&v, &object));
  EXPECT_EQ(json_text(&v), R"({"i":"1.a","n":-7,"d":[[0,255],[],"t\"",true],"r":0.25})");
  JsonValue_destroy(&v);
}

TEST(JsonModel, InvalidUtf8CannotBeWritten) {
  JsonValue v;
  // The two-byte pair is not valid UTF-8, so the value can be set but json_text reports it as
  // unwritable.
  ASSERT_TRUE(JsonValue_setString(&v, "\xC3\x28", 2));
  EXPECT_EQ(json_text(&v), "<unwritable>");
  JsonValue_destroy(&v);
  ASSERT_TRUE(JsonValue_setString(&v, "\x1F\x7F/", 3));
  // Only bytes below 0x20 are escaped, with uppercase hex; 0x7F and the slash are written as they
  // stand.
  EXPECT_EQ(json_text(&v), "\"\\u001F\x7F/\"");
  JsonValue_destroy(&v);
}

TEST(JsonModel, UnknownKindsWriteAsNull) {
  // v{} zeroes every field, so only the out-of-range kind 9 is set. The writer falls back to null
  // for it.
  JsonValue v{};
  v.kind = 9;
  EXPECT_EQ(json_text(&v), "null");
}

// Every string, keys included and however deep, is zeroed before its block goes back to the heap.
TEST(JsonModel, WipeLeavesNothingBehind) {
  JsonPtr p = parse_json(R"({"keyMARK1":"secretMARK2","list":["MARK3",{"inner":"MARK4"}]})");
  ASSERT_NE(p.get(), nullptr);
  {
    // The watch lives only around the wipe. found() must return an empty string, meaning none of
    // the marker strings turned up.
    FreedSecretWatch watch({"MARK1", "MARK2", "MARK3", "MARK4"});
    JsonValue_wipe(p.get());
    EXPECT_EQ(watch.found(), "");
  }
  // A wiped value is left as JSON_NULL.
  EXPECT_EQ(p.get()->kind, JSON_NULL);
  JsonPtr q = parse_json(R"({"key":"secretMARK5"})");
  {
    FreedSecretWatch watch({"MARK5"});
    // Wiping just the object empties it to count 0, while q's value itself stays in place.
    JsonObject_wipe(q.get()->object);
    EXPECT_EQ(watch.found(), "");
  }
  EXPECT_EQ(q.get()->object->count, 0u);
}

TEST(JsonByteStreams, CursorOperationsStopAtTheEnd) {
  JsonByteStream stream;
  // A null buffer loads as an empty stream, whatever length is passed.
  JsonByteStream_loadFromBuffer(&stream, nullptr, 5);
  EXPECT_EQ(stream.total, 0u);
  const char text[] = " \t\nab";
  JsonByteStream_loadFromBuffer(&stream, text, 5);
  // Skipping " \t\n" returns true because a byte is still left. peek then reads 'a' without moving
  // the cursor.
  ASSERT_TRUE(JsonByteStream_skipWhitespace(&stream));
  uint8_t out[3];
  EXPECT_TRUE(JsonByteStream_peek(&stream, out));
  EXPECT_EQ(out[0], 'a');
  // Asking for 3 of the 2 remaining bytes fails. It consumes nothing, since the next read of 2
  // succeeds.
  EXPECT_FALSE(JsonByteStream_read(&stream, out, 3));
  EXPECT_TRUE(JsonByteStream_read(&stream, out, 2));
  // At the end, peek, skip and skipWhitespace all report false.
  EXPECT_FALSE(JsonByteStream_peek(&stream, out));
  EXPECT_FALSE(JsonByteStream_skip(&stream, 1));
  EXPECT_FALSE(JsonByteStream_skipWhitespace(&stream));
  JsonByteStream_destroy(&stream);
  // Destroy clears the cursor.
  EXPECT_EQ(stream.cursor, nullptr);
}

TEST(JsonFailures, CopyAndWriteFailCleanlyAtEveryAllocation) {
  JsonPtr p =
      parse_json(R"({"a":[1,2,{"b":"cMARK1","d":[true,null,-1.5]}],"e":"\u20ac","f":["MARK2",{"gMARK3":"MARK4"}]})");
  ASSERT_NE(p.get(), nullptr);
  // A copy cut short by a refused allocation wipes what it had copied: the source may be a bundle or a key.
  alloc_sweep_secret({"MARK1", "MARK2", "MARK3", "MARK4"}, [&] {
    JsonValue copy;
    bool ok = JsonValue_copy(&copy, p.get());
    // A successful copy must equal the source, and a failed one must be left as JSON_NULL. The
    // lambda's return value reports which case happened.
    EXPECT_TRUE(ok ? JsonValue_equals(&copy, p.get()) : copy.kind == JSON_NULL);
    JsonValue_wipe(&copy);
    return ok;
  });
  alloc_sweep([&] { return json_text(p.get()) != "<unwritable>"; });
  alloc_sweep([&] {
    JsonArray array;
    JsonArray_init(&array);
    const uint8_t bytes[] = {1, 2, 3};
    // && stops at the first failed append. The array is destroyed either way, so a partly built
    // array must release without trouble.
    bool ok = JsonArray_appendBytes(&array, bytes, 3) && JsonArray_appendString(&array, "x", 1) &&
              JsonArray_append(&array, p.get());
    JsonArray_destroy(&array);
    return ok;
  });
}

}  // namespace
