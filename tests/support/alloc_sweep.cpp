#include "support/alloc_sweep.h"

#include "foundation/alloc.h"
#include "foundation/thread.h"

namespace {

template <typename Arm, typename Refused>
int sweep(const std::function<bool()>& scenario, const std::function<void(bool, const SweepRun&)>& check, int limit,
          Arm arm, Refused refused) {
  for (int n = 0; n < limit; ++n) {
    arm(n);
    bool ok = scenario();
    bool was_refused = refused();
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

}  // namespace

int alloc_sweep(const std::function<bool()>& scenario, const std::function<void(bool, const SweepRun&)>& check,
                int limit) {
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
