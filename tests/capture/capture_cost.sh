#!/usr/bin/env bash
# The capture's own instructions per short call over a pseudo-terminal:
# bench_pty's 1000 SetOutputVoltage calls at 19200 baud under callgrind,
# with the capture on and off (as scripts/bench counts them), the
# difference over the calls.  Fails when it is above the limit given.
#   tests/capture/capture_cost.sh BENCH_PTY TALVO_BOX LIMIT
set -euo pipefail
bench=$1 box=$2 limit=$3
command -v valgrind >/dev/null || { echo "no valgrind: skipped"; exit 77; }
out=$(mktemp -d /tmp/tlv-capture-cost-XXXXXX)
trap 'rm -rf "$out"' EXIT
mkdir "$out/captures"
run() {
  valgrind --tool=callgrind --toggle-collect=SetOutputVoltage --callgrind-out-file="$out/cg.$1" \
    "$bench" cpu "$box" --rate 19200 >/dev/null 2>"$out/log.$1"
}
run off
TALVO_CAPTURE="$out/captures" run on
total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
off=$(total "$out/cg.off") on=$(total "$out/cg.on")
[ -n "$off" ] && [ -n "$on" ] || { echo "callgrind gave no totals"; cat "$out"/log.*; exit 1; }
# The capture really was on: its file holds the calls' records.
calls=$(cat "$out"/captures/*.jsonl | tr -d '\000' | grep -c '"name":"SetOutputVoltage"' || true)
[ "$calls" -ge 1000 ] || { echo "the capture holds $calls SetOutputVoltage records, not 1000"; exit 1; }
own=$(( (on - off) / 1000 ))
echo "instructions per call: capture off $(( off / 1000 )), on $(( on / 1000 )); the capture's own $own (limit $limit)"
[ "$own" -le "$limit" ]
