# Sourced by the scripts that run Windows programs under Wine against
# talvo-box on the prefix's COM1 (scripts/e2e-wine, the conformance, stress
# and release tests, the Wine bench).  The prefix lives in the Windows build
# folder and is made once; its COM1 is a stable link that tests/support/box.sh points at
# the emulator's terminal.
#
#   wine_env WIN32_BUILD     exports WINEPREFIX and friends, sets LINK
#   wine_prefix_ready        makes the prefix with COM1 -> $LINK when missing
#   wine_server_start NAME   one wineserver in the foreground (WINESERVER_PID)
#   wine_server_stop         ends it (for the caller's clean-up)
#   wine_box_cleanup         the clean-up of a script with one box (box.sh):
#                            the server, the box and the folder $WORK
#   wine_ports MARK COMn=PATH...
#                            adds ports to the prefix's own list, once (the
#                            file MARK in the prefix says it was done)
#   wine_fail TEXT           says what failed with the $WORK/*.out files, exit 1

wine_env() {
  export WINEPREFIX=$1/wine-prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  LINK=$1/wine-com1
  WINESERVER_PID=""
}

wine_prefix_ready() {
  [ -f "$WINEPREFIX/.tlv-ports" ] && return 0
  local start
  start=$(date +%s%N)
  echo "== making the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$LINK" /f >/dev/null
  wineserver -w
  echo "$LINK" >"$WINEPREFIX/.tlv-ports"
  echo "   prefix ready in $(( ($(date +%s%N) - start) / 1000000 )) ms"
}

# One server for all runs (a program then starts in a fraction of a second),
# kept in the foreground as a child of the calling script: a daemonised
# server is a session leader, takes the first terminal it opens - the
# emulator's - as its controlling terminal, and gets SIGHUP (and floods
# stderr with its object dump) each time the emulator goes away.
wine_server_up() {  # its socket, in /tmp/.wine-UID or (Debian) a /tmp/wine-XXXXXX folder
  local dir s
  dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for s in /tmp/.wine-"$(id -u)"/"$dir"/socket /tmp/wine-*/"$dir"/socket; do
    [ -S "$s" ] && return 0
  done
  return 1
}

wine_server_start() {
  wineserver -f -p &
  WINESERVER_PID=$!
  local _
  for _ in $(seq 1 100); do wine_server_up && return 0; sleep 0.05; done
  echo "$1: wineserver did not start" >&2
  return 1
}

wine_server_stop() {
  wineserver -k 2>/dev/null || true
  [ -n "${WINESERVER_PID:-}" ] && wait "$WINESERVER_PID" 2>/dev/null || true
  WINESERVER_PID=""
}

wine_box_cleanup() {
  wine_server_stop
  box_stop
  rm -rf "$WORK"
}

wine_ports() {
  local mark=$WINEPREFIX/$1 p
  shift
  [ -f "$mark" ] && return 0
  wine_prefix_ready
  for p in "$@"; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "${p%%=*}" /t REG_SZ /d "${p#*=}" /f >"$WORK/reg.out" 2>&1
  done
  wineserver -w
  touch "$mark"
}

wine_fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}
