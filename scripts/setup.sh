#!/usr/bin/env bash
# Installs everything the build, the tests, the fuzzers and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git clang libclang-rt-dev clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  libsodium-dev libmbedtls-dev
  libpcsclite-dev pcscd vsmartcard-vpcd pcsc-tools
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11 libglib2.0-bin
  python3 hyperfine util-linux procps
  chromium firefox-esr
)
# The browser tests run on Node.js with npm; a machine that has npm from elsewhere keeps it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
