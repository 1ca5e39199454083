#!/usr/bin/env bash
# The Windows release as an integrator gets it: the release folder and its
# zip (cmake --build WIN32_BUILD --target dist), then talvo.exe from the
# unpacked zip under Wine against talvo-box on COM1 of a Wine prefix, whose
# output must be what the Linux talvo prints for the same box.
#
#   win-release.sh SOURCE_DIR WIN32_BUILD NATIVE_BUILD
#
# WIN32_BUILD: the 32-bit Windows build (its wine-prefix is made as
# scripts/e2e-wine makes it, or reused); NATIVE_BUILD: bin/talvo, bin/talvo-box.
set -euo pipefail
src=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
native=$(cd "$3" && pwd)
name=tlv32225-2.25-win32
dist=$win/dist/$name
fail() { echo "win-release: $*" >&2; exit 1; }

echo "== the release folder and its zip"
cmake --build "$win" --target dist >/dev/null
[ -f "$dist.zip" ] || fail "no $dist.zip"
want="README.txt TALVOWIN.DE TALVOWIN.UK api.md dvselw32.dll libtlv32225.dll.a relayw32.dll talvo talvo.exe talvo.h tlv32225.def tlv32225.dll"
got=$(cd "$dist" && ls | sort | tr '\n' ' ')
[ "$got" = "$want " ] || fail "the folder holds: $got"
# The Python package beside the DLL, as in the source tree.
want=$(cd "$src/python/talvo" && ls -- *.py _exports.json py.typed | sort | tr '\n' ' ')
got=$(cd "$dist/talvo" && ls | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "the Python package holds: $got"
objdump=objdump
command -v i686-w64-mingw32-objdump >/dev/null 2>&1 && objdump=i686-w64-mingw32-objdump
for f in tlv32225.dll relayw32.dll dvselw32.dll talvo.exe; do
  "$objdump" -f "$dist/$f" | grep -q 'file format pei-i386' || fail "$f is not a 32-bit PE file"
  sections=$("$objdump" -h "$dist/$f")
  grep -q '\.debug' <<<"$sections" && fail "$f is not stripped"
  true
done
# (Whole outputs are captured before grep -q, which would otherwise cut the
# writer's pipe.)
grep -q '\.rsrc' <<<"$("$objdump" -h "$dist/tlv32225.dll")" || fail "tlv32225.dll lost its version resource"
grep -qx '2.25' <<<"$(strings -el "$dist/tlv32225.dll")" || fail "no version 2.25 in the resource of tlv32225.dll"
bash "$src/tests/e2e/check-exports.sh" "$dist/talvo.h" dll "$dist/tlv32225.dll"
grep -q 'DLL Name: tlv32225.dll' <<<"$("$objdump" -p "$dist/talvo.exe")" || fail "talvo.exe does not link tlv32225.dll"
# The zip holds the folder, file for file and byte for byte.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-win-release.XXXXXX")
(cd "$WORK" && cmake -E tar xf "$dist.zip")
diff -r "$dist" "$WORK/$name" >&2 || fail "the zip differs from the folder"
app=$WORK/$name

echo "== talvo.exe under Wine against talvo-box on COM1"
command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps)"
. "$src/tests/e2e/wine-env.sh"
wine_env "$win"
BOX=$native/bin/talvo-box
. "$src/tests/support/box.sh"
cleanup() {
  wine_server_stop
  box_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
wine_prefix_ready
wine_server_start win-release
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nLanguageWIN=TALVOWIN.UK\r\nDXLOG=\r\n' \
  >"$WINEPREFIX/drive_c/windows/TALVO.INI"
box_private_settings  # for the Linux tool; the box writes its [Ports] entry
printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n' >"$BOX_SETTINGS"
cat >"$app/supply.txt" <<'SCRIPT'
# supply on, the output lines up, readings, then a sequence never learned
SetProgrammableVoltageSupply 125
SetEnableProgVoltageSupply 1
SetOutputVoltage 65
SetOutputDataLines 3
GetMeasuredIOVoltageValue
GetTalvoUserID
ExecuteCommandSequence 2
SCRIPT

# wine_run ARGS...: talvo.exe from the unpacked zip; its output without the
# CRs of Windows line ends, its exit status.  The output goes through a file:
# Wine's service processes, started on the first run, inherit the program's
# standard output and would hold a pipe open.
wine_run() {
  local rc=0
  (cd "$app" && wine ./talvo.exe "$@" >"$WORK/wine.out" 2>&1) || rc=$?
  tr -d '\r' <"$WORK/wine.out"
  return $rc
}

# compare TITLE ARGS...: the Linux tool and talvo.exe, each against a box
# just started, print the same and end with the same status.
status=0
compare() {
  local title=$1 linux_out wine_out linux_rc=0 wine_rc=0; shift
  BOX_OPTIONS=""
  box_start 19200 >/dev/null
  linux_out=$(cd "$app" && "$native/bin/talvo" --no-progress "$@" 2>&1) || linux_rc=$?
  box_stop
  box_start 19200 >/dev/null
  wine_out=$(wine_run --no-progress "$@") || wine_rc=$?
  box_stop
  echo "-- talvo.exe $* (exit status $wine_rc):"
  echo "$wine_out"
  if [ "$linux_out" != "$wine_out" ] || [ "$linux_rc" != "$wine_rc" ]; then
    echo "!! $title differs from the Linux tool (exit status $linux_rc):" >&2
    diff <(echo "$linux_out") <(echo "$wine_out") >&2 || true
    status=1
  fi
}
compare "info" info
compare "a run script" run supply.txt
compare "error texts" errors 205 213
wine_out=$(wine_run --emulate info) && fail "talvo.exe --emulate succeeded"
grep -q 'emulat' <<<"$wine_out" || fail "talvo.exe --emulate said: $wine_out"
[ $status = 0 ] && echo "== win-release: all passed"
exit $status
