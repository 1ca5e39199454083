#!/usr/bin/env python3
"""The server going away in the middle of a command, against the same over
a pseudo-terminal: the command ends with the same code after the same time,
the next one fails at once with 202, and once the box is back (on the same
address) the next command works without a new login.

    mid_command_test.py TALVO_BOX LIBRARY
"""
import ctypes
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, failures

BOX, LIBRARY = sys.argv[1], sys.argv[2]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(mode, work):
    """One library process: login, a command whose reply is 300 ms late
    with the box gone after 100 ms, the next command, the box back, the
    next.  Prints what it saw; the library is loaded fresh in a child so
    that each way starts from nothing."""
    child = r'''
import ctypes, os, subprocess, sys, threading, time, json
box, library, mode, work, port = sys.argv[1:6]
os.makedirs(work + "/cfg/talvo", exist_ok=True)
where = ["--listen", "127.0.0.1:" + port] if mode == "network" else ["--link", work + "/com1"]
def start():
    p = subprocess.Popen([box] + where + ["--extra-delay-ms", "300", "--target", "162"], stdout=subprocess.PIPE,
                         text=True)
    p.stdout.readline()
    return p
p = start()
dev = "rfc2217://127.0.0.1:" + port if mode == "network" else work + "/com1"
open(work + "/cfg/talvo/TALVO.INI", "w").write("[Settings]\nCOMPort=COM1\nBaudrate=19200\n[Ports]\nCOM1=%s\n" % dev)
os.environ["XDG_CONFIG_HOME"] = work + "/cfg"
L = ctypes.CDLL(library)
out = {"login": L.Login(1)}
threading.Timer(0.1, p.terminate).start()
buf = ctypes.create_string_buffer(8)
t = time.monotonic(); r = L.GetSelfTestStatus(buf)
out["mid"] = [r, L.GetLastTalvoError(), (time.monotonic() - t) * 1000]
p.wait()
status = ctypes.c_int()
t = time.monotonic(); r = L.GetSystemStatus(ctypes.byref(status))
out["gone"] = [r, L.GetLastTalvoError(), (time.monotonic() - t) * 1000]
p = start()
t = time.monotonic(); r = L.GetSystemStatus(ctypes.byref(status))
out["back"] = [r, L.GetLastTalvoError(), (time.monotonic() - t) * 1000]
L.Logout()
p.terminate(); p.wait()
print(json.dumps(out))
'''
    r = subprocess.run([sys.executable, "-c", child, BOX, LIBRARY, mode, work, str(free_port())],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
        return None
    import json
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    work = tempfile.mkdtemp(prefix="tlv-mid.")
    pty = run("pty", work + "/pty")
    net = run("network", work + "/net")
    check(pty is not None and net is not None and pty["login"] == 1 and net["login"] == 1, "both log in")
    if pty is None or net is None:
        return 1
    check(net["mid"][0] == pty["mid"][0] == 0 and net["mid"][1] == pty["mid"][1],
          "the command under way fails with the same code (%d over the pseudo-terminal, %d over RFC 2217)"
          % (pty["mid"][1], net["mid"][1]))
    check(abs(net["mid"][2] - pty["mid"][2]) < 60,
          "after the same time (%.0f ms against %.0f ms)" % (net["mid"][2], pty["mid"][2]))
    check(net["gone"][:2] == [0, 202] and pty["gone"][:2] == [0, 202] and net["gone"][2] < 100,
          "the next command fails at once with 202 (%.0f ms)" % net["gone"][2])
    check(net["back"][0] == 1 and pty["back"][0] == 1,
          "with the box back the next command works, without a new login (%.0f ms)" % net["back"][2])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
