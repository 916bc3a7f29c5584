#pragma once
// Runs a real program on real pipes for process-level tests.

#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;               // written to standard input, which is then closed
  std::vector<std::string> env;    // extra NAME=VALUE entries on top of the current environment
  std::vector<std::string> unset;  // names removed from the environment
  int timeout_ms = 20000;          // the child is killed after this
  std::vector<int> closed;         // standard descriptors the child starts with closed (their output is lost)
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of a built program next to the test binaries (CMake passes the directory in FENU_BIN_DIR).
std::string program_path(const std::string& name);
