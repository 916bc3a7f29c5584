/*
 * Runs a scenario again and again under a growing failure budget from the allocation or
 * thread-primitive hooks, and can also scan every freed block for marker strings. The sweep
 * template arms the budget, runs the scenario, reads whether anything was refused, disarms, and
 * then passes the outcome to a check callback. One process-wide Watch holds the markers and the
 * first hit. start_watch must come before a scenario and stop_watch after it, and take_found
 * drains the hit between runs.
 */
#include "support/alloc_sweep.h"

#include "foundation/alloc.h"
#include "foundation/thread.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The sweep stops at the first run the budget did not refuse and returns its n, which is the
// number of refused runs. A scenario needing three allocations is refused at n = 0, 1 and 2 and
// completes at n = 3, so 3 is returned. A fatal failure raised by check also ends the loop at that
// run.
template <typename Arm, typename Refused>
int sweep(const std::function<bool()>& scenario, const std::function<void(bool, const SweepRun&)>& check, int limit,
          Arm arm, Refused refused) {
  for (int n = 0; n < limit; ++n) {
    arm(n);
    bool ok = scenario();
    bool was_refused = refused();
    // -1 is passed only after the scenario has returned and its refusal has been read, so check
    // runs after the budget has been set to -1.
    arm(-1);
    check(ok, SweepRun{n, was_refused});
    if (::testing::Test::HasFatalFailure()) return n;
    if (!was_refused) return n;
  }
  ADD_FAILURE() << "scenario still refused after " << limit << " runs";
  return limit;
}

void expect_failure_until_enough(bool ok, const SweepRun& run) {
  if (run.refused) {
    EXPECT_FALSE(ok) << "reported success although allocation " << run.budget << " was refused";
  } else {
    EXPECT_TRUE(ok) << "failed with an unlimited-enough budget of " << run.budget;
  }
}

// The markers being watched and the first one found in a freed block. The observer runs on whichever thread
// frees, so its state sits behind a lock.
struct Watch {
  std::mutex lock;
  std::vector<std::string> markers;
  std::string found;
};

Watch& watch() {
  static Watch w;
  return w;
}

// Each freed block is scanned here by the free observer. Only the first hit is kept, and later
// frees return at once. Empty markers, which would match any block at offset 0, are skipped, as
// are markers longer than the block.
void scan_freed(const void* block, size_t size) {
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!w.found.empty()) return;
  for (const std::string& marker : w.markers) {
    if (marker.empty() || marker.size() > size) continue;
    if (std::string_view(static_cast<const char*>(block), size).find(marker) != std::string_view::npos) {
      w.found = marker;
      return;
    }
  }
}

// The markers are stored and the old hit is cleared before the observer is installed, so the first
// block freed is already checked against the new set.
void start_watch(std::initializer_list<std::string_view> markers) {
  Watch& w = watch();
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.markers.assign(markers.begin(), markers.end());
    w.found.clear();
  }
  we_alloc_observe_frees(scan_freed);
}

void stop_watch() {
  we_alloc_observe_frees(nullptr);
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  w.markers.clear();
}

// The swap leaves Watch::found empty, so each sweep run reports only hits from its own run.
std::string take_found() {
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  std::string found;
  found.swap(w.found);
  return found;
}

}  // namespace

int alloc_sweep_secret(std::initializer_list<std::string_view> markers, const std::function<bool()>& scenario,
                       const std::function<void(bool ok, const SweepRun&)>& check, int limit) {
  start_watch(markers);
  int runs = alloc_sweep(
      scenario,
      [&](bool ok, const SweepRun& run) {
        // The hit is drained and reported before the caller's check, in refused runs as well as
        // the final one.
        std::string found = take_found();
        EXPECT_TRUE(found.empty()) << "a freed block still held \"" << found << "\" in the run with budget "
                                   << run.budget << (run.refused ? " (refused)" : " (complete)");
        check(ok, run);
      },
      limit);
  stop_watch();
  return runs;
}

int alloc_sweep_secret(std::initializer_list<std::string_view> markers, const std::function<bool()>& scenario,
                       int limit) {
  return alloc_sweep_secret(markers, scenario, expect_failure_until_enough, limit);
}

FreedSecretWatch::FreedSecretWatch(std::initializer_list<std::string_view> markers) {
  start_watch(markers);
}

FreedSecretWatch::~FreedSecretWatch() {
  stop_watch();
  take_found();
}

// Returns a copy and, unlike take_found, leaves the hit in place.
std::string FreedSecretWatch::found() const {
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  return w.found;
}

int alloc_sweep(const std::function<bool()>& scenario, const std::function<void(bool, const SweepRun&)>& check,
                int limit) {
  // This form judges refusal by the global allocation counter, and the per-thread variant below by
  // its own counter.
  return sweep(scenario, check, limit, we_alloc_fail_after, [] { return we_alloc_refused > 0; });
}

int alloc_sweep(const std::function<bool()>& scenario, int limit) {
  return alloc_sweep(scenario, expect_failure_until_enough, limit);
}

int alloc_sweep_here(const std::function<bool()>& scenario, const std::function<void(bool, const SweepRun&)>& check,
                     int limit) {
  return sweep(scenario, check, limit, we_alloc_fail_after_here, [] { return we_alloc_refused_here > 0; });
}

int primitive_sweep(const std::function<bool()>& scenario, int limit) {
  return sweep(scenario, expect_failure_until_enough, limit, we_thread_primitives_fail_after,
               [] { return we_primitive_refused > 0; });
}
