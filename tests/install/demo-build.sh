#!/usr/bin/env bash
# scripts/demo's build, with cmake and the tour replaced by recorders: it
# builds with TLV_JOBS jobs (6 unless told), not with every core, and makes
# the Python wheel, so that the README's wheel step works after the demo.
#
#   demo-build.sh ROOT
set -euo pipefail
root=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tlv-demo-build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/fake"
cp "$root/scripts/demo" "$tmp/tree/scripts/demo"
# A cmake that records its builds, knows the wheel target, and leaves a tour.
cat >"$tmp/fake/cmake" <<'SH'
#!/usr/bin/env bash
if [ "$1" = -S ]; then mkdir -p "$4"; : >"$4/CMakeCache.txt"; exit 0; fi
if [ "$*" = "--build build --target help" ]; then printf '%s\n' '... all' '... python-wheel' '... talvo'; exit 0; fi
echo "$*" >>"$FAKE_LOG"
mkdir -p build/bin build/dist
printf '#!/bin/sh\necho "tour $*"\n' >build/bin/talvo && chmod +x build/bin/talvo
: >build/dist/talvo-0-py3-none-x.whl
SH
chmod +x "$tmp/fake/cmake"
fail=0
for jobs in "" 3; do
  rm -rf "$tmp/tree/build" && : >"$tmp/log"
  out=$(cd "$tmp/tree" && env -u TLV_JOBS ${jobs:+TLV_JOBS=$jobs} FAKE_LOG="$tmp/log" PATH="$tmp/fake:$PATH" \
        bash scripts/demo --no-progress)
  want="--build build -j${jobs:-6} --target tlv32225 talvo talvo-box python-wheel"
  if [ "$(cat "$tmp/log")" != "$want" ]; then
    echo "FAIL  TLV_JOBS=${jobs:-(unset)}: the demo built with '$(cat "$tmp/log")', not '$want'"; fail=1
  fi
  grep -qx "== the Python wheel: build/dist/talvo-0-py3-none-x.whl" <<<"$out" || { echo "FAIL  no wheel named: $out"; fail=1; }
  grep -qx "tour demo --no-progress" <<<"$out" || { echo "FAIL  the tour did not run: $out"; fail=1; }
done
[ $fail = 0 ] && echo "scripts/demo builds with TLV_JOBS jobs (6 unless told) and makes the wheel"
exit $fail
