#!/bin/bash
# The trace's page in a real browser (Debian's headless chromium): it loads
# from a file with no console errors, draws one element per export call,
# its screenshot is not blank, and the hover text of a frame is the frame's
# decoded form; the wheel zooms and an arrow key pans.  Arguments: the talvo
# tool.
set -euo pipefail
talvo=$1
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "chromium is not installed (scripts/install-deps installs it)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'SetProgrammableVoltageSupply 125\nGetMeasuredIOVoltageValue\n' > "$dir/s.txt"
"$talvo" --emulate --emulate-rate 1200 --capture "$dir/c.jsonl" run "$dir/s.txt" > /dev/null
"$talvo" trace "$dir/c.jsonl" --html "$dir/view.html"
calls=$("$talvo" trace --json "$dir/c.jsonl" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["calls"]))')
flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --user-data-dir="$dir/profile" --window-size=1200,700 --enable-logging=stderr --v=0)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
timeout 90 "$browser" "${flags[@]}" --dump-dom "file://$dir/view.html#selftest" > "$dir/dom.html" 2> "$dir/console.txt"
if grep -E 'CONSOLE|Uncaught' "$dir/console.txt" | grep -v 'dbus' > "$dir/errors.txt"; then
  echo "console messages:"; cat "$dir/errors.txt"; exit 1
fi
python3 - "$dir/dom.html" "$calls" <<'PY'
import html, json, re, sys
dom = open(sys.argv[1], encoding="utf-8").read()
m = re.search(r'<pre id="selftest">(.*?)</pre>', dom, re.S)
assert m, "the page did not run its script"
got = json.loads(html.unescape(m.group(1)))
assert got["calls"] == int(sys.argv[2]), got
assert got["expected"] and got["expected"].startswith(">> PingBox"), got
assert got["hover"] == got["expected"], got
assert got["zoomed"] and got["panned"], got  # the wheel zooms in, the arrow key pans
print("page:", got)
PY
timeout 90 "$browser" "${flags[@]}" --screenshot="$dir/shot.png" "file://$dir/view.html" 2> /dev/null
python3 - "$dir/shot.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
w, h = struct.unpack(">II", data[16:24])
raw = b"".join(data[i + 8:i + 8 + struct.unpack(">I", data[i:i + 4])[0]]
               for i in [m.start() - 4 for m in __import__("re").finditer(b"IDAT", data)])
pixels = zlib.decompress(raw)
# Rows of filter byte + pixels; a blank page has (nearly) one value everywhere.
distinct = len(set(pixels[1:: 97]))
assert distinct > 8, "the screenshot is blank (%d distinct values)" % distinct
print("screenshot %dx%d, %d distinct sampled bytes" % (w, h, distinct))
PY
echo "1 passed, 0 failed"
