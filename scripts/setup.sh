#!/usr/bin/env bash
# Installs what the three builds, their tests and the demo need on Debian 12:
# both mingw-w64 cross compilers, Wine (32- and 64-bit), socat, CMake,
# GoogleTest and Google Benchmark, clang with lld (fuzzing, the MSVC import
# library check), pkgconf; for tavoro-gateway Mosquitto (broker, clients,
# client library), toml++, nlohmann-json, cpp-httplib, zlib and OpenSSL (TLS
# to the broker and HTTPS; its tests make their certificates with openssl), and for its
# console's browser tests Chromium and Node.js, and nftables for its
# partition tests (packets dropped in a namespace of their own); for the Debian packages
# dpkg-dev and file (cpack's dependency list), go-md2man (the man pages) and
# lintian. Idempotent, and a quick no-op when every
# package is present. Runs as root, or through sudo when that needs no password.
set -euo pipefail

packages=(
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
    wine wine32:i386 wine64 wine64-tools libwine-dev
    socat cmake make g++ googletest libgtest-dev libbenchmark-dev
    clang libclang-rt-14-dev lld pkgconf zip python3
    mosquitto mosquitto-clients libmosquitto-dev libtomlplusplus-dev nlohmann-json3-dev
    libcpp-httplib-dev zlib1g-dev libssl-dev openssl chromium nftables
    dpkg-dev file go-md2man lintian
)
# The console's browser tests run on Node.js with npm; a Node.js installed
# from elsewhere (it bundles npm) is used as it is.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
else
    echo "setup.sh: missing packages (${missing[*]}); run as root or with password-less sudo" >&2
    exit 1
fi

echo "setup.sh: installing ${missing[*]}"
run() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@" </dev/null; }
run dpkg --add-architecture i386
run apt-get update -q
run apt-get install -y -q --no-install-recommends "${missing[@]}"
