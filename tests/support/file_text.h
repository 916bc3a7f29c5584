#pragma once
// What a program wrote into a temporary file (std::tmpfile, binary on every platform), read back from the start.

#include <cstdio>
#include <string>

inline std::string file_text(std::FILE* file) {
  std::string text;
  std::fflush(file);
  std::rewind(file);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}
