#!/bin/sh
# Inside with-pcscd.sh: puts a virtual card into the first reader and runs fenu-bridge-doctor.exe in the Wine 10
# stage, where WinSCard reaches the rig's pcscd, with the stand-in host; compares the whole report. Nothing is
# registered and no key is stored in the stage's fresh prefix.
#
#   doctor_wine10.sh FENU-VCARD WINE10-SH DOCTOR-EXE TEST-HOST-EXE
set -u
vcard=$1
wine10=$2
doctor=$3
host=$4

"$vcard" --port "$FENU_VPCD_PORT0" --atr 3B8080010101 --quiet &
card=$!
trap 'kill "$card" 2>/dev/null; wait "$card" 2>/dev/null' EXIT

# Wine shows the Linux file system as drive Z:.
winhost="Z:$(printf '%s' "$host" | tr / '\\')"
out=$(FENU_TEST_HOST_MODE=answer bash "$wine10" run -- "$doctor" --browser chromium \
  --host "$winhost" </dev/null)
status=$?
expected="warn registration chromium: user absent HKCU\\Software\\Chromium\\NativeMessagingHosts\\org.fenu.bridge -- fenu-bridge-register install --browser chromium --extension-id ID
FAIL registration: no browser has a valid registration of the host -- fenu-bridge-register install --extension-id ID (or --firefox-id ID)
ok   host start: $winhost (no id registered) answered version 1.0.0 and exited 0
ok   pcsc service: the PC/SC service answers
ok   pcsc readers: 2 readers, 1 with a card: Virtual PCD 00 00 (card), Virtual PCD 00 01 (empty)
ok   credential manager: reachable
FAIL signing key fallback: absent -- provision one: fenu-bridge-issue keygen signing --out PREFIX && fenu-bridge-provision put < PREFIX.json
ok   bootstrap record current: absent (connections use the signing fallback key)
FAIL envelope keys: none provisioned -- provision one: fenu-bridge-issue keygen envelope --id ID --out PREFIX && fenu-bridge-provision put < PREFIX.json"
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  printf 'fenu-bridge-doctor.exe exited %s and printed:\n%s\nexpected:\n%s\n' "$status" "$out" "$expected" >&2
  exit 1
fi
printf '%s\n' "$out"
