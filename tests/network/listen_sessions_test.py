#!/usr/bin/env python3
"""talvo-box --listen serves one client after another, each from a fresh line.

    listen_sessions_test.py TALVO_BOX

- A client that sent thousands of frames and left leaves nothing behind:
  the next client's ping is answered at once, not after the backlog.
- A client that sends nothing is let go after the idle limit, and the one
  turned away meanwhile is served when it comes again."""
import socket
import subprocess
import sys
import time

from checks import check, failures

PING = bytes([0xA5, 0xA5])


def start(*args):
    p = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:0"] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    url = p.stdout.readline().split()[1]
    return p, int(url.rsplit(":", 1)[1])


def stop(p):
    p.terminate()
    return p.communicate(timeout=5)[1]


def answer_within(s, seconds, want=b"A"):
    """Seconds until the bytes seen since the call end with want, None when they do not."""
    s.settimeout(0.02)
    data, t0 = b"", time.monotonic()
    while time.monotonic() - t0 < seconds:
        try:
            d = s.recv(4096)
        except socket.timeout:
            continue
        if not d:
            return None
        data += d
        if data.endswith(want):
            return time.monotonic() - t0
    return None


def quiet_ping(port):
    """A fresh client's ping: seconds until its 'A' (None when none came
    within 3 s), and whether that 'A' was all it got within 0.6 s."""
    s = socket.create_connection(("127.0.0.1", port))
    answer_within(s, 0.2, b"\x00never")  # the greeting, on RFC 2217
    s.sendall(PING)
    s.settimeout(0.02)
    data, t0, t = b"", time.monotonic(), None
    while time.monotonic() - t0 < (0.6 if t is not None else 3):
        try:
            d = s.recv(4096)
        except socket.timeout:
            continue
        if not d:
            break
        data += d
        if t is None and b"A" in data:
            t = time.monotonic() - t0
    s.close()
    return t, data == b"A"


for mode in (["--raw"], []):
    name = "raw" if mode else "RFC 2217"
    box, port = start(*mode)
    # 5000 pings in one go (about 5 s of line time at 19200 baud), and away.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PING * 5000)
    time.sleep(0.3)
    s.close()
    time.sleep(0.2)
    t, alone = quiet_ping(port)
    check(t is not None and t < 0.5 and alone,
          "%s: after a client that left 5000 frames, the next ping is answered (in %s s) and nothing else comes"
          % (name, "no" if t is None else "%.3f" % t))
    stop(box)

    # An idle client, let go after the limit; a second client meanwhile is turned away.
    box, port = start("--idle-limit", "2", *mode)
    idle = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    time.sleep(0.3)
    other = socket.create_connection(("127.0.0.1", port))
    other.settimeout(1)
    try:
        turned_away = other.recv(16) == b""
    except socket.timeout:
        turned_away = False
    other.close()
    check(turned_away, "%s: a second client is turned away while the idle one is there" % name)
    idle.settimeout(4)
    try:
        while idle.recv(4096):
            pass
        closed_after = time.monotonic() - t0
    except socket.timeout:
        closed_after = None
    idle.close()
    check(closed_after is not None and 1.9 < closed_after < 2.6,
          "%s: the idle client is let go after the limit of 2 s (%s)" % (name, closed_after))
    t, alone = quiet_ping(port)
    check(t is not None and t < 0.5 and alone, "%s: the next client is served (%s)" % (name, t))
    err = stop(box)
    check("sent nothing for 2 s" in err, "%s: the box says why it let the client go: %r" % (name, err.strip()))

# The option needs --listen, and takes whole seconds.
for args in (["--idle-limit", "5"], ["--listen", "0", "--idle-limit", "x"]):
    r = subprocess.run([sys.argv[1]] + args, capture_output=True, text=True, timeout=10)
    check(r.returncode == 2, "%s is refused (status %d)" % (" ".join(args), r.returncode))
r = subprocess.run([sys.argv[1], "--help"], capture_output=True, text=True, timeout=10)
check("--idle-limit S" in r.stdout, "--help lists --idle-limit")

print("%d failure(s)" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
