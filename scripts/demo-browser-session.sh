#!/usr/bin/env bash
# The browser demo's session, inside the private pcscd and Secret Service that scripts/demo-browser.sh started.
set -uo pipefail
bin=$FENU_BIN
root=$FENU_ROOT
work=$(mktemp -d "$HOME/demo.XXXXXX")
card=""
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "$card" ] && kill "$card" 2>/dev/null && wait "$card" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

extension_id=oajbakpkfflmpdgplklcjmjnbjojndoj
firefox_id=sample@fenu-bridge.org

echo "== keys: made with fenu-bridge-issue, stored with fenu-bridge-provision in the private Secret Service"
"$bin/fenu-bridge-issue" keygen signing --out "$work/signing" || exit 1
"$bin/fenu-bridge-issue" keygen envelope --id demo-envelope --out "$work/envelope" || exit 1
"$bin/fenu-bridge-provision" put <"$work/signing.json" || exit 1
"$bin/fenu-bridge-provision" put <"$work/envelope.json" || exit 1

echo "== a virtual card in reader 0 (it answers the demo bundle's READ BINARY)"
"$bin/fenu-vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet --exact 00B0000006=0007466F6F219000 &
card=$!

echo "== the issuing server, serving the demo page"
mkfifo "$work/port"
"$bin/fenu-bridge-issue-server" --port 0 --www "$root/demo/page" --signing-key "$work/signing.pem" \
  --envelope-key "$work/envelope.json" >"$work/port" &
server=$!
read -r port <"$work/port" || { echo "the issuing server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/"

echo "== the host, registered for this session's HOME ($HOME)"
"$bin/fenu-bridge-register" install --user --extension-id "$extension_id" --firefox-id "$firefox_id" \
  --host "$bin/fenu-bridge" || exit 1

echo
echo "Demo page: $url"
echo "Insert a card into reader 1 from another terminal with: $bin/fenu-vcard --port $FENU_VPCD_PORT1"
echo "(Ctrl-C there removes it again.)"
if [ -z "$FENU_DEMO_DISPLAY" ] && [ -z "$FENU_DEMO_WAYLAND" ]; then
  cat <<TEXT

No display here, so no browser window can open. Run this same command from a terminal of a desktop session
(DISPLAY set), or watch the whole flow driven in headless Chromium and Firefox by the browser tests:
    cmake -S . -B build/dev && cmake --build build/dev -j2 && ctest --test-dir build/dev -L browser --output-on-failure
TEXT
  exit 0
fi

export DISPLAY="$FENU_DEMO_DISPLAY" XAUTHORITY="$FENU_DEMO_XAUTHORITY"
[ -n "$FENU_DEMO_WAYLAND" ] && export WAYLAND_DISPLAY="$FENU_DEMO_WAYLAND"
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to run as root with its sandbox
echo "== Chromium with the sample extension; close it (or press Ctrl-C) to stop the demo"
chromium "${sandbox[@]}" --user-data-dir="$HOME/.config/chromium" --no-first-run --disable-sync \
  --disable-background-networking --disable-component-update \
  --disable-extensions-except="$root/extension" --load-extension="$root/extension" "$url" 2>"$work/chromium.log"
