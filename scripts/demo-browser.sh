#!/usr/bin/env bash
# The demo page in Chromium, from a fresh Debian 12: installs what is needed, builds the programs, and starts a
# private pcscd with two virtual readers, a private Secret Service in a temporary HOME, the keys (made with
# fenu-bridge-issue, stored with fenu-bridge-provision), a virtual card in the first reader, and the issuing server
# that serves the demo page and signs its commands. It registers the host for the temporary HOME only and opens
# the page in Chromium with the sample extension, in a profile of its own. Closing the browser (or Ctrl-C) stops
# everything; nothing outside temporary folders and build/demo is touched, so it can run again at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
build=build/demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFENU_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fenu-bridge fenu-bridge-provision fenu-bridge-register \
  fenu-bridge-issue fenu-bridge-issue-server fenu-vcard >/dev/null

# The rig gives the session a temporary HOME and no display; the browser gets the user's display back.
export FENU_BIN="$root/$build/bin" FENU_ROOT="$root"
export FENU_DEMO_DISPLAY="${DISPLAY:-}" FENU_DEMO_WAYLAND="${WAYLAND_DISPLAY:-}"
export FENU_DEMO_XAUTHORITY="${XAUTHORITY:-${HOME:-/root}/.Xauthority}"
exec tests/support/with-pcscd-and-keyring.sh bash scripts/demo-browser-session.sh
