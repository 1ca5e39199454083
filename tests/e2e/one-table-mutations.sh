#!/usr/bin/env bash
# The one-table check must fail on a real mismatch: each row below changes
# one table in a copy of the tables' files, and the check must name it.
#
#   one-table-mutations.sh SOURCE_DIR libtlv32225.so talvo
set -uo pipefail
src=$1 so=$2 tool=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | sed expression | text the check must print
cases=(
  'src/platform/win32/tlv32225.def|s/SetDSDComSpecRO@12/SetDSDComSpecRO@8/|SetDSDComSpecRO@8: talvo.h gives 3 arguments'
  'src/platform/win32/tlv32225.def|/^  SetTimeDelay@4$/d|tlv32225.def: SetTimeDelay is missing'
  'include/talvo.h|s/SetEnableResoundMode(int enable);/SetEnableResoundMode(int enable, int x);/|talvo exports: SetEnableResoundMode takes 1 arguments, talvo.h 2'
  'include/talvo.h|s/int TALVO_CALL GetIICStatus(unsigned char\* status)/int TALVO_CALL GetIICStatus(int* status)/|GetIICStatus argument 1 is out-u8, talvo.h declares int*'
  'box/opcodes.cpp|s/{101, {"SetDSDComSpecRO", "BWW"/{101, {"SetDSDComSpecRO", "BW"/|opcode 101 (SetDSDComSpecRO) takes "BW", the driver sends "BWW"'
  'box/opcodes.cpp|s/{165, {"PingBox"/{165, {"PingBoxX"/|opcode 165 is PingBox, the emulator'"'"'s PingBoxX'
  'tools/talvo/decode_ops.cpp|s/{108, "SetIICComSpec", "bbbb"/{108, "SetIICComSpec", "bbb"/|opcode 108 (SetIICComSpec) shows 3 arguments, the driver sends 4'
  'tools/talvo/decode_ops.cpp|/{143, "InitIICCommunication"/d|decode_ops.cpp: no row for opcode 143 (InitIICCommunication)'
  'src/commands/supply.cpp|s/.opcode = 75, .send = {B(0)}/.opcode = 76, .send = {B(0)}/|opcode 76 is SetOutputVoltage, the driver sends it for SetProgrammableVoltageSupply'
  'src/commands/bitstream.cpp|s/SendPinBitstream(106, stream)/SendPinBitstream(105, stream)/|opcode 105 is SetPin3DataOutputBitStreamDiv1, the driver sends it for SetPin4DataOutputBitStreamDiv1'
  'src/commands/system.cpp|s/{W(0), W(1), {Send::Block64, 2}}/{W(0), {Send::Block64, 2}}/|opcode 164 (DownLoadProgramPage) takes "WWK", the driver sends "WK"'
  'src/commands/transfer.cpp|s/.append_opcode = 148,/.append_opcode = 132,/|StartDataInputAppend and StartDataInput both send opcode 132'
  'tests/support/all_exports.h|s/d.SetWaitUntil(in.t(0), in.t(7), in.t(2))/d.SetWaitUntil(in.t(0), in.t(7))/|SetWaitUntil called with 2 arguments, talvo.h declares 3'
  'tests/support/all_exports.h|/"GetIICStatus", Family/d|device export GetIICStatus is not in the list'
)

copy() {
  rm -rf "$work/src-copy"
  for f in include/talvo.h src/platform/win32/tlv32225.def box/opcodes.cpp tools/talvo/decode_ops.cpp \
           tests/support/all_exports.h src/commands; do
    mkdir -p "$work/src-copy/$(dirname "$f")"
    cp -r "$src/$f" "$work/src-copy/$f"
  done
}

status=0
copy
if ! python3 "$here/one-table.py" "$work/src-copy" --so "$so" --tool "$tool" >"$work/out"; then
  echo "the unchanged tables do not agree:"; cat "$work/out"; exit 1
fi
for c in "${cases[@]}"; do
  IFS='|' read -r file expr want <<<"$c"
  copy
  cp "$work/src-copy/$file" "$work/before"
  sed -i "$expr" "$work/src-copy/$file"
  if cmp -s "$work/before" "$work/src-copy/$file"; then
    echo "FAIL $file: '$expr' changed nothing"; status=1; continue
  fi
  python3 "$here/one-table.py" "$work/src-copy" --so "$so" --tool "$tool" >"$work/out" 2>&1
  rc=$?
  if [ $rc -ne 1 ] || ! grep -qF -- "$want" "$work/out"; then
    echo "FAIL $file: '$expr' gave status $rc without \"$want\":"; sed 's/^/  /' "$work/out"; status=1
  else
    echo "ok   $file: $want"
  fi
done
exit $status
