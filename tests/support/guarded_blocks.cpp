/*
 * Keeps g_guarded_blocks as the number of libsodium guarded blocks currently held. It adds one for
 * each successful sodium_malloc and subtracts one for each non-null sodium_free, so a balance of
 * zero means every such block was released.
 */
#include "support/guarded_blocks.h"

#include <cstddef>

std::atomic<long> g_guarded_blocks{0};

#ifdef _WIN32

extern "C" void* __real_sodium_malloc(size_t size);
extern "C" void __real_sodium_free(void* block);

// The linker routes calls to sodium_malloc here, and __real_sodium_malloc reaches the library's
// own function.
extern "C" void* __wrap_sodium_malloc(size_t size) {
  void* block = __real_sodium_malloc(size);
  if (block) ++g_guarded_blocks;
  return block;
}

extern "C" void __wrap_sodium_free(void* block) {
  if (block) --g_guarded_blocks;
  __real_sodium_free(block);
}

#else

#include <dlfcn.h>

extern "C" void* sodium_malloc(const size_t size) {
  // The next definition after this one is looked up once, on the first call.
  static auto* real = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "sodium_malloc"));
  void* block = real(size);
  if (block) ++g_guarded_blocks;
  return block;
}

extern "C" void sodium_free(void* block) {
  static auto* real = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "sodium_free"));
  if (block) --g_guarded_blocks;
  real(block);
}

#endif
