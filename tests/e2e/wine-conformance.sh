#!/usr/bin/env bash
# The conformance tests against the 32-bit Windows DLL under Wine: the
# native test program plays the box on a pseudo-terminal that COM1 of a Wine
# prefix names, and drives tlv_conformance_agent.exe, which calls the DLL.
#
#   tests/e2e/wine-conformance.sh WIN32_BUILD TEST_PROGRAM [GTEST_ARGS...]
#
# A --gtest_filter among GTEST_ARGS replaces the default one (Wine/*); it
# should name Wine/ cases only.
#
# WIN32_BUILD holds bin/tlv32225.dll, the switch DLLs, TALVOWIN.UK and
# bin/tlv_conformance_agent.exe.  The Wine prefix is WIN32_BUILD/wine-prefix,
# made once (about 10 s) as scripts/e2e-wine makes it, and shared with it:
# the two must not run at the same time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd)
test_program=$2
shift 2
bin=$win/bin
for f in tlv32225.dll relayw32.dll dvselw32.dll TALVOWIN.UK tlv_conformance_agent.exe; do
  [ -e "$bin/$f" ] || { echo "wine-conformance: missing $bin/$f" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-conformance: wine is not installed" >&2; exit 1; }

. "$here/wine-env.sh"
wine_env "$win"
[ -d "$LINK" ] && rmdir "$LINK"
wine_prefix_ready
trap wine_server_stop EXIT
wine_server_start wine-conformance

# Fails when no Wine case ran, e.g. when the cases were not instantiated.
TLV_CONF_WIN32_BIN=$bin TLV_CONF_WINE_COM1=$LINK bash "$here/gtest-ran.sh" "$test_program" \
  --gtest_filter='Wine/*' "$@"
