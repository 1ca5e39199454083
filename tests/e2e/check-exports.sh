#!/usr/bin/env bash
# Checks that a built library exports every function that talvo.h declares,
# each under its plain (undecorated) name, and nothing else.
#
#   check-exports.sh HEADER so  libtlv32225.so     (nm -D)
#   check-exports.sh HEADER dll tlv32225.dll       (objdump -p)
set -euo pipefail
header=$1 kind=$2 file=$3

declared=$(grep -oE 'TALVO_CALL[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' "$header" |
  sed -E 's/TALVO_CALL[[:space:]]+//; s/[[:space:]]*\($//' | sort -u)
case $kind in
  so)
    exported=$(nm -D --defined-only "$file" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort -u) ;;
  dll)
    objdump=objdump
    command -v i686-w64-mingw32-objdump >/dev/null 2>&1 && objdump=i686-w64-mingw32-objdump
    exported=$("$objdump" -p "$file" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+//p' |
      sort -u) ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac

missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
n=$(echo "$declared" | wc -l)
status=0
if [ -n "$missing" ]; then echo "not exported under its plain name:"; echo "$missing" | sed 's/^/  /'; status=1; fi
if [ -n "$extra" ]; then echo "exported but not declared in talvo.h:"; echo "$extra" | sed 's/^/  /'; status=1; fi
[ "$n" -ge 90 ] || { echo "only $n declarations found in $header"; status=1; }
[ $status -eq 0 ] && echo "$(basename "$file"): all $n functions of talvo.h exported by plain name"
exit $status
