#include <cstdio>

#include "bundle/bundle_tool.h"

int main(int argc, char** argv) {
  return we_bundle_tool_run(argc, argv, stdin, stdout, stderr);
}
