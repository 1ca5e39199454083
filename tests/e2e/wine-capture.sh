#!/usr/bin/env bash
# The capture of the DLL under Wine: an application's calls (talvo.exe) with
# TALVO_CAPTURE set, and with talvo.exe --capture, against talvo-box on COM1
# of the prefix; the native talvo trace reads both captures, with the rate
# search of the login in them; an existing file and symbolic links refused,
# the modes Wine gives a new capture, two processes appending to one file;
# then the DLL's conformance suite with the capture on.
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
trap wine_box_cleanup EXIT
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
# An existing capture is never written over: talvo.exe, told to capture
# into it, ends with 3 before anything is sent.
before=$(md5sum <"$WORK/opt.jsonl")
rc=0
err=$(wine "$bin/talvo.exe" --capture "$(winpath "$WORK/opt.jsonl")" run "$(winpath "$WORK/script.txt")" 2>&1 >/dev/null) || rc=$?
[ $rc = 3 ] || { echo "FAILED: talvo.exe --capture on an existing file: exit $rc, not 3"; status=1; }
grep -q "cannot capture into .*opt.jsonl: the file exists" <<<"$err" || { echo "FAILED: no refusal of an existing file: $err"; status=1; }
[ "$(md5sum <"$WORK/opt.jsonl")" = "$before" ] || { echo "FAILED: the existing capture changed"; status=1; }
# The access list of a capture the DLL made: Wine keeps no descriptor for
# a file made with one (no user.wine.sd attribute), it gives the Unix file
# the modes the list grants: the process's user everything (Wine sets those
# rights on the owner's and on the group's bits), others nothing.  A list
# naming "owner rights" instead of the user came out as mode 000.
for f in "$WORK/env.jsonl" "$WORK/opt.jsonl"; do
  mode=$(stat -c %a "$f")
  [ $((8#$mode & 8#600)) = $((8#600)) ] || { echo "FAILED: $(basename "$f"): mode $mode: its owner cannot read and write it"; status=1; }
  [ $((8#$mode & 8#027)) = 0 ] || { echo "FAILED: $(basename "$f"): mode $mode gives others access, or the group writing"; status=1; }
done
[ $status = 0 ] && echo "ok: the DLL's captures are their owner's (mode $mode)"
# A symbolic link is never written through: to a file that is missing (it
# is not made) and to one that exists (it is left as it was).  talvo.exe
# ends with 3 first (Wine shows either link as an existing file); an
# application (TALVO_CAPTURE) gets the DLL's one warning and goes on.
ln -s "$WORK/made-through-link.jsonl" "$WORK/dangling.jsonl"
printf 'keep\n' >"$WORK/kept.jsonl"
ln -s "$WORK/kept.jsonl" "$WORK/link.jsonl"
for l in dangling link; do
  rc=0
  err=$(wine "$bin/talvo.exe" --capture "$(winpath "$WORK/$l.jsonl")" run "$(winpath "$WORK/script.txt")" 2>&1 >/dev/null) || rc=$?
  [ $rc = 3 ] || { echo "FAILED: talvo.exe --capture through a $l symbolic link: exit $rc, not 3"; status=1; }
  grep -q "cannot capture into .*$l.jsonl" <<<"$err" || { echo "FAILED: no refusal of a $l symbolic link: $err"; status=1; }
  echo "   $l: $(grep -m1 "cannot capture" <<<"$err")"
  err=$(TALVO_CAPTURE="$(winpath "$WORK/$l.jsonl")" wine "$bin/talvo.exe" run "$(winpath "$WORK/script.txt")" 2>&1 >/dev/null) ||
    { echo "FAILED: the calls did not go on past a refused $l capture"; status=1; }
  grep -q "capture:" <<<"$err" || { echo "FAILED: no warning of a $l symbolic link: $err"; status=1; }
done
# Appending through a link to an existing file, which the DLL refuses where
# the system shows the link as a reparse point: Wine 8 shows the file it
# points to, so that case is not tested here.
[ ! -e "$WORK/made-through-link.jsonl" ] || { echo "FAILED: a capture was made through a dangling link"; status=1; }
[ "$(cat "$WORK/kept.jsonl")" = keep ] || { echo "FAILED: a capture was written through a link"; status=1; }
[ $status = 0 ] && echo "ok: symbolic links refused, their targets untouched"
# Two processes appending to one file: a long script on the box, and while
# it runs another process whose port has no box.  Each writes at the end,
# neither cuts the file back at its end, and the trace reads both sections
# with every call of the long one.
for i in $(seq 1 60); do printf 'GetMeasuredIOVoltageValue\r\n'; done >"$WORK/long.txt"
printf 'GetSystemStatus\r\n' >"$WORK/short.txt"
shared=$WORK/shared.jsonl
wine "$bin/talvo.exe" --capture "$(winpath "$shared")" --capture-append run "$(winpath "$WORK/long.txt")" \
  >"$WORK/long.out" 2>&1 &
long=$!
for i in $(seq 1 200); do grep -q '"name":"Login"' "$shared" 2>/dev/null && break; sleep 0.05; done
wine "$bin/talvo.exe" --capture "$(winpath "$shared")" --capture-append run --port COM2 "$(winpath "$WORK/short.txt")" \
  >"$WORK/short.out" 2>&1 || true
wait $long || { echo "FAILED: the long script while another process appended"; cat "$WORK/long.out"; status=1; }
if grep -h "capture:" "$WORK/long.out" "$WORK/short.out"; then
  echo "FAILED: two appenders: a capture was refused or stopped"; status=1
elif ! out=$("$TALVO" trace --json "$shared" 2>&1); then
  echo "FAILED: two appenders: talvo trace: $out"; status=1
else
  got=$(python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print(len(d["processes"]), sum(c["name"] == "GetMeasuredIOVoltageValue" for c in d["calls"]))' <<<"$out")
  [ "$got" = "2 60" ] || { echo "FAILED: two appenders: processes and calls of the long script: $got (want 2 60)"; status=1; }
fi
[ $status = 0 ] && echo "ok: two processes appended to one capture ($(grep -c '"type":"part"' "$shared") parts)"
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
[ $status = 0 ] && echo "5 passed, 0 failed" || echo "the Wine capture failed"
exit $status
