/*
 * Parses a command line against a caller's table of options into one we_cli_values per option,
 * each with its own item array borrowed from argv. An option that takes values collects the plain
 * arguments after it until the next "--" argument; we_cli_get finds an entry by name, and
 * we_cli_browsers and we_cli_places read parsed results. we_cli_destroy frees what we_cli_parse
 * allocated.
 */
#include "register/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/alloc.h"

int we_cli_parse(we_cli* cli, const we_cli_option* options, size_t option_count, int argc, const char* const* argv,
                 int first) {
  memset(cli, 0, sizeof *cli);
  cli->options = options;
  cli->option_count = option_count;
  cli->values = static_cast<we_cli_values*>(we_calloc(option_count, sizeof(we_cli_values)));
  if (!cli->values) return -2;
  // Values come only from argv[first..argc), so argc slots always suffice; 1 keeps the allocation
  // non-empty when argc is 0.
  size_t capacity = argc > 0 ? static_cast<size_t>(argc) : 1;
  for (size_t i = 0; i < option_count; ++i) {
    if (!options[i].takes_values) continue;
    cli->values[i].items = static_cast<const char**>(we_calloc(capacity, sizeof(const char*)));
    if (!cli->values[i].items) return -2;
  }
  we_cli_values* current = nullptr;
  for (int a = first; a < argc; ++a) {
    const char* arg = argv[a];
    // Any argument starting with "--" is taken as an option name, so no value can begin with "--".
    if (strncmp(arg, "--", 2) == 0) {
      size_t found = option_count;
      for (size_t i = 0; i < option_count; ++i) {
        // With duplicate names in the table, the last one wins.
        if (strcmp(arg, options[i].name) == 0) found = i;
      }
      if (found == option_count) {
        cli->problem = "unknown option";
        cli->offending = arg;
        return -1;
      }
      // A value-taking option followed directly by another option is an error, and argv[a - 1] is
      // that option itself.
      if (current && current->count == 0) {
        cli->problem = "option needs a value";
        cli->offending = argv[a - 1];
        return -1;
      }
      // Repeating an option appends to the same list: "--browser chrome --browser firefox" yields
      // chrome, firefox.
      cli->values[found].given = true;
      // After a flag, current is null, so a following plain argument is "unexpected argument".
      current = options[found].takes_values ? &cli->values[found] : nullptr;
      continue;
    }
    if (!current) {
      cli->problem = "unexpected argument";
      cli->offending = arg;
      return -1;
    }
    current->items[current->count++] = arg;
  }
  // A value-taking option as the last argument has no values; argv[argc - 1] is that option.
  if (current && current->count == 0) {
    cli->problem = "option needs a value";
    cli->offending = argv[argc - 1];
    return -1;
  }
  return 0;
}

void we_cli_destroy(we_cli* cli) {
  if (cli->values) {
    for (size_t i = 0; i < cli->option_count; ++i) we_free(cli->values[i].items);
  }
  we_free(cli->values);
  memset(cli, 0, sizeof *cli);
}

const we_cli_values* we_cli_get(const we_cli* cli, const char* name) {
  for (size_t i = 0; i < cli->option_count; ++i) {
    if (strcmp(cli->options[i].name, name) == 0) return &cli->values[i];
  }
  return nullptr;
}

// selected is cleared first, and named is false when the table lacks --browser or it was not
// given.
int we_cli_browsers(const we_cli* cli, bool selected[WE_BROWSER_COUNT], bool* named, const char** offending) {
  for (size_t i = 0; i < WE_BROWSER_COUNT; ++i) selected[i] = false;
  const we_cli_values* browsers = we_cli_get(cli, "--browser");
  *named = browsers && browsers->given;
  if (!*named) return 0;
  for (size_t v = 0; v < browsers->count; ++v) {
    const we_browser* browser = we_browser_find(browsers->items[v]);
    if (!browser) {
      *offending = browsers->items[v];
      return -1;
    }
    // The index is the found entry's position in we_browsers; naming a browser twice just marks it
    // again.
    selected[browser - we_browsers] = true;
  }
  return 0;
}

int we_cli_places(const we_cli* cli, we_register_places* places, const char** problem) {
  const we_cli_values* user = we_cli_get(cli, "--user");
  const we_cli_values* system = we_cli_get(cli, "--system");
  if (user && system && user->given && system->given) {
    *problem = "--user and --system exclude each other";
    return -1;
  }
  *places = we_register_places{};
  // System scope only when --system was given; otherwise user scope.
  return we_register_places_load(places, system && system->given ? WE_SCOPE_SYSTEM : WE_SCOPE_USER, problem);
}
