#!/usr/bin/env bash
# Whole-process benchmark: fenu-bridge beside a minimal echo host with the same framing, in one run.
# Usage: bench/host/run.sh [BUILD_DIR]   (default: build-host; needs hyperfine)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# fenu-bridge establishes a PC/SC context at start-up: without a running pcscd, run beside a private one.
if [ -z "${PCSCLITE_CSOCK_NAME:-}" ] && [ ! -S /run/pcscd/pcscd.comm ]; then
  exec "$root/tests/support/with-pcscd.sh" "$0" "$@"
fi
build=${1:-$root/build-host}
cmake --build "$build" -j2 --target fenu-bridge fenu-echo-host host_bench_driver >/dev/null
bin=$build/bin
bridge=$bin/fenu-bridge
echo_host=$bin/fenu-echo-host
driver=$bin/host_bench_driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Start to first version reply: hyperfine over whole runs, and the driver's own median of the reply moment.
hyperfine -N --warmup 20 --runs 300 --export-json "$work/first.json" \
  -n bridge "$driver first $bridge" -n echo "$driver first $echo_host" >/dev/null
read -r first_bridge first_echo < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["bridge"] * 1e3, r["echo"] * 1e3)' "$work/first.json")
reply_bridge=$("$driver" first-ms "$bridge" 300)
reply_echo=$("$driver" first-ms "$echo_host" 300)

# Version requests per second with 64 in flight.
tp_bridge=$("$driver" throughput "$bridge" 100000)
tp_echo=$("$driver" throughput "$echo_host" 100000)

# End of input to exit with 64 replies pending.
down_bridge=$("$driver" shutdown "$bridge" 100)
down_echo=$("$driver" shutdown "$echo_host" 100)

python3 - "$first_bridge" "$first_echo" "$reply_bridge" "$reply_echo" "$tp_bridge" "$tp_echo" "$down_bridge" \
  "$down_echo" <<'PY'
import sys
fb, fe, rb, re_, tb, te, db, de = map(float, sys.argv[1:])
print(f"start to first reply, whole run (hyperfine median): bridge {fb:.2f} ms, echo {fe:.2f} ms, ratio {fb/fe:.2f}x (target <= 1.3x)")
print(f"start to first reply, reply moment (driver median):  bridge {rb/1e3:.2f} ms, echo {re_/1e3:.2f} ms, ratio {rb/re_:.2f}x")
print(f"version requests per second, 64 in flight:          bridge {tb:.0f}, echo {te:.0f}, ratio {tb/te:.2f}x (target >= 0.7x)")
print(f"end of input to exit, 64 replies pending (median):  bridge {db/1e3:.2f} ms, echo {de/1e3:.2f} ms (target < 100 ms)")
PY
