#!/usr/bin/env python3
"""talvo.parallel.run against the tool's runner: the same 20 calls on N
boxes at once (each a talvo-box on a pseudo-terminal answering 80 ms late),
the wall time of each, the best of --runs.  Run it under taskset to see it
on few cores.  Prints key=value lines for scripts/bench.

    PYTHONPATH=python TALVO_LIBRARY=build/lib/libtlv32225.so \\
        bench/parallel_boxes.py --bin build/bin --boxes 64 [--runs 3] [--delay-ms 80]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import talvo.parallel


def program(box):
    for _ in range(10):
        box.set_output_voltage(200)
        box.get_measured_io_voltage_value()
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--boxes", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--delay-ms", type=int, default=80)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tlvbench-parallel-")
    os.makedirs(os.path.join(work, "config", "talvo"))
    open(os.path.join(work, "config", "talvo", "TALVO.INI"), "w").close()
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    boxes = []
    try:
        links = []
        for i in range(a.boxes):
            link = os.path.join(work, "box%d" % (i + 1))
            boxes.append(subprocess.Popen([os.path.join(a.bin, "talvo-box"), "--link", link, "--extra-delay-ms",
                                           str(a.delay_ms)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
            links.append(link)
        for b in boxes:
            if not b.stdout.readline().startswith(b"ready "):
                sys.exit("a box did not start")
        with open(os.path.join(work, "script.txt"), "w") as f:
            f.write("SetOutputVoltage 200\nGetMeasuredIOVoltageValue\n" * 10)
        best_py = best_tool = None
        failed_py = failed_tool = 0
        for _ in range(a.runs):
            t0 = time.monotonic()
            results = talvo.parallel.run(links, program)
            ms = (time.monotonic() - t0) * 1000
            failed_py = sum(1 for r in results if r is not True)
            best_py = ms if best_py is None else min(best_py, ms)
            t0 = time.monotonic()
            r = subprocess.run([os.path.join(a.bin, "talvo"), "--json", "run", "--boxes", ",".join(links),
                                os.path.join(work, "script.txt")], capture_output=True, text=True)
            ms = (time.monotonic() - t0) * 1000
            failed_tool = json.loads(r.stdout)["failed"]
            best_tool = ms if best_tool is None else min(best_tool, ms)
        print("parallel_%d_python_ms=%.0f" % (a.boxes, best_py))
        print("parallel_%d_tool_ms=%.0f" % (a.boxes, best_tool))
        print("parallel_%d_failed=%d" % (a.boxes, failed_py + failed_tool))
    finally:
        for b in boxes:
            b.terminate()
        for b in boxes:
            b.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
