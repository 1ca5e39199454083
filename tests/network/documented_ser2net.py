#!/usr/bin/env python3
"""The ser2net configuration the documentation gives, as a lab would use it.

The `ser2net.yaml` lines of docs/ports.md (and the README's copy, which must
say the same) are run as they stand - only the device becomes talvo-box's
pseudo-terminal and the TCP port a free one on loopback - and the library's
time per call through them at 19200 baud is held against the same calls on
the pseudo-terminal itself: a configuration that lets ser2net wait before it
forwards the box's bytes (its default character delay) or leaves Nagle's
algorithm on costs every call a multiple of the line's time.

    documented_ser2net.py SOURCE_DIR TALVO_BOX LIBRARY
"""

import ctypes
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 1.10  # through ser2net against the pseudo-terminal, each command
CALLS = 60
ROUNDS = 3


def block_after(text, marker):
    """The first indented block after the line that holds marker."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if marker in line:
            break
    else:
        sys.exit(f"no line with {marker!r}")
    block = []
    for line in lines[i + 1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line.strip():
            break
    return "\n".join(block).strip("\n") + "\n"


def child(library, calls):
    """In a process of its own (the library reads its settings once): the
    median time of each command, in microseconds."""
    lib = ctypes.CDLL(library)
    if lib.Login(1) != 1:
        sys.exit(f"Login failed with {lib.GetLastTalvoError()}")
    out = ctypes.c_int()
    commands = {
        "SetOutputVoltage": lambda i: lib.SetOutputVoltage(200 + i % 20),
        "GetProgrammableVoltageSupply": lambda i: lib.GetProgrammableVoltageSupply(ctypes.byref(out)),
    }
    for name, call in commands.items():
        for i in range(5):
            call(i)
        times = []
        for i in range(calls):
            t0 = time.perf_counter_ns()
            if call(i) != 1:
                sys.exit(f"{name} failed with {lib.GetLastTalvoError()}")
            times.append((time.perf_counter_ns() - t0) / 1000)
        print(f"{name} {statistics.median(times):.0f}")
    lib.Logout()


def measure(library, config, port_value):
    os.makedirs(os.path.join(config, "talvo"), exist_ok=True)
    with open(os.path.join(config, "talvo", "TALVO.INI"), "w") as f:
        f.write(f"[Settings]\nCOMPort=COM1\nBaudrate=19200\nSwPort=NONE\nDorvaneSwitch=NONE\n[Ports]\nCOM1={port_value}\n")
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    env.pop("TALVO_CAPTURE", None)
    r = subprocess.run([sys.executable, __file__, "--child", library, str(CALLS)], env=env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f"the calls through {port_value} failed: {r.stdout}{r.stderr}")
    return {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines())}


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return 0
    source, box_program, library = sys.argv[1:4]
    docs = block_after(open(os.path.join(source, "docs", "ports.md")).read(), "### A lab's ser2net line")
    readme = block_after(open(os.path.join(source, "README.md")).read(), "A lab's `ser2net.yaml` line:")
    if docs != readme:
        print(f"the README's ser2net.yaml differs from docs/ports.md's:\n{readme}\n---\n{docs}")
        return 1
    work = tempfile.mkdtemp(prefix="tlv-ser2net-doc-")
    link = os.path.join(work, "box")
    box = subprocess.Popen([box_program, "--link", link, "--rate", "19200"], stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
    ser2net = None
    try:
        if not box.stdout.readline().startswith(b"ready "):
            print("talvo-box did not start")
            return 1
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # The documented lines with the box's device and a free port on
        # loopback; everything else as written.
        conf = re.sub(r"serialdev,[^,\s]+,", f"serialdev,{link},", docs)
        conf, n = re.subn(r"(accepter: .*?\btcp(?:\([^)]*\))?),(?:[0-9.]+,)?[0-9]+", rf"\g<1>,127.0.0.1,{port}", conf)
        if n != 1:
            print(f"no accepter with a TCP port in the documented lines:\n{docs}")
            return 1
        with open(os.path.join(work, "ser2net.yaml"), "w") as f:
            f.write(conf)
        ser2net = subprocess.Popen(["ser2net", "-n", "-u", "-c", os.path.join(work, "ser2net.yaml"), "-P",
                                    os.path.join(work, "ser2net.pid")], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)  # ser2net lets the probe's connection go
        config = os.path.join(work, "config")
        worst = {}
        for _ in range(ROUNDS):
            pty = measure(library, config, link)
            net = measure(library, config, f"rfc2217://127.0.0.1:{port}")
            for name in pty:
                ratio = net[name] / pty[name]
                print(f"{name}: pseudo-terminal {pty[name]:.0f} us, through ser2net {net[name]:.0f} us, "
                      f"ratio {ratio:.2f}")
                worst[name] = min(worst.get(name, ratio), ratio)
            if all(r <= LIMIT for r in worst.values()):
                break
            time.sleep(0.5)
        bad = {k: v for k, v in worst.items() if v > LIMIT}
        if bad:
            print(f"through the documented ser2net.yaml more than {LIMIT} x the pseudo-terminal's time "
                  f"(the best of {ROUNDS} rounds): {bad}\n{conf}")
            return 1
        print(f"documented ser2net.yaml: within {LIMIT} x of the pseudo-terminal ({worst})")
        return 0
    finally:
        if ser2net is not None:
            ser2net.terminate()
            ser2net.wait()
        box.terminate()
        box.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
