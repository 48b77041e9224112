#!/usr/bin/env bash
# Runs a Windows program under Wine in $WINEPREFIX (prepared on first use).
# CTest uses it as the cross-compiling emulator of both Windows builds.
#
# A test with the property RESOURCE_GROUPS wine_prefix:1 runs instead in the
# prefix of the pool that CTest gave it, $WINEPREFIX-N (N: the resource id):
# one test at a time has that prefix and its registry (cmake/wine_prefixes.cmake).
# Its COM ports are those of $WINEPREFIX, where the simulator fixtures map them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
shared_prefix=
if [[ ${CTEST_RESOURCE_GROUP_0_WINE_PREFIX:-} =~ ^id:([0-9]+), ]]; then
    shared_prefix=$WINEPREFIX
    export WINEPREFIX=$WINEPREFIX-${BASH_REMATCH[1]}
    unset CTEST_RESOURCE_GROUP_0_WINE_PREFIX  # what runs below is in it already
fi
"$here/wine-prefix.sh"
if [ -n "$shared_prefix" ] && [ ! -f "$WINEPREFIX/.tavoro-com-ports" ]; then
    for port in $(seq 256); do
        ln -sfn "$shared_prefix/dosdevices/com$port" "$WINEPREFIX/dosdevices/com$port"
    done
    touch "$WINEPREFIX/.tavoro-com-ports"
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
exec wine "$@"
