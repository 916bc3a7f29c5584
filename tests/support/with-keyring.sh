#!/bin/sh
# Runs one command inside a private session bus with its own unlocked gnome-keyring (temporary HOME and runtime
# directory), then stops both and exits with the command's status. The user's own bus and keyring are never used.
#
#   with-keyring.sh COMMAND [ARGS...]
#
# The command gets this script's standard streams, so input can be piped through, also with the PC/SC rig inside:
#   with-keyring.sh with-pcscd.sh fenu-bridge-client fenu-bridge chrome-extension://ID/ <requests
#
# The command also finds in its environment FENU_BARE_BUS_CONFIG, a session-bus configuration without service
# activation for starting a bus that has no Secret Service (dbus-run-session --config-file=...), and the process
# ids of the keyring daemon (FENU_KEYRING_PID) and of the session bus (FENU_BUS_PID), for tests that stop and
# continue them. Both are continued before they are stopped for good, whatever state a test left them in.
set -u
if [ $# -lt 1 ]; then
  echo "usage: with-keyring.sh COMMAND [ARGS...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/fenu-keyring.XXXXXX") || exit 1
bus_pid=
keyring_pid=
cleanup() {
  # A test may have left a daemon stopped; a stopped process would never act on the TERM.
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null && kill -CONT "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && kill -CONT "$bus_pid" 2>/dev/null
  [ -n "$keyring_pid" ] && wait "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && wait "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$dir/home" "$dir/runtime" "$dir/bus" || exit 1
# No activation directories: a Secret Service that died stays gone instead of coming back locked.
cat >"$dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$dir/home"
export XDG_RUNTIME_DIR="$dir/runtime"
export XDG_DATA_HOME="$dir/home/.local/share"
export XDG_CONFIG_HOME="$dir/home/.config"
export XDG_CACHE_HOME="$dir/home/.cache"
export FENU_BARE_BUS_CONFIG="$dir/session.conf"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

dbus-daemon --config-file="$dir/session.conf" --nofork --nosyslog --print-address=3 3>"$dir/address" \
  </dev/null >/dev/null 2>&1 &
bus_pid=$!
export FENU_BUS_PID=$bus_pid

settle() {  # command…: retries for about five seconds
  tries=0
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 500 ]; then return 1; fi
    sleep 0.01
  done
}

settle test -s "$dir/address" || { echo "with-keyring.sh: the session bus did not start" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS

printf '%s' fenu-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
export FENU_KEYRING_PID=$keyring_pid

bus_call() {  # destination path interface.method args…
  dest=$1 path=$2 method=$3
  shift 3
  dbus-send --session --print-reply=literal --reply-timeout=1000 --dest="$dest" "$path" "$method" "$@"
}
service_owned() {
  bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q true
}
# The daemon answers --unlock shortly before it owns its name, and even for a wrong password: wait for both.
default_unlocked() {
  collection=$(bus_call org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
    string:default | tr -d ' ')
  [ -n "$collection" ] && [ "$collection" != / ] || return 1
  bus_call org.freedesktop.secrets "$collection" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q false
}
settle service_owned || { echo "with-keyring.sh: no Secret Service on the private bus" >&2; exit 1; }
settle default_unlocked || { echo "with-keyring.sh: the private keyring is not unlocked" >&2; exit 1; }

"$@"
status=$?
exit "$status"
