#!/usr/bin/env bash
# Runs the virtual reader (tavoro-sim) for tests that cannot start it
# themselves, such as Windows programs under Wine.
#
#   sim_runner.sh start DIR [OPTIONS] [SIM-ARGS...]   start it, wait until ready
#   sim_runner.sh stop DIR                            stop what start started
#   sim_runner.sh run [OPTIONS] [SIM-ARGS...] -- COMMAND...
#                                 start, run COMMAND with the environment below, stop
#
# OPTIONS: --sim PATH (default $TAVORO_SIM), --com N (open a pty and link
# $WINEPREFIX/dosdevices/comN to it), --timeout S (readiness, default 20).
# SIM-ARGS go to tavoro-sim after "--tcp 0 --control 0" (--fault, --set,
# --scenario, --pty, --pace, --seed ...).
#
# DIR receives: ready (the ready file: "tcp PORT", "control PORT", "pty PATH",
# "pty-link PATH"), pid, trace.log, stderr, and with --pty (no --com) the
# pty's own link DIR/pty, which TAVORO_SIM_PTY names. Tests find the simulator through TAVORO_SIM_READY
# (the ready file); `run` also exports TAVORO_SIM_TCP_PORT,
# TAVORO_SIM_CONTROL_PORT and TAVORO_SIM_PTY. A simulator whose stop never
# comes ends by itself after an hour.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lifetime=3600

die() { echo "sim_runner: $*" >&2; exit 1; }

# True when PID is the tavoro-sim that writes DIR/ready (never another process).
is_our_sim() {
    local pid="$1" dir="$2"
    [ -r "/proc/$pid/cmdline" ] && tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$dir/ready"
}

stop_sim() {
    local dir="$1" pid
    [ -f "$dir/pid" ] || return 0
    pid="$(cat "$dir/pid")"
    rm -f "$dir/pid"
    is_our_sim "$pid" "$dir" || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 60); do
        is_our_sim "$pid" "$dir" || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

start_sim() {
    local dir="$1"; shift
    local sim="${TAVORO_SIM:-}" com="" timeout=20
    local args=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --sim) sim="$2"; shift 2 ;;
            --com) com="$2"; shift 2 ;;
            --timeout) timeout="$2"; shift 2 ;;
            *) args+=("$1"); shift ;;
        esac
    done
    [ -n "$sim" ] && [ -x "$sim" ] || die "no simulator program (--sim PATH or \$TAVORO_SIM): '$sim'"
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    stop_sim "$dir"
    rm -f "$dir/ready"
    if [ -n "$com" ]; then
        : "${WINEPREFIX:?--com needs WINEPREFIX}"
        "$here/../wine/wine-prefix.sh"
        args=(--pty-link "$WINEPREFIX/dosdevices/com$com" "${args[@]}")
    elif printf '%s\n' "${args[@]}" | grep -qxF -- --pty && ! printf '%s\n' "${args[@]}" | grep -qxF -- --pty-link; then
        # A name of its own for the pty: removed when the pty closes, moved
        # by a reopen, so no test reaches a pty number handed on to another
        # program.
        args=(--pty-link "$dir/pty" "${args[@]}")
    fi
    # Its own session and no inherited stdio: it outlives this script and
    # keeps no pipe of CTest's open.
    setsid "$sim" --tcp 0 --control 0 --ready-file "$dir/ready" --trace "$dir/trace.log" \
        --exit-after "$lifetime" "${args[@]}" </dev/null >/dev/null 2>"$dir/stderr" &
    echo $! >"$dir/pid"
    local tries=$((timeout * 50))
    while [ ! -f "$dir/ready" ]; do
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
            cat "$dir/stderr" >&2
            rm -f "$dir/pid"
            die "tavoro-sim exited before it was ready"
        fi
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            stop_sim "$dir"
            die "tavoro-sim not ready within $timeout s"
        fi
        sleep 0.02
    done
    cat "$dir/ready"
}

[ $# -ge 1 ] || die "usage: sim_runner.sh start DIR ... | stop DIR | run ... -- COMMAND..."
verb="$1"; shift
case "$verb" in
    start)
        [ $# -ge 1 ] || die "start needs DIR"
        start_sim "$@"
        ;;
    stop)
        [ $# -ge 1 ] || die "stop needs DIR"
        stop_sim "$(cd "$1" 2>/dev/null && pwd || echo "$1")"
        ;;
    run)
        options=()
        while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
        [ $# -ge 2 ] || die "run needs -- COMMAND"
        shift
        dir="$(mktemp -d "${TMPDIR:-/tmp}/tavoro-sim-run.XXXXXX")"
        trap 'stop_sim "$dir"; rm -rf "$dir"' EXIT
        trap 'exit 130' INT TERM
        start_sim "$dir" "${options[@]}" >/dev/null
        export TAVORO_SIM_READY="$dir/ready"
        TAVORO_SIM_TCP_PORT="$(awk '$1 == "tcp" {print $2}' "$dir/ready")"
        TAVORO_SIM_CONTROL_PORT="$(awk '$1 == "control" {print $2}' "$dir/ready")"
        TAVORO_SIM_PTY="$(awk '$1 == "pty-link" {print $2}' "$dir/ready")"
        [ -n "$TAVORO_SIM_PTY" ] || TAVORO_SIM_PTY="$(awk '$1 == "pty" {print $2}' "$dir/ready")"
        export TAVORO_SIM_TCP_PORT TAVORO_SIM_CONTROL_PORT TAVORO_SIM_PTY
        status=0
        "$@" || status=$?
        exit "$status"
        ;;
    *) die "unknown verb $verb" ;;
esac
