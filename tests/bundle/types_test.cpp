/*
 * Checks the response-type registry and the key vocabulary through exact lookups driven by tables,
 * plus the outcome record's success test. Each table row pairs a spelling with its expected type,
 * or -1 for none. The test parses the row's whole length and compares the result only when a match
 * is reported.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bundle/types.h"

namespace {

struct TypeCase {
  const char* name;
  // -1 marks a spelling for which the parse must report not found.
  int type;  // -1: not registered
};

// Case changes, a trailing space, a truncation and the empty name are listed to show that matching
// is on whole names and case-sensitive: "hex" is registered, while "HEX", "hex " and "he" are not.
constexpr TypeCase kTypeNames[] = {
    {"string", WE_TYPE_STRING},
    {"text", WE_TYPE_STRING},
    {"string_chunk", WE_TYPE_STRING},
    {"image", WE_TYPE_STRING},
    {"userData", WE_TYPE_STRING},
    {"small_int", WE_TYPE_SMALL_INT},
    {"byte", WE_TYPE_HEX},
    {"Hex", WE_TYPE_HEX},
    {"hex", WE_TYPE_HEX},
    {"big_int", WE_TYPE_BIG_INT},
    {"double_int", WE_TYPE_BIG_INT},
    {"bytes", WE_TYPE_BYTES},
    {"bool", WE_TYPE_BOOL},
    {"userInfo", WE_TYPE_USER_INFO},
    {"Dec", WE_TYPE_DEC},
    {"dec", WE_TYPE_DEC},
    {"Left", WE_TYPE_LEFT},
    {"left", WE_TYPE_LEFT},
    {"Right", WE_TYPE_RIGHT},
    {"right", WE_TYPE_RIGHT},
    // Spellings that are not registered.
    {"HEX", -1},
    {"Bytes", -1},
    {"", -1},
    {"hex ", -1},
    {"he", -1},
    {"String", -1},
    {"DEC", -1},
    {"userinfo", -1},
};

TEST(ResponseTypes, RegistryMatchesWholeNamesCaseSensitively) {
  for (const auto& c : kTypeNames) {
    SCOPED_TRACE(c.name);
    // The preset value is never checked on a miss, because the type is compared only when the
    // parse reports a match.
    we_response_type type = WE_TYPE_BOOL;
    bool found = we_response_type_parse(c.name, std::strlen(c.name), &type);
    // c.type >= 0 turns the table's -1 into an expected "not found".
    EXPECT_EQ(found, c.type >= 0);
    if (found) {
      EXPECT_EQ(type, c.type);
    }
  }
}

TEST(ResponseTypes, AbsentTextOrOutputIsNotRegistered) {
  we_response_type type;
  EXPECT_FALSE(we_response_type_parse(nullptr, 3, &type));
  // A null output pointer is refused even when the text names a registered type.
  EXPECT_FALSE(we_response_type_parse("hex", 3, nullptr));
  // Only the given length counts: a prefix of a longer buffer.
  EXPECT_TRUE(we_response_type_parse("hexadecimal", 3, &type));
  EXPECT_EQ(type, WE_TYPE_HEX);
}

TEST(KeyVocabulary, LookupNamesOnlyExactEntries) {
  auto lookup = [](const char* key) {
    // The lookup takes raw bytes and a length, so the C string is reinterpreted and measured with
    // strlen; the empty key passes length 0.
    return we_key_vocabulary_lookup(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  };
  // EXPECT_STREQ compares contents, so the returned name only has to spell the key.
  EXPECT_STREQ(lookup("FN"), "FN");
  EXPECT_STREQ(lookup("maxRecords"), "maxRecords");
  EXPECT_EQ(lookup("foo"), nullptr);
  EXPECT_EQ(lookup("fn"), nullptr);
  EXPECT_EQ(lookup("FNX"), nullptr);
  EXPECT_EQ(lookup(""), nullptr);
}

TEST(OutcomeRecord, OkOnlyForPresentSuccess) {
  // A null record counts as not ok, as do an invalid-field record and an out-of-memory record; of
  // these, only the success record passes.
  EXPECT_FALSE(we_apdu_error_ok(nullptr));
  we_apdu_error ok = we_apdu_success();
  EXPECT_TRUE(we_apdu_error_ok(&ok));
  we_apdu_error bad = we_apdu_invalid("FN", "wrong_type");
  EXPECT_FALSE(we_apdu_error_ok(&bad));
  we_apdu_error memory = we_apdu_no_memory();
  EXPECT_FALSE(we_apdu_error_ok(&memory));
}

}  // namespace
