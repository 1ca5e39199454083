#!/usr/bin/env bash
# The package installed beside the library into a temporary prefix, first by
# cmake --install and then by pip: with neither TALVO_LIBRARY nor TALVO_BOX
# set and the build tree off PATH, it finds the installed library and
# talvo-box, reports the versions, and logs in to the emulator.
#
#   installed.sh PYTHON PACKAGE_SOURCE BUILD_DIR PYTHON_DIR
# Exits with 77 (skipped) when the build installs no library.
set -euo pipefail
python=$1 src=$2 build=$3 pydir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" \( -name 'libtlv32225.so' -o -name 'libtlv32225.so.[0-9]*' \) | sort | head -n1)
if [ -z "$lib" ]; then
  echo "the build installs no library: nothing to test"
  exit 77
fi
unset TALVO_LIBRARY TALVO_BOX
export PATH=/usr/bin:/bin
site=$prefix/$pydir

check() {  # $1: how the package got there
  cd "$work"
  local out
  out=$(PYTHONPATH="$site" "$python" -m talvo --version)
  echo "$1:"
  echo "$out"
  grep -q "^library $prefix/" <<<"$out"
  PYTHONPATH="$site" "$python" - "$site" <<'PY'
import sys
import talvo
assert talvo.__file__.startswith(sys.argv[1]), talvo.__file__
with talvo.emulator.start() as emu:
    assert emu.program.startswith(sys.argv[1].split("/lib/")[0]), emu.program
    with talvo.Session(port=emu.port) as box:
        assert box.get_self_test_status() == b"\0\0\0"
print("  login, self test and logout passed")
PY
}

# Exactly the package's modules and its table.
want=$(cd "$src/talvo" && ls -- *.py _exports.json py.typed | sort)
got=$(cd "$site/talvo" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2 || true; echo "installed package differs" >&2; exit 1; }
check "cmake --install"

rm -rf "$site/talvo"
cp -r "$src" "$work/src"
rm -rf "$work/src/tests"
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$site" "$work/src" \
  2> >(grep -v "Running pip as the 'root' user" >&2)
check "pip install --target $pydir"
