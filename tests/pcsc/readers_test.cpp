// The reader registry: reconcile rules, lookups, identifier text form, and failures that leave it untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "pcsc/readers.h"
#include "support/alloc_sweep.h"
#include "support/hex.h"

namespace {

// One observed reader; with atr_pointer false the observation gets a null ATR pointer but keeps
// the ATR's length.
struct Obs {
  const char* name;
  bool card;
  std::vector<uint8_t> atr;
  bool atr_pointer = true;
};

std::vector<we_reader_observation> observations(const std::vector<Obs>& list) {
  std::vector<we_reader_observation> out;
  for (const Obs& o : list)
    out.push_back({o.name, o.card ? 1u : 0u, o.atr_pointer ? o.atr.data() : nullptr, o.atr.size()});
  return out;
}

// Renders a list with identifiers as letters given in order of first appearance, so that a case can say
// "same identifier" (same letter) and "new identifier" (next letter) across its steps.
class Renderer {
 public:
  // Labels are keyed on the 16 identifier bytes and kept across calls on one Renderer; each entry
  // is "label name card hex", so an empty ATR leaves a trailing space, as in "a R1 0 ".
  std::string render(const we_reader_list* list) {
    std::string s;
    for (size_t i = 0; i < list->count; ++i) {
      const we_reader_info& r = list->readers[i];
      std::string key(reinterpret_cast<const char*>(r.id.bytes), 16);
      if (!labels_.count(key)) labels_[key] = static_cast<char>('a' + labels_.size());
      if (!s.empty()) s += "; ";
      s += std::string(1, labels_[key]) + " " + r.name + " " + (r.card_present ? "1" : "0") + " " +
           hex_of(r.atr, r.atr_length);
    }
    return s;
  }

 private:
  std::map<std::string, char> labels_;
};

struct Step {
  std::vector<Obs> seen;
  std::string expected;
};

struct ReconcileCase {
  const char* name;
  std::vector<Step> steps;
};

std::string repeat(const char* text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

const std::vector<uint8_t> kAtr = {0x3B, 0x00};
// Forty bytes, seven more than the 33 the registry keeps.
const std::vector<uint8_t> kLongAtr(40, 0xAB);

// In each case a step's expected text uses the same letter for an identifier kept from an earlier
// step and the next unused letter for a new one.
const std::vector<ReconcileCase> kReconcileCases = {
    {"no observations give an empty list", {{{}, ""}}},
    {"readers arrive in service order", {{{{"R1", false, {}}, {"R2", true, kAtr}}, "a R1 0 ; b R2 1 3B00"}}},
    {"a vanished reader loses its identifier and comes back new at the end",
     {{{{"R1", false, {}}, {"R2", false, {}}, {"R3", false, {}}}, "a R1 0 ; b R2 0 ; c R3 0 "},
      {{{"R1", false, {}}, {"R3", false, {}}}, "a R1 0 ; c R3 0 "},
      {{{"R1", false, {}}, {"R2", false, {}}, {"R3", false, {}}}, "a R1 0 ; c R3 0 ; d R2 0 "}}},
    {"another order keeps the registry's order and identifiers",
     {{{{"R1", false, {}}, {"R2", false, {}}}, "a R1 0 ; b R2 0 "},
      {{{"R2", false, {}}, {"R1", false, {}}}, "a R1 0 ; b R2 0 "}}},
    {"a card inserted changes only presence and ATR",
     {{{{"R1", false, {}}, {"R2", false, {}}}, "a R1 0 ; b R2 0 "},
      {{{"R1", true, kAtr}, {"R2", false, {}}}, "a R1 1 3B00; b R2 0 "},
      {{{"R1", false, {}}, {"R2", false, {}}}, "a R1 0 ; b R2 0 "}}},
    {"an observation without ATR pointer stores no ATR", {{{{"R1", true, kAtr, false}}, "a R1 1 "}}},
    {"an ATR longer than 33 bytes is cut to 33", {{{{"R1", true, kLongAtr}}, "a R1 1 " + repeat("AB", 33)}}},
    {"the first observation of a name wins",
     {{{{"R1", false, {}}, {"R1", true, kAtr}}, "a R1 0 "},
      {{{"R1", true, kAtr}, {"R1", false, {}}, {"R2", false, {}}, {"R2", true, kAtr}}, "a R1 1 3B00; b R2 0 "}}},
    {"a null name counts as the empty string", {{{{nullptr, false, {}}, {"", true, kAtr}}, "a  0 "}}},
    {"an empty report empties the registry; the reader comes back new",
     {{{{"R1", false, {}}}, "a R1 0 "}, {{}, ""}, {{{"R1", false, {}}}, "b R1 0 "}}},
};

TEST(ReaderRegistry, ReconcileFollowsTheReportedReaders) {
  for (const ReconcileCase& c : kReconcileCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh registry and a fresh Renderer, so identifiers and letters
    // start over.
    we_reader_db db;
    ASSERT_EQ(we_reader_db_init(&db), 0);
    Renderer renderer;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE(s);
      const std::string& expected = c.steps[s].expected;
      auto seen = observations(c.steps[s].seen);
      we_pcsc_result result{};
      we_reader_list* list = nullptr;
      we_reader_db_reconcile(&result, &db, seen.data(), seen.size(), &list);
      ASSERT_EQ(result.kind, WE_PCSC_OK);
      EXPECT_EQ(result.operation, nullptr);
      // The list handed back is the registry's own list, not a copy.
      ASSERT_EQ(list, &db.list);
      EXPECT_EQ(renderer.render(list), expected);
      EXPECT_EQ(list->count, db.count);
    }
    we_reader_db_destroy(&db);
  }
}

TEST(ReaderRegistry, LookupsSearchTheCurrentList) {
  we_reader_db db;
  ASSERT_EQ(we_reader_db_init(&db), 0);
  we_reader_id unknown{};
  const we_reader_info* record = nullptr;
  size_t index = 99;
  // Lookups on an empty registry return -1.
  EXPECT_EQ(we_reader_db_find(&db, &unknown, &record), -1);
  EXPECT_EQ(we_reader_db_index_of(&db, &unknown, &index), -1);
  std::vector<Obs> seen_readers = {{"R1", false, {}}, {"R2", true, kAtr}};
  auto seen = observations(seen_readers);
  we_pcsc_result result{};
  we_reader_list* list = nullptr;
  we_reader_db_reconcile(&result, &db, seen.data(), seen.size(), &list);
  ASSERT_EQ(result.kind, WE_PCSC_OK);
  we_reader_id second = list->readers[1].id;
  ASSERT_EQ(we_reader_db_find(&db, &second, &record), 0);
  EXPECT_STREQ(record->name, "R2");
  ASSERT_EQ(we_reader_db_index_of(&db, &second, &index), 0);
  EXPECT_EQ(index, 1u);
  // A null record output is accepted when the identifier is missing.
  EXPECT_EQ(we_reader_db_find(&db, &unknown, nullptr), -1);
  we_reader_db_destroy(&db);
}

// A failed reconcile must leave the registry exactly as it was: same list, same identifiers, same states.
TEST(ReaderRegistry, FailedReconcileLeavesTheRegistryAsItWas) {
  std::vector<Obs> before_readers = {{"R1", false, {}}, {"R2", false, {}}, {"R3", true, kAtr}};
  auto before = observations(before_readers);
  // On success R2 is gone, R1 and R3 keep identifiers a and c in registry order with updated card
  // states, and R4 and R5 get new identifiers d and e in report order.
  std::vector<Obs> after_readers = {{"R3", false, {}}, {"R4", true, kAtr}, {"R1", true, kAtr}, {"R5", false, {}}};
  auto after = observations(after_readers);
  int refused = 0;
  // Allows n allocations on each attempt and stops at the first n for which the reconcile
  // succeeds; every attempt rebuilds the registry from scratch.
  for (int n = 0;; ++n) {
    we_reader_db db;
    we_reader_db_init(&db);
    we_pcsc_result result{};
    we_reader_list* list = nullptr;
    we_reader_db_reconcile(&result, &db, before.data(), before.size(), &list);
    ASSERT_EQ(result.kind, WE_PCSC_OK);
    Renderer renderer;
    std::string original = renderer.render(&db.list);
    // Stands in as an output value that the reconcile must leave in place, so seeing it afterwards
    // proves a failed reconcile wrote no list.
    we_reader_list* marker = reinterpret_cast<we_reader_list*>(&refused);
    list = marker;
    we_alloc_fail_after(n);
    we_reader_db_reconcile(&result, &db, after.data(), after.size(), &list);
    // A nonzero refusal count means this attempt ran out of allocations.
    bool ran_out = we_alloc_refused > 0;
    we_alloc_fail_after(-1);
    if (ran_out) {
      ++refused;
      EXPECT_EQ(result.kind, WE_PCSC_FAILURE);
      EXPECT_STREQ(result.operation, "list_readers");
      EXPECT_EQ(list, marker);
      EXPECT_EQ(renderer.render(&db.list), original);
    } else {
      EXPECT_EQ(result.kind, WE_PCSC_OK);
      EXPECT_EQ(renderer.render(&db.list), "a R1 1 3B00; c R3 0 ; d R4 1 3B00; e R5 0 ");
      we_reader_db_destroy(&db);
      break;
    }
    we_reader_db_destroy(&db);
  }
  // At least one budget must have failed, or the failure path was never exercised.
  EXPECT_GT(refused, 0);
}

int failing_random(void*, size_t) {
  return -1;
}

TEST(ReaderRegistry, FailingRandomSourceRefusesOnlyNewReaders) {
  we_reader_db db;
  we_reader_db_init(&db);
  std::vector<Obs> first_readers = {{"R1", false, {}}};
  auto first = observations(first_readers);
  we_pcsc_result result{};
  we_reader_list* list = nullptr;
  we_reader_db_reconcile(&result, &db, first.data(), first.size(), &list);
  ASSERT_EQ(result.kind, WE_PCSC_OK);
  Renderer renderer;
  ASSERT_EQ(renderer.render(list), "a R1 0 ");

  // New readers need random bytes for their identifiers, so R2 makes the whole reconcile fail
  // without a retry and leaves R1's old card state too.
  we_reader_random_source = failing_random;
  std::vector<Obs> grown_readers = {{"R1", true, kAtr}, {"R2", false, {}}};
  auto grown = observations(grown_readers);
  list = nullptr;
  we_reader_db_reconcile(&result, &db, grown.data(), grown.size(), &list);
  EXPECT_EQ(result.kind, WE_PCSC_FAILURE);
  EXPECT_STREQ(result.operation, "list_readers");
  EXPECT_EQ(result.retryable, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(renderer.render(&db.list), "a R1 0 ");
  // Known readers need no new identifier.
  std::vector<Obs> known_readers = {{"R1", true, kAtr}};
  auto known = observations(known_readers);
  // The output still holds null from the failed call, and this call sets it again.
  we_reader_db_reconcile(&result, &db, known.data(), known.size(), &list);
  EXPECT_EQ(result.kind, WE_PCSC_OK);
  EXPECT_EQ(renderer.render(list), "a R1 1 3B00");
  // Resets the global source so that later tests use the default one.
  we_reader_random_source = nullptr;
  we_reader_db_destroy(&db);
}

TEST(ReaderId, EncodesKnownValues) {
  we_reader_id zero{};
  we_reader_id ones;
  memset(ones.bytes, 0xFF, sizeof ones.bytes);
  we_reader_id counting;
  for (int i = 0; i < 16; ++i) counting.bytes[i] = static_cast<uint8_t>(i);
  char text[23];
  EXPECT_STREQ(we_reader_id_encode(&zero, text), "AAAAAAAAAAAAAAAAAAAAAA");
  // Sixteen bytes become 22 characters of URL-safe base64 without padding; 0 to 15 gives
  // "AAECAwQFBgcICQoLDA0ODw", and all 0xFF ends in 'w' because the last character holds only two
  // bits.
  EXPECT_STREQ(we_reader_id_encode(&ones, text), "_____________________w");
  EXPECT_STREQ(we_reader_id_encode(&counting, text), "AAECAwQFBgcICQoLDA0ODw");
}

TEST(ReaderId, DecodeRoundTripsEveryEncoding) {
  // The fixed seed makes every run test the same 2000 identifiers.
  std::mt19937 generator(7);
  for (int round = 0; round < 2000; ++round) {
    we_reader_id id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(generator());
    char text[23];
    we_reader_id_encode(&id, text);
    ASSERT_EQ(strlen(text), 22u);
    we_reader_id back{};
    ASSERT_EQ(we_reader_id_decode(text, 22, &back), 0) << text;
    ASSERT_EQ(memcmp(back.bytes, id.bytes, 16), 0) << text;
  }
}

TEST(ReaderId, DecodeRejectsMalformedText) {
  // 22 characters of 6 bits are 132 bits, four more than 16 bytes, so the last character must have
  // its low four bits zero; only A, Q, g and w qualify.
  const char* kRejected[] = {
      "AAAAAAAAAAAAAAAAAAAAA",    // 21 characters
      "AAAAAAAAAAAAAAAAAAAAAAA",  // 23 characters
      "AAAAAAAAAA+AAAAAAAAAAA",   // standard alphabet
      "AAAAAAAAAA/AAAAAAAAAAA",   //
      "AAAAAAAAAAAAAAAAAAAAA=",   // padding
      "AAAAAAAAAAAAAAAAAAAAAB",   // low bits set in the last character
      "AAAAAAAAAAAAAAAAAAAAA0",   // a digit last
      "AAAAAAAAAAAAAAAAAAAAA-",   // '-' last
      "AAAAAAAAAAAAAAAAAAAAA_",   // '_' last
      "AAAAAAAAAA AAAAAAAAAAA",   // space
      "",                         //
  };
  for (const char* text : kRejected) {
    SCOPED_TRACE(text);
    we_reader_id id;
    memset(id.bytes, 0x5A, sizeof id.bytes);
    EXPECT_EQ(we_reader_id_decode(text, strlen(text), &id), -1);
    // A rejected text must leave every output byte as it was.
    for (uint8_t b : id.bytes) EXPECT_EQ(b, 0x5A);
  }
  we_reader_id id;
  EXPECT_EQ(we_reader_id_decode(nullptr, 22, &id), -1);
  // Embedded NUL within the 22 bytes.
  EXPECT_EQ(we_reader_id_decode("AAAAAAAAAA\0AAAAAAAAAAA", 22, &id), -1);
  // Each of the four allowed last characters.
  for (const char* ok :
       {"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAQ", "AAAAAAAAAAAAAAAAAAAAAg", "AAAAAAAAAAAAAAAAAAAAAw"})
    EXPECT_EQ(we_reader_id_decode(ok, 22, &id), 0) << ok;
}

}  // namespace
