#!/bin/sh
# Inside with-pcscd.sh: puts a T=1 card into the first reader and a T=0 card into the second, then runs the
# adapter's Wine 10 test program in the Wine 10 stage.
#
#   wine10_test.sh FENU-VCARD WINE10-SH PCSC-WINE10-EXE [gtest arguments...]
set -u
vcard=$1
wine10=$2
program=$3
shift 3

"$vcard" --port "$FENU_VPCD_PORT0" --atr 3B80800101 --quiet --exact 00A4040000=9000 --exact 00B0000000=size:4096 \
  --exact 00B2000000=0102036103 --exact 00C0000003=0405069000 &
card0=$!
"$vcard" --port "$FENU_VPCD_PORT1" --atr 3B00 --quiet --exact 00A4040000=9000 &
card1=$!
trap 'kill "$card0" "$card1" 2>/dev/null; wait "$card0" "$card1" 2>/dev/null' EXIT

# Both cards are seen within the reader's 400 ms polling.
sleep 1
bash "$wine10" run -- "$program" "$@" </dev/null
