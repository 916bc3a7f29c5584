#pragma once
// Failure sweeps: run a scenario with an allocation (or lock-creation) budget of n = 0, 1, 2 … until a run
// completes without the budget refusing anything. Every run that was refused must end in the scenario's own
// failure result; leaks show up in the sanitizer build.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

struct SweepRun {
  int budget;    // the n of this run
  bool refused;  // the budget refused at least one allocation (or primitive)
};

// Runs scenario(run) for n = 0, 1, … ; scenario performs the work and checks its outcome itself, knowing whether
// the budget was reached only afterwards, so it returns its outcome and check() judges it. Returns the number of
// runs that were refused (the allocations the scenario needs).
int alloc_sweep(const std::function<bool()>& scenario, const std::function<void(bool ok, const SweepRun&)>& check,
                int limit = 20000);
// The common case: refused runs must report failure, the final run success.
int alloc_sweep(const std::function<bool()>& scenario, int limit = 20000);

// The same under the per-thread budget, for scenarios that run beside other threads.
int alloc_sweep_here(const std::function<bool()>& scenario, const std::function<void(bool ok, const SweepRun&)>& check,
                     int limit = 20000);

// The same for mutex and condition-variable creation.
int primitive_sweep(const std::function<bool()>& scenario, int limit = 1000);

// A sweep that also proves secrets are wiped: the scenario fills its secret inputs with the markers, and every
// block handed back to the heap while it runs, in refused runs and in the final one, must hold none of them. A
// block freed or moved while still holding a marker fails the test with the marker's name and the budget.
int alloc_sweep_secret(std::initializer_list<std::string_view> markers, const std::function<bool()>& scenario,
                       int limit = 20000);
int alloc_sweep_secret(std::initializer_list<std::string_view> markers, const std::function<bool()>& scenario,
                       const std::function<void(bool ok, const SweepRun&)>& check, int limit = 20000);

// Watches frees for the markers over one scope, outside a sweep; found() tells whether any freed block held one.
class FreedSecretWatch {
 public:
  explicit FreedSecretWatch(std::initializer_list<std::string_view> markers);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;
  // The first marker seen in a freed block, or empty.
  std::string found() const;
};
