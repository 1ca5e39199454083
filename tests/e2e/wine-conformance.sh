#!/usr/bin/env bash
# The conformance tests against the 32-bit Windows DLL under Wine: the
# native test program plays the box on a pseudo-terminal that COM1 of a Wine
# prefix names, and drives tlv_conformance_agent.exe, which calls the DLL.
#
#   tests/e2e/wine-conformance.sh WIN32_BUILD TEST_PROGRAM [GTEST_ARGS...]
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

export WINEPREFIX=$win/wine-prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
LINK=$win/wine-com1
[ -d "$LINK" ] && rmdir "$LINK"
if [ ! -f "$WINEPREFIX/.tlv-ports" ]; then
  echo "== making the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$LINK" /f >/dev/null
  wineserver -w
  echo "$LINK" >"$WINEPREFIX/.tlv-ports"
fi

# The server in the foreground as a child of this script (a daemonised one
# would take the pseudo-terminal as its controlling terminal).
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server_up() {
  local s
  for s in /tmp/.wine-"$(id -u)"/"$server_dir"/socket /tmp/wine-*/"$server_dir"/socket; do
    [ -S "$s" ] && return 0
  done
  return 1
}
wineserver -f -p &
server=$!
trap 'wineserver -k 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do server_up && break; sleep 0.05; done
server_up || { echo "wine-conformance: wineserver did not start" >&2; exit 1; }

# Fails when no Wine case ran, e.g. when the cases were not instantiated.
TLV_CONF_WIN32_BIN=$bin TLV_CONF_WINE_COM1=$LINK bash "$here/gtest-ran.sh" "$test_program" \
  --gtest_filter='Wine/*' "$@"
