#!/usr/bin/env python3
"""Time per call of a short command (GetSystemStatus) on the emulator, from
Python through a Session against the same call from C (bench/call_time.c):

    cmake --build build --target bench_call
    python3 python/bench_ratio.py [build] [CALLS] [ROUNDS]

The library, the emulator and bench_call come from the build folder given
(default build/).  C and Python take turns, ROUNDS times (default 5), each
with CALLS calls (default 500); the figures are the fastest round of each,
which a loaded machine disturbs least (the box and the wire take almost all
of the time, and their scheduling varies by more than the package costs)."""

import ctypes
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 500
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
os.environ.setdefault("TALVO_LIBRARY", os.path.join(build, "lib", "libtlv32225.so"))
os.environ.setdefault("TALVO_BOX", os.path.join(build, "bin", "talvo-box"))
sys.path.insert(0, HERE)

import talvo  # noqa: E402


def per_call(f):
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls * 1e6


c_runs, py_runs, raw_runs = [], [], []
with talvo.emulator.start() as emu:
    for _ in range(rounds):
        c_runs.append(float(subprocess.run([os.path.join(build, "bin", "bench_call"), str(calls)], check=True,
                                           capture_output=True, text=True).stdout))
        with talvo.Session(port=emu.port) as box:
            box.get_system_status()
            py_runs.append(per_call(box.get_system_status))
            raw = talvo.library().dll.GetSystemStatus
            status = ctypes.c_int()
            raw_runs.append(per_call(lambda: raw(ctypes.byref(status))))
    with talvo.Session(port=emu.port) as box:
        # The package's own cost, on a call that does not reach the box.
        layer_us = per_call(box.any_logged_in)
        bare_us = per_call(talvo.library().dll.AnyLoggedIn)
c_us, py_us, raw_us = min(c_runs), min(py_runs), min(raw_runs)

print("GetSystemStatus, %d rounds of %d calls at 19200 baud on the emulator (the fastest round):" % (rounds, calls))
print("  C                      %8.1f us a call" % c_us)
print("  Python, Session method %8.1f us a call   ratio %.3f" % (py_us, py_us / c_us))
print("  Python, bare ctypes    %8.1f us a call   ratio %.3f" % (raw_us, raw_us / c_us))
print("AnyLoggedIn (no box traffic): %.1f us through the package, %.1f us bare ctypes" % (layer_us, bare_us))
