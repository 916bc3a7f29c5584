#!/usr/bin/env bash
# One native-messaging session with fenu-bridge beside the private pcscd and the private Secret Service that
# scripts/demo.sh started: keys are provisioned with fenu-bridge-provision, a virtual card enters reader 0, and the
# session lists the readers, connects (the reply carries the session nonce and counter), shows a second caller
# refused, disconnects, and asks for the empty reader; then a second card enters reader 1 and leaves again, which
# the host announces as events, and the session lists the readers once more.
set -uo pipefail
bin=$FENU_BIN

# The signing key that verifies this connection's commands (the key store's "fallback" slot), and a bootstrap
# record whose three APDUs read the card's identity at connect.
signing='{"v":1,"kind":"signing","id":"fallback","state":"active","activatedAt":0,"expiresAt":0,"spki":"MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlwLkILry72zsVeUN5PfWBKlyiOghyteBvkJmpx6E3/quqsX97cYmyNoTaDFQ/XLCThr3f6koCf2fhSWD5d0eHAFI8ixwXYBxj82MJuCB8mN9f0BouZSw0ytAawz25tg+1T6FL7xQUZ5/BAdZ7YOLPxWMGTadsjet1yZYTLlaLQPWcEsdOZfeAlFrbnkIMRO9IV4vtRHITkMwgqG6ovJpOgj1JYERtXV2AwWeOQUeBGbYDfworJfLI8bz5mVJYLi68691Sspw24kMT4uQFja2l2d6z22vD1BcpEDeAdSyCaj4ZOQaRZIZZtjnQJcLxhzIB0jiDzqy6B0i82OCs/L7OQIDAQAB"}'
bootstrap='{"v":2,"kind":"bootstrap","id":"current","state":"active","activatedAt":0,"expiresAt":0,"apdus":["00A4040003F00001","00CA010000","00CA020000"],"generation":"demo"}'
echo "== keys, stored with fenu-bridge-provision in the private Secret Service"
printf '%s' "$signing" | "$bin/fenu-bridge-provision" put || exit 1
printf '%s' "$bootstrap" | "$bin/fenu-bridge-provision" put || exit 1

# A card in reader 0 that answers SELECT and the two identity reads (16 bytes each, then 90 00).
"$bin/fenu-vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet --exact 00A4040003F00001=9000 \
  --exact 00CA010000=0123456789ABCDEF0123456789ABCDEF9000 --exact 00CA020000=FEDCBA9876543210FEDCBA98765432109000 &
card=$!
sleep 0.6  # the reader driver looks for a card about every 400 ms

requests='{"i":"1.a","c":10}
this is not json
{"i":"1.b","c":11}
{"i":"1.c","c":1}
{"i":"1.d","c":2,"r":0}
{"i":"2.a","c":2,"r":0}
{"i":"1.e","c":3,"r":0}
{"i":"1.f","c":2,"r":1}'
later='{"i":"1.g","c":1}'
echo "== requests, one per line"
printf '%s\n' "$requests"
echo "   then a second card enters reader 1 and leaves again, and then:"
printf '%s\n' "$later"
echo "== frames from the host, one per line (events, such as {\"e\":1,…} for a card inserted, carry no \"i\")"
log=$(mktemp)
{
  printf '%s\n' "$requests"
  sleep 0.5
  "$bin/fenu-vcard" --port "$FENU_VPCD_PORT1" --quiet &
  second=$!
  sleep 1.2
  kill "$second" 2>/dev/null
  wait "$second" 2>/dev/null
  sleep 1.2
  printf '%s\n' "$later"
} | "$bin/fenu-bridge-client" "$bin/fenu-bridge" 2>"$log"
status=$?
echo "== the host's diagnostic log (standard error)"
cat "$log"
rm -f "$log"
kill "$card" 2>/dev/null
wait "$card" 2>/dev/null
echo "== host exit status: $status"
exit "$status"
