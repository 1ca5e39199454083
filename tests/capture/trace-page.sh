#!/bin/bash
# The trace's page tells normal from wrong, looked at in headless chromium
# at two widths: a capture whose login waits out the drain after its ping
# (as the protocol means) and whose last call fails because nothing came.
# The page's self-test (page.html#selftest) must find every call bar that
# can hold its label labelled, no label cut, the others with their text on
# hover, every colour drawn in the legend, the protocol's waits in a neutral
# shade and the failed one in red; each width's screenshot must show both
# shades and the red of the failed call.  Arguments: the talvo tool.
set -euo pipefail
talvo=$1
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "chromium is not installed (scripts/install-deps installs it)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/c.jsonl" <<'PY'
import json, sys
rec = [{"type": "start", "t": 0, "library": "2.25", "platform": "posix", "wall": "2027-01-01T00:00:00.000000Z",
        "pid": 7, "program": "app", "file": "c.jsonl"}]
def write(t, data):
    rec.append({"type": "write", "t": t, "end": t + 100, "h": 4, "n": len(data) // 2, "sent": len(data) // 2,
                "data": data, "ok": 1})
def wait(t, end, ms, ended):
    rec.append({"type": "wait", "t": t, "end": end, "h": 4, "ms": ms, "ended": ended})
def read(t, data):
    rec.append({"type": "read", "t": t, "end": t + 2, "h": 4, "n": len(data) // 2, "data": data, "ok": 1})
def call(name, args, t, end, result, error):
    rec.append({"type": "export", "t": t, "end": end, "name": name, "args": args, "result": result,
                "last_error": error})
rec.append({"type": "open", "t": 100, "end": 200, "port": "COM1", "device": "/dev/ttyUSB0", "through": "relay",
            "output": 45, "h": 4, "ok": 1})
write(1000, "A5A5"); wait(1100, 3000, 200, "byte"); read(3000, "41"); wait(3100, 23100, 20, "time-out")
write(23200, "A2A2"); wait(23300, 25000, 400, "byte"); read(25000, "4400000044")
call("Login", [1], 0, 40000, 1, 0)
for k in range(3):
    t = 50000 + k * 4000
    write(t + 100, "A1A1"); wait(t + 200, t + 2000, 200, "byte"); read(t + 2000, "440145")
    call("GetSystemStatus", [{"ptr": 1}], t, t + 3000, 1, 0)
write(70100, "A1A1"); wait(70200, 470200, 400, "time-out")
call("GetSystemStatus", [{"ptr": 1}], 70000, 470300, 0, 200)
with open(sys.argv[1], "w") as f:
    for r in rec:
        f.write(json.dumps(dict({"v": 1}, **r), separators=(",", ":")) + "\n")
PY
"$talvo" trace "$dir/c.jsonl" --html "$dir/view.html"
flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --user-data-dir="$dir/profile" --hide-scrollbars --enable-logging=stderr --v=0)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
for width in 1280 560; do
  timeout 90 "$browser" "${flags[@]}" --window-size=$width,800 --dump-dom "file://$dir/view.html#selftest" \
    > "$dir/dom-$width.html" 2> "$dir/console-$width.txt"
  if grep -E 'CONSOLE|Uncaught' "$dir/console-$width.txt" | grep -v 'dbus' > "$dir/errors.txt"; then
    echo "console messages at $width px:"; cat "$dir/errors.txt"; exit 1
  fi
  timeout 90 "$browser" "${flags[@]}" --window-size=$width,800 --screenshot="$dir/shot-$width.png" \
    "file://$dir/view.html" 2> /dev/null
done
python3 - "$dir" <<'PY'
import html, json, re, struct, sys, zlib

def selftest(path):
    m = re.search(r'<pre id="selftest">(.*?)</pre>', open(path, encoding="utf-8").read(), re.S)
    assert m, "the page did not run its self-test: " + path
    return json.loads(html.unescape(m.group(1)))

def rgb(css):
    return tuple(int(x) for x in re.findall(r"\d+", css)[:3])

def pixels(path):
    """The RGB triples of a PNG (8-bit RGB or RGBA, no interlace)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG: " + path
    w, h, depth, kind = struct.unpack(">IIBB", data[16:26])
    assert depth == 8 and kind in (2, 6), (depth, kind)
    idat, i = b"", 8
    while i < len(data):
        n, = struct.unpack(">I", data[i:i + 4])
        if data[i + 4:i + 8] == b"IDAT":
            idat += data[i + 8:i + 8 + n]
        i += 12 + n
    raw, bpp = zlib.decompress(idat), 3 if kind == 2 else 4
    stride, prev, seen = w * bpp, bytearray(w * bpp), set()
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b, c = prev[x], prev[x - bpp] if x >= bpp else 0
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + b) & 255
            elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, bpp):
            seen.add(tuple(line[x:x + 3]))
        prev = line
    return w, seen

d = sys.argv[1]
shown = {}
for width in (1280, 560):
    got = selftest("%s/dom-%d.html" % (d, width))
    L, W = got["labels"], got["waits"]
    assert got["calls"] == 5, got
    assert L["cut"] == 0 and L["fitsButHidden"] == 0 and L["noHover"] == 0, (width, L)
    assert L["shown"] >= 1 and L["hidden"] >= 1, (width, L)   # the short calls show theirs on hover
    assert got["unlisted"] == [], (width, got["unlisted"])    # every colour is in the legend
    assert W["expected"] == 1 and W["failed"] == 1, (width, W)
    e, f, bad = rgb(W["expectedColour"]), rgb(W["failedColour"]), rgb(W["failureColour"])
    assert max(e) - min(e) < 40, ("the protocol's wait is not neutral", e)
    assert f[0] > 200 and f[1] < 150 and f[2] < 150 and bad[0] > 200 and bad[1] < 80, ("not red", f, bad)
    w, seen = pixels("%s/shot-%d.png" % (d, width))
    assert w == width, (w, width)
    for name, colour in (("expected wait", e), ("failed wait", f), ("failed call", bad)):
        assert colour in seen, "%s (%s) not in the %d px screenshot" % (name, colour, width)
    shown[width] = L["shown"]
    print("%d px: labels %s, waits %s" % (width, L, W))
assert shown[560] < shown[1280], shown  # a narrower page has fewer bars wide enough
PY
echo "1 passed, 0 failed"
