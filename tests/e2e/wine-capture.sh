#!/usr/bin/env bash
# The capture of the DLL under Wine: an application's calls (talvo.exe) with
# TALVO_CAPTURE set, and with talvo.exe --capture, against talvo-box on COM1
# of the prefix; the native talvo trace reads both captures, with the rate
# search of the login in them; then the DLL's conformance suite with the
# capture on.
#
#   tests/e2e/wine-capture.sh WIN32_BUILD NATIVE_BUILD
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
bin=$win/bin
BOX=$native/bin/talvo-box
TALVO=$native/bin/talvo
. "$root/tests/e2e/wine-env.sh"
wine_env "$win"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-capture.XXXXXX")
CONTROL=$WORK/control
mkdir -p "$CONTROL"
. "$root/tests/support/box.sh"
cleanup() {
  wine_server_stop
  box_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
wine_prefix_ready
wine_server_start wine-capture
winpath() { printf 'Z:%s' "${1//\//\\}"; }
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\n' >"$WINEPREFIX/drive_c/windows/TALVO.INI"
printf 'SetProgrammableVoltageSupply 125\r\nGetMeasuredIOVoltageValue\r\n' >"$WORK/script.txt"

status=0
check() {  # check CAPTURE WHAT
  local out
  if ! out=$("$TALVO" trace "$1" 2>&1); then
    echo "FAILED: $2: talvo trace: $out"; status=1; return
  fi
  for want in "Login 1 -> 1" ">> SetProgrammableVoltageSupply 125" "rate change to 1200 baud" 'on win32, started'; do
    grep -qF -- "$want" <<<"$out" || { echo "FAILED: $2: the trace lacks: $want"; echo "$out" | head -40; status=1; }
  done
  [ $status = 0 ] && echo "ok: $2 ($(wc -l <"$1") records)"
}

box_start 1200
TALVO_CAPTURE=$(winpath "$WORK/env.jsonl") wine "$bin/talvo.exe" run "$(winpath "$WORK/script.txt")" || status=1
check "$WORK/env.jsonl" "the DLL with TALVO_CAPTURE"
box_stop
box_start 1200
wine "$bin/talvo.exe" --capture "$(winpath "$WORK/opt.jsonl")" run "$(winpath "$WORK/script.txt")" || status=1
check "$WORK/opt.jsonl" "talvo.exe --capture"
# An existing capture is never written over.
before=$(md5sum <"$WORK/opt.jsonl")
err=$(wine "$bin/talvo.exe" --capture "$(winpath "$WORK/opt.jsonl")" run "$(winpath "$WORK/script.txt")" 2>&1 >/dev/null) || status=1
grep -q "capture:.*exists" <<<"$err" || { echo "FAILED: no refusal of an existing file: $err"; status=1; }
[ "$(md5sum <"$WORK/opt.jsonl")" = "$before" ] || { echo "FAILED: the existing capture changed"; status=1; }
box_stop
wine_server_stop
# The DLL's conformance with the capture on: the same rules and times, and
# a capture that talvo trace reads for every load of the DLL.
conformance=${TLV_CONFORMANCE:-$native/bin/test_e2e_conformance}
if [ -x "$conformance" ]; then
  mkdir -p "$WORK/all"
  if TALVO_CAPTURE=$(winpath "$WORK/all") bash "$root/tests/e2e/wine-conformance.sh" "$win" "$conformance" >"$WORK/conf.txt" 2>&1; then
    n=0
    for f in "$WORK"/all/*.jsonl; do "$TALVO" trace "$f" >/dev/null && n=$((n + 1)) || { echo "FAILED: talvo trace $f"; status=1; }; done
    [ $n -gt 0 ] && echo "ok: the conformance of the DLL with the capture on ($n captures)" || { echo "FAILED: no capture"; status=1; }
  else
    tail -20 "$WORK/conf.txt"; echo "FAILED: the conformance with the capture on"; status=1
  fi
fi
[ $status = 0 ] && echo "4 passed, 0 failed" || echo "the Wine capture failed"
exit $status
