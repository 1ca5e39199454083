#!/usr/bin/env bash
# COM5 to COM9 and the port story as the Windows DLL and talvo.exe see them
# under Wine: a stored COMPort=COM7 is used, SetComSettings COM9,9600 0
# connects there without writing the settings file, a name beyond COM9 is
# refused with what is accepted, `talvo.exe ports` lists the system's ports
# with a COM12 marked out of reach and how to renumber it, and
# `talvo.exe run --boxes COM7,COM9` runs a script on both boxes at once,
# and with COM8's refusing box among them reports that one's cause alone,
# and stops COM6's hanging box after --timeout; on COM1 to COM9 at once,
# given out of order, each box has its own result and capture, and a slow
# box's child holds no other box's output open.
#
#   tests/boxes/wine-boxes.sh WIN32_BUILD TALVO_BOX
#
# Its own Wine prefix (WIN32_BUILD/wine-prefix-boxes) maps COM1 to COM9 to
# links that its emulators serve.  Wine's helper processes inherit
# standard output, so every output goes to a file, never through a pipe.
set -euo pipefail
W=$(cd "$1" && pwd)
BOX=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
. "$(dirname "$0")/../e2e/wine-env.sh"
. "$(dirname "$0")/../support/box.sh"
wine_env "$W"
export WINEPREFIX=$W/wine-prefix-boxes
LINK=$W/boxes-com1
WORK=$(mktemp -d /tmp/tlv-wine-boxes.XXXXXX)
PIDS=()
cleanup() {
  wine_server_stop
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { wine_fail "$@"; }

wine_ports .tlv-boxes-6789 "COM6=$W/boxes-com6" "COM7=$W/boxes-com7" "COM8=$W/boxes-com8" "COM9=$W/boxes-com9"
wine_ports .tlv-boxes-12345 "COM1=$W/boxes-com1" "COM2=$W/boxes-com2" "COM3=$W/boxes-com3" "COM4=$W/boxes-com4" \
  "COM5=$W/boxes-com5"

# Two emulators through the launcher of the shell scripts, one after the other.
LINK=$W/boxes-com7 box_start 19200 >/dev/null || fail "talvo-box on COM7 did not start"
PIDS+=("$BOX_PID")
LINK=$W/boxes-com9 BOX_OPTIONS="--log $WORK/com9.log" box_start 19200 >/dev/null || fail "talvo-box on COM9 did not start"
PIDS+=("$BOX_PID")
# COM8's box refuses SetOutputVoltage (opcode 76) with its code 33.
LINK=$W/boxes-com8 BOX_OPTIONS="--target 76 --refuse 33" box_start 19200 >/dev/null ||
  fail "talvo-box on COM8 did not start"
PIDS+=("$BOX_PID")
# COM6's box answers StartIICWrite (opcode 141) only after 1.8 s.
LINK=$W/boxes-com6 BOX_OPTIONS="--target 141 --extra-delay-ms 1800" box_start 19200 >/dev/null ||
  fail "talvo-box on COM6 did not start"
PIDS+=("$BOX_PID")
# COM1 to COM5: each box its own user id; COM2's and COM5's refuse
# SetOutputVoltage with codes of their own; COM3's answers StartIICWrite
# 1.5 s late (as COM6's does 1.8 s late).
for n in 1 2 3 4 5; do
  opts="--user-id TLVB0$n"
  case $n in
    2) opts="$opts --target 76 --refuse 34" ;;
    3) opts="$opts --target 141 --extra-delay-ms 1500" ;;
    5) opts="$opts --target 76 --refuse 35" ;;
  esac
  LINK=$W/boxes-com$n BOX_OPTIONS="$opts" box_start 19200 >/dev/null || fail "talvo-box on COM$n did not start"
  PIDS+=("$BOX_PID")
done
BOX_PID=""
: >"$WORK/com9.log"
wine_server_start wine-boxes

INI=$WINEPREFIX/drive_c/windows/TALVO.INI
printf '[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM7\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n' >"$INI"
cp "$INI" "$WORK/ini.before"
T=(wine "$W/bin/talvo.exe" --no-progress)

echo "== a stored COM7 is used"
"${T[@]}" info >"$WORK/info.out" 2>&1 || fail "talvo.exe info on COM7"
grep -q 'COM7 at 19200 baud' "$WORK/info.out" || fail "info does not name COM7"
[ ! -s "$WORK/com9.log" ] || fail "COM9's box was talked to"

echo "== SetComSettings COM9,9600 0 connects to COM9 and leaves the file"
printf 'SetComSettings COM9,9600 0\r\nGetComSettings\r\nGetSystemStatus\r\n' >"$WORK/moves.txt"
"${T[@]}" run "$WORK/moves.txt" >"$WORK/moves.out" 2>&1 || fail "the script on COM9"
grep -q 'COM9,9600' "$WORK/moves.out" || fail "GetComSettings does not give COM9,9600"
[ -s "$WORK/com9.log" ] || fail "nothing reached COM9's box"
cmp -s "$INI" "$WORK/ini.before" || fail "the settings file changed"

echo "== COM10, COM0, COMA refused with what is accepted"
for bad in COM10,9600 COM0,9600 COMA,9600; do
  set +e
  "${T[@]}" set ComSettings "$bad" 0 >"$WORK/bad.out" 2>&1
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "$bad: exit status $rc"
  grep -q 'failed with error 217' "$WORK/bad.out" || fail "$bad: no 217"
  grep -q 'a port COM1 to COM9 (exactly four characters)' "$WORK/bad.out" || fail "$bad: no accepted values"
done

echo "== talvo.exe ports: the system's ports, COM12 out of reach"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\VCP0' /t REG_SZ /d COM12 /f >"$WORK/reg.out" 2>&1
E='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+TLVBOX1A\0000'
wine reg add "$E" /v FriendlyName /t REG_SZ /d 'USB Serial Port (COM12)' /f >"$WORK/reg.out" 2>&1
wine reg add "$E\\Device Parameters" /v PortName /t REG_SZ /d COM12 /f >"$WORK/reg.out" 2>&1
"${T[@]}" ports >"$WORK/ports.out" 2>&1 || fail "talvo.exe ports"
grep -q '^\* COM7 ' "$WORK/ports.out" || fail "the settings' COM7 is not marked"
grep -q "COM9 .*$W/boxes-com9" "$WORK/ports.out" || fail "COM9 and Wine's device for it are not listed"
grep -q "COM12 .*USB Serial Port (COM12)  (out of the library's reach: it opens COM1 to COM9)" "$WORK/ports.out" ||
  fail "COM12 is not marked out of reach with its friendly name"
grep -q 'Device Manager > Ports (COM & LPT)' "$WORK/ports.out" || fail "no word on renumbering"
"${T[@]}" --json ports >"$WORK/ports-json.out" 2>&1 || fail "talvo.exe --json ports"
grep -q '"reachable": false' "$WORK/ports-json.out" || fail "no port marked unreachable in JSON"
grep -q '"configuredPort": "COM7"' "$WORK/ports-json.out" || fail "JSON lacks the configured port"
SCHEMA=$(cd "$(dirname "$0")/../.." && pwd)/docs/json.schema.json
python3 - "$WORK/ports-json.out" "$SCHEMA" <<'PY' || fail "talvo.exe --json ports does not fit its schema"
import json, sys
import jsonschema
doc, schema = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
jsonschema.validate(doc, dict(schema, oneOf=[{"$ref": "#/$defs/portsWindows"}]), cls=jsonschema.Draft202012Validator)
PY

echo "== talvo.exe run --boxes COM7,COM9"
printf 'GetSystemStatus\r\nSetOutputVoltage 200\r\nGetMeasuredIOVoltageValue\r\n' >"$WORK/script.txt"
"${T[@]}" run --boxes COM7,COM9 "$WORK/script.txt" >"$WORK/boxes.out" 2>&1 || fail "the runner on COM7 and COM9"
grep -q '2 boxes: 2 passed, 0 failed' "$WORK/boxes.out" || fail "the runner's summary"
"${T[@]}" --capture "$WORK/caps" run --boxes COM7,COM9 "$WORK/script.txt" >"$WORK/caps.out" 2>&1 ||
  fail "the runner with --capture"
for n in 1 2; do [ -s "$WORK/caps/box$n.jsonl" ] || fail "no capture of box $n"; done
grep -qi 'COM7' "$WORK/caps/box1.jsonl" || fail "box 1's capture is not COM7's"
grep -qi 'COM9' "$WORK/caps/box2.jsonl" || fail "box 2's capture is not COM9's"
! grep -qi 'COM9' "$WORK/caps/box1.jsonl" || fail "box 1's capture holds COM9"
cmp -s "$INI" "$WORK/ini.before" || fail "the runner changed the settings file"
set +e
"${T[@]}" --json run --boxes COM7,COM8,COM9 "$WORK/script.txt" >"$WORK/boxes3.out" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || fail "a refusing box among three: exit status $rc"
python3 - "$WORK/boxes3.out" <<'PY' || fail "the refusing box's result"
import json, sys
d = json.load(open(sys.argv[1]))
b = d["boxes"]
assert [x["passed"] for x in b] == [True, False, True], b
f = b[1]["failure"]
assert (f["line"], f["code"], f["export"]) == (2, 33, "SetOutputVoltage"), f
assert b[1]["port"] == "COM8", b[1]
PY
set +e
"${T[@]}" run --boxes COM7,COM12 "$WORK/script.txt" >"$WORK/boxes12.out" 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || fail "COM12 in the list: exit status $rc"
grep -q "COM12 is out of the library's reach" "$WORK/boxes12.out" || fail "COM12 in the list: no reason"

echo "== talvo.exe run --boxes: a box that hangs is stopped after --timeout"
printf 'GetSystemStatus\r\nStartIICWrite 1 2\r\n' >"$WORK/iic.txt"
start=$(date +%s%N)
set +e
"${T[@]}" --json run --boxes COM6,COM7 --timeout 1 "$WORK/iic.txt" >"$WORK/hung.out" 2>&1
rc=$?
set -e
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" = 1 ] || fail "a hanging box: exit status $rc"
python3 - "$WORK/hung.out" <<'PY' || fail "the hanging box's result"
import json, sys
b = json.load(open(sys.argv[1]))["boxes"]
assert b[0]["failure"]["kind"] == "hung" and b[0]["failure"]["call"] == "StartIICWrite 1 2", b[0]
assert b[1]["passed"], b[1]
PY
[ "$ms" -lt 4000 ] || fail "the runner took $ms ms for a box that hangs"
echo "== talvo.exe run --boxes on COM1 to COM9 at once"
printf 'GetTalvoUserID\r\nSetOutputVoltage 200\r\nStartIICWrite 1 2\r\n' >"$WORK/nine.txt"
NINE=COM5,COM2,COM9,COM1,COM8,COM3,COM7,COM4,COM6
set +e
"${T[@]}" --json --capture "$WORK/nine" run --boxes "$NINE" "$WORK/nine.txt" >"$WORK/nine.out" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || fail "nine boxes, three refusing: exit status $rc"
python3 - "$WORK/nine.out" "$WORK/nine" "$NINE" <<'PY' || fail "the nine boxes' results"
import json, os, sys
d = json.load(open(sys.argv[1]))
order = sys.argv[3].split(",")
b = d["boxes"]
assert [x["port"] for x in b] == order, [x["port"] for x in b]
refused = {"COM2": 34, "COM5": 35, "COM8": 33}
for x in b:
    if x["port"] in refused:
        f = x.get("failure", {})
        assert not x["passed"] and (f.get("line"), f.get("export"), f.get("code")) == (2, "SetOutputVoltage", refused[x["port"]]), x
    else:
        assert x["passed"] and x["steps"] == 4, x
# Each capture is its own box's: its port, and of the user ids only its
# own in the bytes read.
ids = {"COM%d" % n: ("TLVB0%d" % n).encode().hex().upper() for n in range(1, 6)}
for i, x in enumerate(b):
    records = [json.loads(l) for l in open(os.path.join(sys.argv[2], "box%d.jsonl" % (i + 1)))]
    assert {r["port"] for r in records if r["type"] == "open"} == {x["port"]}, (i, x["port"])
    read = "".join(r["data"] for r in records if r["type"] == "read")
    for port, uid in ids.items():
        assert (uid in read) == (port == x["port"]), (i, x["port"], port)
# COM3's and COM6's children wait 1.5 and 1.8 s for their last answer,
# beyond every other box's run: had one of them inherited another box's
# pipe, that box would end only with it.
ms = {x["port"]: x["ms"] for x in b}
print("   nine boxes in %d ms:" % d["wallMs"], ms)
slow = min(ms["COM3"], ms["COM6"])
assert slow >= 1500, ms
for port, t in ms.items():
    assert port in ("COM3", "COM6") or t < slow - 800, ms
PY
cmp -s "$INI" "$WORK/ini.before" || fail "the nine boxes changed the settings file"
echo "== wine boxes: all passed"
