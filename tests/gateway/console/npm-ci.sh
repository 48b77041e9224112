#!/usr/bin/env bash
# npm-ci.sh DIR: installs the browser tests' npm packages into DIR exactly as
# the lockfile in DIR says (npm ci), unless that lockfile is already installed.
set -euo pipefail
cd "$1"
if cmp -s package-lock.json node_modules/.installed-lock.json 2>/dev/null; then
    exit 0
fi
npm ci --no-audit --no-fund --loglevel=error </dev/null
cp package-lock.json node_modules/.installed-lock.json
