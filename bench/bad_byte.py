#!/usr/bin/env python3
"""How a session recovers from one bad byte on the line.

A proxy on two pseudo-terminals sits between the library and talvo-box and
spoils one byte once the session is running: it drops it, flips its bits or
inserts a byte after it, from the PC to the box or back; or it holds one
reply back past the reply time-out ("late"); or the box sends stray bytes
after each reply ("stray", whose calls read back to back: the status, then
the value set before).  The calls after the fault are counted as
failed (result 0) or wrong (result 1 with a value that is not the one set).

    bench/bad_byte.py --library build/lib/libtlv32225.so --box build/bin/talvo-box
    bench/bad_byte.py ... --box-args "--frame-gap-ms 100" --calls 100 --log

Each case runs in a process of its own (the library reads its settings once).
Prints one line per case: "<case> failed=F wrong=W of N calls"; the calls
alternate between setting a supply value and reading it back.

The case "soak" spoils the line at random for the whole run instead: each
byte in either direction is dropped, flipped or followed by an inserted one
with probability --byte-fault (0.1 % by default), and a reply is held back
450 ms with probability --late (0.5 %); --seed makes the run repeatable and
--rfc2217 puts Debian's ser2net between the library and the proxy, so that
the library reaches the line by RFC 2217 on loopback:

    bench/bad_byte.py ... --cases soak --calls 100000 --seed 1 [--log] [--rfc2217]
"""

import argparse
import ctypes
import os
import random
import select
import socket
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

FAULTS = ["drop", "flip", "insert"]
DIRECTIONS = ["pc-box", "box-pc"]


class Proxy(threading.Thread):
    """Relays bytes between the PC's pseudo-terminal (master end `pc`) and
    the box's slave end `box`, and spoils the first byte in direction
    `direction` once armed."""

    def __init__(self, pc, box, fault, direction, soak=None):
        super().__init__(daemon=True)
        self.pc, self.box, self.fault, self.direction = pc, box, fault, direction
        self.armed = threading.Event()
        self.done = False
        self.stop = False
        self.held = None  # a reply held back: (bytes, release time)
        self.soak = soak  # (random generator, byte fault probability, late probability)

    def _speed(self):
        # The box judges bytes by the rate of its slave end: keep it at the PC's.
        try:
            pc_attr = termios.tcgetattr(self.pc)
            box_attr = termios.tcgetattr(self.box)
            if box_attr[4] != pc_attr[4] or box_attr[5] != pc_attr[5]:
                box_attr[4], box_attr[5] = pc_attr[4], pc_attr[5]
                termios.tcsetattr(self.box, termios.TCSANOW, box_attr)
        except termios.error:
            pass

    def _random_spoil(self, data, direction):
        rng, p_byte, p_late = self.soak
        out = bytearray()
        for b in data:
            x = rng.random()
            if x < p_byte / 3:
                continue  # dropped
            if x < 2 * p_byte / 3:
                out.append(b ^ (1 << rng.randrange(8)))  # one bit flipped
                continue
            out.append(b)
            if x < p_byte:
                out.append(rng.randrange(256))  # a byte inserted after it
        if direction == "box-pc" and out and rng.random() < p_late:
            self.held = (bytes(out), time.monotonic() + 0.45)
            return b""
        return bytes(out)

    def _spoil(self, data, direction):
        if self.soak is not None:
            if not self.armed.is_set() or not data:
                return data
            if direction == "box-pc" and self.held:
                # Bytes behind a reply held back stay behind it.
                self.held = (self.held[0] + data, self.held[1])
                return b""
            return self._random_spoil(data, direction)
        if self.done or not self.armed.is_set() or direction != self.direction or not data:
            return data
        self.done = True
        if self.fault == "drop":
            return data[1:]
        if self.fault == "flip":
            return bytes([data[0] ^ 0xFF]) + data[1:]
        if self.fault == "insert":
            return data[:1] + b"\x55" + data[1:]
        if self.fault == "late":
            self.held = (data, time.monotonic() + 0.45)
            return b""
        return data

    def run(self):
        while not self.stop:
            timeout = 0.05
            if self.held:
                timeout = max(0.0, min(timeout, self.held[1] - time.monotonic()))
            r, _, _ = select.select([self.pc, self.box], [], [], timeout)
            if self.held and time.monotonic() >= self.held[1]:
                os.write(self.pc, self.held[0])
                self.held = None
            for fd in r:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if fd == self.pc:
                    self._speed()
                    data = self._spoil(data, "pc-box")
                    if data:
                        os.write(self.box, data)
                else:
                    data = self._spoil(data, "box-pc")
                    if data:
                        os.write(self.pc, data)


def run_case(args):
    folder = tempfile.mkdtemp(prefix="talvo-bench-")
    ser2net = None
    box_link = os.path.join(folder, "BOX")
    box = subprocess.Popen([args.box, "--link", box_link] + args.box_args.split(),
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = box.stdout.readline().decode().split()
        box_dev = line[2]
        box_fd = os.open(box_dev, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(box_fd)
        attr = termios.tcgetattr(box_fd)
        attr[4] = attr[5] = termios.B19200
        termios.tcsetattr(box_fd, termios.TCSANOW, attr)
        pc_master, pc_slave = os.openpty()
        pc_name = os.ttyname(pc_slave)
        tty.setraw(pc_slave)
        os.close(pc_slave)  # the library opens it by name
        config = os.path.join(folder, "config", "talvo")
        os.makedirs(config)
        with open(os.path.join(config, "TALVO.INI"), "w", newline="") as f:
            lines = ["[Settings]", "LanguageWIN=TALVOWIN.UK", "COMPort=COM1", "SwPort=NONE",
                     "DorvaneSwitch=NONE", "Baudrate=19200"]
            if args.log:
                lines += ["DXLOG=" + os.path.join(folder, "dx.log"), "HEXLOG=1", "DELAYEDLOG=0"]
            lines += ["[Ports]", "COM1=" + pc_name]
            f.write("\r\n".join(lines) + "\r\n")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(folder, "config")

        if args.rfc2217:
            # ser2net serves the PC's end of the proxy; the library reaches it by RFC 2217.
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            conf = os.path.join(folder, "ser2net.yaml")
            with open(conf, "w") as f:
                f.write("connection: &box\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,19200n81,local\n" % (port, pc_name))
            ser2net = subprocess.Popen(["ser2net", "-n", "-u", "-c", conf, "-P", os.path.join(folder, "pid")])
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.1)
            with open(os.path.join(config, "TALVO.INI"), "r", newline="") as f:
                text = f.read().replace("COM1=" + pc_name, "COM1=rfc2217://127.0.0.1:%d" % port)
            with open(os.path.join(config, "TALVO.INI"), "w", newline="") as f:
                f.write(text)

        if args.case == "stray":
            # Stray bytes come from the box itself: no proxy between.
            os.close(box_fd)
            with open(os.path.join(config, "TALVO.INI"), "r", newline="") as f:
                text = f.read().replace("COM1=" + pc_name, "COM1=" + box_link)
            with open(os.path.join(config, "TALVO.INI"), "w", newline="") as f:
                f.write(text)
        soak = (random.Random(args.seed), args.byte_fault, args.late) if args.case == "soak" else None
        proxy = Proxy(pc_master, box_fd, args.case_fault, args.case_dir, soak)
        if args.case != "stray":
            proxy.start()
        lib = ctypes.CDLL(args.library)
        if lib.Login(1) != 1:
            print("%s login failed: %d" % (args.case, lib.GetLastTalvoError()))
            return 1
        value = ctypes.c_ubyte()
        failed = wrong = 0
        state = {"box": None}  # the value the box holds, when known

        status = ctypes.c_int()

        def read_back(i):
            # Reads only, back to back: the box's status, then the value set before.
            if i % 2 == 0:
                status.value = 77
                if lib.GetSystemStatus(ctypes.byref(status)) != 1:
                    return "failed"
                return "ok" if status.value == 1 else "wrong"
            value.value = 77
            if lib.GetProgrammableVoltageSupply(ctypes.byref(value)) != 1:
                return "failed"
            return "ok" if value.value in state["box"] else "wrong"

        def call(i):
            if args.case == "stray" and i >= 10:
                return read_back(i)
            # Even calls set a value, odd calls read it back.
            v = 10 + (i // 2) % 200
            if i % 2 == 0:
                ok = lib.SetProgrammableVoltageSupply(v) == 1
                # A failed set may or may not have reached the box.
                state["box"] = {v} if ok else {v} | (state["box"] or set())
                return "ok" if ok else "failed"
            if lib.GetProgrammableVoltageSupply(ctypes.byref(value)) != 1:
                return "failed"
            return "ok" if state["box"] is None or value.value in state["box"] else "wrong"

        for i in range(10):
            call(i)
        proxy.armed.set()
        for i in range(args.calls):
            if args.pause_ms:
                time.sleep(args.pause_ms / 1000)
            r = call(i)
            if r == "failed":
                failed += 1
            elif r == "wrong":
                wrong += 1
        lib.Logout()
        proxy.stop = True
        name = args.case + (" rfc2217" if args.rfc2217 else "") + (" log" if args.log else "")
        print("%-14s failed=%d wrong=%d of %d calls" % (name, failed, wrong, args.calls))
        return 1 if wrong and args.require_no_wrong else 0
    finally:
        if ser2net is not None:
            ser2net.terminate()
            ser2net.wait()
        box.terminate()
        box.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--library", required=True)
    p.add_argument("--box", required=True)
    p.add_argument("--box-args", default="")
    p.add_argument("--calls", type=int, default=100, help="calls after the fault (default 100)")
    p.add_argument("--log", action="store_true", help="with the diagnostic log on")
    p.add_argument("--pause-ms", type=float, default=0, help="the application's pause between calls")
    p.add_argument("--cases", default="", help="comma-separated cases (default: all)")
    p.add_argument("--seed", type=int, default=1, help="the soak's random seed")
    p.add_argument("--byte-fault", type=float, default=0.001, help="the soak's fault rate per byte")
    p.add_argument("--late", type=float, default=0.005, help="the soak's rate of replies 450 ms late")
    p.add_argument("--rfc2217", action="store_true", help="the library reaches the line through ser2net")
    p.add_argument("--require-no-wrong", action="store_true", help="exit 1 when any result was wrong")
    p.add_argument("--case", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.case:
        if args.case in ("late", "stray", "soak"):
            args.case_fault, args.case_dir = args.case, "box-pc"
        else:
            args.case_fault, args.case_dir = args.case.split(":")
        return run_case(args)
    cases = ["%s:%s" % (f, d) for d in DIRECTIONS for f in FAULTS] + ["late", "stray"]
    if args.cases:
        cases = args.cases.split(",")
    rc = 0
    for c in cases:
        extra = ["--box-args=" + args.box_args + (" --stray 0x44,0x01,0x45" if c == "stray" else "")]
        cmd = [sys.executable, __file__, "--library", args.library, "--box", args.box, "--calls",
               str(args.calls), "--pause-ms", str(args.pause_ms), "--case", c, "--seed", str(args.seed),
               "--byte-fault", str(args.byte_fault), "--late", str(args.late)] + extra + \
              (["--log"] if args.log else []) + (["--rfc2217"] if args.rfc2217 else []) + \
              (["--require-no-wrong"] if args.require_no_wrong else [])
        rc |= subprocess.call(cmd)
    return rc


if __name__ == "__main__":
    sys.exit(main())
