#!/usr/bin/env bash
# The whole product in two minutes: installs what it needs (scripts/setup.sh),
# builds the native tree (virtual reader, Linux tool) and the win32 tree
# (Tavoro.dll, tavoro.exe), then runs tavoro.exe under Wine over the real
# Tavoro.dll against the virtual reader, once over TCP on 127.0.0.1 and once
# over a COM port mapped to the reader's pseudo-terminal. Last, tavoro-gateway:
# Mosquitto, two virtual readers and the gateway, with the reads, statuses
# and a command reply shown as mosquitto_sub prints them.
#
# Environment (defaults in brackets; the first two as for scripts/test-all.sh):
#   TAVORO_BUILD_ROOT    where the builds go                [<repo>/build]
#   TAVORO_BUILD_JOBS    parallel compile jobs              [number of CPUs]
#   TAVORO_NATIVE_BUILD  native build tree                  [$TAVORO_BUILD_ROOT/native]
#   TAVORO_WIN32_BUILD   win32 build tree                   [$TAVORO_BUILD_ROOT/win32]
#   TAVORO_WINE_PREFIX   Wine prefix                        [$TAVORO_BUILD_ROOT/wine-prefix]
#   TAVORO_DEMO_COM      COM port mapped to the reader      [12]
#   TAVORO_SKIP_SETUP=1  do not run scripts/setup.sh
#   TAVORO_DEMO_CONSOLE_SECONDS  keep the gateway and its web console running
#                        this long before stopping it      [0]
# Exit status 0 when every step worked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build="$(absolute "${TAVORO_BUILD_ROOT:-build}")"
native_build="$(absolute "${TAVORO_NATIVE_BUILD:-$build/native}")"
win32_build="$(absolute "${TAVORO_WIN32_BUILD:-$build/win32}")"
WINEPREFIX="$(absolute "${TAVORO_WINE_PREFIX:-$build/wine-prefix}")"
export WINEPREFIX
com="${TAVORO_DEMO_COM:-12}"
jobs="${TAVORO_BUILD_JOBS:-$(nproc)}"
step_limit=60   # seconds any one demo command may take

if [ -t 1 ]; then bold=$'\e[1m'; plain=$'\e[0m'; else bold=""; plain=""; fi
section() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# ---- processes this script starts, and their clean-up ----------------------

work="$(mktemp -d "${TMPDIR:-/tmp}/tavoro-demo.XXXXXX")"
sim_pid=""
gateway_pids=()   # the gateway part: mosquitto, two virtual readers, the gateway, a subscriber
started_wineserver=0
cleanup() {
    local status=$?
    local pid
    for pid in "$sim_pid" "${gateway_pids[@]}"; do
        [ -n "$pid" ] || continue
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$started_wineserver" = 1 ]; then wineserver -k 2>/dev/null || true; fi
    rm -rf "$work"
    if [ "$status" = 0 ]; then
        printf '\n%sdemo finished%s\n' "$bold" "$plain"
    else
        printf '\ndemo FAILED (exit %s)\n' "$status" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- set-up and build -----------------------------------------------------

if [ "${TAVORO_SKIP_SETUP:-0}" != 1 ] && [ -f scripts/setup.sh ]; then
    section "Packages (scripts/setup.sh)"
    bash scripts/setup.sh </dev/null
fi

# Runs a build step with its output in a log, shown only when the step fails.
quietly() {
    "$@" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "failed: $*"; }
}

section "Building the native tree in ${native_build#"$root"/}"
quietly cmake --no-warn-unused-cli -S "$root" -B "$native_build" -DCMAKE_BUILD_TYPE=Debug
quietly cmake --build "$native_build" -j"$jobs" --target tavoro-sim tavoro_tool tavoro-gateway

section "Building the win32 tree in ${win32_build#"$root"/}"
quietly cmake --no-warn-unused-cli -S "$root" -B "$win32_build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTAVORO_NATIVE_BUILD_DIR="$native_build"
quietly cmake --build "$win32_build" -j"$jobs" --target tavoro_tool

sim="$native_build/simulator/tavoro-sim"
tool="$native_build/tools/tavoro/tavoro"
exe="$win32_build/tools/tavoro/tavoro.exe"
for built in "$sim" "$tool" "$exe" "$win32_build/tools/tavoro/Tavoro.dll"; do
    [ -x "$built" ] || [ -f "$built" ] || fail "build produced no $built"
done
printf 'built: %s\n       %s\n       %s (with Tavoro.dll beside it)\n' \
    "${sim#"$root"/}" "${tool#"$root"/}" "${exe#"$root"/}"

# A prefix's server works in its directory server-DEV-INODE (the prefix's
# device and inode), wherever this Wine keeps that directory: Wine 8 makes a
# per-user directory under the temporary directory whose name is not known
# beforehand. So a server for the prefix is a process of ours named
# wineserver* whose working directory is that one.
wineserver_running() {
    [ -d "$WINEPREFIX" ] || return 1
    local dev inode dir proc
    read -r dev inode < <(stat -c '%d %i' "$WINEPREFIX")
    dir="$(printf 'server-%x-%x' "$dev" "$inode")"
    for proc in /proc/[0-9]*; do
        case "$(cat "$proc/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
        [ "$(basename "$(readlink "$proc/cwd" 2>/dev/null)")" = "$dir" ] && return 0
    done
    return 1
}

section "Wine prefix ${WINEPREFIX#"$root"/}"
# A server that runs already belongs to someone else (a test run, another
# demo): it is used and left running.
wineserver_running || started_wineserver=1
tests/wine/wine-prefix.sh
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
printf 'ready\n'

# ---- 1. the native tool with the reader in-process -------------------------

section "1. Linux: tavoro --sim --trace info  (the reader in-process, every frame traced)"
timeout "$step_limit" "$tool" --sim --trace info

# ---- the virtual reader for Windows ----------------------------------------

section "Starting the virtual reader (tavoro-sim)"
mkdir -p "$WINEPREFIX/dosdevices"
"$sim" --tcp 0 --control 0 --pty-link "$WINEPREFIX/dosdevices/com$com" \
    --trace "$work/trace.log" </dev/null >"$work/ready" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do
    grep -q '^pty ' "$work/ready" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; fail "tavoro-sim did not start"; }
    sleep 0.05
done
port="$(awk '$1 == "tcp" {print $2}' "$work/ready")"
control="$(awk '$1 == "control" {print $2}' "$work/ready")"
pty="$(awk '$1 == "pty" {print $2}' "$work/ready")"
if [ -z "$port" ] || [ -z "$control" ] || [ -z "$pty" ]; then fail "tavoro-sim printed no ports"; fi
printf 'TCP 127.0.0.1:%s, pseudo-terminal %s as COM%s, control channel %s\n' \
    "$port" "$pty" "$com" "$control"

# One line to the reader's control channel; its answer must start with "ok".
sim_control() {
    local answer
    exec 7<>"/dev/tcp/127.0.0.1/$control"
    printf '%s\n' "$1" >&7
    read -r answer <&7
    exec 7<&-
    [ "${answer#ok}" != "$answer" ] || fail "control \"$1\": $answer"
}

# Runs tavoro.exe under Wine with the given link and arguments, echoing the command.
tavoro_exe() {
    printf '%s$ tavoro.exe %s%s\n' "$bold" "$*" "$plain"
    timeout "$step_limit" tests/wine/wine-run.sh "$exe" "$@"
}

# NAME DATA LINK...: every kind of call over one link; DATA is written to user memory.
demo_round() {
    local name="$1" data="$2"; shift 2
    local -a link=("$@")
    section "$name: identity, and the conversation the reader traced"
    local traced
    traced="$(wc -l <"$work/trace.log")"
    tavoro_exe "${link[@]}" info
    tail -n +"$((traced + 1))" "$work/trace.log"
    section "$name: settings"
    tavoro_exe "${link[@]}" power 27
    tavoro_exe "${link[@]}" power
    tavoro_exe "${link[@]}" region
    tavoro_exe "${link[@]}" hopping 920.125MHz 920.625MHz 921125
    tavoro_exe "${link[@]}" hopping
    tavoro_exe "${link[@]}" net
    section "$name: continuous inventory for 3 s (live table on a terminal)"
    tavoro_exe "${link[@]}" --seconds 3 inventory
    section "$name: single inventory"
    tavoro_exe "${link[@]}" single
    section "$name: tag memory"
    tavoro_exe "${link[@]}" write user 0 "$data"
    local read
    read="$(tavoro_exe "${link[@]}" read user 0 2 | tr -d '\r')"
    printf '%s\n' "$read"
    grep -q "data: *$data\$" <<<"$read" || fail "read back did not return $data"
    section "$name: the second tag, chosen by its EPC with --filter"
    local -a second=(--filter epc:32:E2000017220A012345678902)
    tavoro_exe "${link[@]}" "${second[@]}" write user 4 "$data"
    read="$(tavoro_exe "${link[@]}" "${second[@]}" read user 4 2 | tr -d '\r')"
    printf '%s\n' "$read"
    grep -q "data: *$data\$" <<<"$read" || fail "read back from the second tag did not return $data"
}

# ---- 2. over TCP, 3. over the COM port -------------------------------------

demo_round "2. Windows over TCP" CAFE0001 --tcp "127.0.0.1:$port"
demo_round "3. Windows over COM$com" BEEF0002 --com "$com"

# ---- 4. a failure and its cause --------------------------------------------

section "4. The reader ignores one temperature query: the failure names its cause"
sim_control "fault cmd=34 next=1 silent"
set +e
tavoro_exe --com "$com" info
status=$?
set -e
[ "$status" = 4 ] || fail "expected exit code 4 for a silent reader, got $status"
printf '(exit code %s)\n' "$status"

section "5. A kill without --filter would kill whichever tag answers first: refused"
set +e
tavoro_exe --tcp "127.0.0.1:$port" kill AABBCCDD
status=$?
set -e
[ "$status" = 2 ] || fail "expected exit code 2 for a kill without --filter, got $status"
printf '(exit code %s, nothing sent)\n' "$status"

section "The last frames of the conversation, as the reader traced them"
tail -n 8 "$work/trace.log"

# ---- 6. tavoro-gateway: two readers published to an MQTT broker -------------

section "6. tavoro-gateway: Mosquitto, two virtual readers and the gateway"
gateway="$native_build/gateway/tavoro-gateway"
[ -x "$gateway" ] || fail "build produced no $gateway"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
broker_port="$(free_port)"
http_port="$(free_port)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" </dev/null >"$work/mosquitto.log" 2>&1 &
gateway_pids+=($!)
reader_ports=()
for n in 1 2; do
    "$sim" --tcp 0 --control 0 --quiet --ready-file "$work/reader$n.ready" --set stream-rate=$((n * 2)) \
        </dev/null >/dev/null 2>"$work/reader$n.err" &
    gateway_pids+=($!)
done
for n in 1 2; do
    for _ in $(seq 100); do [ -s "$work/reader$n.ready" ] && break; sleep 0.05; done
    reader_ports+=("$(awk '$1 == "tcp" {print $2}' "$work/reader$n.ready")")
done
[ -n "${reader_ports[0]}" ] && [ -n "${reader_ports[1]}" ] || fail "the virtual readers did not start"
printf 'Mosquitto on 127.0.0.1:%s; virtual readers on 127.0.0.1:%s and :%s (2 and 4 reports/s)\n' \
    "$broker_port" "${reader_ports[0]}" "${reader_ports[1]}"
cat >"$work/gateway.toml" <<TOML
[gateway]
id = "demo"
[mqtt]
url = "mqtt://127.0.0.1:$broker_port"
[queue]
dir = "$work/queue"
[http]
listen = "127.0.0.1:$http_port"
[[reader]]
name = "door-1"
tcp = "127.0.0.1:${reader_ports[0]}"
power = 27
[[reader]]
name = "door-2"
tcp = "127.0.0.1:${reader_ports[1]}"
dedup_ms = 1000
TOML
printf '%s$ tavoro-gateway --check-config gateway.toml%s\n' "$bold" "$plain"
"$gateway" --check-config "$work/gateway.toml"

# Everything under tavoro/demo/ as it arrives, from before the gateway starts.
mosquitto_sub -p "$broker_port" -v -q 1 -t 'tavoro/demo/#' >"$work/sub.txt" 2>&1 &
gateway_pids+=($!)
sleep 0.3
"$gateway" --config "$work/gateway.toml" </dev/null >"$work/gateway.log" 2>&1 &
gateway_pid=$!
gateway_pids+=("$gateway_pid")
sleep 3

section "What mosquitto_sub -v -t 'tavoro/demo/#' received in 3 s: statuses, then reads"
head -n 14 "$work/sub.txt"
printf '... %s messages in all\n' "$(wc -l <"$work/sub.txt")"

section "A command over MQTT: read two words of door-1's first tag's user memory"
printf '%s$ mosquitto_pub -t tavoro/demo/door-1/command -m '"'"'{"id": 1, "command": "read", ...}'"'"'%s\n' "$bold" "$plain"
mosquitto_pub -p "$broker_port" -q 1 -t tavoro/demo/door-1/command \
    -m '{"id": 1, "command": "read", "bank": "user", "start": 0, "count": 2, "epc": "E2000017220A012345678901"}'
for _ in $(seq 50); do grep -q 'command/reply' "$work/sub.txt" && break; sleep 0.1; done
grep 'command/reply' "$work/sub.txt" || fail "no command reply"

section "The gateway's health and a few of its metrics"
http_get() {
    exec 8<>"/dev/tcp/127.0.0.1/$http_port"
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&8
    sed '1,/^\r$/d' <&8
    exec 8<&-
}
http_get /healthz
http_get /metrics | grep -E '^tavoro_gateway_(reads_total|published_reads_total|queue_records)'

section "The web console, served by the gateway: http://127.0.0.1:$http_port/"
printf 'Open http://127.0.0.1:%s/ in a browser on this machine: both readers, their tags live, actions.\n' "$http_port"
http_get / | grep -o '<title>[^<]*</title>' || fail "the gateway served no console page"
printf '%s$ curl http://127.0.0.1:%s/api/console%s\n' "$bold" "$http_port" "$plain"
http_get /api/console
printf '\n'
if [ "${TAVORO_DEMO_CONSOLE_SECONDS:-0}" -gt 0 ]; then
    printf 'The gateway keeps running for %s s (TAVORO_DEMO_CONSOLE_SECONDS) while you look.\n' \
        "$TAVORO_DEMO_CONSOLE_SECONDS"
    sleep "$TAVORO_DEMO_CONSOLE_SECONDS"
fi

section "SIGTERM: inventories stop, the queue is delivered, the statuses say offline"
kill -TERM "$gateway_pid"
wait "$gateway_pid" || fail "tavoro-gateway did not exit 0"
sleep 0.5
cat "$work/gateway.log"
grep -E '/status ' "$work/sub.txt" | tail -n 3
