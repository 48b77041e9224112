#!/usr/bin/env bash
# Fails unless the Windows binary imports only DLLs that every Windows has:
# libgcc, libstdc++ and winpthread must be linked in, not shipped alongside.
#   system-imports.sh OBJDUMP BINARY
set -euo pipefail
objdump=${1:?objdump} binary=${2:?binary}
imports=$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "no imports found in $binary" >&2; exit 1; }
status=0
for dll in $imports; do
    case "$dll" in
    kernel32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | user32.dll | ole32.dll | \
        oleaut32.dll | shell32.dll | shlwapi.dll | ntdll.dll | bcrypt.dll | version.dll | \
        rpcrt4.dll | api-ms-win-*.dll)
        echo "system: $dll" ;;
    *)
        echo "NOT a system DLL: $dll" >&2
        status=1 ;;
    esac
done
exit $status
