#!/usr/bin/env bash
# talvo-box.exe --listen with an instrument model program under Wine:
# talvo.exe --emulate --emulate-instrument starts talvo-box.exe with the C
# model (tests/e2e/instrument_model.c) behind it, and a transfer, the
# timing input and the supply current come from the model; a model that
# ends before its hello makes the box end with the reason, at once.
#
#   tests/e2e/wine-instrument.sh WIN32_BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd)
bin=$win/bin
for f in "$bin/talvo.exe" "$bin/talvo-box.exe" "$bin/tlv_instrument_model.exe" "$bin/tlv32225.dll"; do
  [ -e "$f" ] || { echo "wine-instrument.sh: missing $f" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-instrument.sh: wine is not installed (scripts/install-deps)" >&2; exit 1; }
. "$here/wine-env.sh"
wine_env "$win"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-instrument.XXXXXX")
trap 'wine_server_stop; rm -rf "$WORK"' EXIT
wine_prefix_ready
wine_server_start wine-instrument
winpath() { echo "Z:${1//\//\\}"; }

printf '%s\n' "SetEnableProgVoltageSupply 1" "GetMeasuredIOCurrentValue" "SetPin3DataOutputBitStream 0 8 A5" \
  "StartDataOutputAndInput 8 8 0" "GetInputData" "GetMeasuredTimingInput" >"$WORK/script.txt"
status=0
echo "== talvo.exe --emulate --emulate-instrument tlv_instrument_model.exe run"
# (into a file: Wine's services, started by the first program, would hold a pipe open)
(cd "$bin" && timeout 120 wine talvo.exe --emulate --emulate-instrument tlv_instrument_model.exe \
  run "$(winpath "$WORK/script.txt")" >"$WORK/run.out" 2>&1) || status=1
out=$(tr -d '\r' <"$WORK/run.out")
echo "$out"
for want in "GetMeasuredIOCurrentValue *ok  value=03 09" "GetInputData *ok  bits=8  data=5A" \
            "GetMeasuredTimingInput *ok  timing=123"; do
  grep -Eq "$want" <<<"$out" || { echo "FAILED: no line matching '$want'" >&2; status=1; }
done

echo "== a model that ends before its hello"
start=$(date +%s%N)
(cd "$bin" && timeout 120 wine talvo.exe --emulate --emulate-instrument "cmd.exe /c exit 0" info \
  >"$WORK/info.out" 2>&1) && { echo "FAILED: talvo.exe info succeeded without an instrument" >&2; status=1; }
out=$(tr -d '\r' <"$WORK/info.out")
echo "$out"
grep -q "did not answer its hello" <<<"$out" || { echo "FAILED: the reason is not given" >&2; status=1; }
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$ms" -lt 15000 ] || { echo "FAILED: it took $ms ms" >&2; status=1; }
echo "== wine instrument: status $status"
exit $status
