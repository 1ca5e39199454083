# Sourced after tests/e2e/box.sh: box_start for a box that listens on a
# TCP port instead of a pseudo-terminal.
#
#   BOX=talvo-box (or talvo-box.exe with BOX_RUNNER=wine) PORT=N WORK=dir
#   box_start RATE     starts it on 127.0.0.1:PORT at RATE, waits for "ready"
box_start() {
  local rate=$1 i
  : >"$WORK/box.out"
  ${BOX_RUNNER:-} "$BOX" --listen "127.0.0.1:$PORT" --rate "$rate" ${BOX_OPTIONS:-} >"$WORK/box.out" \
    2>>"$WORK/box.err" &
  BOX_PID=$!
  for i in $(seq 1 200); do
    if grep -q '^ready ' "$WORK/box.out"; then
      echo "box: $(head -n 1 "$WORK/box.out" | tr -d '\r') at $rate baud"
      return 0
    fi
    if ! kill -0 "$BOX_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "box: did not start" >&2
  cat "$WORK/box.err" >&2 || true
  return 1
}

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
