/*
 * Runs the bundle tool on the standard streams once we_os_binary_stdio succeeds, and exits with
 * status 1 when it does not.
 */
#include <cstdio>

#include "bundle/bundle_tool.h"
#include "foundation/io.h"

int main(int argc, char** argv) {
  if (we_os_binary_stdio() != 0) return 1;
  return we_bundle_tool_run(argc, argv, stdin, stdout, stderr);
}
