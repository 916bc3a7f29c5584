#!/usr/bin/env bash
# The Windows smart-card stage: a Debian 13 "trixie" chroot with Wine 10, whose winscard reaches the private pcscd
# of the PC/SC rig (tests/support/pcsc-rig.sh). Wine 8 only has a stub winscard; Wine 10 passes the calls on to
# pcsc-lite, so mingw-built programs meet real (virtual) readers and cards here.
#
#   wine10.sh prepare
#       Builds the chroot with a booted Wine prefix once, into FENU_WINE10_CACHE (default
#       /var/cache/fenu-bridge/wine10). A cache built from the same recipe is kept; a changed recipe rebuilds it.
#       Built beside the cache and renamed into place when complete, so an interrupted run leaves no half chroot.
#   wine10.sh run [--bind DIR]... [--env NAME]... [--state DIR] -- PROGRAM.exe [ARGS...]
#       Runs one Windows program in the chroot and exits with its status; standard streams pass through.
#       The program's folder, the folder of PCSCLITE_CSOCK_NAME and every --bind DIR appear at their own paths;
#       PCSCLITE_CSOCK_NAME, FENU_* and every --env NAME are passed to the program.
#
# Each run lives in its own mount and PID namespaces over a copy-on-write view of the cache (a private prefix,
# /tmp and wineserver): runs never collide, and every mount and process of a run ends with it, also when it is
# killed. Its changes are thrown away, unless --state DIR (or FENU_WINE10_STATE) names a folder that keeps them
# for the next run with the same state, e.g. credentials a provisioning run stored for a host run; runs sharing a
# state take turns. Needs root (CI runs as root).
#
#   wine10.sh session -- COMMAND [ARGS...]
#       Runs a Linux COMMAND with FENU_WINE10_STATE set to a new state folder that is removed afterwards: every
#       run COMMAND starts sees what the runs before it left.
#
# Measured on 2 shared cores: a cold prepare takes 1.5 to 2.5 minutes and 1.9 GB (debootstrap, then Wine 10 and the
# booted prefix), a cached one nothing; a run starts its own Wine session, 0.5 to 2 s before the program runs.
set -euo pipefail

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
cache=${FENU_WINE10_CACHE:-/var/cache/fenu-bridge/wine10}
mirror=${FENU_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=trixie
packages="wine64 libpcsclite1"
# Trixie's libpcsclite 2.3 speaks a newer protocol than bookworm's pcscd 1.9.9 and is refused; the rig's own
# client library (it needs only libc) goes in front of it.
pcsclite=${FENU_WINE10_PCSCLITE:-/usr/lib/x86_64-linux-gnu/libpcsclite.so.1}
wine=/usr/lib/wine/wine64
prefix=/opt/fenu-wineprefix
wine_env=(HOME=/root PATH=/usr/local/bin:/usr/bin:/bin "WINEPREFIX=$prefix" WINEARCH=win64 WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=" LANG=C.UTF-8 XDG_RUNTIME_DIR=/tmp/xdg-runtime)

usage() {
  echo "usage: wine10.sh prepare" >&2
  echo "       wine10.sh run [--bind DIR]... [--env NAME]... [--state DIR] -- PROGRAM.exe [ARGS...]" >&2
  echo "       wine10.sh session -- COMMAND [ARGS...]" >&2
  exit 2
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "wine10.sh: needs root (chroot, mount namespaces)" >&2
    exit 1
  fi
}

# Runs inside a private mount and PID namespace: the chroot's /proc, /dev and its temporary mounts end with it.
build_root() {  # DIR
  local dir=$1
  unshare --mount --propagation private -- \
    debootstrap --variant=minbase "$suite" "$dir/root" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
    { tail -n 30 "$dir/debootstrap.log" >&2; return 1; }
  unshare --mount --pid --fork --kill-child --propagation private -- sh -euc '
    r=$1; shift
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    mkdir -m 700 "$r/tmp/xdg-runtime"
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $1 && apt-get clean" </dev/null
    rm -rf "$r/var/lib/apt/lists/"*
    # The prefix is booted once here with its streams on /dev/null; runs use copy-on-write views of it.
    shift
    chroot "$r" /usr/bin/env -i "$@" /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
    chroot "$r" /usr/bin/env -i "$@" /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1
  ' sh "$dir/root" "$packages" "${wine_env[@]}" >"$dir/install.log" 2>&1 ||
    { tail -n 30 "$dir/install.log" >&2; return 1; }
  [ -x "$dir/root$wine" ] && [ -f "$dir/root$prefix/system.reg" ] ||
    { echo "wine10.sh: the chroot has no $wine or no booted prefix" >&2; return 1; }
  mkdir "$dir/mnt"
}

stamp_text() {
  printf 'suite %s\nmirror %s\npackages %s\nwine %s\nrecipe %s\n' "$suite" "$mirror" "$packages" "${wine_env[*]}" \
    "$(declare -f build_root | sha256sum | cut -d' ' -f1)"
}

prepare() {
  need_root
  . "$root_dir/scripts/lib/apt.sh"
  apt_install_missing debootstrap util-linux
  # The build runs in a PID namespace of its own: when it is killed, nothing of it (debootstrap, apt, Wine) lives
  # on to write into the half-built tree; the next prepare removes that tree.
  if [ -z "${FENU_WINE10_BUILDER:-}" ]; then
    exec unshare --pid --fork --kill-child --mount --propagation private -- \
      env FENU_WINE10_BUILDER=1 bash "$0" prepare
  fi
  mkdir -p "$(dirname "$cache")"
  local lock started tmp old
  exec {lock}>"$cache.lock"
  flock -x "$lock"
  if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$(stamp_text)" ]; then
    echo "wine10: chroot up to date ($cache)"
    return 0
  fi
  started=$EPOCHREALTIME
  # Leftovers of interrupted builds; the lock keeps other builds out.
  rm -rf "$cache".tmp.* "$cache".old.*
  tmp=$(mktemp -d "$cache.tmp.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  build_root "$tmp"
  chroot "$tmp/root" dpkg-query -W -f='${Package} ${Version}\n' >"$tmp/versions"
  stamp_text >"$tmp/stamp"
  rm -f "$tmp"/*.log
  if [ -e "$cache" ]; then
    old=$(mktemp -d "$cache.old.XXXXXX")
    mv "$cache" "$old/"
  fi
  mv "$tmp" "$cache"
  trap - EXIT
  [ -z "${old:-}" ] || rm -rf "$old"
  echo "wine10: built $cache ($(grep -E '^(wine64|libwine) ' "$cache/versions" | tr '\n' ' ')) in" \
    "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s"
}

run() {
  need_root
  local binds=() names=() arg state=${FENU_WINE10_STATE:-}
  while [ $# -gt 0 ]; do
    case "$1" in
    --bind) [ $# -ge 2 ] || usage; binds+=("$(cd "$2" && pwd)"); shift 2 ;;
    --env) [ $# -ge 2 ] || usage; names+=("$2"); shift 2 ;;
    --state) [ $# -ge 2 ] || usage; state=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
    esac
  done
  [ $# -ge 1 ] || usage
  if [ ! -f "$cache/stamp" ] || [ "$(cat "$cache/stamp")" != "$(stamp_text)" ]; then
    echo "wine10.sh: no chroot for this recipe in $cache: run 'wine10.sh prepare' first" >&2
    exit 1
  fi
  local program=$1
  shift
  if [ -f "$program" ]; then
    program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
    binds+=("$(dirname "$program")")
  fi
  local env=("${wine_env[@]}" LD_LIBRARY_PATH=/opt/fenu-pcsclite)
  if [ -n "${PCSCLITE_CSOCK_NAME:-}" ]; then
    binds+=("$(dirname "$PCSCLITE_CSOCK_NAME")")
    env+=("PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME")
  fi
  for arg in $(compgen -e); do
    case "$arg" in FENU_*) env+=("$arg=${!arg}") ;; esac
  done
  for arg in "${names[@]}"; do
    [ -z "${!arg+set}" ] || env+=("$arg=${!arg}")
  done
  # The working directory carries over when it is inside a bound folder.
  local cwd=/ dir
  for dir in "${binds[@]}"; do
    case "$PWD/" in "$dir"/*) cwd=$PWD ;; esac
  done
  # A rebuild waits until no run uses the cache.
  local lock state_lock
  exec {lock}>"$cache.lock"
  flock -s "$lock"
  if [ -n "$state" ]; then
    mkdir -p "$state/upper" "$state/work"
    state=$(cd "$state" && pwd)
    exec {state_lock}>"$state/lock"
    flock -x "$state_lock"
  fi
  # PID 1 of the namespace is this shell: when the program ends, the kernel ends Wine's own processes (the
  # wineserver, services) with it, and they cannot keep the caller's pipes open.
  exec unshare --mount --pid --fork --kill-child --propagation private -- bash -c '
    set -eu
    cache=$1 lib=$2 cwd=$3 state=$4 nbinds=$5; shift 5
    binds=("${@:1:$nbinds}"); shift "$nbinds"
    nenv=$1; shift
    env=("${@:1:$nenv}"); shift "$nenv"
    m=$cache/mnt
    mount -t tmpfs -o mode=700 tmpfs "$m"
    mkdir "$m/root"
    upper=$m/upper work=$m/work
    [ -z "$state" ] || { upper=$state/upper; work=$state/work; }
    mkdir -p "$upper" "$work"
    mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$upper,workdir=$work" "$m/root"
    r=$m/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mkdir -p -m 700 "$r/tmp/xdg-runtime"
    mkdir -p "$r/opt/fenu-pcsclite"
    cp -L "$lib" "$r/opt/fenu-pcsclite/libpcsclite.so.1"
    for d in "${binds[@]}"; do
      mkdir -p "$r$d"
      mount --bind "$d" "$r$d"
    done
    # The session starts with its streams on /dev/null: the system processes of Wine (services, the desktop, the
    # device manager) take the streams of the process that starts them, and what they print must not reach the
    # streams of the program.
    chroot "$r" /usr/bin/env -i -C / "${env[@]}" /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
    chroot "$r" /usr/bin/env -i -C / "${env[@]}" /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
    status=0
    chroot "$r" /usr/bin/env -i -C "$cwd" "${env[@]}" /usr/lib/wine/wine64 "$@" || status=$?
    if [ -n "$state" ]; then
      # The wineserver writes the registry (credentials included) when it ends, not when it is killed.
      chroot "$r" /usr/bin/env -i -C / "${env[@]}" /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
      chroot "$r" /usr/bin/env -i -C / "${env[@]}" /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    exit "$status"
  ' bash "$cache" "$pcsclite" "$cwd" "$state" "${#binds[@]}" "${binds[@]}" "${#env[@]}" "${env[@]}" "$program" "$@"
}

session() {
  [ $# -ge 2 ] && [ "$1" = "--" ] || usage
  shift
  local state status=0
  state=$(mktemp -d "${TMPDIR:-/tmp}/fenu-wine10-state.XXXXXX")
  trap 'rm -rf "$state"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  FENU_WINE10_STATE=$state "$@" || status=$?
  exit "$status"
}

[ $# -ge 1 ] || usage
verb=$1
shift
case "$verb" in
prepare) [ $# -eq 0 ] || usage; prepare ;;
run) run "$@" ;;
session) session "$@" ;;
*) usage ;;
esac
