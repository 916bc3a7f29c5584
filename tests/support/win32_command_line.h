#pragma once
// Building a Win32 command line from separate arguments, for the test programs that start others.

#include <string>

// Appends arg to line (after a space unless line is empty) in the form that CommandLineToArgvW and the C runtime
// parse back into exactly arg.
inline void append_quoted(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) *line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  for (size_t at = 0;; ++at) {
    size_t backslashes = 0;
    while (at < arg.size() && arg[at] == L'\\') {
      ++backslashes;
      ++at;
    }
    if (at == arg.size()) {
      // Backslashes before the closing quote are doubled so they stay literal.
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[at] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += arg[at];
  }
  *line += L'"';
}
