#!/usr/bin/env bash
# Maps COM ports of $WINEPREFIX to pseudo-terminal pairs (socat), so a test
# can open one end through the library and play the reader on the other.
#
#   com-ptys.sh start DIR PORT:PEER...   e.g. start /tmp/x 9:19 10:20
#   com-ptys.sh stop DIR
#
# Each pair gets $WINEPREFIX/dosdevices/comPORT and comPEER. socat ends by
# itself after $COM_PTYS_LIFETIME seconds (default 600) should stop never run.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
action=${1:?start or stop}
dir=${2:?state directory}
shift 2

stop() {
    if [ -f "$dir/pids" ]; then
        while read -r pid; do
            # Only the socat of this directory: a stale file may name reused ids.
            if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "link=$dir/"; then
                kill "$pid" 2>/dev/null || true
            fi
        done <"$dir/pids"
        rm -f "$dir/pids"
    fi
    if [ -f "$dir/links" ]; then
        while read -r link; do
            rm -f "$link"
        done <"$dir/links"
        rm -f "$dir/links"
    fi
}

case "$action" in
start)
    stop
    mkdir -p "$dir" "$WINEPREFIX/dosdevices"
    for pair in "$@"; do
        port=${pair%%:*}
        peer=${pair##*:}
        rm -f "$dir/com$port" "$dir/com$peer"
        timeout "${COM_PTYS_LIFETIME:-600}" socat \
            "pty,raw,echo=0,link=$dir/com$port" "pty,raw,echo=0,link=$dir/com$peer" \
            </dev/null >/dev/null 2>&1 &
        echo $! >>"$dir/pids"
    done
    for pair in "$@"; do
        for n in "${pair%%:*}" "${pair##*:}"; do
            for _ in $(seq 50); do
                [ -e "$dir/com$n" ] && break
                sleep 0.1
            done
            device=$(readlink -f "$dir/com$n")
            [ -c "$device" ] || { echo "com-ptys: no pty for COM$n" >&2; stop; exit 1; }
            ln -sfn "$device" "$WINEPREFIX/dosdevices/com$n"
            echo "$WINEPREFIX/dosdevices/com$n" >>"$dir/links"
        done
    done
    ;;
stop)
    stop
    ;;
*)
    echo "usage: $0 start|stop DIR [PORT:PEER...]" >&2
    exit 2
    ;;
esac
