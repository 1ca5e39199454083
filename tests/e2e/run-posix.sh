#!/usr/bin/env bash
# The end-to-end scenario on this host: libtlv32225.so against talvo-box on a
# pseudo-terminal, with the settings in a temporary XDG_CONFIG_HOME.
#
#   run-posix.sh TALVO_BOX SCENARIO LIBRARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BOX=$1
scenario=$2
library=$3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-e2e.XXXXXX")
LINK=$WORK/com1
CONTROL=$WORK/control
mkdir -p "$CONTROL"
. "$here/../support/box.sh"
trap 'box_stop; [ "${TLV_E2E_KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT

box_private_settings
settings() {  # settings LOG_FILE HEXLOG  ([Ports] is the box's to write)
  printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\nDXLOG=%s\nHEXLOG=%s\n' "$1" "$2" >"$BOX_SETTINGS"
}

status=0
start=$(date +%s%N)
echo "== first: login at 19200, commands, SetComSettings, the log, logout"
settings "$WORK/first.log" 1
box_start 19200
run_scenario "$scenario" "$library" first "$CONTROL" "$WORK/first.log" || status=1
box_stop

echo "== second: the rate search from 1200, the device vanishing and coming back"
settings "$WORK/second.log" 0
box_start 1200
run_scenario "$scenario" "$library" second "$CONTROL" "$WORK/second.log" || status=1
box_stop
echo "== posix scenario: $(( ($(date +%s%N) - start) / 1000000 )) ms, status $status"
exit $status
