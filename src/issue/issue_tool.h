#pragma once
// fenu-bridge-issue: signing and envelope keys with their key records, and signed commands, for the people who
// write issuing services. Exit status: 0 success, 1 usage, 2 bad input or a failure of the tool itself.

#include <cstdint>
#include <cstdio>

enum : int {
  WE_ISSUE_TOOL_OK = 0,
  WE_ISSUE_TOOL_USAGE = 1,
  WE_ISSUE_TOOL_FAILED = 2,
};

// argv[0] is the program name; the bundle of "sign" is read from in. now_ms is the wall clock for the default
// expiry.
int we_issue_tool_run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err,
                      uint64_t now_ms);
