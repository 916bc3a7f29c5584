#!/usr/bin/env bash
# Builds the Windows tree with mingw and runs its tests under Wine 8, in a private Wine prefix with a wineserver of
# its own that is stopped, and the prefix removed, at the end. Then the tests labelled wine10 run in the Wine 10
# stage (scripts/windows/wine10.sh) beside the rig's pcscd; the stage's chroot is built once per machine. Prints how
# long each phase took.
#
#   bash scripts/windows/test.sh [ctest arguments...]     e.g. -R foundation_io_test
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FENU_WINDOWS_BUILD:-$root/build/win}
deps=${FENU_WINDOWS_DEPS:-$root/build/windows-deps}
jobs=${FENU_JOBS:-2}
# The signed-transmit test of the Wine 10 stage takes the issuing tool and the virtual card from a Linux build:
# FENU_LINUX_BIN, else the whole test command's plain build, else a developer's build/dev.
linux_bin=${FENU_LINUX_BIN:-}
if [ -z "$linux_bin" ]; then
  for dir in "$root/build/test-plain/bin" "$root/build/dev/bin"; do
    if [ -x "$dir/fenu-bridge-issue" ] && [ -x "$dir/fenu-vcard" ]; then
      linux_bin=$dir
      break
    fi
  done
fi

phase_started=0
phases=()
begin_phase() { phase_started=$EPOCHREALTIME; echo "== $1"; }
end_phase() {
  phases+=("$(awk -v name="$1" -v a="$phase_started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%-14s %7.1f s", name, b - a }')")
}
report_phases() {
  echo "== phases"
  for p in "${phases[@]}"; do echo "   $p"; done
}

begin_phase "dependencies"
bash "$root/scripts/windows/deps.sh" "$deps"
end_phase "dependencies"

begin_phase "cross-build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-toolchain.cmake" \
  -DFENU_WINDOWS_PREFIX="$deps/prefix" -DFENU_BENCH=OFF -DFENU_LINUX_BIN="$linux_bin" >/dev/null
cmake --build "$build" -j"$jobs"
end_phase "cross-build"

# A private prefix and a wineserver that stays up between the test programs (each would otherwise start and stop
# one). The prefix is booted with standard streams on /dev/null: Wine's own processes live on in the server and
# would keep the first test's pipes open, and CTest would wait for them for ever.
begin_phase "wine start"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"  # the server starts in it
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1
end_phase "wine start"

begin_phase "tests"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE wine10 "$@" </dev/null || status=$?
end_phase "tests"

begin_phase "wine stop"
trap - EXIT
stop_wine
end_phase "wine stop"

begin_phase "zip"
bash "$root/scripts/windows/check_zip.sh" "$build" || status=1
end_phase "zip"

# The Wine 10 stage, when the selection holds any of its tests. Each test run has its own namespaces, prefix and
# wineserver (see wine10.sh), so they need no server here.
if ctest --test-dir "$build" -N -L wine10 "$@" | grep -q '^Total Tests: [1-9]'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "== wine10: SKIPPED, the stage needs root (chroot and mount namespaces)"
  else
    begin_phase "wine10 prepare"
    if bash "$root/scripts/windows/wine10.sh" prepare; then
      end_phase "wine10 prepare"
      begin_phase "wine10 tests"
      ctest --test-dir "$build" --output-on-failure -j"$jobs" -L wine10 "$@" </dev/null || status=$?
      end_phase "wine10 tests"
    else
      status=1
      end_phase "wine10 prepare"
    fi
  fi
fi

report_phases
exit "$status"
