#!/usr/bin/env bash
# Prepares (once) and starts the Wine prefix named by $WINEPREFIX, quietly:
# no GUI, no mono/gecko prompts, the server detached from every stdio so that
# CTest and piped builds never hang on Wine's inherited pipes.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
# 9>&-: the server outlives this script and must not inherit the lock.
wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
if [ ! -f "$WINEPREFIX/.tavoro-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.tavoro-ready"
fi
# The first program of a fresh server starts Wine's services, which inherit
# its stdio: let a detached one be first, never the test.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
