#!/usr/bin/env bash
# The Windows release as an integrator gets it: the release folder and its
# zip (cmake --build WIN32_BUILD --target dist): its files, their checksums,
# the DLL's separate debug information and the licence; then from the
# unpacked zip under Wine against talvo-box on COM1 of a Wine prefix
# talvo.exe, whose output must be what the Linux talvo prints for the same
# box, and a program built with Microsoft's kind of tool chain (clang for
# i686-pc-windows-msvc, lld-link, the zip's tlv32225.lib).
#
#   win-release.sh SOURCE_DIR WIN32_BUILD NATIVE_BUILD
#
# WIN32_BUILD: the 32-bit Windows build (its wine-prefix is made as
# scripts/e2e-wine makes it, or reused); NATIVE_BUILD: bin/talvo, bin/talvo-box.
set -euo pipefail
src=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
native=$(cd "$3" && pwd)
version=$(sed -nE 's/^project\(tlv32225 VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
name=tlv32225-$version-win32
dist=$win/dist/$name
fail() { echo "win-release: $*" >&2; exit 1; }

echo "== the release folder and its zip"
cmake --build "$win" --target dist >/dev/null
[ -f "$dist.zip" ] || fail "no $dist.zip"
want="LICENSE.txt README.txt SHA256SUMS TALVOWIN.DE TALVOWIN.UK api.md dotnet dvselw32.dll libtlv32225.dll.a relayw32.dll talvo"
want+=" talvo-box.exe talvo.exe talvo.h tlv32225.def tlv32225.dll tlv32225.dll.debug tlv32225.lib"
got=$(cd "$dist" && LC_ALL=C ls | tr '
' ' ')
[ "$got" = "$want " ] || fail "the folder holds: $got"
# The Python package beside the DLL, as in the source tree.
want=$(cd "$src/python/talvo" && ls -- *.py _exports.json py.typed | sort | tr '\n' ' ')
got=$(cd "$dist/talvo" && ls | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "the Python package holds: $got"
# The .NET binding: the assembly of the committed sources, its documentation,
# the sources and the example; the assembly gives the release's version.
got=$(cd "$dist/dotnet" && LC_ALL=C ls | tr '\n' ' ')
[ "$got" = "AssemblyInfo.cs Supply.cs Talvo.cs Talvo.dll Talvo.xml TalvoBox.cs " ] || fail "dotnet/ holds: $got"
cmp -s "$dist/dotnet/Talvo.cs" "$src/dotnet/Talvo.cs" || fail "dotnet/Talvo.cs is not the committed one"
# A PE file with CLI metadata (its signature BSJB) and the version in its resource.
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); v = (sys.argv[2] + ".0.0").encode("utf-16-le")
sys.exit(not (d[:2] == b"MZ" and b"BSJB" in d and v in d))' "$dist/dotnet/Talvo.dll" "$version" ||
  fail "dotnet/Talvo.dll is not an assembly of version $version"
objdump=objdump
command -v i686-w64-mingw32-objdump >/dev/null 2>&1 && objdump=i686-w64-mingw32-objdump
for f in tlv32225.dll relayw32.dll dvselw32.dll talvo.exe talvo-box.exe; do
  "$objdump" -f "$dist/$f" | grep -q 'file format pei-i386' || fail "$f is not a 32-bit PE file"
  sections=$("$objdump" -h "$dist/$f")
  grep -q '\.debug' <<<"$sections" && fail "$f is not stripped"
  true
done
# (Whole outputs are captured before grep -q, which would otherwise cut the
# writer's pipe.)
grep -q '\.rsrc' <<<"$("$objdump" -h "$dist/tlv32225.dll")" || fail "tlv32225.dll lost its version resource"
grep -qx "$version" <<<"$(strings -el "$dist/tlv32225.dll")" || fail "no version $version in the resource of tlv32225.dll"
python3 "$src/tests/e2e/one-table.py" "$src" --header "$dist/talvo.h" --def "$dist/tlv32225.def" --dll "$dist/tlv32225.dll" \
  --libraries-only
grep -q 'DLL Name: tlv32225.dll' <<<"$("$objdump" -p "$dist/talvo.exe")" || fail "talvo.exe does not link tlv32225.dll"
# The debug information: a file of its own that holds the DWARF sections,
# named by the stripped DLL's debug link.
grep -q '\.gnu_debuglink' <<<"$("$objdump" -h "$dist/tlv32225.dll")" || fail "tlv32225.dll has no debug link"
# The link: the file name, padding to 4 bytes, the CRC-32 of that file.
"$objdump" -s -j .gnu_debuglink "$dist/tlv32225.dll" | python3 -c '
import sys, zlib
data = b"".join(bytes.fromhex(l[10:45].replace(" ", "")) for l in sys.stdin if l.startswith(" "))
name, crc = data[:data.index(b"\0")], int.from_bytes(data[-4:], "little")
assert name == b"tlv32225.dll.debug", name
with open(sys.argv[1] + "/" + name.decode(), "rb") as f:
    assert zlib.crc32(f.read()) == crc, "CRC of the debug file does not match the link"
' "$dist" || fail "the debug link of tlv32225.dll does not name tlv32225.dll.debug with its checksum"
grep -q '\.debug_info' <<<"$("$objdump" -h "$dist/tlv32225.dll.debug")" || fail "tlv32225.dll.debug holds no debug information"
grep -q 'Login' <<<"$("$objdump" -t "$dist/tlv32225.dll.debug")" || fail "tlv32225.dll.debug has no symbols"
# Microsoft's import library: an archive of short import members, for i386,
# one per export, each importing the plain name.
command -v llvm-nm >/dev/null || fail "llvm-nm is not installed (scripts/install-deps: llvm)"
lib_symbols=$(llvm-nm "$dist/tlv32225.lib" 2>/dev/null)
for e in Login@4 GetSystemID@20 SetProgrammableVoltageSupply@4 Logout@0; do
  grep -q "__imp__$e\$" <<<"$lib_symbols" || fail "tlv32225.lib lacks __imp__$e"
done
# The licence, as a Windows text; every file under its checksum.
grep -q '^MIT License' "$dist/LICENSE.txt" && grep -q $'\r$' "$dist/LICENSE.txt" || fail "LICENSE.txt is not the licence with Windows line ends"
[ "$(cd "$dist" && awk '{print $2}' SHA256SUMS)" = "$(cd "$dist" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)" ] ||
  fail "SHA256SUMS lists: $(awk '{print $2}' "$dist/SHA256SUMS" | tr '\n' ' ')"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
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
trap wine_box_cleanup EXIT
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
# The versions talvo.exe gives: its own and that of the DLL beside it.
wine_out=$(wine_run --version) || fail "talvo.exe --version failed: $wine_out"
[ "$wine_out" = "talvo $version
tlv32225 driver $version" ] || fail "talvo.exe --version gave: $wine_out"
compare "a run script" run supply.txt
compare "error texts" errors 205 213
# The emulator of the zip: talvo-box.exe beside talvo.exe, on a TCP port,
# reached through a [Ports] key lent for the run; the settings file is as
# it was afterwards.
before=$(cat "$WINEPREFIX/drive_c/windows/TALVO.INI")
wine_out=$(wine_run --no-progress --emulate info) || fail "talvo.exe --emulate info failed: $wine_out"
echo "-- talvo.exe --emulate info:"
echo "$wine_out"
grep -q 'TALVO BOX EMULATOR' <<<"$wine_out" || fail "talvo.exe --emulate info said: $wine_out"
[ "$(cat "$WINEPREFIX/drive_c/windows/TALVO.INI")" = "$before" ] || fail "talvo.exe --emulate left the settings file changed"

echo "== talvo.exe's waiting line on a console (Wine's console on a pseudo-terminal, made by script)"
printf 'SystemReset\n' >"$app/reset.txt"
for progress in "" --no-progress; do
  box_start 19200 >/dev/null
  rc=0
  script -qfec "cd '$app' && wine ./talvo.exe $progress run reset.txt" /dev/null >"$WORK/tty.out" 2>&1 </dev/null || rc=$?
  box_stop
  [ $rc = 0 ] || { cat -v "$WORK/tty.out" >&2; fail "talvo.exe $progress run reset.txt on a console: exit status $rc"; }
  lines=$(grep -c 'SystemReset: the box restarts \.\.\. [0-9.]* s of at most 3\.4 s' <<<"$(tr '\r' '\n' <"$WORK/tty.out")" || true)
  if [ -z "$progress" ]; then
    # Redrawn every 100 ms during a reset of about 3 s.
    [ "$lines" -ge 10 ] || { cat -v "$WORK/tty.out" >&2; fail "no waiting line on the console ($lines lines)"; }
    echo "waiting line: drawn $lines times"
  else
    [ "$lines" = 0 ] || fail "a waiting line with --no-progress"
  fi
done
# Standard error a file, not a console: no waiting line.
box_start 19200 >/dev/null
wine_out=$(wine_run run reset.txt) || fail "talvo.exe run reset.txt: $wine_out"
box_stop
grep -q 'of at most' <<<"$wine_out" && fail "a waiting line into a file: $wine_out"

echo "== a program of Microsoft's kind of tool chain: clang (i686-pc-windows-msvc), lld-link, tlv32225.lib"
for t in clang lld-link llvm-dlltool; do command -v $t >/dev/null || fail "$t is not installed (scripts/install-deps)"; done
msvc=$src/tests/install/msvc
llvm-dlltool -m i386 -k -d "$msvc/kernel32.def" -l "$WORK/kernel32.lib"
clang --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror -I"$app" \
  -c "$msvc/supply.c" -o "$WORK/supply.obj"
lld-link /nologo /subsystem:console /entry:start /nodefaultlib "$WORK/supply.obj" "$app/tlv32225.lib" \
  "$WORK/kernel32.lib" /out:"$app/supply-msvc.exe"
imports=$("$objdump" -p "$app/supply-msvc.exe")
grep -q 'DLL Name: tlv32225.dll' <<<"$imports" || fail "supply-msvc.exe does not import tlv32225.dll"
grep -qE '^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+Login$' <<<"$imports" || fail "supply-msvc.exe does not import Login by its plain name"
# A box that answers, then one that refuses the supply.
for options in "" "--refuse 42 --target 75"; do
  BOX_OPTIONS=$options
  box_start 19200 >/dev/null
  rc=0
  wine_out=$(cd "$app" && wine ./supply-msvc.exe >"$WORK/wine.out" 2>&1) || rc=$?
  wine_out=$(tr -d '\r' <"$WORK/wine.out")
  box_stop
  echo "-- supply-msvc.exe ${options:-(a box that answers)} (exit status $rc):"
  echo "$wine_out"
  if [ -z "$options" ]; then
    [ $rc = 0 ] && grep -qx "Box: TALVO BOX EMULATOR, driver $version" <<<"$wine_out" &&
      grep -qx 'Supply set to 125' <<<"$wine_out" || { echo "!! supply-msvc.exe against the box" >&2; status=1; }
  else
    [ $rc = 1 ] && grep -q '^SetProgrammableVoltageSupply failed with error 42: .*42' <<<"$wine_out" &&
      ! grep -q 'Supply set' <<<"$wine_out" || { echo "!! supply-msvc.exe against a refusing box" >&2; status=1; }
  fi
done
[ $status = 0 ] && echo "== win-release: all passed"
exit $status
