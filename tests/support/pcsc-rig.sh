#!/bin/sh
# A private pcscd with two virtual readers (the vpcd driver) in its own mount namespace, socket directory,
# configuration and TCP ports. A system pcscd is never touched.
#
#   pcsc-rig.sh start DIR [--no-readers]   start (or restart) the rig kept in DIR; prints what clients need
#   pcsc-rig.sh stop DIR                   SIGTERM, and wait until it is gone
#   pcsc-rig.sh kill DIR                   SIGKILL (a lost service), and clear the stale socket and pid files
#
# "start" prints NAME=VALUE lines: PCSCLITE_CSOCK_NAME, FENU_VPCD_PORT0 and FENU_VPCD_PORT1 (the TCP ports where
# a virtual card connects to the readers "Virtual PCD 00 00" and "Virtual PCD 00 01"). A restart in the same DIR
# keeps the socket path and the ports, so a client sees the same service come back. FENU_VPCD_NAME, when set, is
# the readers' name in place of "Virtual PCD" (the service adds " 00 00" and " 00 01").
set -u
usage() {
  echo "usage: pcsc-rig.sh start|stop|kill DIR [--no-readers]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
verb=$1
dir=$2
no_readers=0
[ "${3:-}" = "--no-readers" ] && no_readers=1

pid_of() { cat "$dir/pcscd.pid" 2>/dev/null; }

# Running and not a zombie: the rig's pcscd is nobody's child once "start" returns, and a reaper may be slow.
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

wait_gone() {  # pid: up to five seconds
  tries=0
  while alive "$1"; do
    tries=$((tries + 1))
    [ "$tries" -ge 500 ] && return 1
    sleep 0.01
  done
  return 0
}

clear_stale() {
  rm -f "$dir/run/pcscd.comm" "$dir/run/pcscd.pid" "$dir/pcscd.pid"
}

port_taken() {  # port: listening on any address (IPv4 or IPv6)
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }'
}

pick_ports() {
  tries=0
  while :; do
    tries=$((tries + 1))
    [ "$tries" -ge 200 ] && return 1
    # A random even base in 20000..32766, below the kernel's range for outgoing connections.
    r=$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')
    base=$((20000 + (r % 6384) * 2))
    port_taken "$base" || port_taken $((base + 1)) || { echo "$base" >"$dir/ports"; return 0; }
  done
}

launch() {
  mkdir -p "$dir/run" "$dir/conf"
  rm -f "$dir/conf/vpcd"
  port=$(cat "$dir/ports")
  if [ "$no_readers" -eq 0 ]; then
    cat >"$dir/conf/vpcd" <<CONF
FRIENDLYNAME "${FENU_VPCD_NAME:-Virtual PCD}"
DEVICENAME /dev/null:$port
LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID $port
CONF
  fi
  clear_stale
  : >"$dir/pcscd.log"
  # pcscd always binds /run/pcscd/pcscd.comm: a private directory is mounted there inside the namespace.
  # Without a /run/pcscd to mount over, a private /run inside the namespace provides one; the machine's own /run
  # is never changed.
  if [ "$(id -u)" -eq 0 ]; then
    set -- unshare --mount --propagation private --
  else
    set -- unshare -Urm --propagation private --
  fi
  "$@" sh -c '{ [ -d /run/pcscd ] || { mount -t tmpfs tmpfs /run && mkdir /run/pcscd; }; } &&
    mount --bind "$1/run" /run/pcscd && exec pcscd --foreground -i -c "$1/conf"' sh "$dir" \
    </dev/null >>"$dir/pcscd.log" 2>&1 &
  echo $! >"$dir/pcscd.pid"
  pid=$!
  tries=0
  until [ -S "$dir/run/pcscd.comm" ]; do
    tries=$((tries + 1))
    if ! alive "$pid" || [ "$tries" -ge 500 ]; then
      echo "pcsc-rig.sh: pcscd did not start (log: $dir/pcscd.log)" >&2
      kill -9 "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.01
  done
  # The readers are registered before the socket is bound; a driver that could not take its port says so.
  if [ "$no_readers" -eq 0 ] && grep -q "init failed" "$dir/pcscd.log"; then
    kill "$pid" 2>/dev/null
    wait_gone "$pid"
    return 3
  fi
  return 0
}

case "$verb" in
start)
  mkdir -p "$dir" || exit 1
  old=$(pid_of)
  if alive "$old"; then
    kill "$old" 2>/dev/null
    wait_gone "$old"
  fi
  fresh=0
  if [ ! -s "$dir/ports" ]; then
    pick_ports || { echo "pcsc-rig.sh: no free ports" >&2; exit 1; }
    fresh=1
  fi
  attempt=0
  while :; do
    launch
    status=$?
    [ "$status" -eq 0 ] && break
    attempt=$((attempt + 1))
    # Another process took a port meanwhile: pick new ones, but only before any client knows them.
    if [ "$status" -eq 3 ] && [ "$fresh" -eq 1 ] && [ "$attempt" -lt 5 ]; then
      pick_ports || exit 1
      continue
    fi
    [ "$status" -eq 3 ] && echo "pcsc-rig.sh: the readers' ports are taken (log: $dir/pcscd.log)" >&2
    exit 1
  done
  port=$(cat "$dir/ports")
  echo "PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm"
  echo "FENU_VPCD_PORT0=$port"
  echo "FENU_VPCD_PORT1=$((port + 1))"
  ;;
stop)
  pid=$(pid_of)
  if alive "$pid"; then
    kill "$pid" 2>/dev/null
    wait_gone "$pid" || kill -9 "$pid" 2>/dev/null
  fi
  clear_stale
  ;;
kill)
  pid=$(pid_of)
  if alive "$pid"; then
    kill -9 "$pid" 2>/dev/null
    wait_gone "$pid"
  fi
  clear_stale
  ;;
*) usage ;;
esac
