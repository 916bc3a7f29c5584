#pragma once
// An in-memory key-store table for tests that need keys without a session bus. It names, reads, revokes and
// reports exactly like the platform table; `failure` makes every operation answer that status instead.

#include <map>
#include <string>

#include "auth/key_store.h"

struct memory_key_store {
  we_key_store_ops ops;  // ops.context is the store itself
  std::string scope = "user";
  we_key_store_status failure = WE_KEY_STORE_OK;
  std::map<std::string, std::string> records;  // record text by target name
};

void memory_key_store_init(memory_key_store* store);
void memory_key_store_destroy(memory_key_store* store);
// The stored text of kind and slot, or null.
const std::string* memory_key_store_find(const memory_key_store* store, int kind, const char* slot);
