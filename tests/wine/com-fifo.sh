#!/usr/bin/env bash
# Maps a COM port of $WINEPREFIX to a named pipe: a device that opens like a
# serial port but refuses every serial control call (time-outs, state), the
# way a wrong device node or a broken driver does.
#
#   com-fifo.sh start DIR PORT   e.g. start /tmp/x 12
#   com-fifo.sh stop DIR PORT
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
action=${1:?start or stop}
dir=${2:?state directory}
port=${3:?COM number}
link=$WINEPREFIX/dosdevices/com$port

case "$action" in
start)
    mkdir -p "$dir" "$WINEPREFIX/dosdevices"
    rm -f "$dir/com$port"
    mkfifo "$dir/com$port"
    ln -sfn "$dir/com$port" "$link"
    ;;
stop)
    rm -f "$link" "$dir/com$port"
    ;;
*)
    echo "usage: $0 start|stop DIR PORT" >&2
    exit 2
    ;;
esac
