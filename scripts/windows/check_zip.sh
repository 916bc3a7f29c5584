#!/usr/bin/env bash
# Builds the Windows zip in a Windows build directory and checks it: the programs, the extension and
# README-windows.txt are there, and every program imports only system DLLs (nothing of mingw's runtime).
#
#   bash scripts/windows/check_zip.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_zip.sh BUILD_DIR}

(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/fenu-bridge-*-win64.zip)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
top=$(ls "$work")

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
expected=(fenu-bridge.exe fenu-bridge-provision.exe fenu-bridge-register.exe fenu-bridge-doctor.exe fenu-bridge-bundle.exe
  README-windows.txt extension/manifest.json extension/background.js extension/firefox/manifest.json)
for f in "${expected[@]}"; do
  [ -f "$work/$top/$f" ] || fail "$f is missing from $(basename "$zip")"
done
# The DLLs every Windows since 7 has; anything else would have to ship beside the programs.
allowed='^(ADVAPI32|KERNEL32|WinSCard|bcrypt|msvcrt|USER32|SHELL32|ole32)\.dll$'
for exe in "$work/$top"/*.exe; do
  while read -r dll; do
    [[ $dll =~ $allowed ]] || fail "$(basename "$exe") needs $dll"
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print $3 }' | sort -u)
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "ok $(basename "$zip"): $(unzip -Z1 "$zip" | wc -l) entries, programs import system DLLs only"
