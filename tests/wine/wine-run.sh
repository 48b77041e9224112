#!/usr/bin/env bash
# Runs a Windows program under Wine in $WINEPREFIX (prepared on first use).
# CTest uses it as the cross-compiling emulator of both Windows builds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
"$here/wine-prefix.sh"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
exec wine "$@"
