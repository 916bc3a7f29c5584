#pragma once
// Scratch stack the parser collects a container's items on, so each container is allocated once, at its exact
// size, when it closes; growing every array and object item by item costs a reallocation chain per container.
// One stack per thread and item type. A small one is kept between documents (releasing and taking it back for
// every document costs the heap more than the parse); a large one is released once its document is done.

#include <cstring>

#include "foundation/alloc.h"

template <typename Item>
struct we_json_parse_stack {
  Item* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  static constexpr size_t kKeptCapacity = 256;

  we_json_parse_stack() = default;
  we_json_parse_stack(const we_json_parse_stack&) = delete;
  we_json_parse_stack& operator=(const we_json_parse_stack&) = delete;
  ~we_json_parse_stack() { we_free(items); }

  bool push(const Item& item) {
    if (count == capacity) {
      size_t grown = capacity ? capacity * 2 : 64;
      uint64_t bytes = 0;
      if (grown < capacity || we_size_mul_overflows(grown, sizeof(Item), &bytes)) return false;
      auto* moved = static_cast<Item*>(we_realloc(items, bytes));
      if (!moved) return false;
      items = moved;
      capacity = grown;
    }
    items[count++] = item;
    return true;
  }

  // Moves the items above base into a new block of exactly their number (null for none) and pops them.
  bool take_from(size_t base, Item** out, size_t* out_count) {
    size_t n = count - base;
    *out = nullptr;
    *out_count = n;
    if (n) {
      uint64_t bytes = 0;
      if (we_size_mul_overflows(n, sizeof(Item), &bytes)) return false;
      *out = static_cast<Item*>(we_malloc(bytes));
      if (!*out) return false;
      std::memcpy(*out, items + base, bytes);
    }
    count = base;
    release_if_empty();
    return true;
  }

  // Pops the items above base, destroying each.
  template <typename Destroy>
  void unwind_to(size_t base, Destroy destroy) {
    while (count > base) destroy(&items[--count]);
    release_if_empty();
  }

  void release_if_empty() {
    if (count == 0 && capacity > kKeptCapacity) {
      we_free(items);
      items = nullptr;
      capacity = 0;
    }
  }
};
