#!/usr/bin/env bash
# Installs the cross toolchain and Wine, then cross-builds the libraries the Windows programs and their tests link
# (libsodium, Mbed TLS, GoogleTest) into a private prefix. Debian ships none of them for mingw, so they are built
# from Debian's own source packages. A prefix already built from the same versions is kept.
# Safe to run again; works as root with no standard input.
#
#   bash scripts/windows/deps.sh [DIR]     DIR defaults to build/windows-deps; the prefix is DIR/prefix
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/windows-deps}
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
toolchain=$root/cmake/windows-toolchain.cmake
jobs=${FENU_JOBS:-2}

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  cmake make pkg-config dpkg-dev xz-utils autoconf automake libtool googletest
)
. "$root/scripts/lib/apt.sh"
apt_install_missing "${packages[@]}"

# apt-get source needs source lines; a private configuration keeps the system's sources and lists untouched.
# Mbed TLS comes from trixie: bookworm's 2.28 is out of upstream support.
aptdir=$work/apt
mkdir -p "$aptdir/sources" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
cat >"$aptdir/sources/windows-deps.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_private=(
  -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$aptdir/sources"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
  -o APT::Sandbox::User=root
)
source_version() {  # PACKAGE SUITE: the version of the source package the private lists offer there
  apt-get "${apt_private[@]}" source --print-uris -qq "$1/$2" 2>/dev/null |
    sed -n "s/.* $1_\\([^ ]*\\)\\.dsc .*/\\1/p" | head -n1
}
# The lists are fetched once; a cached prefix is checked against them without the network.
if ! ls "$aptdir"/lists/*Sources* >/dev/null 2>&1; then
  apt-get "${apt_private[@]}" update -qq </dev/null
fi
sodium_version=$(source_version libsodium bookworm)
mbedtls_version=$(source_version mbedtls trixie)
if [ -z "$sodium_version" ] || [ -z "$mbedtls_version" ]; then
  echo "windows deps: no libsodium (bookworm) or mbedtls (trixie) source package in $aptdir/lists" >&2
  exit 1
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
stamp_text="libsodium $sodium_version
mbedtls $mbedtls_version
googletest $gtest_version
mingw g++ $compiler_version
toolchain $(sha256sum "$toolchain" | cut -d' ' -f1)"

if [ -f "$prefix/.built" ] && [ "$(cat "$prefix/.built")" = "$stamp_text" ]; then
  echo "windows deps: prefix up to date ($work/prefix)"
  exit 0
fi

rm -rf "$prefix" "$work/src" "$work/obj"
mkdir -p "$prefix" "$work/src" "$work/obj"
cd "$work/src"
apt-get "${apt_private[@]}" source -qq "libsodium=$sodium_version" "mbedtls=$mbedtls_version" </dev/null >/dev/null

sodium_src=$(find "$work/src" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
(
  cd "$sodium_src"
  ./autogen.sh -s >/dev/null
  ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    CC=x86_64-w64-mingw32-gcc-posix
  make -s -j"$jobs"
  make -s install
) >"$work/libsodium.log" 2>&1 || { tail -n 40 "$work/libsodium.log"; exit 1; }

mbedtls_src=$(find "$work/src" -maxdepth 1 -type d -name 'mbedtls-*' | head -n1)
cmake_cross=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DFENU_WINDOWS_PREFIX="$prefix")
{
  cmake -S "$mbedtls_src" -B "$work/obj/mbedtls" "${cmake_cross[@]}" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
  cmake --build "$work/obj/mbedtls" -j"$jobs"
  cmake --install "$work/obj/mbedtls"
} >"$work/mbedtls.log" 2>&1 || { tail -n 40 "$work/mbedtls.log"; exit 1; }

{
  cmake -S /usr/src/googletest -B "$work/obj/googletest" "${cmake_cross[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$work/obj/googletest" -j"$jobs"
  cmake --install "$work/obj/googletest"
} >"$work/googletest.log" 2>&1 || { tail -n 40 "$work/googletest.log"; exit 1; }

rm -rf "$work/src" "$work/obj"
printf '%s\n' "$stamp_text" >"$prefix/.built"
echo "windows deps: built libsodium $sodium_version, mbedtls $mbedtls_version, googletest $gtest_version"
