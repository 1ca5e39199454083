#!/usr/bin/env bash
# The .NET binding's tests under Mono against libtlv32225.so and talvo-box on
# a pseudo-terminal, with the settings in a temporary XDG_CONFIG_HOME.
#
#   run.sh sweep  TALVO_BOX TALVO_TOOL LIBRARY_DIR TESTS_EXE   every export once,
#                 by the tool and by the binding, on two fresh emulators: the
#                 same results and the same frames
#   run.sh checks TALVO_BOX LANG_FILE  LIBRARY_DIR TESTS_EXE   ranges, errors, Dispose
#   run.sh example TALVO_BOX MCS LIBRARY_DIR TALVO_DLL          examples/dotnet built
#                 with mcs against the assembly, and run
#   run.sh readme TALVO_BOX MCS LIBRARY_DIR TALVO_DLL           the README's five
#                 lines as a program: they print what the README says
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
BOX=$2
other=$3
export LD_LIBRARY_PATH=$4${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
tests=$5
MONO=${MONO:-mono}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-dotnet.XXXXXX")
LINK=$WORK/com1
. "$here/../../tests/support/box.sh"
trap 'box_stop; rm -rf "$WORK"' EXIT
box_private_settings
printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n' >"$BOX_SETTINGS"

case $mode in
  sweep)
    BOX_OPTIONS="--log $WORK/tool.log" box_start 19200
    "$other" --json run "$here/every-export.txt" >"$WORK/tool.json"
    box_stop
    printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n' >"$BOX_SETTINGS"
    BOX_OPTIONS="--log $WORK/dotnet.log" box_start 19200
    "$MONO" --debug "$tests" sweep "$here/every-export.txt" >"$WORK/dotnet.jsonl"
    box_stop
    python3 "$here/compare.py" "$WORK/tool.json" "$WORK/dotnet.jsonl" "$WORK/tool.log" "$WORK/dotnet.log"
    ;;
  checks)
    export TALVO_ID1=ABCDEFGHIJKLMNOPQRST TALVO_BOX_LOG=$WORK/checks.log TALVO_LANG_FILE=$other
    BOX_OPTIONS="--log $TALVO_BOX_LOG --id1 $TALVO_ID1" box_start 19200
    printf 'COM2=%s\n' "$WORK/no-such-device" >>"$BOX_SETTINGS"  # [Ports], the box's section, comes last
    "$MONO" --debug "$tests" checks
    ;;
  example)
    cp "$here/../../examples/dotnet/Supply.cs" "$tests" "$WORK/"
    (cd "$WORK" && "$other" -warnaserror+ -r:Talvo.dll Supply.cs)
    box_start 19200
    out=$("$MONO" "$WORK/Supply.exe" 200)
    echo "$out"
    want=$(printf 'Box: "TALVO BOX EMULATOR" "3.10" "2.25" "00001", driver 2.25\nSupply set to 200')
    [ "$out" = "$want" ] || { echo "run.sh: the example printed otherwise than expected" >&2; exit 1; }
    # A value out of range: the example's failure, with nothing sent.
    if "$MONO" "$WORK/Supply.exe" 256 2>"$WORK/err"; then echo "run.sh: 256 was accepted" >&2; exit 1; fi
    grep -q 'value is 256, outside its range 0 to 255' "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    ;;
  readme)
    cp "$tests" "$WORK/"
    python3 "$here/readme.py" write "$here/../../README.md" "$WORK/ReadMe.cs"
    (cd "$WORK" && "$other" -warnaserror+ -r:Talvo.dll ReadMe.cs)
    box_start 19200
    "$MONO" "$WORK/ReadMe.exe" | tee "$WORK/printed.txt"
    python3 "$here/readme.py" check "$here/../../README.md" "$WORK/printed.txt"
    ;;
  *)
    echo "run.sh: sweep, checks, example or readme" >&2
    exit 2
    ;;
esac
