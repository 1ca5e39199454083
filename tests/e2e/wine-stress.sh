#!/usr/bin/env bash
# The thread stress test (stress.cpp) against the 32-bit Windows DLL under
# Wine: tlv_e2e_stress.exe calls tlv32225.dll from several threads while
# other threads start and end, with COM1 of a Wine prefix linked to
# talvo-box's pseudo-terminal.
#
#   tests/e2e/wine-stress.sh WIN32_BUILD TALVO_BOX
#
# The Wine prefix is WIN32_BUILD/wine-prefix, made once as scripts/e2e-wine
# makes it and shared with it and wine-conformance.sh: none of them may run
# at the same time as another.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd)
BOX=$2
bin=$win/bin
for f in tlv32225.dll relayw32.dll dvselw32.dll TALVOWIN.UK tlv_e2e_stress.exe; do
  [ -e "$bin/$f" ] || { echo "wine-stress: missing $bin/$f" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-stress: wine is not installed" >&2; exit 1; }

. "$here/wine-env.sh"
wine_env "$win"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-stress.XXXXXX")
. "$here/../support/box.sh"
cleanup() {
  wine_server_stop
  box_stop
  [ -d "$LINK" ] && rmdir "$LINK"
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -d "$LINK" ] && rmdir "$LINK"
wine_prefix_ready
wine_server_start wine-stress

winpath() { printf 'Z:%s' "${1//\//\\}"; }
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nDXLOG=%s\r\nDELAYEDLOG=1\r\n' "$(winpath "$WORK/stress.log")" \
  >"$WINEPREFIX/drive_c/windows/TALVO.INI"
box_start 19200
wine "$bin/tlv_e2e_stress.exe" "$(winpath "$bin/tlv32225.dll")" "$(winpath "$WORK/stress.log")"
