#!/usr/bin/env bash
# The runner of several boxes: the wall time of one script on 1 box and on
# 8 boxes at once (`talvo run --boxes`, each box a talvo-box on a
# pseudo-terminal that answers every frame 80 ms late, as a box busy with an
# instrument would), the best of three runs each, and the processor time of
# the runner itself over its wall time in the 8-box run.  Prints key=value
# lines for scripts/bench.
#
#   bench/boxes.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
. "$(dirname "$0")/../tests/support/box.sh"
work=$(mktemp -d /tmp/tlvbench-boxes-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/config/talvo"
: >"$work/config/talvo/TALVO.INI"
list=""
BOX=$bin/talvo-box WORK=$work BOX_OPTIONS="--extra-delay-ms 80"
for i in 1 2 3 4 5 6 7 8; do
  LINK=$work/box$i box_start 19200 >/dev/null
  pids+=("$BOX_PID")
  list="$list${list:+,}$work/box$i"
done
for _ in $(seq 10); do
  printf 'SetOutputVoltage 200\nGetMeasuredIOVoltageValue\n'
done >"$work/script.txt"
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[sys.argv[2]])' "$1" "$2"; }
best() {  # LIST: the best wall time of three runs, and that run's JSON
  local b="" i ms
  for i in 1 2 3; do
    XDG_CONFIG_HOME="$work/config" "$bin"/talvo --json run --boxes "$1" "$work/script.txt" >"$work/run.json"
    [ "$(field "$work/run.json" failed)" = 0 ] || { echo "boxes_ok=0"; cat "$work/run.json" >&2; exit 1; }
    ms=$(field "$work/run.json" wallMs)
    if [ -z "$b" ] || [ "$ms" -lt "$b" ]; then b=$ms; cp "$work/run.json" "$work/best.json"; fi
  done
  echo "$b"
}
one=$(best "$work/box1")
eight=$(best "$list")
echo "boxes_one_ms=$one"
echo "boxes_eight_ms=$eight"
echo "boxes_cpu_ms=$(field "$work/best.json" runnerCpuMs)"
echo "boxes_wall_ms=$(field "$work/best.json" wallMs)"
echo "boxes_ok=1"
