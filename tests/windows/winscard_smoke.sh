#!/bin/sh
# Inside with-pcscd.sh: puts a virtual card into the first reader and runs winscard-smoke in the Wine 10 stage,
# then compares everything it printed.
#
#   winscard_smoke.sh FENU-VCARD WINE10-SH WINSCARD-SMOKE-EXE
set -u
vcard=$1
wine10=$2
smoke=$3

"$vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet --exact 0084000008=A1B2C3D4E5F601029000 &
card=$!
trap 'kill "$card" 2>/dev/null; wait "$card" 2>/dev/null' EXIT

out=$(bash "$wine10" run -- "$smoke" "Virtual PCD 00 00" 0084000008 </dev/null)
status=$?
expected="readers: Virtual PCD 00 00|Virtual PCD 00 01
protocol: T=1
atr: 3B8080010101
answer: A1B2C3D4E5F601029000"
if [ "$status" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'winscard-smoke exited %s and printed:\n%s\nexpected:\n%s\n' "$status" "$out" "$expected" >&2
  exit 1
fi
printf '%s\n' "$out"
