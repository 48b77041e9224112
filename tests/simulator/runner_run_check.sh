#!/usr/bin/env bash
# Runs inside `sim_runner.sh run`: the exported endpoints reach the simulator.
set -euo pipefail
test -f "$TAVORO_SIM_READY"
test -n "$TAVORO_SIM_TCP_PORT"
exec 3<>"/dev/tcp/127.0.0.1/$TAVORO_SIM_CONTROL_PORT"
echo "get temperature" >&3
read -r -t 5 answer <&3
test "$answer" = "ok 77"
