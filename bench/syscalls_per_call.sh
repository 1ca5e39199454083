#!/usr/bin/env bash
# The system calls of one short call over a pseudo-terminal: bench_pty
# calls run with N calls and with none, the difference over N, for the
# library and for the raw loop.  Counted by the kernel's own tracepoint
# (perf stat, this process alone) where perf may count it: a tracer that
# stops the process at every call (strace) stretches each call by tens of
# microseconds, and so makes the library ask again what a moment earlier
# it had just been told.  strace -c where perf is not there.
# Prints "lib=X raw=Y counter=perf|strace"; fails when the library's is
# above the limit given.
#   bench/syscalls_per_call.sh BENCH_PTY TALVO_BOX LIMIT [N]
set -euo pipefail
bench=$1 box=$2 limit=$3 n=${4:-300}
out=$(mktemp -d /tmp/tlv-syscalls-XXXXXX)
trap 'rm -rf "$out"' EXIT
if command -v perf >/dev/null && perf stat --no-inherit -e raw_syscalls:sys_enter -x, -o "$out/probe" true 2>/dev/null; then
  counter=perf
  count() { perf stat --no-inherit -e raw_syscalls:sys_enter -x, -o "$out/c" "$@" >/dev/null; awk -F, '/sys_enter/ { print $1 }' "$out/c"; }
elif command -v strace >/dev/null; then
  counter=strace
  # Stretched by the tracer, a look at the port can go stale before the
  # query it would serve: one call more is allowed.
  limit=$((limit + 1))
  count() { strace -c -o "$out/c" "$@" >/dev/null; awk '$NF == "total" { print $4 }' "$out/c"; }
else
  echo "neither perf nor strace: skipped"
  exit 77
fi
per() {  # the calls of N short calls less those of none, over N
  local a b
  b=$(count "$bench" calls "$box" 0 "$@") a=$(count "$bench" calls "$box" "$n" "$@")
  awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.2f", (a - b) / n }'
}
lib=$(per) raw=$(per raw)
echo "lib=$lib raw=$raw counter=$counter"
echo "system calls per short call: $lib (raw loop $raw, limit $limit, counted by $counter)" >&2
awk -v p="$lib" -v l="$limit" 'BEGIN { exit !(p <= l) }'
