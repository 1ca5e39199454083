#!/usr/bin/env bash
# cmake --install into prefixes that a Python reads:
# - a fresh virtual environment: its own python imports the package with no
#   variable set, finds the installed library and talvo-box, logs in;
# - /usr/local, staged under DESTDIR: the package lands in the folder that a
#   plain python3 of this machine reads for /usr/local, so that after a real
#   install "python3 -c 'import talvo'" needs nothing else.
#
#   prefix-install.sh PYTHON BUILD_DIR
# Exits with 77 (skipped) when the build installs no library.
set -euo pipefail
python=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset TALVO_LIBRARY TALVO_BOX TALVO_TOOL PYTHONPATH
export PATH=/usr/bin:/bin

"$python" -m venv "$work/venv"
out=$(cmake --install "$build" --prefix "$work/venv")
if ! ls "$work"/venv/lib/libtlv32225.so* >/dev/null 2>&1; then
  echo "the build installs no library: nothing to test"
  exit 77
fi
grep "Python package:" <<<"$out"
cd "$work"
"$work/venv/bin/python" - "$work/venv" <<'PY'
import os, sys
import talvo
prefix = sys.argv[1]
assert talvo.__file__.startswith(prefix + "/lib/"), talvo.__file__
assert talvo.library().path.startswith(prefix + "/lib/"), talvo.library().path
with talvo.emulator.start() as emu:
    assert emu.program == prefix + "/bin/talvo-box", emu.program
    with talvo.Session(port=emu.port) as box:
        assert box.get_self_test_status() == b"\0\0\0"
print("virtual environment: import, library, talvo-box and login passed")
PY

# /usr/local staged: where it lands is a folder the plain python3 reads.
out=$(DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local)
line=$(grep "Python package:" <<<"$out")
echo "$line"
dir=$(sed -n 's|.*Python package: /usr/local/\([^;]*\)/talvo.*|\1|p' <<<"$line")
[ -n "$dir" ] && [ -f "$work/stage/usr/local/$dir/talvo/__init__.py" ] || { echo "no package in the staged tree" >&2; exit 1; }
! grep -q PYTHONPATH <<<"$line" || { echo "the install says /usr/local is not read: $line" >&2; exit 1; }
"$python" -c "import site, sys; d = sys.argv[1]; assert d in site.getsitepackages(), (d, site.getsitepackages())" \
  "/usr/local/$dir"
PYTHONPATH="$work/stage/usr/local/$dir" "$python" -c "import talvo; print('staged /usr/local:', talvo.__file__)"

# A prefix that no Python reads: the install says what to add to PYTHONPATH.
out=$(cmake --install "$build" --prefix "$work/opt")
grep -q "set PYTHONPATH=$work/opt/lib/python3/dist-packages" <<<"$out" || { echo "$out" >&2; exit 1; }
PYTHONPATH="$work/opt/lib/python3/dist-packages" "$python" -c "import talvo"
echo "prefix installs passed"
