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

export WINEPREFIX=$win/wine-prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
LINK=$win/wine-com1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-stress.XXXXXX")
. "$here/box.sh"
server=""
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$server" ] && wait "$server" 2>/dev/null || true
  box_stop
  [ -d "$LINK" ] && rmdir "$LINK"
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -d "$LINK" ] && rmdir "$LINK"
if [ ! -f "$WINEPREFIX/.tlv-ports" ]; then
  echo "== making the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$LINK" /f >/dev/null
  wineserver -w
  echo "$LINK" >"$WINEPREFIX/.tlv-ports"
fi

# The server in the foreground as a child of this script (a daemonised one
# would take the pseudo-terminal as its controlling terminal).
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server_up() {
  local s
  for s in /tmp/.wine-"$(id -u)"/"$server_dir"/socket /tmp/wine-*/"$server_dir"/socket; do
    [ -S "$s" ] && return 0
  done
  return 1
}
wineserver -f -p &
server=$!
for _ in $(seq 1 100); do server_up && break; sleep 0.05; done
server_up || { echo "wine-stress: wineserver did not start" >&2; exit 1; }

winpath() { printf 'Z:%s' "${1//\//\\}"; }
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nDXLOG=%s\r\nDELAYEDLOG=1\r\n' "$(winpath "$WORK/stress.log")" \
  >"$WINEPREFIX/drive_c/windows/TALVO.INI"
box_start 19200
wine "$bin/tlv_e2e_stress.exe" "$(winpath "$bin/tlv32225.dll")" "$(winpath "$WORK/stress.log")"
