/*
 * Starts libsodium, then runs the issuing command line on the standard streams with the current
 * wall-clock time.
 */
#include <sodium.h>

#include <cstdio>

#include "foundation/clock.h"
#include "issue/issue_tool.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("fenu-bridge-issue: the cryptographic library cannot start\n", stderr);
    return WE_ISSUE_TOOL_FAILED;
  }
  return we_issue_tool_run(argc, argv, stdin, stdout, stderr, we_os_wall_ms());
}
