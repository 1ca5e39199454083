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
. "$here/box.sh"
trap 'box_stop; [ "${TLV_E2E_KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT

export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME/talvo"
printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\nDXLOG=%s\nDELAYEDLOG=1\n[Ports]\nCOM1=%s\n' \
  "$WORK/stress.log" "$LINK" >"$XDG_CONFIG_HOME/talvo/TALVO.INI"
box_start 19200
"$stress" "$library" "$WORK/stress.log"
