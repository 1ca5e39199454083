#!/usr/bin/env bash
# The checks of docs/python.md as it writes them, on Debian: a virtual
# environment with the system's packages and the wheel, the doc's plugin
# tests run there by its pytest line, and its mypy line, which must report
# what the doc shows.  Each command is run only if the doc has it as written.
#
#   doc-commands.sh PYTHON WHEEL_DIR PYTHON_DOC
set -euo pipefail
python=$1 dist=$(cd "$2" && pwd) doc=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset TALVO_LIBRARY TALVO_BOX TALVO_TOOL PYTHONPATH
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CONFIG_FILE=/dev/null
fail() { echo "doc-commands: $*" >&2; exit 1; }
# documented LINE: the doc shows "    $ LINE"; run it (python3 is this Debian's).
documented() {
  grep -qxF "    \$ $1" "$doc" || fail "docs/python.md does not give: $1"
  echo "\$ $1"
  local line=${1//python3 /$python }
  eval "${line/#python3 /$python }"
}
mkdir -p "$work/build" && ln -s "$dist" "$work/build/dist"
cd "$work"
documented "python3 -m venv --system-site-packages v"
documented "v/bin/pip install build/dist/talvo-*.whl" > pip.out 2> >(grep -v "Running pip as the 'root' user" >&2)
# The doc's plugin tests (the block that uses both fixtures).
"$python" - "$doc" <<'PY'
import re, sys
blocks = re.findall(r"```python\n(.*?)```", open(sys.argv[1]).read(), re.S)
open("test_bench.py", "w").write(next(b for b in blocks if "def test_supply(talvo_session)" in b))
PY
out=$(documented "v/bin/python -m pytest test_bench.py" 2>&1) || fail "the doc's pytest line failed: $out"
grep -qE '^=+ 2 passed' <<<"$out" || fail "the doc's plugin tests did not both pass: $out"
# bad.py as the doc tells it: a text where an int goes (line 4), an int into a str (line 5).
printf '%s\n' 'import talvo' '' 'box = talvo.Session()' 'box.set_output_voltage("200")' \
  'status: str = box.get_system_status()' > bad.py
status=0
out=$(documented "python3 -m mypy --strict --python-executable v/bin/python bad.py" 2>&1) || status=$?
[ $status = 1 ] || fail "mypy exited with $status: $out"
shown=$(sed -n '/^    \$ python3 -m mypy --strict --python-executable v\/bin\/python bad.py$/,/^$/p' "$doc" |
        sed -n 's/^    \(bad\.py:.*\)$/\1/p')
[ "$(grep '^bad\.py:' <<<"$out")" = "$shown" ] || fail "mypy says: $out
the doc shows: $shown"
echo "docs/python.md's venv, pytest and mypy lines work as written"
