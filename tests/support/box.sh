# The emulator launcher of the shell scripts (sourced; the C++ tests and the
# bench use box_launcher.h beside it): talvo-box on a pseudo-terminal, its
# "ready" line awaited, the [Ports] entry of the settings file written by
# the box itself, and the stop/start requests of the scenario program.
#
#   BOX=path/to/talvo-box LINK=path/of/link WORK=dir [CONTROL=dir]
#   box_private_settings    XDG_CONFIG_HOME=$WORK/config, the library's settings
#                           folder; BOX_SETTINGS its talvo/TALVO.INI, for the
#                           caller's [Settings] lines
#   box_start RATE          starts the box listening at RATE, waits for "ready";
#                           with BOX_SETTINGS set, the box writes key
#                           ${BOX_COM:-COM1} of [Ports] there, leading to LINK
#                           with BOX_LISTEN=PORT it listens on 127.0.0.1:PORT
#                           instead (RFC 2217), and [Ports] gets its URL;
#                           BOX_RUNNER=wine runs a talvo-box.exe
#   box_await_ready FILE PID  waits for the ready line in FILE (BOX_READY: its
#                           link and device)
#   box_free_port           prints a free TCP port on loopback
#   box_stop                stops it (SIGTERM) and waits until it has gone;
#                           with BOX_ABSENT=folder an empty folder then
#                           stands at LINK until the next start
#   run_scenario CMD...     runs the scenario, serving its requests
#                           (CONTROL/stop, CONTROL/start) until it ends;
#                           returns its exit status

BOX_PID=""

box_private_settings() {
  export XDG_CONFIG_HOME=$WORK/config
  BOX_SETTINGS=$XDG_CONFIG_HOME/talvo/TALVO.INI
  mkdir -p "$XDG_CONFIG_HOME/talvo"
}

box_start() {
  local rate=$1 i ports=() where=(--link "$LINK")
  [ -n "${LINK:-}" ] && [ -d "$LINK" ] && rmdir "$LINK"
  [ -n "${BOX_LISTEN:-}" ] && where=(--listen "127.0.0.1:$BOX_LISTEN")
  [ -n "${BOX_SETTINGS:-}" ] && ports=(--settings "$BOX_SETTINGS" --com "${BOX_COM:-COM1}")
  : >"$WORK/box.out"
  # shellcheck disable=SC2086  # BOX_OPTIONS, BOX_RUNNER: words
  ${BOX_RUNNER:-} "$BOX" "${where[@]}" --rate "$rate" "${ports[@]}" ${BOX_OPTIONS:-} >"$WORK/box.out" \
    2>>"$WORK/box.err" &
  BOX_PID=$!
  if box_await_ready "$WORK/box.out" "$BOX_PID"; then
    echo "box: $BOX_READY at $rate baud"
    return 0
  fi
  echo "box: did not start" >&2
  cat "$WORK/box.err" >&2 || true
  return 1
}

# Waits up to 10 s for the box's ready line in FILE while process PID lives;
# BOX_READY is then its link (or URL) and device.  The line is read by the
# Python package's reader, the one rule of the shell and the Python side.
BOX_PY=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../python" && pwd)
box_await_ready() {
  BOX_READY=$(PYTHONPATH=$BOX_PY python3 - "$1" "$2" <<'EOF'
import os, sys, time
from talvo.emulator import parse_ready_line
path, pid = sys.argv[1], int(sys.argv[2])
for _ in range(200):
    with open(path, encoding="latin-1") as f:
        for line in f:
            ready = line.endswith("\n") and parse_ready_line(line)
            if ready:
                print(" ".join(filter(None, ready)))
                sys.exit(0)
    try:
        os.kill(pid, 0)
    except OSError:
        break
    time.sleep(0.05)
sys.exit(1)
EOF
)
}

box_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

box_stop() {
  if [ -n "$BOX_PID" ]; then
    kill -TERM "$BOX_PID" 2>/dev/null || true
    wait "$BOX_PID" 2>/dev/null || true
    BOX_PID=""
    if [ "${BOX_ABSENT:-}" = folder ]; then rm -f "$LINK"; mkdir -p "$LINK"; fi
  fi
}

run_scenario() {
  rm -f "$CONTROL"/*
  "$@" &
  local pid=$! status=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ -e "$CONTROL/stop" ]; then
      box_stop
      echo "box: stopped (the device vanishes)"
      rm -f "$CONTROL/stop" "$CONTROL/start.done"
      touch "$CONTROL/stop.done"
    fi
    if [ -e "$CONTROL/start" ]; then
      box_start 19200
      rm -f "$CONTROL/start" "$CONTROL/stop.done"
      touch "$CONTROL/start.done"
    fi
    sleep 0.05
  done
  wait "$pid" || status=$?
  return $status
}
