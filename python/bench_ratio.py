#!/usr/bin/env python3
"""Time per call of a short command (GetSystemStatus) on the emulator, from
Python through a Session against the same call from C (bench/call_time.c):

    cmake --build build --target bench_call
    python3 python/bench_ratio.py [build] [CALLS]

The library, the emulator and bench_call come from the build folder given
(default build/)."""

import ctypes
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 500
os.environ.setdefault("TALVO_LIBRARY", os.path.join(build, "lib", "libtlv32225.so"))
os.environ.setdefault("TALVO_BOX", os.path.join(build, "bin", "talvo-box"))
sys.path.insert(0, HERE)

import talvo  # noqa: E402

with talvo.emulator.start() as emu:
    c_us = float(subprocess.run([os.path.join(build, "bin", "bench_call"), str(calls)], check=True,
                                capture_output=True, text=True).stdout)
    with talvo.Session(port=emu.port) as box:
        box.get_system_status()
        start = time.perf_counter()
        for _ in range(calls):
            box.get_system_status()
        py_us = (time.perf_counter() - start) / calls * 1e6
        raw = talvo.library().dll.GetSystemStatus
        status = ctypes.c_int()
        start = time.perf_counter()
        for _ in range(calls):
            raw(ctypes.byref(status))
        raw_us = (time.perf_counter() - start) / calls * 1e6
        # The package's own cost, on a call that does not reach the box.
        start = time.perf_counter()
        for _ in range(calls):
            box.any_logged_in()
        layer_us = (time.perf_counter() - start) / calls * 1e6
        bare = talvo.library().dll.AnyLoggedIn
        start = time.perf_counter()
        for _ in range(calls):
            bare()
        bare_us = (time.perf_counter() - start) / calls * 1e6

print("GetSystemStatus, %d calls at 19200 baud on the emulator:" % calls)
print("  C                      %8.1f us a call" % c_us)
print("  Python, Session method %8.1f us a call   ratio %.3f" % (py_us, py_us / c_us))
print("  Python, bare ctypes    %8.1f us a call   ratio %.3f" % (raw_us, raw_us / c_us))
print("AnyLoggedIn (no box traffic): %.1f us through the package, %.1f us bare ctypes" % (layer_us, bare_us))
