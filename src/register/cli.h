#pragma once
// The command lines of fenu-bridge-register and fenu-bridge-doctor: flags, and options that take one or more
// values ("--browser chrome firefox" or "--browser chrome --browser firefox").

#include <cstddef>

#include "register/manifest.h"
#include "register/registration.h"

struct we_cli_option {
  const char* name;  // "--browser"
  bool takes_values;
};

struct we_cli_values {
  const char** items;  // we_calloc'd, argc entries at most; borrowed texts of argv
  size_t count;
  bool given;
};

struct we_cli {
  const we_cli_option* options;
  size_t option_count;
  we_cli_values* values;  // one per option
  const char* problem;    // static, set when parsing fails
  const char* offending;  // the argument at fault
};

// Parses argv[first…]. 0; -1 for a usage error (problem and offending set); -2 when memory runs out.
[[nodiscard]] int we_cli_parse(we_cli* cli, const we_cli_option* options, size_t option_count, int argc,
                               const char* const* argv, int first);
void we_cli_destroy(we_cli* cli);
const we_cli_values* we_cli_get(const we_cli* cli, const char* name);

// The browsers named by --browser, or null when none was named: marks selected[i] for we_browsers[i]. 0, or -1 for
// an unknown name (offending set).
[[nodiscard]] int we_cli_browsers(const we_cli* cli, bool selected[WE_BROWSER_COUNT], bool* named,
                                  const char** offending);

// Scope from --user / --system (user by default), and the places from the environment
// (we_register_places_load). 0, or -1 with problem set (both flags, or the environment's problem).
[[nodiscard]] int we_cli_places(const we_cli* cli, we_register_places* places, const char** problem);
