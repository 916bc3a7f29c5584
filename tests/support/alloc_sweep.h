#pragma once
// Failure sweeps: run a scenario with an allocation (or lock-creation) budget of n = 0, 1, 2 … until a run
// completes without the budget refusing anything. Every run that was refused must end in the scenario's own
// failure result; leaks show up in the sanitizer build.

#include <gtest/gtest.h>

#include <functional>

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
