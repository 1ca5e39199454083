#!/usr/bin/env bash
# The DLL under Wine with COM1 leading to the network: the end-to-end
# scenario (tests/e2e/scenario.cpp as tlv_e2e_scenario.exe) with
# [Ports] COM1=rfc2217://127.0.0.1:PORT in the prefix's settings file,
#
#   run-wine-network.sh linux WIN32_BUILD NATIVE_BUILD
#       against talvo-box --listen on Linux
#   run-wine-network.sh wine WIN32_BUILD NATIVE_BUILD
#       against talvo-box.exe --listen under Wine, talvo.exe --emulate info
#       and talvo.exe demo
#   run-wine-network.sh ser2net WIN32_BUILD NATIVE_BUILD
#       through Debian's ser2net serving talvo-box's pseudo-terminal
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
win=$(cd "$2" && pwd)
native=$(cd "$3" && pwd)
bin=$win/bin
if [ "$mode" = wine ]; then
  BOX=$bin/talvo-box.exe
  BOX_RUNNER=wine
elif [ "$mode" = ser2net ]; then
  BOX=$native/bin/talvo-box
  BOX_RUNNER=
else
  BOX=$native/bin/talvo-box
  BOX_RUNNER=
fi
for f in "$bin/tlv32225.dll" "$bin/tlv_e2e_scenario.exe" "$BOX"; do
  [ -e "$f" ] || { echo "run-wine-network.sh: missing $f" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "run-wine-network.sh: wine is not installed (scripts/install-deps)" >&2; exit 1; }

. "$here/../e2e/wine-env.sh"
wine_env "$win"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-net-wine.XXXXXX")
CONTROL=$WORK/control
mkdir -p "$CONTROL"
. "$here/../support/box.sh"
. "$here/ser2net.sh"
cleanup() {
  box_stop
  ser2net_stop
  wine_server_stop
  [ "${TLV_E2E_KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
wine_prefix_ready
PORT=$(box_free_port)
if [ "$mode" = ser2net ]; then
  LINK=$WORK/com1  # the box on a pseudo-terminal, ser2net in front of it
  ser2net_start "$PORT" "$LINK"
else
  BOX_LISTEN=$PORT
fi

winpath() { printf 'Z:%s' "${1//\//\\}"; }
settings() {  # settings LOG_FILE HEXLOG
  printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nDXLOG=%s\r\nHEXLOG=%s\r\n[Ports]\r\nCOM1=rfc2217://127.0.0.1:%s\r\n' \
    "$(winpath "$1")" "$2" "$PORT" >"$WINEPREFIX/drive_c/windows/TALVO.INI"
}
scenario() {  # scenario PART LOG_FILE
  run_scenario wine "$bin/tlv_e2e_scenario.exe" "$(winpath "$bin/tlv32225.dll")" "$1" "$(winpath "$CONTROL")" \
    "$(winpath "$2")"
}

wine_server_start net-wine
status=0
start=$(date +%s%N)
echo "== wine ($mode box) first: login at 19200, commands, SetComSettings, the log, logout"
settings "$WORK/first.log" 1
box_start 19200
scenario first "$WORK/first.log" || status=1
box_stop
echo "== wine ($mode box) second: the rate search from 1200, the server going away and coming back"
settings "$WORK/second.log" 0
box_start 1200
scenario second "$WORK/second.log" || status=1
box_stop
echo "== talvo.exe ports lists the network port"
out=$(wine "$bin/talvo.exe" ports 2>/dev/null | tr -d '\r') || status=1
echo "$out"
grep -qF "COM1=rfc2217://127.0.0.1:$PORT  (RFC 2217)" <<<"$out" || { echo "FAIL  talvo.exe ports" >&2; status=1; }
if [ "$mode" = wine ]; then
  echo "== talvo.exe --emulate info (talvo-box.exe beside it)"
  out=$(cd "$WORK" && wine "$bin/talvo.exe" --emulate info 2>&1 | tr -d '\r') || status=1
  echo "$out"
  grep -q 'TALVO BOX EMULATOR' <<<"$out" || { echo "FAIL  talvo.exe --emulate info" >&2; status=1; }
  echo "== talvo.exe demo (the emulator, and the driver's log lent for the run)"
  before=$(cat "$WINEPREFIX/drive_c/windows/TALVO.INI")
  out=$(cd "$WORK" && wine "$bin/talvo.exe" demo 2>&1 | tr -d '\r') || status=1
  grep -q '>> SendBaudCommand' <<<"$out" || { echo "$out" >&2; echo "FAIL  talvo.exe demo decodes no log" >&2; status=1; }
  [ "$(cat "$WINEPREFIX/drive_c/windows/TALVO.INI")" = "$before" ] ||
    { echo "FAIL  talvo.exe demo left the settings file changed" >&2; status=1; }
fi
echo "== wine network scenario ($mode box): $(( ($(date +%s%N) - start) / 1000000 )) ms, status $status"
exit $status
