#!/usr/bin/env bash
# One native-messaging session with fenu-bridge beside the private pcscd and the private Secret Service that
# scripts/demo.sh started. Keys are made with fenu-bridge-issue and stored with fenu-bridge-provision; a virtual
# card enters reader 0. The session shows the version, a malformed request and an unknown command, lists the
# readers, connects (the reply carries the session nonce and counter), shows a second caller refused, runs a
# signed bundle (signed for this connection by fenu-bridge-issue) with its fingerprint prompt and acknowledgement,
# disconnects, asks for the empty reader, and shows the events of a second card put into reader 1 and pulled again.
set -uo pipefail
bin=$FENU_BIN
work=$(mktemp -d)
card=""
host=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$host" ] && wait "$host" 2>/dev/null
  [ -n "$card" ] && kill "$card" 2>/dev/null && wait "$card" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== keys: made with fenu-bridge-issue, stored with fenu-bridge-provision in the private Secret Service"
"$bin/fenu-bridge-issue" keygen signing --out "$work/signing" || exit 1
"$bin/fenu-bridge-issue" keygen envelope --id demo-envelope --out "$work/envelope" || exit 1
"$bin/fenu-bridge-provision" put <"$work/signing.json" || exit 1
"$bin/fenu-bridge-provision" put <"$work/envelope.json" || exit 1
# A bootstrap record whose three APDUs read the card's identity at connect.
printf '%s' '{"v":2,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,"expiresAt":0,"apdus":["00A4040003F00001","00CA010000","00CA020000"],"generation":"demo"}' |
  "$bin/fenu-bridge-provision" put || exit 1

# A card in reader 0 that answers SELECT, the two identity reads (16 bytes each, then 90 00), and a READ BINARY
# with 00 07 "Foo!" and 90 00.
"$bin/fenu-vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet --exact 00A4040003F00001=9000 \
  --exact 00CA010000=0123456789ABCDEF0123456789ABCDEF9000 --exact 00CA020000=FEDCBA9876543210FEDCBA98765432109000 \
  --exact 00B0000006=0007466F6F219000 &
card=$!
sleep 0.6  # the reader driver looks for a card about every 400 ms

# The session runs over a pipe so that later requests can use what earlier replies said (the nonce).
mkfifo "$work/in"
: >"$work/out"
"$bin/fenu-bridge-client" "$bin/fenu-bridge" <"$work/in" >"$work/out" 2>"$work/log" &
host=$!
exec 3>"$work/in"
shown=0
# Sends one request line and prints every frame that has arrived, until one matches the pattern (or 10 s pass).
say() {
  local request=$1 pattern=$2
  [ -n "$request" ] && echo "> $request" && printf '%s\n' "$request" >&3
  local tries=0
  while :; do
    local total
    total=$(wc -l <"$work/out")
    if [ "$total" -gt "$shown" ]; then
      sed -n "$((shown + 1)),${total}p" "$work/out" | sed 's/^/< /'
      if sed -n "$((shown + 1)),${total}p" "$work/out" | grep -q -- "$pattern"; then
        shown=$total
        return 0
      fi
      shown=$total
    fi
    tries=$((tries + 1))
    [ "$tries" -ge 200 ] && { echo "(no answer matching $pattern)"; return 1; }
    sleep 0.05
  done
}

echo "== the session: > is a request sent to the host, < a frame the host sent"
say '{"i":"1.a","c":10}' '"1.a"'
say 'this is not json' '"malformed_frame"'
say '{"i":"1.b","c":11}' '"1.b"'
say '{"i":"1.c","c":1}' '"1.c"'
say '{"i":"1.d","c":2,"r":0}' '"1.d"' || exit 1
nonce=$(grep '"i":"1.d"' "$work/out" | sed -n 's/.*"sessionNonce":"\([^"]*\)".*/\1/p')
say '{"i":"2.a","c":2,"r":0}' '"2.a"'

bundle='[{"Name":"read","Apdu":"00B0 0000 06","RequireFingerPrint":1,"Timeout":30000,"ResponseType":"string",
  "ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},
                                   {"FN":"label","FP":"2","FL":"4"}]}}]'
echo "== a bundle, signed for this connection's nonce and counter 1 with fenu-bridge-issue:"
echo "$bundle"
transmit=$(printf '%s' "$bundle" | "$bin/fenu-bridge-issue" sign --signing-key "$work/signing.pem" \
  --envelope-key "$work/envelope.json" --nonce "$nonce" --counter 1 --request 1.g --reader 0) || exit 1
say "$transmit" '"p":{"key":"RequireFingerPrint"'
echo "   (the extension asks for the user's fingerprint, then acknowledges the prompt)"
say '{"i":"1.g","a":"fingerprint accepted"}' '"i":"1.g","d":"{'
echo "   (the same signed command again is a replay)"
say "$transmit" '"i":"1.g","error"'
say '{"i":"1.e","c":3,"r":0}' '"1.e"'
say '{"i":"1.f","c":2,"r":1}' '"1.f"'

echo "== a second card enters reader 1 and leaves again"
"$bin/fenu-vcard" --port "$FENU_VPCD_PORT1" --quiet &
second=$!
say '' '"e":1'
kill "$second" 2>/dev/null
wait "$second" 2>/dev/null
say '' '"e":2'
say '{"i":"1.h","c":1}' '"1.h"'

exec 3>&-
wait "$host"
status=$?
host=""
echo "== the host's diagnostic log (standard error): no payloads, keys or card data"
cat "$work/log"
echo "== host exit status: $status"
exit "$status"
