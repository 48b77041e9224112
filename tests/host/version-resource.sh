#!/usr/bin/env bash
# Fails unless the Windows binary carries the bundle's version resource:
# numeric and text versions equal to VERSION, and its own file name.
#   version-resource.sh WINDRES BINARY FILE_NAME VERSION
set -euo pipefail
windres=${1:?windres} binary=${2:?binary} name=${3:?file name} version=${4:?version}
resource=$("$windres" --input "$binary" --input-format coff --output-format rc 2>&1 | tr -d '\r') || {
    echo "$resource" >&2
    exit 1
}
numbers="${version//./, }, 0"
status=0
expect() {  # expect PATTERN: one line of the resource must match
    if grep -Eq "$1" <<<"$resource"; then
        echo "found: $1"
    else
        echo "MISSING in $binary: $1" >&2
        status=1
    fi
}
expect "FILEVERSION +$numbers\$"
expect "PRODUCTVERSION +$numbers\$"
expect "VALUE \"FileVersion\", \"$version\""
expect "VALUE \"ProductVersion\", \"$version\""
expect "VALUE \"OriginalFilename\", \"$name\""
exit $status
