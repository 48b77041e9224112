#!/usr/bin/env bash
# Prepares (once) and starts the Wine prefix named by $WINEPREFIX, quietly:
# no GUI, no mono/gecko prompts, the server detached from every stdio so that
# CTest and piped builds never hang on Wine's inherited pipes. Every Windows
# test runs it first (wine-run.sh): once the prefix runs it only checks that.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9

# Wine's services and its desktop (explorer.exe) are started by the first
# program that needs them and inherit that program's stdio; the desktop ends
# a second after its last user. Were that program a test, CTest would wait
# for the test's output pipe as long as they live: a second after every COM
# test (COM makes a window), or until the server stops. So detached programs
# start them: a keeper, cmd.exe reading a FIFO that never ends, stays a user
# of the desktop until the server stops, and rundll32 (which makes a window)
# brings the desktop up. Their process ids are kept in $state.
state=$WINEPREFIX/.tavoro-desktop
keeper_input=$WINEPREFIX/.tavoro-keeper-input

keeper_runs() {  # keeper_runs PID
    [ -n "$1" ] && [ "$(readlink "/proc/$1/fd/0" 2>/dev/null)" = "$keeper_input" ]
}
desktop_runs() {  # desktop_runs PID: the explorer.exe of this prefix
    local program
    [ -n "$1" ] && read -r -d '' program 2>/dev/null <"/proc/$1/cmdline" &&
        [[ $program == *'\explorer.exe' ]] &&
        grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$1/environ" 2>/dev/null
}
find_desktop() {
    local process
    for process in /proc/[0-9]*; do
        desktop_runs "${process#/proc/}" && { echo "${process#/proc/}"; return 0; }
    done
    return 1
}

keeper= desktop=
[ -f "$state" ] && read -r keeper desktop <"$state"
if keeper_runs "$keeper" && desktop_runs "$desktop"; then
    exit 0
fi

# 9>&-: what starts here outlives this script and must not inherit the lock.
wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
if [ ! -f "$WINEPREFIX/.tavoro-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.tavoro-ready"
fi
if ! keeper_runs "$keeper"; then
    rm -f "$keeper_input"
    mkfifo "$keeper_input"
    # Open for reading and writing: a writer always remains, so no end of input.
    setsid wine cmd.exe <>"$keeper_input" >/dev/null 2>&1 9>&- &
    keeper=$!
fi
wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 9>&- || true
if desktop=$(find_desktop); then
    echo "$keeper $desktop" >"$state"
else
    # No desktop to keep: without the keeper it ends after each program again.
    kill "$keeper" 2>/dev/null || true
    rm -f "$state"
fi
