#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and tests three ways (plain, with the real browsers and
# the documents' examples; AddressSanitizer with UndefinedBehaviorSanitizer and leak checking; ThreadSanitizer for
# the concurrency tests), checks the Debian package, cross-builds the part ported to Windows and runs its tests
# under Wine, then runs every fuzz target briefly from its seed corpus. Services the tests need are started
# privately by the tests themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FENU_FUZZ_SECONDS:-20}

configure_and_build() {  # dir, then cmake options
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build and tests"
configure_and_build build/test-plain
ctest --test-dir build/test-plain --output-on-failure -j "$jobs"

echo "== Debian package, installed into a throwaway root"
(cd build/test-plain && cpack -G DEB -B package >/dev/null)
bash tests/package/check_deb.sh build/test-plain/package/fenu-bridge_1.0.0_amd64.deb build/test-plain/bin

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
configure_and_build build/test-asan -DFENU_SANITIZE=address -DFENU_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/test-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build, concurrency tests"
configure_and_build build/test-tsan -DFENU_SANITIZE=thread -DFENU_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/test-tsan --output-on-failure -j "$jobs" -L concurrency

echo "== Windows build (mingw), its tests under Wine"
FENU_WINDOWS_BUILD="$root/build/test-windows" FENU_LINUX_BIN="$root/build/test-plain/bin" FENU_JOBS="$jobs" \
  bash scripts/windows/test.sh

echo "== fuzz targets, ${fuzz_seconds}s each"
configure_and_build build/test-fuzz -DFENU_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
failed=0
passed=0
while read -r target; do
  [ -n "$target" ] || continue
  corpus="$root/fuzz/corpus/$target"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$root/build/test-fuzz/bin/$target" -max_total_time="$fuzz_seconds" \
        -print_final_stats=0 -rss_limit_mb=2048 -timeout=10 "$work" >"$work.log" 2>&1); then
    echo "fuzz $target: ok"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED"
    tail -n 60 "$work.log"
    failed=$((failed + 1))
  fi
  rm -rf "$work" "$work.log"
done <build/test-fuzz/fuzzers.txt
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
