#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is needed, builds the programs, starts a private pcscd
# with two virtual readers and a private Secret Service, makes and provisions the keys, puts a virtual card in the
# first reader, and runs a native-messaging session with fenu-bridge through the development client: version, a
# malformed request, an unknown command, a reader listing, a connect (with its session nonce and counter), a
# second caller refused, a bundle signed for that connection with fenu-bridge-issue and run on the card with its
# fingerprint prompt and acknowledgement, the same command refused as a replay, a disconnect, a connect to the
# empty reader, and the events of a second card put into the other reader and pulled again. Every frame is
# printed as one line, followed by the host's diagnostic log. Then it dry-runs a small APDU bundle with
# fenu-bridge-bundle. Nothing outside a temporary directory is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
build=build/demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFENU_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fenu-bridge fenu-bridge-client fenu-bridge-bundle fenu-bridge-provision \
  fenu-bridge-issue fenu-vcard >/dev/null
bin=$root/$build/bin

FENU_BIN="$bin" tests/support/with-keyring.sh tests/support/with-pcscd.sh bash scripts/demo-session.sh

echo
echo "== fenu-bridge-bundle: check a bundle, then parse a card answer with its first command's plan"
bundle='[{"Name":"read","Apdu":"00B0 0000","RequireFingerPrint":0,"ResponseType":"string",
  "ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},
                                   {"FN":"label","FP":"2","FL":"4"}]}}]'
echo "$bundle"
echo "\$ fenu-bridge-bundle check"
echo "$bundle" | "$bin/fenu-bridge-bundle" check
echo "\$ fenu-bridge-bundle parse 0 0007466F6F21   # the card's answer without its status word"
echo "$bundle" | "$bin/fenu-bridge-bundle" parse 0 0007466F6F21
