#!/usr/bin/env bash
# The CPU figure of tlv32225.dll under Wine (bench/wine_cpu.cpp) against
# talvo-box on the Wine prefix's COM1, the prefix that scripts/e2e-wine makes,
# then with COM1 leading to talvo-box --listen by RFC 2217.
#
# The serial run is made TLV_WINE_CPU_RUNS times (5 unless set): the first
# run's lines as they are, the later ones' with run<N>_ before each key.
# Each run gives the program its own Linux process id and the wineserver's,
# for the CPU of both in each phase (the _own_ms and _server_ms keys).
#
#   bench/wine-cpu.sh WIN32_BUILD NATIVE_BUILD      prints KEY=VALUE lines
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
bin=$win/bin
. "$root/tests/e2e/wine-env.sh"
wine_env "$win"
[ -f "$WINEPREFIX/.tlv-ports" ] || { echo "wine-cpu: run scripts/e2e-wine once to make the prefix" >&2; exit 1; }
LINK=$(cat "$WINEPREFIX/.tlv-ports")
BOX=$native/bin/talvo-box
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-cpu.XXXXXX")
. "$root/tests/support/box.sh"
trap wine_box_cleanup EXIT

i686-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -static -o "$WORK/wine_cpu.exe" "$root/bench/wine_cpu.cpp" -lwinmm
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n' \
  >"$WINEPREFIX/drive_c/windows/TALVO.INI"
wine_server_start wine-cpu
box_start 19200 >/dev/null
dll="$(printf 'Z:%s' "${bin//\//\\}")\\tlv32225.dll"
# sh's own process id is the program's: wine runs it in the process it is
# started in.
export TLV_WINESERVER_PID=$WINESERVER_PID
for i in $(seq 1 "${TLV_WINE_CPU_RUNS:-5}"); do
  sh -c 'exec wine "$@" --pids "$$" "$TLV_WINESERVER_PID"' wine "$WORK/wine_cpu.exe" "$dll" | tr -d '\r' |
    if [ "$i" -eq 1 ]; then cat; else sed "s/^/run${i}_/"; fi
done
box_stop
# The same over RFC 2217: COM1 leads to talvo-box --listen on loopback.
BOX_LISTEN=$(box_free_port)
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n[Ports]\r\nCOM1=rfc2217://127.0.0.1:%s\r\n' \
  "$BOX_LISTEN" >"$WINEPREFIX/drive_c/windows/TALVO.INI"
box_start 19200 >/dev/null
wine "$WORK/wine_cpu.exe" "$dll" --network | tr -d '\r'
