#!/usr/bin/env bash
# The .NET binding's tests under Mono against libtlv32225.so and talvo-box on
# a pseudo-terminal, with the settings in a temporary XDG_CONFIG_HOME.
#
#   run.sh sweep  TALVO_BOX TALVO_TOOL LIBRARY_DIR TESTS_EXE   every export once,
#                 by the tool and by the binding, on two fresh emulators: the
#                 same results and the same frames
#   run.sh checks TALVO_BOX LANG_FILE  LIBRARY_DIR TESTS_EXE   ranges, errors, Dispose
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
  *)
    echo "run.sh: sweep or checks" >&2
    exit 2
    ;;
esac
