#!/usr/bin/env bash
# Runs inside `sim_runner.sh run --pty`: TAVORO_SIM_PTY names the simulator's
# own pty and no other. While a host still holds the pty the simulator
# closes, the name is gone; after a reopen it leads to the new pty, not to
# the old number (which another program may be given next).
set -euo pipefail
exec 3<>"/dev/tcp/127.0.0.1/$TAVORO_SIM_CONTROL_PORT"
ask() {
    echo "$1" >&3
    read -r -t 5 answer <&3
    echo "$answer"
}
exec 4<>"$TAVORO_SIM_PTY"  # a host that keeps the pty open
closed="$(ask "pty close")"
[ "${closed%% *}" = ok ] || { echo "pty close: $closed" >&2; exit 1; }
if [ -e "$TAVORO_SIM_PTY" ]; then
    echo "$TAVORO_SIM_PTY still names the closed pty ${closed#ok }" >&2
    exit 1
fi
reopened="$(ask "pty reopen")"
[ "${reopened%% *}" = ok ] || { echo "pty reopen: $reopened" >&2; exit 1; }
now="$(readlink -f "$TAVORO_SIM_PTY")"
if [ "$now" != "${reopened#ok }" ]; then
    echo "$TAVORO_SIM_PTY leads to '$now', the simulator's pty is ${reopened#ok }" >&2
    exit 1
fi
