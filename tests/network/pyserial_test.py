#!/usr/bin/env python3
"""pySerial's RFC 2217 client (python3-serial) against talvo-box --listen:
the rate that pySerial sets is the rate the box hears it at, and the box's
answers reach it only at the box's rate - as on a serial line.

    pyserial_test.py TALVO_BOX
"""
import os
import subprocess
import sys
import time

from checks import check, failures

try:
    import serial
except ImportError:
    # The Debian package serves the system's interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("pyserial_test.py: python3-serial is not installed (scripts/install-deps)")

PING = bytes([0xA5, 0xA5])


def baud_command(index):  # SendBaudCommand: opcode 166, the rate's index, checksum
    return bytes([166, index, (166 + index) & 0xFF])


def main():
    box = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:0", "-v"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        ready = box.stdout.readline().split()
        check(len(ready) == 2 and ready[0] == "ready" and ready[1].startswith("rfc2217://127.0.0.1:"),
              "talvo-box --listen says where it listens: %s" % " ".join(ready))
        port = serial.serial_for_url(ready[1], baudrate=19200, timeout=0.3)
        try:
            port.write(PING)
            check(port.read(1) == b"A", "a ping at 19200 is answered")

            port.baudrate = 9600  # pySerial waits for the box's answer to SET-BAUDRATE
            port.reset_input_buffer()
            port.write(PING)
            check(port.read(1) == b"", "at 9600 the box, still at 19200, hears noise and stays silent")

            port.baudrate = 19200
            time.sleep(0.06)  # the box's gap time-out ends the noise
            port.write(baud_command(1))
            check(port.read(1) == b"A", "the box acknowledges the change to 9600")
            time.sleep(0.05)  # the box's new rate is in place 20 ms after the ack
            port.baudrate = 9600
            start = time.monotonic()
            port.write(PING)
            answer = port.read(1)
            ms = (time.monotonic() - start) * 1000
            check(answer == b"A", "at 9600 on both ends the ping is answered (%.1f ms)" % ms)
            # A ping and its answer are 3 bytes at 9600 baud: about 3 ms on the wire.
            check(ms >= 2.5, "the answer took its wire time at 9600 (%.1f ms)" % ms)
        finally:
            port.close()
    finally:
        box.terminate()
        _, err = box.communicate(timeout=5)
    check("SendBaudCommand" in err and "9600" in err, "the box's log shows the change and the rate")
    if failures:
        print(err, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
