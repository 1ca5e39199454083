#!/usr/bin/env bash
# The thread stress test on this host: the stress program (stress.cpp) with
# libtlv32225.so against talvo-box on a pseudo-terminal, the settings in a
# temporary XDG_CONFIG_HOME, the diagnostic log in delayed mode.
#
#   stress.sh TALVO_BOX STRESS LIBRARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BOX=$1
stress=$2
library=$3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-stress.XXXXXX")
LINK=$WORK/com1
. "$here/../support/box.sh"
trap 'box_stop; [ "${TLV_E2E_KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT

box_private_settings
printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\nDXLOG=%s\nDELAYEDLOG=1\n' "$WORK/stress.log" >"$BOX_SETTINGS"
box_start 19200
"$stress" "$library" "$WORK/stress.log"
