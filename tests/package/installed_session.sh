#!/usr/bin/env bash
# Runs inside the private pcscd and keyring (check_deb.sh): the installed programs of FENU_ROOT, with a card in the
# first reader, keys provisioned and the host registered for a user, must pass the doctor.
set -euo pipefail
usr=$FENU_ROOT/usr/bin
fail() { echo "installed_session: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fenu-installed.XXXXXX")
card=
trap '[ -n "$card" ] && kill "$card" 2>/dev/null; rm -rf "$work"' EXIT

"$FENU_BIN/fenu-vcard" --port "$FENU_VPCD_PORT0" >/dev/null 2>&1 &
card=$!

cd "$work"
"$usr/fenu-bridge-issue" keygen signing --out signing >/dev/null
"$usr/fenu-bridge-issue" keygen envelope --id k1 --out k1 >/dev/null
[ "$("$usr/fenu-bridge-provision" put <signing.json)" = "stored signing fallback" ] || fail "signing key not stored"
[ "$("$usr/fenu-bridge-provision" put <k1.json)" = "stored envelope k1" ] || fail "envelope key not stored"

version=$(printf '%s\n' '{"i":"1.a","c":10}' | "$usr/fenu-bridge-client" "$usr/fenu-bridge" 2>/dev/null)
[ "$version" = '{"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"}' ] ||
  fail "version answered '$version'"

id=abcdefghijklmnopabcdefghijklmnop
"$usr/fenu-bridge-register" install --user --browser chromium --extension-id "$id" >/dev/null ||
  fail "register install failed"
manifest=$HOME/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json
[ -f "$manifest" ] || fail "no manifest at $manifest"
grep -q "\"path\":\"$usr/fenu-bridge\"" <(tr -d ' \n' <"$manifest") || fail "manifest does not name the installed host"
"$usr/fenu-bridge-register" status --user --browser chromium >status.txt || { cat status.txt; fail "status failed"; }

# Card insertion is seen by pcscd within half a second.
for _ in $(seq 50); do
  "$usr/fenu-bridge-doctor" --user --browser chromium >doctor.txt 2>&1 && break
  sleep 0.1
done
"$usr/fenu-bridge-doctor" --user --browser chromium >doctor.txt 2>&1 || { cat doctor.txt; fail "the doctor failed"; }
grep -qi card doctor.txt || { cat doctor.txt; fail "the doctor did not report the card"; }

# The installed issuing server serves the installed demo page.
coproc server { exec "$usr/fenu-bridge-issue-server" --port 0 --www "$FENU_ROOT/usr/share/fenu-bridge/demo" \
  --signing-key signing.pem --envelope-key k1.json 2>/dev/null; }
read -r -t 10 port <&"${server[0]}" || fail "the issuing server did not start"
page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
  "http://127.0.0.1:$port/") || fail "the issuing server did not serve the demo page"
kill "$server_PID"
grep -q '<html' <<<"$page" || fail "the demo page is not served"

"$usr/fenu-bridge-register" uninstall --user --browser chromium >/dev/null || fail "uninstall failed"
[ ! -e "$manifest" ] || fail "uninstall left $manifest"
