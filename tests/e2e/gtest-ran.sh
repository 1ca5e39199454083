#!/usr/bin/env bash
# Runs a GoogleTest program and fails when it fails or when not one test
# case ran (a filter that matches nothing, or parameterized cases that were
# never instantiated, would otherwise pass quietly).
#
#   gtest-ran.sh PROGRAM [ARGS...]
set -uo pipefail
out=$(mktemp "${TMPDIR:-/tmp}/tlv-gtest-ran.XXXXXX")
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
ran=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$out" | tail -n 1)
if [ -z "$ran" ] || [ "$ran" -eq 0 ]; then
  echo "gtest-ran: no test case ran in $1" >&2
  exit 1
fi
