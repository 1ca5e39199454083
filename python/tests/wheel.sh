#!/usr/bin/env bash
# The wheel in a fresh virtual environment without the system's packages:
# pip installs it offline with no build back-end, and the README's example
# runs against the emulator that comes in it, printing what the README says.
#
# pip's output and the example's are those that docs/python.md shows.
#
#   wheel.sh PYTHON WHEEL_DIR README PYTHON_DOC
set -euo pipefail
python=$1 dist=$2 readme=$3 doc=$4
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
# As docs/python.md shows it: from the folder that holds the wheel's folder.
(cd "$dist/.." && "$venv" -m pip install --no-index "$(basename "$dist")/$(basename "${wheels[0]}")") \
  > "$work/pip.out" 2> >(grep -v "Running pip as the 'root' user" >&2)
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
# The transcript of docs/python.md: pip's lines and the example's.
"$python" - "$doc" "$work" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"\n    \$ python3 -m venv v\n    \$ v/bin/pip install build/dist/talvo-\*\.whl\n((?:    [^$\n][^\n]*\n)+)"
              r"    \$ v/bin/python example.py\n((?:    [^\n]*\n)+)", text)
assert m, "no venv transcript in " + sys.argv[1]
pip_doc = [l[4:].replace("./build/dist/", "./dist/") for l in m.group(1).splitlines()]
pip_out = [l for l in open(sys.argv[2] + "/pip.out").read().splitlines() if not l.startswith("Looking in links")]
assert pip_out == pip_doc, (pip_out, pip_doc)
assert [l[4:] for l in m.group(2).splitlines()] == open(sys.argv[2] + "/printed").read().splitlines()
print("the transcript of", sys.argv[1], "is what pip and the example print")
PY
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
# The wheel's commands on the environment's PATH: the bundled programs,
# with their arguments, exit status and signals.
bin=$work/venv/bin
for c in talvo talvo-box; do [ -x "$bin/$c" ] || { echo "no $c in $bin" >&2; exit 1; }; done
PATH=$bin:$PATH talvo --emulate info > info.out
grep -q '^System id: *"TALVO BOX EMULATOR"' info.out || { cat info.out >&2; exit 1; }
PATH=$bin:$PATH talvo-box --version | grep -qx 'talvo-box [0-9.]*'
status=0; PATH=$bin:$PATH talvo no-such-verb 2>/dev/null || status=$?
[ $status = 2 ] || { echo "talvo no-such-verb: status $status, not the tool's 2" >&2; exit 1; }
# The command becomes the program (the same process), so a signal reaches it.
PATH=$bin:$PATH talvo-box --link "$work/box-link" > /dev/null 2>&1 &
pid=$!
for _ in $(seq 50); do [ -e "$work/box-link" ] && break; sleep 0.1; done
exe=$(readlink "/proc/$pid/exe")
site=$("$venv" -c 'import os, talvo; print(os.path.dirname(talvo.__file__))')
[ "$exe" = "$site/talvo-box" ] || { echo "talvo-box runs as $exe, not as $site/talvo-box" >&2; kill $pid; exit 1; }
kill -TERM $pid
status=0; wait $pid || status=$?
[ -e "$work/box-link" ] && { echo "talvo-box left its link after SIGTERM (status $status)" >&2; exit 1; }
echo "talvo and talvo-box of the wheel: on PATH, the bundled programs, status and signals passed"
echo "the wheel installs offline into a fresh virtual environment and runs the README example"
