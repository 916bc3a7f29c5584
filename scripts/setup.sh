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

. "$(dirname "$0")/lib/apt.sh"
apt_install_missing "${packages[@]}"
