#!/usr/bin/env bash
# The wheel in a fresh virtual environment without the system's packages:
# pip installs it offline with no build back-end, and the README's example
# runs against the emulator that comes in it, printing what the README says.
#
#   wheel.sh PYTHON WHEEL_DIR README
set -euo pipefail
python=$1 dist=$2 readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wheels=("$dist"/talvo-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "no single wheel in $dist: ${wheels[*]}" >&2; exit 1; }
"$python" -m venv "$work/venv"
# Nothing of the system's site packages, no network, no variables that lead to the build tree.
unset TALVO_LIBRARY TALVO_BOX TALVO_TOOL PYTHONPATH
export PATH=/usr/bin:/bin PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CONFIG_FILE=/dev/null
venv=$work/venv/bin/python
! "$venv" -c "import wheel" 2>/dev/null || { echo "the virtual environment has wheel: not a fresh one" >&2; exit 1; }
"$venv" -m pip install --quiet --no-index "${wheels[0]}" 2> >(grep -v "Running pip as the 'root' user" >&2)
cd "$work"
# The example and its printed lines, as the README shows them.
"$python" - "$readme" "$work" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"```python\n(.*?)```\n\n    \$ [^\n]*python3 example.py\n((?:    [^\n]*\n)+)", text, re.S)
open(sys.argv[2] + "/example.py", "w").write(m.group(1))
open(sys.argv[2] + "/expected", "w").write("".join(l[4:] + "\n" for l in m.group(2).splitlines()))
PY
"$venv" example.py > printed
diff -u expected printed
"$venv" - <<'PY'
import os, sys
import talvo
site = os.path.dirname(os.path.dirname(talvo.__file__))
assert site.startswith(sys.prefix), (site, sys.prefix)
assert talvo.library().path.startswith(site), talvo.library().path
assert talvo.emulator.find_program().startswith(site), talvo.emulator.find_program()
assert os.path.isfile(os.path.join(site, "talvo", "py.typed"))
print("wheel: installed in", site)
PY
"$venv" -m talvo --version
"$venv" -m talvo ports > /dev/null
echo "the wheel installs offline into a fresh virtual environment and runs the README example"
