#!/usr/bin/env python3
"""TALVO_CAPTURE is read when the library opens a port, not at every call.

An application that sets the variable while it is logged in gets no capture
from the commands that follow (each only checks that its port is still in
place); the next open of the port (a new login) starts it, with that open
as the first record after the start.  Against talvo-box on a
pseudo-terminal, through the library by ctypes.

    read_at_open.py TALVO_BOX LIBRARY
"""

import ctypes
import json
import os
import subprocess
import sys
import tempfile


def child(library, capture):
    """The application: logged in, it sets the variable, calls, logs in
    again; the capture is complete once this process has unloaded the
    library."""
    lib = ctypes.CDLL(library)
    if lib.Login(1) != 1:
        sys.exit(f"Login failed with {lib.GetLastTalvoError()}")
    os.environ["TALVO_CAPTURE"] = capture  # putenv: the library's getenv sees it
    for v in (200, 150, 100):
        if lib.SetOutputVoltage(v) != 1:
            sys.exit(f"SetOutputVoltage {v} failed with {lib.GetLastTalvoError()}")
    print(f"after-commands={int(os.path.exists(capture))}")
    lib.Logout()
    if lib.Login(1) != 1 or lib.SetOutputVoltage(120) != 1:
        sys.exit(f"the second login's calls failed with {lib.GetLastTalvoError()}")
    lib.Logout()


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return 0
    box_program, library = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="tlv-capture-open-")
    link = os.path.join(work, "box")
    os.makedirs(os.path.join(work, "config", "talvo"))
    with open(os.path.join(work, "config", "talvo", "TALVO.INI"), "w") as f:
        f.write(f"[Settings]\nCOMPort=COM1\nBaudrate=19200\nSwPort=NONE\nDorvaneSwitch=NONE\n[Ports]\nCOM1={link}\n")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
    env.pop("TALVO_CAPTURE", None)
    box = subprocess.Popen([box_program, "--link", link], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    failures = []
    try:
        if not box.stdout.readline().startswith(b"ready "):
            print("talvo-box did not start")
            return 1
        capture = os.path.join(work, "capture.jsonl")
        r = subprocess.run([sys.executable, __file__, "--child", library, capture], env=env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            print(f"the application failed: {r.stdout}{r.stderr}")
            return 1
        if "after-commands=0" not in r.stdout:
            failures.append("the commands after the variable was set started a capture: each read the "
                            "environment, though none opened the port")
        if not os.path.exists(capture):
            failures.append("the login after the variable was set started no capture")
        else:
            with open(capture) as f:
                records = [json.loads(line) for line in f if line.strip()]
            types = [r.get("type") for r in records]
            if not types or types[0] != "start":
                failures.append(f"the capture does not begin with its start: {types[:4]}")
            elif len(types) < 2 or types[1] != "open" or records[1].get("ok") != 1:
                failures.append(f"the login's open is not the first record after the start: {records[:3]}")
            if "write" not in types:
                failures.append(f"the second login's frames are not in the capture: {types}")
    finally:
        box.terminate()
        box.wait()
        subprocess.run(["rm", "-rf", work])
    for f in failures:
        print(f)
    if not failures:
        print("TALVO_CAPTURE read at the port's open, not at each call")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
