/*
 * Keeps a registry that gives each attached reader, keyed by name, a random 16-byte identifier
 * that lasts as long as the reader keeps appearing in observations. we_reader_db_reconcile merges
 * a new observation list into the entries in two phases, prepare then commit, and rebuilds the
 * public list whose names point into the entries; find and index_of search that list by
 * identifier. Identifiers travel as 22-character URL-safe base64 text through encode and decode.
 * Pointers from the list or from find stay valid only until the next successful reconcile or
 * destroy.
 */
#include "pcsc/readers.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/random.h"
#include "foundation/scope.h"

// Null until a test sets it; reconcile reads it each time it has new identifiers to make.
we_reader_random_fn we_reader_random_source = nullptr;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet: the index of c there, or -1 for any other character, including NUL.
int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Compares the two 16-byte identifiers as two 64-bit halves; memcpy avoids unaligned loads from
// the byte arrays.
bool same_id(const we_reader_id& a, const we_reader_id& b) {
  uint64_t a0, a1, b0, b1;
  memcpy(&a0, a.bytes, 8);
  memcpy(&a1, a.bytes + 8, 8);
  memcpy(&b0, b.bytes, 8);
  memcpy(&b1, b.bytes + 8, 8);
  return a0 == b0 && a1 == b1;
}

const char* name_of(const we_reader_observation& o) {
  return o.name ? o.name : "";
}

// The old ATR is cleared before copying, and an ATR longer than WE_PCSC_ATR_MAX is cut to that
// length; a null ATR leaves length 0 whatever atr_length says.
void set_card(we_reader_entry* entry, const we_reader_observation& o) {
  entry->card_present = o.card_present ? 1 : 0;
  memset(entry->atr, 0, sizeof entry->atr);
  entry->atr_length = 0;
  if (o.atr) {
    uint64_t n = o.atr_length < WE_PCSC_ATR_MAX ? o.atr_length : WE_PCSC_ATR_MAX;
    memcpy(entry->atr, o.atr, n);
    entry->atr_length = n;
  }
}

// The size includes the NUL, so memcpy copies the terminator too; null on size overflow or when
// memory runs out.
char* copy_name(const char* name) {
  size_t length = strlen(name);
  uint64_t size = 0;
  if (we_size_add_overflows(length, 1, &size)) return nullptr;
  char* copy = static_cast<char*>(we_malloc(size));
  if (copy) memcpy(copy, name, size);
  return copy;
}

void fail(we_pcsc_result* out) {
  *out = we_pcsc_result{WE_PCSC_FAILURE, "list_readers", 0, 0, nullptr};
}

}  // namespace

int we_reader_db_init(we_reader_db* db) {
  memset(db, 0, sizeof *db);
  return 0;
}

void we_reader_db_destroy(we_reader_db* db) {
  for (size_t i = 0; i < db->count; ++i) we_free(db->entries[i].name);
  we_free(db->entries);
  we_free(db->list.readers);
  memset(db, 0, sizeof *db);
}

void we_reader_db_reconcile(we_pcsc_result* out, we_reader_db* db, const we_reader_observation* observations,
                            size_t count, we_reader_list** list_out) {
  // A non-zero count with null observations fails before anything is touched.
  if (count && !observations) return fail(out);
  // Matching only records what each observation found; nothing changes until every allocation has succeeded.
  for (size_t e = 0; e < db->count; ++e) db->entries[e].matched = 0;
  size_t* match_of = nullptr;  // entry index per observation, or SIZE_MAX
  uint64_t bytes = 0;
  if (count) {
    if (we_size_mul_overflows(count, sizeof(size_t), &bytes)) return fail(out);
    match_of = static_cast<size_t*>(we_malloc(bytes));
    if (!match_of) return fail(out);
  }
  auto free_matches = we_scope_exit([&] { we_free(match_of); });
  size_t fresh = 0;
  for (size_t o = 0; o < count; ++o) {
    // SIZE_MAX marks a new name and SIZE_MAX - 1 a repeat; any smaller value is a matched entry
    // index, which is why the commit tests below SIZE_MAX - 1.
    match_of[o] = SIZE_MAX;
    const char* name = name_of(observations[o]);
    for (size_t e = 0; e < db->count; ++e) {
      // Each entry matches at most one observation: a matched entry is skipped, so a second
      // observation of the same name finds it taken, falls through and is then caught as a repeat.
      if (!db->entries[e].matched && strcmp(db->entries[e].name, name) == 0) {
        db->entries[e].matched = 1;
        match_of[o] = e;
        break;
      }
    }
    if (match_of[o] != SIZE_MAX) continue;
    // The first observation of a name wins; a repeat (matched or new) is ignored.
    bool repeat = false;
    for (size_t p = 0; p < o && !repeat; ++p) repeat = strcmp(name_of(observations[p]), name) == 0;
    if (repeat)
      match_of[o] = SIZE_MAX - 1;
    else
      ++fresh;
  }
  // Every exit after this point, success or failure, leaves all matched flags at 0.
  auto clear_matched = we_scope_exit([&] {
    for (size_t e = 0; e < db->count; ++e) db->entries[e].matched = 0;
  });

  // Prepare: room for the entries, the new entries themselves and the new list.
  size_t kept = 0;
  for (size_t e = 0; e < db->count; ++e) kept += db->entries[e].matched;
  size_t total = kept + fresh;  // never more than count
  we_reader_entry* added = nullptr;
  size_t added_count = 0;
  // Until the commit takes them over, the new entries and their names are freed on any failure
  // exit.
  auto free_added = we_scope_exit([&] {
    for (size_t i = 0; i < added_count; ++i) we_free(added[i].name);
    we_free(added);
  });
  if (fresh) {
    if (we_size_mul_overflows(fresh, sizeof(we_reader_entry), &bytes)) return fail(out);
    added = static_cast<we_reader_entry*>(we_calloc(fresh, sizeof(we_reader_entry)));
    if (!added) return fail(out);
    // The random source is chosen once per call; a failing source aborts the whole reconcile.
    we_reader_random_fn random = we_reader_random_source ? we_reader_random_source : we_os_random_bytes;
    for (size_t o = 0; o < count; ++o) {
      if (match_of[o] != SIZE_MAX) continue;
      we_reader_entry* entry = &added[added_count];
      entry->name = copy_name(name_of(observations[o]));
      // added_count grows only after the name exists, so the cleanup frees exactly the names that
      // were allocated.
      if (!entry->name) return fail(out);
      ++added_count;
      if (random(entry->id.bytes, sizeof entry->id.bytes) != 0) return fail(out);
      set_card(entry, observations[o]);
    }
  }
  we_reader_info* readers = nullptr;
  if (total) {
    if (we_size_mul_overflows(total, sizeof(we_reader_info), &bytes)) return fail(out);
    readers = static_cast<we_reader_info*>(we_calloc(total, sizeof(we_reader_info)));
    if (!readers) return fail(out);
  }
  // The entries are grown to count rather than total; total never exceeds count, so the compaction
  // and appends below fit. The reader array is freed by hand on these failures because no scope
  // guard owns it.
  if (db->capacity < count) {
    if (we_size_mul_overflows(count, sizeof(we_reader_entry), &bytes)) {
      we_free(readers);
      return fail(out);
    }
    // realloc keeps the old array on failure, so the registry is unchanged then.
    auto* grown = static_cast<we_reader_entry*>(we_realloc(db->entries, bytes));
    if (!grown) {
      we_free(readers);
      return fail(out);
    }
    db->entries = grown;
    db->capacity = count;
  }

  // Commit: card state of the matched entries, drop the unmatched ones, append the new ones.
  for (size_t o = 0; o < count; ++o)
    if (match_of[o] < SIZE_MAX - 1) set_card(&db->entries[match_of[o]], observations[o]);
  // Kept entries move to the front in their old order and dropped ones lose their names; new
  // entries follow in observation order. Example: entries A B C, with B no longer observed and D
  // new, become A C D.
  size_t w = 0;
  for (size_t e = 0; e < db->count; ++e) {
    if (!db->entries[e].matched) {
      we_free(db->entries[e].name);
      continue;
    }
    if (w != e) db->entries[w] = db->entries[e];
    ++w;
  }
  for (size_t i = 0; i < added_count; ++i) db->entries[w++] = added[i];
  // The names now belong to the entries, so only the array is freed, and zeroing added_count
  // disarms the cleanup.
  we_free(added);
  added = nullptr;
  added_count = 0;
  db->count = w;
  // The list is rebuilt from scratch in entry order; its name pointers alias the entries' names.
  for (size_t e = 0; e < db->count; ++e) {
    we_reader_entry& entry = db->entries[e];
    entry.matched = 0;
    readers[e].id = entry.id;
    readers[e].card_present = entry.card_present;
    readers[e].name = entry.name;
    memcpy(readers[e].atr, entry.atr, sizeof entry.atr);
    readers[e].atr_length = entry.atr_length;
  }
  // The old list array is freed only here, so a failed reconcile leaves *list_out and the current
  // list untouched.
  we_free(db->list.readers);
  db->list.readers = readers;
  db->list.count = db->count;
  if (list_out) *list_out = &db->list;
  *out = we_pcsc_result{WE_PCSC_OK, nullptr, 0, 0, nullptr};
}

// The record points into the current list array, which the next successful reconcile replaces.
int we_reader_db_find(const we_reader_db* db, const we_reader_id* id, const we_reader_info** record_out) {
  size_t index = 0;
  if (we_reader_db_index_of(db, id, &index) != 0) return -1;
  if (record_out) *record_out = &db->list.readers[index];
  return 0;
}

int we_reader_db_index_of(const we_reader_db* db, const we_reader_id* id, size_t* index_out) {
  if (!db || !id) return -1;
  for (size_t i = 0; i < db->list.count; ++i) {
    if (same_id(db->list.readers[i].id, *id)) {
      if (index_out) *index_out = i;
      return 0;
    }
  }
  return -1;
}

// Bits are packed most significant first, six per character: 16 bytes give 21 full characters and
// leave 2 bits. Example: a first byte 0xFF yields index 63, '_', with 2 bits held for the next
// character.
char* we_reader_id_encode(const we_reader_id* id, char* text_out) {
  uint32_t bits = 0;
  int held = 0;
  size_t w = 0;
  for (uint8_t byte : id->bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text_out[w++] = kAlphabet[(bits >> held) & 0x3F];
    }
  }
  // 128 bits leave 2: they fill the high bits of the last character.
  text_out[w++] = kAlphabet[(bits << (6 - held)) & 0x3F];
  text_out[w] = '\0';
  return text_out;
}

// Encoding leaves the low four bits of the last character zero, so only A, Q, g and w may end a
// valid text, and each identifier has exactly one text form.
int we_reader_id_decode(const char* text, size_t length, we_reader_id* id_out) {
  if (!text || length != WE_READER_ID_TEXT_LENGTH || !id_out) return -1;
  for (size_t i = 0; i < length; ++i)
    if (alphabet_value(text[i]) < 0) return -1;
  char last = text[length - 1];
  bool letter = (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
  if (!letter || (alphabet_value(last) & 0x0F) != 0) return -1;
  we_reader_id id{};
  uint32_t bits = 0;
  int held = 0;
  size_t w = 0;
  // 22 characters give 132 bits: 16 bytes are written and the last 4 bits, already checked to be
  // zero, are dropped; the w guard keeps writes inside id.bytes.
  for (size_t i = 0; i < length; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(alphabet_value(text[i]));
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (w < sizeof id.bytes) id.bytes[w++] = static_cast<uint8_t>(bits >> held);
    }
  }
  if (w != sizeof id.bytes) return -1;
  *id_out = id;
  return 0;
}
