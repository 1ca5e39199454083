#!/usr/bin/env bash
# The runner at a production line's scale: the same 20-call script on N
# boxes at once against one box (`talvo run --boxes`), each box a talvo-box
# on a pseudo-terminal (or on a TCP port with --listen), the best of RUNS
# runs each.  For every count it prints the runner's own wallMs and the time
# the whole command took as seen from outside (what wallMs leaves out), and
# how many boxes failed.  Prints key=value lines for scripts/bench.
#
#   bench/many_boxes.sh BIN_DIR DELAY_MS "N1 N2 ..." [--listen] [--nofile SOFT]
#     DELAY_MS   added before every answer (80: a box busy with an instrument)
#     --nofile   the soft limit of open files the command starts with
#   keys: many_<delay>_<N>_wall_ms, _outside_ms, _failed (N = 1 too)
set -euo pipefail
bin=$(cd "$1" && pwd)
delay=$2
counts=$3
shift 3
listen=0 nofile=""
while [ $# -gt 0 ]; do
  case $1 in
    --listen) listen=1 ;;
    --nofile) nofile=$2; shift ;;
  esac
  shift
done
runs=${TLV_BENCH_BOX_RUNS:-3}
work=$(mktemp -d /tmp/tlvbench-many-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/config/talvo"
: >"$work/config/talvo/TALVO.INI"
max=1
for n in $counts; do [ "$n" -gt "$max" ] && max=$n; done
opts=()
[ "$delay" -gt 0 ] && opts=(--extra-delay-ms "$delay")
items=()
for i in $(seq 1 "$max"); do
  if [ "$listen" = 1 ]; then
    "$bin"/talvo-box --listen 0 --raw "${opts[@]}" >"$work/box$i.out" 2>/dev/null &
  else
    "$bin"/talvo-box --link "$work/box$i" "${opts[@]}" >"$work/box$i.out" 2>/dev/null &
  fi
  pids+=("$!")
done
for i in $(seq 1 "$max"); do
  for _ in $(seq 1 400); do grep -q '^ready ' "$work/box$i.out" && break; sleep 0.05; done
  where=$(sed -n 's/^ready \([^ ]*\).*/\1/p' "$work/box$i.out")
  [ -n "$where" ] || { echo "box $i did not start" >&2; exit 1; }
  items+=("$where")
done
for _ in $(seq 10); do
  printf 'SetOutputVoltage 200\nGetMeasuredIOVoltageValue\n'
done >"$work/script.txt"
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[sys.argv[2]])' "$1" "$2"; }
measure() {  # N: the best run's wallMs, the time outside, the failures
  local n=$1 list best="" out="" failed=0 i t0 t1 ms
  list=$(IFS=,; echo "${items[*]:0:$n}")
  for i in $(seq 1 "$runs"); do
    t0=$(date +%s%N)
    if [ -n "$nofile" ]; then
      (ulimit -Sn "$nofile"; XDG_CONFIG_HOME="$work/config" "$bin"/talvo --json run --boxes "$list" "$work/script.txt") \
        >"$work/run.json" 2>"$work/run.err" || true
    else
      XDG_CONFIG_HOME="$work/config" "$bin"/talvo --json run --boxes "$list" "$work/script.txt" \
        >"$work/run.json" 2>"$work/run.err" || true
    fi
    t1=$(date +%s%N)
    ms=$(field "$work/run.json" wallMs 2>/dev/null || echo 0)
    failed=$(field "$work/run.json" failed 2>/dev/null || echo "$n")
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms out=$(((t1 - t0) / 1000000)); fi
  done
  echo "many_${delay}_${n}_wall_ms=$best"
  echo "many_${delay}_${n}_outside_ms=$out"
  echo "many_${delay}_${n}_failed=$failed"
}
measure 1
for n in $counts; do [ "$n" -gt 1 ] && measure "$n"; done
