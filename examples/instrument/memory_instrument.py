"""An example hearing instrument for the box emulator, with a small bit
protocol of its own over the box's data transfers: the way to start
writing a model of your own instrument (docs/instrument.md).

The instrument keeps its fitting in two places: working registers (RAM,
lost when its supply goes off) and a non-volatile memory that the RAM is
loaded from at every power-up.  Each data transfer carries one command,
bytes most significant bit first:

    0x57 ADDR N DATA...   write N bytes into the working registers at ADDR;
                          answers one byte 0x06 (0x15 when it does not fit)
    0x52 ADDR N           read N bytes of the working registers at ADDR
    0x43                  commit: the working registers into the
                          non-volatile memory; answers 0x06

It answers 300 us after the box's last bit, only while its supply is on,
and draws 900 uA while it is on (the box measures it).

As a model program for any box (talvo-box, talvo-box.exe):

    talvo-box --link /tmp/COM1 --instrument \
        'python3 -m talvo.run_instrument examples/instrument/memory_instrument.py:MemoryInstrument'
"""

from typing import List, Optional, Tuple

from talvo.instrument import Answer, Instrument, Transfer

SIZE = 32
WRITE, READ, COMMIT = 0x57, 0x52, 0x43
ACK, NAK = 0x06, 0x15
DELAY_US = 300
CURRENT_UA = 900


class MemoryInstrument(Instrument):
    def __init__(self) -> None:
        self.nvm = bytearray(b"\xff" * SIZE)  # as it leaves the factory
        self.ram = bytearray(self.nvm)
        self.powered = False
        # What it heard, for a test to look at: ("power", on) and the commands
        # it decoded, ("write", addr, data), ("read", addr, n), ("commit",).
        self.log: List[Tuple[object, ...]] = []

    def power(self, socket: int, on: bool, t_us: int) -> None:
        self.powered = on
        self.ram = bytearray(self.nvm) if on else bytearray(SIZE)
        self.log.append(("power", on))

    def measure(self, socket: int, what: str, box_value: int, t_us: int) -> Optional[int]:
        if what == "supply_current":
            return CURRENT_UA if self.powered else 0
        return None

    def transfer(self, t: Transfer) -> Optional[Answer]:
        if not self.powered or t.sent is None:
            return None
        frame = t.sent_bytes
        if not frame:
            return None
        reply = self.command(frame)
        if reply is None or t.awaited is None:
            return None
        return Answer.of_bytes(reply, DELAY_US)

    def command(self, frame: bytes) -> Optional[bytes]:
        op = frame[0]
        if op == WRITE and len(frame) >= 3:
            addr, n, data = frame[1], frame[2], frame[3:]
            if len(data) != n or addr + n > SIZE:
                return bytes([NAK])
            self.ram[addr:addr + n] = data
            self.log.append(("write", addr, bytes(data)))
            return bytes([ACK])
        if op == READ and len(frame) == 3:
            addr, n = frame[1], frame[2]
            self.log.append(("read", addr, n))
            return bytes(self.ram[addr:addr + n]) if addr + n <= SIZE else bytes([NAK])
        if op == COMMIT and len(frame) == 1:
            self.nvm[:] = self.ram
            self.log.append(("commit",))
            return bytes([ACK])
        return None  # not a command it knows: it stays silent
