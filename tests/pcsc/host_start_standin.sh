#!/bin/sh
# fenu-bridge.exe under Wine 8 with the stand-in winscard.dll and its host script gets past its PC/SC start-up and
# lists the script's reader; without the override it meets Wine's own WinSCard, a stub, and ends at once.
#
#   host_start_standin.sh FENU-BRIDGE-EXE HOST-SCRIPT
set -u
bridge=$1
export FENU_WINSCARD_SCRIPT=$2
versions="bridge=1.0.0 contract=v1"
status=0
out_file=$(mktemp)
trap 'rm -f "$out_file"' EXIT

# One list_readers request framed as a browser sends it; standard input and output are pipes, as a browser gives.
# Only the start-up lines of the log are compared: how the host ends on Linux pipes under Wine (its flush fails
# there) is the business of the relay's tests.
check() {  # OVERRIDES EXPECTED-REPLY EXPECTED-START-UP-LOG
  err=$({ printf '\021\000\000\000{"i":"1.a","c":1}' |
    WINEDLLOVERRIDES=$1 wine "$bridge" chrome-extension://test/ 2>&3 | cat >"$out_file"; } 3>&1)
  err=$(printf '%s\n' "$err" | head -n 3)
  out=$(tail -c +5 "$out_file" | sed 's/"readerId":"[A-Za-z0-9_-]\{22\}"/"readerId":ID/')
  if [ "$out" != "$2" ] || [ "$err" != "$3" ]; then
    printf 'with WINEDLLOVERRIDES=%s the host wrote:\n%s\n%s\nexpected:\n%s\n%s\n' "$1" "$out" "$err" "$2" "$3" >&2
    status=1
  fi
}

check "mscoree,mshtml=;winscard=n" '{"i":"1.a","d":[{"n":"Stand-in Reader 0","a":"3B80800101","readerId":ID}]}' \
  "event=pcsc_context_established severity=info $versions
event=pcsc_watch_pnp severity=info $versions
event=host_started severity=info $versions"
check "mscoree,mshtml=" "" \
  "event=fatal_pcsc_unavailable severity=error pcscOperation=establish_context pcscCode=2148532225 exitCode=1 $versions"
exit $status
