#!/usr/bin/env bash
# One native-messaging session with fenu-bridge beside the private pcscd that scripts/demo.sh started.
set -uo pipefail
bin=$FENU_BIN

# A card in reader 0 that answers SELECT with 90 00.
"$bin/fenu-vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet --exact 00A4040000=9000 &
card=$!
sleep 0.6  # the reader driver looks for a card about every 400 ms

requests='{"i":"1.a","c":10}
this is not json
{"i":"1.b","c":11}
{"i":"1.c","c":1}'
echo "== requests, one per line"
printf '%s\n' "$requests"
echo "== frames from the host, one per line"
log=$(mktemp)
printf '%s\n' "$requests" | "$bin/fenu-bridge-client" "$bin/fenu-bridge" 2>"$log"
status=$?
echo "== the host's diagnostic log (standard error)"
cat "$log"
rm -f "$log"
kill "$card" 2>/dev/null
wait "$card" 2>/dev/null
echo "== host exit status: $status"
exit "$status"
