#!/usr/bin/env bash
# The wineserver's requests per short call of tlv32225.dll under Wine,
# against a raw Win32 loop that sends the same frames on the same port
# (bench/wine_cpu.cpp --marked): every request is a round trip to the
# server and costs both processes CPU, so a call may make at most one more
# than the raw loop does (which makes one: its write).  The requests are
# counted in the server's own trace (WINEDEBUG=+server), for the program's
# main thread, between the named events that mark each run.
#
#   tests/e2e/wine-requests.sh WIN32_BUILD NATIVE_BUILD [CALLS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
calls=${3:-100}
bin=$win/bin
. "$root/tests/e2e/wine-env.sh"
wine_env "$win"
BOX=$native/bin/talvo-box
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-wine-requests.XXXXXX")
. "$root/tests/support/box.sh"
trap wine_box_cleanup EXIT
wine_prefix_ready >/dev/null

i686-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -static -o "$WORK/wine_cpu.exe" "$root/bench/wine_cpu.cpp" -lwinmm
printf '[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n' \
  >"$WINEPREFIX/drive_c/windows/TALVO.INI"
# The server writes the trace of every client once one asks for it.
wine_server_start wine-requests 2>"$WORK/server.trace"
box_start 19200 >/dev/null
WINEDEBUG=+server wine "$WORK/wine_cpu.exe" "$(printf 'Z:%s' "${bin//\//\\}")\\tlv32225.dll" --marked "$calls" \
  >"$WORK/program.out" 2>"$WORK/program.err" || wine_fail "the program failed"
wine_server_stop
tr -d '\r' <"$WORK/program.out"
for what in lib raw; do
  grep -q "^marked_${what}_ok=1" "$WORK/program.out" || wine_fail "the $what calls failed"
done
python3 - "$WORK/server.trace" "$calls" <<'EOF'
import re, sys

trace, calls = sys.argv[1], int(sys.argv[2])
per_call = {}
for what in ("lib", "raw"):
    thread, count = None, None
    for line in open(trace, errors="replace"):
        m = re.match(r"([0-9a-f]{4}): (\w+)\( ", line)
        if not m:
            continue
        if m.group(2) == "create_event" and f"tlv.marked.{what}.begin" in line:
            thread, count = m.group(1), 0
        elif thread == m.group(1) and m.group(2) == "create_event" and f"tlv.marked.{what}.end" in line:
            break
        elif thread == m.group(1):
            count += 1
    else:
        sys.exit(f"no marked {what} run in the server's trace")
    per_call[what] = count / calls
    print(f"{what}: {count} requests of the wineserver in {calls} calls, {count / calls:.2f} a call")
if per_call["lib"] > per_call["raw"] + 1:
    sys.exit(f"FAIL: the library's short call makes {per_call['lib']:.2f} requests of the wineserver, "
             f"the raw loop's {per_call['raw']:.2f} (at most one more allowed)")
print("ok: at most one request a call more than the raw loop")
EOF
