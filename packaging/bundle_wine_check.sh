#!/usr/bin/env bash
# The release zip as a Windows integrator gets it: unpacked into an empty
# folder and used from there alone under Wine. The virtual reader
# (tavoro-sim.exe) serves a free port; the tool (tavoro.exe) and a host
# (example-inventory.exe) talk to it through the bundle's Tavoro.dll; the
# tool also runs its own embedded reader (--sim). The 1C side: the scripts
# register the bridge and the driver component, and tagport-probe reads the
# virtual reader through both.
#
#   packaging/bundle_wine_check.sh ZIP     (WINEPREFIX: a prefix of your own)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
zip=$(realpath "$1")
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
"$here/../tests/wine/wine-prefix.sh"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WINEPATH

work=$(mktemp -d)
sim=
cleanup() {
    local status=$?
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() {
    echo "bundle under Wine: $*" >&2
    exit 1
}

cd "$work"
cmake -E tar xf "$zip"
bundle=$(find "$work" -maxdepth 1 -name 'Tavoro-*-windows' -type d)
[ -d "$bundle" ] || fail "no Tavoro-*-windows folder in $zip"
cd "$bundle"
sha256sum --quiet -c SHA256SUMS || fail "checksums differ"

# Programs run from the bundle's own folders; Windows finds Tavoro.dll beside them.
wine x86/tavoro-sim.exe --tcp 0 --quiet --ready-file ready --exit-after 120 >sim.log 2>&1 &
sim=$!
for _ in $(seq 300); do
    [ -f ready ] && break
    kill -0 "$sim" 2>/dev/null || fail "tavoro-sim.exe exited before it was ready: $(cat sim.log)"
    sleep 0.1
done
port=$(sed -n 's/^tcp \([0-9]*\)$/\1/p' ready 2>/dev/null)
[ -n "$port" ] || fail "tavoro-sim.exe did not say its port within 30 s"

expect() {  # expect TEXT COMMAND...: runs a bundle program, its output must hold TEXT
    local text=$1 out
    shift
    out=$(timeout 60 wine "$@" 2>&1) || fail "$* failed: $out"
    grep -qF -- "$text" <<<"$out" || fail "$*: no \"$text\" in: $out"
    echo "ok: $*"
}
expect "hardware version:  V1.2.3" x86/tavoro.exe --tcp "127.0.0.1:$port" info
expect "4 distinct tags" x86/example-inventory.exe "127.0.0.1:$port" 1
expect "temperature:       26" x86/tavoro.exe --sim info
refused=$(timeout 60 wine x86/tavoro-sim.exe --tcp 70000 2>&1) && fail "tavoro-sim.exe took port 70000"
grep -qF "port out of range" <<<"$refused" || fail "tavoro-sim.exe --tcp 70000 did not say why: $refused"
echo "ok: x86/tavoro-sim.exe --tcp 70000 refused: port out of range"

[ -f x64/Orvalis.RfidDriver.dll ] || fail "no x64/Orvalis.RfidDriver.dll"
expect "Orvalis.RfidDriver registered for all users" cmd /c 'x64\register-machine.cmd'
probe=$(timeout 90 wine x64/tagport-probe.exe --device-test "127.0.0.1:$port" 2>&1) ||
    fail "tagport-probe --device-test failed: $probe"
for text in "Binding:        bound" "DeviceTest:     true" "DownloadTable:  true  4 tags" "all steps succeeded"; do
    grep -qF -- "$text" <<<"$probe" || fail "tagport-probe --device-test: no \"$text\" in: $probe"
done
echo "ok: x64/tagport-probe.exe --device-test 127.0.0.1:$port"
expect "Orvalis.TagPort unregistered for all users" cmd /c 'x64\unregister-machine.cmd'

echo "bundle under Wine: the virtual reader, the tool, a host and the 1C driver through the bridge ran from $(basename "$zip") alone"
