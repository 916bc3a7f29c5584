#!/bin/sh
# Runs one command beside a private pcscd with two virtual readers (see pcsc-rig.sh), then stops it and exits
# with the command's status. The command gets this script's standard streams, so input can be piped through:
#   with-pcscd.sh fenu-bridge-client fenu-bridge chrome-extension://ID/ <requests
# It finds in its environment:
#   PCSCLITE_CSOCK_NAME             the private service's socket (libpcsclite connects there)
#   FENU_VPCD_PORT0, FENU_VPCD_PORT1 the TCP ports where a virtual card (fenu-vcard) enters each reader
#   FENU_PCSC_RIG, FENU_PCSC_RIG_DIR the rig script and its directory, to stop, kill or restart the service
#
#   with-pcscd.sh COMMAND [ARGS...]
set -u
if [ $# -lt 1 ]; then
  echo "usage: with-pcscd.sh COMMAND [ARGS...]" >&2
  exit 2
fi
rig=$(cd "$(dirname "$0")" && pwd)/pcsc-rig.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/fenu-pcscd.XXXXXX") || exit 1
cleanup() {
  "$rig" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

settings=$("$rig" start "$dir") || exit 1
for line in $settings; do
  export "${line?}"
done
export FENU_PCSC_RIG="$rig"
export FENU_PCSC_RIG_DIR="$dir"

"$@"
status=$?
exit "$status"
