#!/usr/bin/env bash
# An adapter that Windows numbered above COM9, reached without renumbering:
# under Wine, with COM23 in Wine's own port list leading to talvo-box,
# `talvo.exe ports` and `talvo.exe doctor` give the line of [Ports] that
# reaches it; with COM5=COM23 in [Ports] the DLL's COM5 opens COM23 and
# talks to the box, `talvo.exe ports` shows the mapping and the doctor
# passes the port.
#
#   tests/field/wine-com-above-9.sh WIN32_BUILD TALVO_BOX
#
# Its own Wine prefix (WIN32_BUILD/wine-prefix-field); Wine's helper
# processes inherit standard output, so every output goes to a file.
set -euo pipefail
W=$(cd "$1" && pwd)
BOX=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
. "$(dirname "$0")/../e2e/wine-env.sh"
. "$(dirname "$0")/../support/box.sh"
wine_env "$W"
export WINEPREFIX=$W/wine-prefix-field
LINK=$W/field-com1
WORK=$(mktemp -d /tmp/tlv-wine-field.XXXXXX)
trap wine_box_cleanup EXIT
fail() { wine_fail "$@"; }

wine_ports .tlv-field-com23 "COM23=$W/field-com23"
LINK=$W/field-com23 box_start 19200 >/dev/null || fail "talvo-box on COM23 did not start"
wine_server_start wine-field

INI=$WINEPREFIX/drive_c/windows/TALVO.INI
SETTINGS='[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM5\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n'
printf "$SETTINGS" >"$INI"
T=(wine "$W/bin/talvo.exe" --no-progress)

echo "== without a key: COM23 is out of reach, and the line that reaches it is given"
"${T[@]}" ports >"$WORK/ports.out" 2>&1 || fail "talvo.exe ports"
grep -q "COM23 .*(out of the library's reach: it opens COM1 to COM9)" "$WORK/ports.out" || fail "COM23 not out of reach"
LINE=$(grep -o 'add to \[Ports\] of .*:  COM[1-9]=COM23' "$WORK/ports.out" | grep -o 'COM[1-9]=COM23') ||
  fail "no line of [Ports] for COM23"
set +e
"${T[@]}" --json doctor >"$WORK/doctor0.out" 2>&1
rc=$?
set -e
[ "$rc" = 3 ] || fail "doctor without the key: exit $rc (the system has no COM5)"
python3 - "$WORK/doctor0.out" "$LINE" <<'PY' || fail "doctor without the key"
import json, sys
doc, line = json.load(open(sys.argv[1])), sys.argv[2]
checks = {c["name"]: c for c in doc["checks"]}
assert checks["system port"]["status"] == "failure", checks["system port"]
assert checks["above COM9"]["status"] == "warning", checks["above COM9"]
assert line in checks["above COM9"]["fix"], checks["above COM9"]
assert checks["login"]["status"] == "skipped", checks["login"]
PY

echo "== COM5=COM23 in [Ports]: COM5 opens COM23"
printf "$SETTINGS"'[Ports]\r\nCOM5=COM23\r\n' >"$INI"
"${T[@]}" info >"$WORK/info.out" 2>&1 || fail "talvo.exe info on COM5=COM23"
grep -q 'COM5 at 19200 baud' "$WORK/info.out" || fail "info does not name COM5"
grep -q 'TALVO BOX EMULATOR' "$WORK/info.out" || fail "the box did not answer through COM23"
"${T[@]}" ports >"$WORK/ports1.out" 2>&1 || fail "talvo.exe ports with the key"
grep -q "COM23 .*(reached as COM5 through \[Ports\])" "$WORK/ports1.out" || fail "COM23 not shown as reached"
grep -q '^\* COM5=COM23  (opens COM23)' "$WORK/ports1.out" || fail "the mapping is not listed"
"${T[@]}" --json doctor >"$WORK/doctor1.out" 2>&1 || fail "doctor with the key: exit $?"
python3 - "$WORK/doctor1.out" <<'PY' || fail "doctor with the key"
import json, sys
doc = json.load(open(sys.argv[1]))
checks = {c["name"]: c for c in doc["checks"]}
assert "COM5 opens COM23" in checks["leads to"]["text"], checks["leads to"]
for name in ("system port", "held by", "above COM9", "login", "self test", "system status"):
    assert checks[name]["status"] == "pass", checks[name]
PY
echo "PASS"
