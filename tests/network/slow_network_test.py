#!/usr/bin/env python3
"""The library over a slow network: a delaying proxy of the test's own on
loopback between the talvo tool and talvo-box --listen.  With a delay that
fits the reply time-outs everything works as on a serial line, bytes 0xFF
included both ways (a bitstream full of them, a user id made of them); with
a delay beyond them the box "does not answer in time", as a silent line.
And the tool's view of network ports: `talvo ports` lists them, and a
failed open names the server, not a missing device.

    slow_network_test.py TALVO_BOX TALVO
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, failures


class DelayingProxy:
    """Forwards one connection at a time to target, each chunk delayed by
    delay_s in either direction, order kept."""

    def __init__(self, target, delay_s):
        self.target, self.delay_s = target, delay_s
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            for a, b in ((client, server), (server, client)):
                a.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, src, dst):
        cond = threading.Condition()
        queue = []
        done = [False]

        def sender():
            while True:
                with cond:
                    while not queue and not done[0]:
                        cond.wait()
                    if not queue:
                        break
                    due, data = queue.pop(0)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    dst.sendall(data)
                except OSError:
                    break
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=sender, daemon=True).start()
        while True:
            try:
                data = src.recv(4096)
            except OSError:
                data = b""
            with cond:
                if data:
                    queue.append((time.monotonic() + self.delay_s, data))
                else:
                    done[0] = True
                cond.notify()
            if not data:
                return


def talvo(tool, config, port, *args, stdin=None):
    folder = os.path.join(config, "talvo")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "TALVO.INI"), "w") as f:
        f.write("[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\n[Ports]\r\nCOM1=rfc2217://127.0.0.1:%d\r\n" % port)
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    # The box serves one client at a time: the close of the previous run
    # has to have come through the proxy's delay first.
    time.sleep(0.7)
    start = time.monotonic()
    r = subprocess.run([tool] + list(args), env=env, input=stdin, capture_output=True, text=True, timeout=60)
    return r, (time.monotonic() - start) * 1000


def main():
    box_path, tool = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="tlv-slow.")
    log = os.path.join(work, "box.log")
    box = subprocess.Popen([box_path, b"--listen", b"127.0.0.1:0", b"--log", log.encode(), b"--user-id",
                            b"\xff\xff\xff\xff\xff\xff"], stdout=subprocess.PIPE, text=True)
    try:
        ready = box.stdout.readline().split()
        box_port = int(ready[1].rsplit(":", 1)[1])
        direct, _ = talvo(tool, os.path.join(work, "direct"), box_port, "info")
        check(direct.returncode == 0, "talvo info straight to the box")

        slow = DelayingProxy(("127.0.0.1", box_port), 0.040)
        r, ms = talvo(tool, os.path.join(work, "slow"), slow.port, "info")
        check(r.returncode == 0 and r.stdout == direct.stdout,
              "talvo info through 40 ms each way gives the same answers, the user id of 0xFF bytes included "
              "(%.0f ms)" % ms)
        ones = "FF" * 32
        script = "SetPin3DataOutputBitStream 0 256 %s\nGetTalvoUserID\n" % ones
        r, ms = talvo(tool, os.path.join(work, "slow"), slow.port, "run", "-", stdin=script)
        check(r.returncode == 0, "a bitstream of 256 one-bits (32 bytes 0xFF) through 40 ms each way (%.0f ms): %s"
              % (ms, (r.stdout + r.stderr).strip().splitlines()[-1:] if (r.stdout + r.stderr).strip() else ""))
        with open(log) as f:
            frames = f.read()
        # Its checksum and length hold only if every 0xFF came through once.
        check("SetPin3DataOutputBitStream 0x0000 0x0100 [32 bytes]  -> A" in frames,
              "the box received the frame whole (32 bytes, checksum right) and acknowledged it")

        r, _ = talvo(tool, os.path.join(work, "slow"), slow.port, "ports")
        check(r.returncode == 0 and ("COM1=rfc2217://127.0.0.1:%d  (RFC 2217)" % slow.port) in r.stdout,
              "talvo ports lists the network port")
        r, _ = talvo(tool, os.path.join(work, "slow"), slow.port, "ports", "--json")
        check(r.returncode == 0 and json.loads(r.stdout).get("networkPorts", {}).get("COM1") ==
              "rfc2217://127.0.0.1:%d" % slow.port, "talvo ports --json has it under networkPorts")
        nobody = socket.socket()
        nobody.bind(("127.0.0.1", 0))
        free_port = nobody.getsockname()[1]
        nobody.close()
        r, ms = talvo(tool, os.path.join(work, "nobody"), free_port, "info")
        check(r.returncode != 0 and "error 202" in r.stderr and "a network port" in r.stderr and ms < 3000,
              "with no server there: 202 at once, and the tool says it is a network port (%.0f ms)" % ms)

        far = DelayingProxy(("127.0.0.1", box_port), 0.300)
        r, ms = talvo(tool, os.path.join(work, "far"), far.port, "info")
        check(r.returncode != 0 and "error 200" in r.stderr,
              "through 300 ms each way the replies come too late: error 200 (%.0f ms): %s"
              % (ms, r.stderr.strip().splitlines()[:1]))
    finally:
        box.terminate()
        box.wait(timeout=5)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
