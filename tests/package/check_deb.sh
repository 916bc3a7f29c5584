#!/usr/bin/env bash
# Checks the Debian package as a user gets it: its control data and contents, that this Debian's packages satisfy
# its dependencies, and that, installed with dpkg into a throwaway root, its programs work on their own — the tools
# register the host into a private HOME and the doctor passes beside a private pcscd, card and keyring — and that
# removing it leaves nothing behind.
#
#   check_deb.sh PACKAGE.deb BUILD_BIN_DIR   (BUILD_BIN_DIR supplies the virtual card, which is not packaged)
set -euo pipefail
deb=$(realpath "$1")
bin=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../support" && pwd)

fail() { echo "check_deb: $*" >&2; exit 1; }

programs=(fenu-bridge fenu-bridge-provision fenu-bridge-register fenu-bridge-doctor fenu-bridge-bundle
  fenu-bridge-issue fenu-bridge-issue-server fenu-bridge-client)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fenu-bridge ] || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || fail "architecture is '$(field Architecture)'"
[ "$(basename "$deb")" = "fenu-bridge_$(field Version)_amd64.deb" ] || fail "file name $(basename "$deb")"

# Every dependency must be one this machine's Debian has, at a version it has.
depends=$(field Depends)
for needed in pcscd libsodium23 libmbedcrypto7 libpcsclite1 libglib2.0-0; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
while read -r dep; do
  name=${dep%% *}
  have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || fail "dependency $name is not a package here"
  if [[ $dep =~ \(\>=\ ([^\)]+)\) ]]; then
    dpkg --compare-versions "$have" ge "${BASH_REMATCH[1]}" || fail "$name $have is older than ${BASH_REMATCH[1]}"
  fi
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')

# It installs files only: no maintainer script may register anything.
control=$(dpkg-deb -I "$deb")
for script in preinst postinst prerm postrm; do
  ! grep -qw "$script" <<<"$control" || fail "the package has a $script script"
done

contents=$(dpkg-deb -c "$deb")
for p in "${programs[@]}"; do
  grep -qE "^-rwxr-xr-x .* \./usr/bin/$p$" <<<"$contents" || fail "/usr/bin/$p missing or not mode 0755"
  grep -q "\./usr/share/man/man1/$p\.1\.gz$" <<<"$contents" || fail "man page of $p missing"
done
for file in extension/manifest.json extension/background.js extension/firefox/manifest.json demo/index.html; do
  grep -q "\./usr/share/fenu-bridge/$file\$" <<<"$contents" || fail "/usr/share/fenu-bridge/$file missing"
done
! grep -qE '\./usr/bin/fenu-(vcard|bench|echo|key-store)' <<<"$contents" || fail "a test program is packaged"

root=$(mktemp -d "${TMPDIR:-/tmp}/fenu-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The throwaway root has no libraries of its own: the dependencies were checked against this system above.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "$deb" >/dev/null 2>"$root.log" ||
  { cat "$root.log"; fail "dpkg could not install the package"; }
rm -f "$root.log"
[ "$(dpkg --root="$root" -s fenu-bridge | sed -n 's/^Status: //p')" = "install ok installed" ] || fail "not installed"
for dir in etc/chromium etc/opt usr/lib/mozilla; do
  [ ! -e "$root/$dir" ] || fail "installing wrote $dir: the package must register nothing"
done

FENU_ROOT=$root FENU_BIN=$bin "$support/with-pcscd-and-keyring.sh" bash "$here/installed_session.sh"

dpkg --root="$root" --force-not-root --force-script-chrootless -r fenu-bridge >/dev/null 2>&1 || fail "dpkg could not remove it"
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "removing left files behind: $left"
echo "check_deb: $(basename "$deb") ok"
