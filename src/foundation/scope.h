#pragma once
// Small guards that run clean-up (wipes, frees, unlocks) on every path out of a scope.

#include <utility>

template <typename Fn>
class we_scope_guard {
 public:
  explicit we_scope_guard(Fn fn) : fn_(std::move(fn)) {}
  we_scope_guard(const we_scope_guard&) = delete;
  we_scope_guard& operator=(const we_scope_guard&) = delete;
  ~we_scope_guard() {
    if (armed_) fn_();
  }
  // The clean-up is no longer wanted (ownership moved on).
  void release() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

template <typename Fn>
[[nodiscard]] we_scope_guard<Fn> we_scope_exit(Fn fn) {
  return we_scope_guard<Fn>(std::move(fn));
}
