#!/usr/bin/env bash
# The end-to-end scenario (tests/e2e/scenario.cpp: login, commands, the
# log, the rate search from 1200, the box going away and coming back) with
# COM1 leading to the network:
#
#   run-network.sh ser2net BOX SCENARIO LIBRARY
#       talvo-box on a pseudo-terminal, served by Debian's ser2net over
#       RFC 2217 on loopback; [Ports] COM1=rfc2217://127.0.0.1:PORT
#   run-network.sh listen BOX SCENARIO LIBRARY
#       talvo-box --listen 127.0.0.1:PORT itself
#   run-network.sh ser2net|listen BOX STRESS LIBRARY stress
#       the thread stress program (tests/e2e/stress.cpp) instead, with
#       the diagnostic log in delayed mode
#   run-network.sh ser2net|listen BOX SESSION LIBRARY families
#       every export once (bench/session.cpp --each) over the pseudo-terminal
#       and then over the network: each result and error code the same
#
# When the box stops, ser2net loses its device (and drops the connection)
# or the listening box is gone: the library sees the server go away.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
BOX=$2
scenario=$3
library=$4
kind=${5:-scenario}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-net.XXXXXX")
LINK=$WORK/com1
CONTROL=$WORK/control
mkdir -p "$CONTROL"
. "$here/../support/box.sh"
. "$here/ser2net.sh"
stop_all() {
  box_stop
  ser2net_stop
}
trap 'stop_all; [ "${TLV_E2E_KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT

PORT=$(box_free_port)
URL=rfc2217://127.0.0.1:$PORT
box_private_settings
SETTINGS=$BOX_SETTINGS
# Through ser2net, [Ports] leads to ser2net: the box must not write its
# terminal there.
[ "$mode" = ser2net ] && unset BOX_SETTINGS

if [ "$mode" = listen ]; then
  # The box itself listens, and writes its URL into [Ports].
  BOX_LISTEN=$PORT
elif [ "$mode" = ser2net ]; then
  ser2net_start "$PORT" "$LINK"
else
  echo "usage: run-network.sh ser2net|listen BOX SCENARIO LIBRARY" >&2
  exit 2
fi

settings() {  # settings LOG_FILE HEXLOG
  printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\nDXLOG=%s\nHEXLOG=%s\n' "$1" "$2" >"$SETTINGS"
  if [ "$mode" = ser2net ]; then printf '[Ports]\nCOM1=%s\n' "$URL" >>"$SETTINGS"; fi
}

if [ "$kind" = families ]; then
  # Straight to the box's terminal first, as the reference.
  printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n[Ports]\nCOM1=%s\n' "$LINK" >"$SETTINGS"
  saved_listen=${BOX_LISTEN:-}
  BOX_LISTEN=
  box_start 19200
  "$scenario" --each >"$WORK/pty.txt"
  box_stop
  BOX_LISTEN=$saved_listen
  printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n[Ports]\nCOM1=%s\n' "$URL" >"$SETTINGS"
  box_start 19200
  "$scenario" --each >"$WORK/net.txt"
  box_stop
  echo "== $mode: every export once, $(grep -c ' -> ' "$WORK/net.txt") calls, $(grep -c ' -> 1,' "$WORK/net.txt") returned 1"
  diff "$WORK/pty.txt" "$WORK/net.txt" && echo "the same results and codes as over the pseudo-terminal"
  exit $?
fi

if [ "$kind" = stress ]; then
  printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\nDXLOG=%s\nDELAYEDLOG=1\n' "$WORK/stress.log" >"$SETTINGS"
  if [ "$mode" = ser2net ]; then printf '[Ports]\nCOM1=%s\n' "$URL" >>"$SETTINGS"; fi
  echo "== $mode stress"
  box_start 19200
  "$scenario" "$library" "$WORK/stress.log"
  exit $?
fi

status=0
start=$(date +%s%N)
echo "== $mode first: login at 19200, commands, SetComSettings, the log, logout"
settings "$WORK/first.log" 1
box_start 19200
run_scenario "$scenario" "$library" first "$CONTROL" "$WORK/first.log" || status=1
box_stop

echo "== $mode second: the rate search from 1200, the server going away and coming back"
settings "$WORK/second.log" 0
box_start 1200
run_scenario "$scenario" "$library" second "$CONTROL" "$WORK/second.log" || status=1
box_stop
echo "== $mode scenario: $(( ($(date +%s%N) - start) / 1000000 )) ms, status $status"
exit $status
