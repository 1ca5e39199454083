#!/usr/bin/env bash
# The system calls of one short call over a pseudo-terminal: bench_pty
# calls run under strace -c with N calls and with none, the difference
# over N.  Fails when it is above the limit given.
#   bench/syscalls_per_call.sh BENCH_PTY TALVO_BOX LIMIT [N]
set -euo pipefail
bench=$1 box=$2 limit=$3 n=${4:-300}
command -v strace >/dev/null || { echo "no strace: skipped"; exit 77; }
out=$(mktemp -d /tmp/tlv-syscalls-XXXXXX)
trap 'rm -rf "$out"' EXIT
total() { awk '$NF == "total" { print $4 }' "$1"; }
for k in 0 "$n"; do
  strace -c -o "$out/st.$k" "$bench" calls "$box" "$k" >/dev/null
done
a=$(total "$out/st.$n") b=$(total "$out/st.0")
per=$(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.2f", (a - b) / n }')
echo "system calls per short call: $per (limit $limit)"
grep -E ' (poll|read|write|ioctl)$' "$out/st.$n" || true
awk -v p="$per" -v l="$limit" 'BEGIN { exit !(p <= l) }'
