#!/usr/bin/env bash
# Checks of the test and demo scripts' own logic (CTest label mends):
#   - gtest-ran.sh fails a program run in which not one case ran;
#   - scripts/test names the stages it skipped instead of "all tests passed";
#   - scripts/demo uses build/ only when it is configured as the tour needs.
#
#   scripts-test.sh ROOT GTEST_PROGRAM CONFORMANCE_PROGRAM
set -uo pipefail
root=$1
gtest_program=$2
conformance=$3
failures=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok    $1"; else echo "FAIL  $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
status_of() { "$@" >/dev/null 2>&1; echo $?; }

# gtest-ran.sh
ran=$root/tests/e2e/gtest-ran.sh
check "a run with cases passes" 0 "$(status_of bash "$ran" "$gtest_program" --gtest_filter='PortName*')"
check "a filter that matches nothing fails" 1 "$(status_of bash "$ran" "$gtest_program" --gtest_filter='NoSuchCase*')"
check "uninstantiated Wine cases fail" 1 \
  "$(env -u TLV_CONF_WIN32_BIN -u TLV_CONF_WINE_COM1 -u WINEPREFIX bash -c \
     '"$0" "$1" "$2" --gtest_filter="Wine/*" >/dev/null 2>&1; echo $?' bash "$ran" "$conformance")"
check "a failing program fails" 1 "$(status_of bash "$ran" false)"

# scripts/test: the last line
summary_after() {  # summary_after [STAGE...]
  bash -c '. "$0"; for s in "$@"; do skip "$s" >/dev/null; done; summary' "$root/scripts/test" "$@"
}
check "nothing skipped" "== all tests passed" "$(summary_after)"
check "skipped stages named" "== the tests that ran passed; skipped stages: fuzzers,wine" "$(summary_after fuzzers wine)"

# scripts/demo: which build folder
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tlv-scripts-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
demo_dir() { bash -c '. "$0"; demo_build_dir "$1"' "$root/scripts/demo" "$tmp"; }
cache() {  # cache LINE...: build/CMakeCache.txt of the folder $tmp
  mkdir -p "$tmp/build"
  printf '%s\n' "CMAKE_HOME_DIRECTORY:INTERNAL=$tmp" "$@" >"$tmp/build/CMakeCache.txt"
}
rm -rf "$tmp/build"
check "no build/ yet" build "$(demo_dir)"
cache "CMAKE_BUILD_TYPE:STRING=Release"
check "build/ in Release" build "$(demo_dir)"
cache "CMAKE_BUILD_TYPE:STRING=Debug"
check "build/ in Debug" build-demo "$(demo_dir)"
cache "CMAKE_BUILD_TYPE:STRING=Release" "TLV_SANITIZE:BOOL=ON"
check "build/ with sanitizers" build-demo "$(demo_dir)"
cache "CMAKE_BUILD_TYPE:STRING=Release" "CMAKE_TOOLCHAIN_FILE:FILEPATH=/x/mingw-i686.cmake"
check "build/ cross-compiling" build-demo "$(demo_dir)"
printf '%s\n' "CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere" "CMAKE_BUILD_TYPE:STRING=Release" >"$tmp/build/CMakeCache.txt"
check "build/ of another checkout" build-demo "$(demo_dir)"

[ "$failures" -eq 0 ]
