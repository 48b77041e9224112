#!/usr/bin/env bash
# Stops the server of $WINEPREFIX and those of its pool prefixes
# ($WINEPREFIX-N, cmake/wine_prefixes.cmake), and with them every program
# in those prefixes; each server writes its registry files as it ends.
set -uo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
for prefix in "$WINEPREFIX" "$WINEPREFIX"-[0-9]*; do
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1
done
exit 0
