#!/usr/bin/env python3
"""talvo-box --listen as a client meets it, with plain sockets: where it
listens and what it says about it, the telnet negotiation it starts, a
ping answered in raw mode and over RFC 2217 (with the rate it was set to),
one client at a time, --settings writing its URL, addresses it refuses.

    box_listen_test.py TALVO_BOX
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

from checks import check, failures

IAC, WILL, DO, SB, SE = 255, 251, 253, 250, 240
PING = bytes([0xA5, 0xA5])


class Box:
    def __init__(self, *args):
        self.p = subprocess.Popen([sys.argv[1]] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        self.ready = self.p.stdout.readline().split()
        self.url = self.ready[1] if len(self.ready) == 2 else ""
        self.port = int(self.url.rsplit(":", 1)[1]) if self.url else 0

    def stop(self):
        self.p.terminate()
        _, err = self.p.communicate(timeout=5)
        return err


def recv_for(s, seconds):
    s.settimeout(0.05)
    data, end = b"", time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            d = s.recv(4096)
            if not d:
                break
            data += d
        except socket.timeout:
            pass
    return data


def main():
    # Loopback unless told otherwise, and nothing said about it.
    box = Box("--listen", "0")
    check(box.ready[:1] == ["ready"] and box.url.startswith("rfc2217://127.0.0.1:"),
          "--listen 0 listens on 127.0.0.1 (%s)" % box.url)
    s = socket.create_connection(("127.0.0.1", box.port))
    greeting = recv_for(s, 0.3)
    check(greeting.startswith(bytes([IAC, WILL, 0, IAC, DO, 0, IAC, DO, 44])),
          "it starts the negotiation: binary both ways, the client's COM-PORT-OPTION")
    # The client agrees and sets 9600; the box answers with the rate in effect.
    s.sendall(bytes([IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0]))
    s.sendall(bytes([IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE]))
    answer = recv_for(s, 0.3)
    check(bytes([IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE]) in answer, "SET-BAUDRATE 9600 is answered with 9600")
    s.sendall(PING)
    check(recv_for(s, 0.3) == b"", "a ping at 9600 to a box at 19200 goes unanswered")
    time.sleep(0.06)
    s.sendall(bytes([IAC, SB, 44, 1, 0, 0, 0x4B, 0x00, IAC, SE]))
    recv_for(s, 0.1)
    s.sendall(PING)
    check(recv_for(s, 0.3) == b"A", "at 19200 it is answered")
    # One client at a time: a second connection is closed at once.
    second = socket.create_connection(("127.0.0.1", box.port))
    start = time.monotonic()
    second.settimeout(2)
    try:
        closed = second.recv(10) == b""
    except ConnectionResetError:
        closed = True
    check(closed and time.monotonic() - start < 1, "a second client is turned away at once")
    second.close()
    s.sendall(PING)
    check(recv_for(s, 0.3) == b"A", "the first client is served still")
    s.close()
    err = box.stop()
    check("warning" not in err, "no warning on loopback")

    # Wider: it says so.
    box = Box("--listen", "0.0.0.0:0")
    err = box.stop()
    check(box.url.startswith("rfc2217://0.0.0.0:") and "warning" in err and "beyond this machine" in err,
          "--listen 0.0.0.0:0 warns: %s" % err.strip().splitlines()[:1])

    # IPv6 loopback, where the machine has it.
    if socket.has_ipv6:
        box = Box("--listen", "[::1]:0")
        if box.url:
            s = socket.create_connection(("::1", box.port))
            recv_for(s, 0.2)
            s.sendall(PING)
            check(box.url.startswith("rfc2217://[::1]:") and recv_for(s, 0.3) == b"A",
                  "--listen [::1]:0 serves on IPv6 loopback (%s)" % box.url)
            s.close()
        box.stop()

    # Raw TCP: bytes only, no negotiation.
    box = Box("--listen", "127.0.0.1:0", "--raw")
    s = socket.create_connection(("127.0.0.1", box.port))
    s.sendall(PING)
    check(box.url.startswith("tcp://") and recv_for(s, 0.3) == b"A", "--raw: no negotiation, the ping answered")
    s.close()
    box.stop()

    # --settings writes the URL it listens at.
    folder = tempfile.mkdtemp(prefix="tlv-listen.")
    ini = os.path.join(folder, "TALVO.INI")
    with open(ini, "w") as f:
        f.write("[Settings]\nCOMPort=COM2\n")
    box = Box("--listen", "0", "--settings", ini, "--com", "COM2")
    with open(ini) as f:
        text = f.read()
    check("COM2=%s" % box.url in text and "COMPort=COM2" in text, "--settings writes COM2=URL, the rest stays")
    box.stop()

    for bad in ("127.0.0.1:70000", "host:", "[::1", "--raw-only"):
        r = subprocess.run([sys.argv[1], "--listen", bad], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and not r.stdout.startswith("ready"), "--listen %s is refused (status %d)"
              % (bad, r.returncode))
    r = subprocess.run([sys.argv[1], "--raw", "--link", os.path.join(folder, "x")], capture_output=True, text=True,
                       timeout=10)
    check(r.returncode == 2, "--raw without --listen is refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
