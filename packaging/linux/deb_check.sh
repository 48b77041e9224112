#!/usr/bin/env bash
# Makes the Debian packages of a build tree (cpack -G DEB) and checks them as
# an operator would meet them:
#
#   packaging/linux/deb_check.sh BUILD_DIR
#
# BUILD_DIR is configured with -DCMAKE_INSTALL_PREFIX=/usr and has built the
# packaged targets (tavoro_package_files). Checked: each package's files and
# Depends line, the gateway's conffile (the example configuration, byte for
# byte) and maintainer scripts, the unit against the one docs/gateway.md
# shows, lintian (errors and warnings fail), systemd-analyze verify of the
# unit with the packaged program and man pages, and the programs unpacked
# from the packages (dpkg-deb -x): the virtual reader on a free loopback
# port, Mosquitto on another, the gateway between them, until a read of the
# reader arrives at the broker.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: deb_check.sh BUILD_DIR}" && pwd)
version=$(sed -n 's/^project(Tavoro VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavoro-deb-check.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb_check: $*" >&2; exit 1; }

# ---- the packages and their contents ------------------------------------

out=$work/packages
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb() { echo "$out/${1}_${version}_${arch}.deb"; }
for package in tavoro-gateway tavoro tavoro-sim libtavoro1 libtavoro-dev; do
    [ -f "$(deb $package)" ] || fail "no $(basename "$(deb $package)") (made: $(ls "$out"))"
done

# expect_files PACKAGE PATH...: each PATH (as dpkg-deb -c lists it, without ./) is in PACKAGE.
expect_files() {
    local package=$1 listing path
    shift
    listing=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | sed 's#^\./##')
    for path in "$@"; do
        grep -qxF "$path" <<<"$listing" || fail "$package lacks $path; it holds:"$'\n'"$listing"
    done
}
multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_files tavoro-gateway usr/bin/tavoro-gateway lib/systemd/system/tavoro-gateway.service \
    etc/tavoro-gateway/gateway.toml usr/share/man/man8/tavoro-gateway.8.gz \
    usr/share/man/man5/tavoro-gateway.toml.5.gz usr/share/doc/tavoro-gateway/copyright \
    usr/share/doc/tavoro-gateway/gateway.md usr/share/doc/tavoro-gateway/gateway.example.toml
expect_files tavoro usr/bin/tavoro usr/share/man/man1/tavoro.1.gz
expect_files tavoro-sim usr/bin/tavoro-sim usr/share/man/man1/tavoro-sim.1.gz
expect_files libtavoro1 "$multiarch/libtavoro.so.1"
expect_files libtavoro-dev usr/include/tavoro.h usr/include/tavoro_reader.h "$multiarch/libtavoro.so" \
    "$multiarch/libtavoro-reader.a" "$multiarch/cmake/Tavoro/TavoroConfig.cmake" \
    "$multiarch/pkgconfig/tavoro.pc" "$multiarch/pkgconfig/tavoro-reader.pc"

# expect_depends PACKAGE NAME...: each NAME (an extended regular expression) is a package of PACKAGE's Depends line.
expect_depends() {
    local package=$1 depends name
    shift
    depends=$(dpkg-deb -f "$(deb "$package")" Depends)
    for name in "$@"; do
        grep -qE "(^|, )$name( \(|,|$)" <<<"$depends" || fail "$package: Depends lacks $name: $depends"
    done
}
expect_depends tavoro-gateway adduser libc6 'libstdc\+\+6' libmosquitto1 'libcpp-httplib[0-9.]+' \
    'libtomlplusplus[0-9]+' zlib1g
expect_depends tavoro libtavoro1 libc6 'libstdc\+\+6'
expect_depends libtavoro-dev libtavoro1
dpkg-deb -f "$(deb tavoro)" Depends | grep -qF "libtavoro1 (= $version)" ||
    fail "tavoro must depend on its own build of libtavoro1 (= $version)"

control=$work/control
dpkg-deb -e "$(deb tavoro-gateway)" "$control"
[ "$(cat "$control/conffiles")" = /etc/tavoro-gateway/gateway.toml ] ||
    fail "the gateway's conffiles: $(cat "$control/conffiles")"
grep -q 'adduser --system' "$control/postinst" || fail "postinst makes no system user"

unpacked=$work/root
for package in tavoro-gateway tavoro tavoro-sim libtavoro1; do
    dpkg-deb -x "$(deb $package)" "$unpacked"
done
cmp "$root/gateway/gateway.example.toml" "$unpacked/etc/tavoro-gateway/gateway.toml" ||
    fail "/etc/tavoro-gateway/gateway.toml differs from gateway/gateway.example.toml"
if readelf -S "$unpacked/usr/bin/tavoro-gateway" | grep -q '\.debug_info'; then
    fail "tavoro-gateway is not stripped"
fi

# The unit docs/gateway.md shows is the packaged one.
unit=$unpacked/lib/systemd/system/tavoro-gateway.service
documented=$(awk '/^### The unit/{inside=1} inside && /^```ini/{block=1; next} block && /^```/{exit} block' \
    "$root/docs/gateway.md")
[ "$documented" = "$(cat "$unit")" ] ||
    fail "docs/gateway.md (The unit) shows another unit than the package's:"$'\n'"$(diff <(echo "$documented") "$unit")"

# ---- lintian and systemd ------------------------------------------------

if command -v lintian >/dev/null; then
    # As root lintian says so on stderr; the tags are on stdout.
    lintian --fail-on error,warning "$out"/*.deb 2>/dev/null || fail "lintian (above)"
else
    echo "deb_check: no lintian, not run"
fi
if command -v systemd-analyze >/dev/null; then
    # The unit as installed, its program at the unpacked place; its man pages
    # (Documentation=) from the package.
    sed "s#=/usr/bin/tavoro-gateway#=$unpacked/usr/bin/tavoro-gateway#" "$unit" >"$work/tavoro-gateway.service"
    said=$(MANPATH=$unpacked/usr/share/man systemd-analyze verify "$work/tavoro-gateway.service" 2>&1) ||
        fail "systemd-analyze verify: $said"
    [ -z "$said" ] || fail "systemd-analyze verify: $said"
else
    echo "deb_check: no systemd-analyze, the unit not verified"
fi

# ---- the unpacked programs: a read from the virtual reader to the broker --

env --unset=LD_LIBRARY_PATH "$unpacked/usr/bin/tavoro" --version | grep -qF "(library $version)" ||
    fail "the packaged tavoro does not load the packaged libtavoro.so.1"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for SECONDS TEST...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

"$unpacked/usr/bin/tavoro-sim" --tcp 0 --ready-file "$work/sim.ready" --quiet --exit-after 120 \
    --tag E2000017220A012345678901 >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q '^tcp ' "$work/sim.ready" 2>/dev/null || fail "the virtual reader did not start: $(cat "$work/sim.log")"
sim_port=$(sed -n 's/^tcp //p' "$work/sim.ready")

broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
# A user's PATH on Debian has no /usr/sbin, where the broker is.
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
"$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_for 20 mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t tavoro/check -n 2>/dev/null ||
    fail "Mosquitto did not start: $(cat "$work/mosquitto.log")"

mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t tavoro/pkgcheck/door/reads -C 1 -W 30 >"$work/read.json" &
subscriber=$!
cat >"$work/gateway.toml" <<EOF
[gateway]
id = "pkgcheck"
[mqtt]
url = "mqtt://127.0.0.1:$broker_port"
[queue]
dir = "$work/queue"
[http]
listen = ""
[[reader]]
name = "door"
tcp = "127.0.0.1:$sim_port"
EOF
gateway=$unpacked/usr/bin/tavoro-gateway
"$gateway" --check-config "$work/gateway.toml" >/dev/null || fail "--check-config of the test configuration"
"$gateway" --config "$work/gateway.toml" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
pids+=($gateway_pid)
wait "$subscriber" || fail "no read reached the broker within 30 s; the gateway said:"$'\n'"$(cat "$work/gateway.log")"
grep -q '"epc":"E2000017220A012345678901"' "$work/read.json" || fail "the read: $(cat "$work/read.json")"
kill -TERM "$gateway_pid"
status=0
wait "$gateway_pid" || status=$?
[ $status -eq 0 ] || fail "the gateway exited $status after SIGTERM:"$'\n'"$(cat "$work/gateway.log")"

echo "deb_check: $(cd "$out" && ls ./*.deb | tr '\n' ' ')ok; a read: $(cat "$work/read.json")"
