# Sourced: Debian's ser2net serving a device by RFC 2217 on loopback, as a
# lab's serial device server would (one entry of its ser2net.yaml).
#
#   WORK=dir
#   ser2net_start PORT DEVICE   starts it (SER2NET_PID), waits until PORT takes connections
#   ser2net_stop                ends it
SER2NET_PID=""

ser2net_start() {
  local port=$1 device=$2 _
  command -v ser2net >/dev/null || { echo "ser2net is not installed (scripts/install-deps)" >&2; return 1; }
  cat >"$WORK/ser2net.yaml" <<YAML
connection: &box
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$device,19200n81,local
YAML
  ser2net -n -u -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" >"$WORK/ser2net.log" 2>&1 &
  SER2NET_PID=$!
  for _ in $(seq 1 100); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1', $port)))" && return 0
    sleep 0.05
  done
  echo "ser2net did not listen on $port" >&2
  return 1
}

ser2net_stop() {
  if [ -n "$SER2NET_PID" ]; then
    kill -TERM "$SER2NET_PID" 2>/dev/null || true
    wait "$SER2NET_PID" 2>/dev/null || true
    SER2NET_PID=""
  fi
}
