#!/usr/bin/env bash
# The one-list check must fail on a real mismatch: each row below changes one
# file in a copy of the files it reads (the list and its reader, talvo.h, the
# committed files written from the list, the .def the build wrote, the tests'
# list), and the check must name the fault.  The built library and tool stay
# those of the unchanged list.
#
#   one-table-mutations.sh SOURCE_DIR tlv32225.def libtlv32225.so talvo
set -uo pipefail
src=$1 def=$2 so=$3 tool=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
L=src/driver/exports.list

# file | sed expression | text the check must print
cases=(
  "$L|s/^  c int SetEnableIO(int enable)\$/  c int SetEnableIO(int enable, int w2)/|talvo exports: SetEnableIO takes 1 arguments, the list 2"
  "$L|/^export AnyLoggedIn\$/,/^\$/d|$(basename "$so"): AnyLoggedIn is not an export of the list"
  "$L|/^export GetSystemStatus\$/,/^\$/s/out-flag/out-int/|talvo exports: GetSystemStatus argument 1 is out-flag, the list's out-int"
  "$L|/^export SetTimeDelay\$/,/^\$/s/sweep t(0)/sweep t(0) t(1)/|exports.list: SetTimeDelay: 'sweep' gives 2 inputs, SetTimeDelay takes 1"
  "$L|/^export Login\$/,/^\$/s/wait search 30000/wait search 3000/|Login waits: search 30000 ms, the list search 3000 ms"
  "$L|/^export GetIICStatus\$/,/^\$/s/family comspec device/family comspec/|GetIICStatus needs a login: True, the list False"
  "$L|/^export SetDSDComSpecRO\$/,/^\$/s/tool b1:byte w1:word w2:word/tool b1:byte w1:word/|SetDSDComSpecRO takes from the command line: ['b1', 'w1', 'w2'], the list ['b1', 'w1']"
  'include/talvo.h|s/SetEnableResoundMode(int enable);/SetEnableResoundMode(int enable, int x);/|talvo.h: SetEnableResoundMode takes 2 arguments, the list 1'
  'include/talvo.h|s/int TALVO_CALL GetIICStatus(unsigned char\* status)/int TALVO_CALL GetIICStatus(int* status)/|talvo.h: GetIICStatus takes (int*), the list (unsigned char*)'
  'include/talvo.h|s#/\* 1 or 0, stores no error \*/#/* 1 or 0 */#|gen-exports.py --check: differ from src/driver/exports.list (cmake --build build --target regenerate): include/talvo.h'
  'debian/libtlv32225-2.symbols|/^ SetTimeDelay@Base/d|gen-exports.py --check: differ from src/driver/exports.list (cmake --build build --target regenerate): debian/libtlv32225-2.symbols'
  'generated/tlv32225.def|s/SetDSDComSpecRO@12/SetDSDComSpecRO@8/|SetDSDComSpecRO@8: the list gives 3 arguments'
  'generated/tlv32225.def|/^  SetTimeDelay@4$/d|tlv32225.def: SetTimeDelay is missing'
  'python/talvo/_exports.json|s/"waitMs": 30000/"waitMs": 3000/|python/talvo/_exports.json: differs from talvo exports --json'
  'python/talvo/_api.py|s/def set_time_delay(self, w1: int)/def set_time_delay(self, w1: float)/|generate.py --check:'
)

copy() {
  rm -rf "$work/src-copy"
  for f in include/talvo.h src/driver/exports.list src/driver/exportlist.py src/driver/gen-exports.py \
           debian/libtlv32225-2.symbols python/generate.py python/talvo docs/api.md; do
    mkdir -p "$work/src-copy/$(dirname "$f")"
    cp -r "$src/$f" "$work/src-copy/$f"
  done
  mkdir -p "$work/src-copy/generated"
  cp "$def" "$work/src-copy/generated/tlv32225.def"
}

check() {
  python3 "$here/one-table.py" "$work/src-copy" --def "$work/src-copy/generated/tlv32225.def" --so "$so" \
    --tool "$tool" >"$work/out" 2>&1
}

status=0
copy
if ! check; then
  echo "the unchanged copy does not agree:"; cat "$work/out"; exit 1
fi
for c in "${cases[@]}"; do
  IFS='|' read -r file expr want <<<"$c"
  copy
  cp "$work/src-copy/$file" "$work/before"
  sed -i "$expr" "$work/src-copy/$file"
  if cmp -s "$work/before" "$work/src-copy/$file"; then
    echo "FAIL $file: '$expr' changed nothing"; status=1; continue
  fi
  check
  rc=$?
  if [ $rc -ne 1 ] || ! grep -qF -- "$want" "$work/out"; then
    echo "FAIL $file: '$expr' gave status $rc without \"$want\":"; sed 's/^/  /' "$work/out"; status=1
  else
    echo "ok   $file: $want"
  fi
done
exit $status
