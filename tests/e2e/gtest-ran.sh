#!/usr/bin/env bash
# Runs a GoogleTest program and fails when it fails or when not one test
# case ran (a filter that matches nothing, or parameterized cases that were
# never instantiated, would otherwise pass quietly).  The count comes from
# the program's XML report; its output goes straight through (not through a
# pipe, which programs it starts, such as Wine's services, could hold open).
#
#   gtest-ran.sh PROGRAM [ARGS...]
set -uo pipefail
report=$(mktemp "${TMPDIR:-/tmp}/tlv-gtest-ran.XXXXXX")
trap 'rm -f "$report"' EXIT
"$@" --gtest_output="xml:$report"
status=$?
[ "$status" -eq 0 ] || exit "$status"
ran=$(grep -o -m 1 '<testsuites tests="[0-9]*"' "$report" | grep -o '[0-9]*')
if [ -z "$ran" ] || [ "$ran" -eq 0 ]; then
  echo "gtest-ran: no test case ran in $1" >&2
  exit 1
fi
