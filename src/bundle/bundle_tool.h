#pragma once
// fenu-bridge-bundle: the bundle readers and the answer parser of the host, for the people who write bundles.
// Exit status: 0 success, 1 usage, 2 an invalid bundle, an answer that does not fit, or out of memory.

#include <cstdio>

enum : int {
  WE_BUNDLE_TOOL_OK = 0,
  WE_BUNDLE_TOOL_USAGE = 1,
  WE_BUNDLE_TOOL_FAILED = 2,
};

// argv[0] is the program name; the bundle text is read from in.
int we_bundle_tool_run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err);
