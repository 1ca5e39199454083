#!/usr/bin/env bash
# pip install of the package, offline, into a folder of its own, with the
# library beside it: the installed copy finds the library without
# TALVO_LIBRARY, reports its versions, and reaches the emulator.
#
#   pip-install.sh PYTHON PACKAGE_SOURCE LIBRARY TALVO_BOX
set -euo pipefail
python=$1 src=$2 lib=$3 box=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the build leaves nothing in the source tree.
cp -r "$src" "$work/src"
rm -rf "$work/src/tests"
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$work/site" "$work/src" \
  2> >(grep -v "Running pip as the 'root' user" >&2)
test -f "$work/site/talvo/_exports.json"
cp "$lib" "$work/site/talvo/libtlv32225.so"  # the build's file may carry its version
cd "$work"
unset TALVO_LIBRARY
export PYTHONPATH="$work/site"
out=$("$python" -m talvo --version)
echo "$out"
grep -q "^talvo (Python package) " <<<"$out"
grep -q "^library $work/site/talvo/libtlv32225.so" <<<"$out"
TALVO_BOX="$box" "$python" - <<'PY'
import talvo
assert talvo.__file__.startswith(__import__("os").environ["PYTHONPATH"]), talvo.__file__
with talvo.emulator.start() as emu:
    with talvo.Session(port=emu.port) as box:
        assert box.get_self_test_status() == b"\0\0\0"
print("installed package: login, self test and logout passed")
PY
