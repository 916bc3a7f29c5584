#!/usr/bin/env bash
# Runs a command beside a private pcscd (with-pcscd.sh) and a private Secret Service (with-keyring.sh).
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/with-pcscd.sh" "$here/with-keyring.sh" "$@"
