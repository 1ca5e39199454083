"""Instrument models for the box emulator, written in Python.

The emulated box talks to the hearing instrument of each socket through a
model (docs/instrument.md).  Subclass ``Instrument`` and override the
events the instrument cares about; every default is "no instrument there"
(no answer, nothing acknowledged, the box's own measured values)::

    class Mine(talvo.instrument.Instrument):
        def transfer(self, t):
            if t.awaited is None:
                return None
            return talvo.instrument.Answer(bits=t.sent or "", delay_us=300)

    with talvo.emulator.start(instrument=Mine()) as emu, talvo.Session(port=emu.port) as box:
        ...

The emulator serves such a model from a thread of this process, so a test
can assert on what its instrument received.  The same class runs as a
model program of its own (any box, ``talvo-box --instrument``) with
``python3 -m talvo.run_instrument FILE.py:CLASS`` (or ``serve_stdio``).
"""

import importlib.util
import json
import os
import socket
import sys
import threading
import traceback
from dataclasses import dataclass
from typing import IO, Any, Dict, List, Optional, Tuple

PROTOCOL = 1


def bits_of(data: bytes) -> str:
    """The bits of data as a "0101" text, most significant bit first."""
    return "".join(format(b, "08b") for b in data)


def bytes_of(bits: str) -> bytes:
    """The whole bytes of a "0101" text (bits beyond the last whole byte are dropped)."""
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - len(bits) % 8, 8))


@dataclass(frozen=True)
class Transfer:
    """A data transfer: ``sent`` the bits the box sent ("0101", None when it
    sent nothing), then ``awaited`` bits the box reads (None: it reads
    nothing), waiting at most ``timeout_us`` for the answer (0: no limit);
    ``bit_us`` the bit time and ``com_spec`` the opcode of the communication
    specification in force; ``t_us`` the box's clock."""

    socket: int
    t_us: int
    bit_us: int
    com_spec: int
    sent: Optional[str]
    awaited: Optional[int]
    timeout_us: int

    @property
    def sent_bytes(self) -> bytes:
        return bytes_of(self.sent or "")


@dataclass(frozen=True)
class Answer:
    """The instrument's answer: its bits ("0101"; the box reads the idle
    line, 1, beyond them) after ``delay_us``."""

    bits: str
    delay_us: int = 250

    @classmethod
    def of_bytes(cls, data: bytes, delay_us: int = 250) -> "Answer":
        return cls(bits_of(data), delay_us)


@dataclass(frozen=True)
class IicRequest:
    """One IIC transaction at 7-bit ``device``: ``op`` "write" with
    ``data`` (its first ``address_bytes`` bytes the memory address), or
    "read" of ``count`` bytes; ``t_us`` its start, ``stop_us`` its stop."""

    socket: int
    t_us: int
    stop_us: int
    device: int
    op: str
    data: bytes
    address_bytes: int
    count: int


@dataclass(frozen=True)
class IicReply:
    """``ack``: bytes acknowledged, the device address first (0: nobody
    answered; fewer than 1 + len(data) on a write: a byte was refused);
    ``data`` the bytes read; ``stretch_us`` how long the device holds the
    clock before the stop completes."""

    ack: int
    data: bytes = b""
    stretch_us: int = 0


@dataclass(frozen=True)
class Bitstream:
    """A bitstream the box was given for ``pin`` ("data": the data line of
    the transfers, SetOutputBitStream; "pin3", "pin4": the pin senders):
    ``bits`` ("0101", first bit first), ``timing`` for a timing-data
    bitstream, ``div1`` for the Div1 senders, ``op`` the command's opcode
    and ``header`` its header values (b1 w1 w2 b2, or a pin's w1); ``t_us``
    the box's clock.  The instrument hears nothing yet: the transfers send
    what the box holds."""

    socket: int
    t_us: int
    pin: str
    timing: bool
    div1: bool
    op: int
    header: Tuple[int, ...]
    bits: str


class Instrument:
    """The base class of instrument models: one method per event.  The
    methods run on the thread that serves the model, one at a time."""

    def power(self, socket: int, on: bool, t_us: int) -> None:
        """The socket's programmable supply was switched on or off."""

    def transfer(self, t: Transfer) -> Optional[Answer]:
        """A data transfer; None: no answer."""
        return None

    def iic(self, r: IicRequest) -> Optional[IicReply]:
        """An IIC transaction; None: nobody acknowledges."""
        return None

    def bitstream(self, b: Bitstream) -> None:
        """A bitstream was set for one of the box's pins."""

    def measure(self, socket: int, what: str, box_value: int, t_us: int) -> Optional[int]:
        """A measured value that depends on the instrument ("supply_current"
        in uA, "pin6_current", "input_lines", "logic_current"); box_value is
        the box's own figure; None keeps it."""
        return None


def handle(instrument: Instrument, req: Dict[str, Any]) -> Dict[str, Any]:
    """The answer of the model to one request of the protocol."""
    ans: Dict[str, Any] = {"id": req["id"]}
    ev = req.get("event")
    if ev == "hello":
        ans["v"] = PROTOCOL
    elif ev == "power":
        instrument.power(int(req["socket"]), bool(req["on"]), int(req["t_us"]))
    elif ev == "transfer":
        a = instrument.transfer(Transfer(int(req["socket"]), int(req["t_us"]), int(req["bit_us"]),
                                         int(req["com_spec"]), req.get("sent"), req.get("awaited"),
                                         int(req.get("timeout_us", 0))))
        if a is not None:
            if any(c not in "01" for c in a.bits):
                raise ValueError("answer bits must be '0' and '1', not %r" % a.bits)
            ans["bits"] = a.bits
            ans["delay_us"] = int(a.delay_us)
    elif ev == "iic":
        r = instrument.iic(IicRequest(int(req["socket"]), int(req["t_us"]), int(req.get("stop_us", 0)),
                                      int(req["device"]), str(req["op"]), bytes(req.get("bytes", [])),
                                      int(req.get("address_bytes", 0)), int(req.get("count", 0))))
        if r is not None:
            ans["ack"] = int(r.ack)
            ans["stretch_us"] = int(r.stretch_us)
            if req["op"] == "read":
                ans["bytes"] = list(r.data)
    elif ev == "bitstream":
        instrument.bitstream(Bitstream(int(req["socket"]), int(req["t_us"]), str(req["pin"]),
                                       bool(req.get("timing", False)), bool(req.get("div1", False)),
                                       int(req.get("op", 0)), tuple(int(h) for h in req.get("header", [])),
                                       str(req.get("bits", ""))))
    elif ev == "measure":
        v = instrument.measure(int(req["socket"]), str(req["what"]), int(req["box_value"]), int(req["t_us"]))
        if v is not None:
            ans["value"] = int(v)
    return ans


def serve(instrument: Instrument, rfile: IO[str], wfile: IO[str], errors: Optional[List[str]] = None) -> None:
    """Answers the box's requests from rfile on wfile until rfile ends.  An
    exception in the model is written to standard error (and kept in
    ``errors``), and the event is answered as with no instrument."""
    for line in rfile:
        try:
            req = json.loads(line)
        except ValueError:
            continue
        try:
            ans = handle(instrument, req)
        except Exception:
            text = traceback.format_exc()
            sys.stderr.write("talvo instrument model: %s" % text)
            if errors is not None:
                errors.append(text)
            ans = {"id": req.get("id")}
        try:
            wfile.write(json.dumps(ans) + "\n")
            wfile.flush()
        except (OSError, ValueError):
            return


def serve_stdio(instrument: Instrument) -> None:
    """Serves the model on standard input and output: a model program."""
    serve(instrument, sys.stdin, sys.stdout)


class Server:
    """A model served from a thread of this process over a socket pair;
    ``box_end`` is the socket the emulator inherits (``--instrument-fd``);
    ``errors`` the tracebacks of the model's exceptions."""

    def __init__(self, instrument: Instrument) -> None:
        if not isinstance(instrument, Instrument):
            raise TypeError("instrument must be a talvo.instrument.Instrument, not %s" % type(instrument).__name__)
        self.instrument = instrument
        self.errors: List[str] = []
        self._ours, self.box_end = socket.socketpair()
        self._thread = threading.Thread(target=self._run, name="talvo-instrument", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        with self._ours.makefile("r", encoding="utf-8", newline="\n") as rf, \
                self._ours.makefile("w", encoding="utf-8", newline="\n") as wf:
            serve(self.instrument, rf, wf, self.errors)

    def release_box_end(self) -> None:
        """Closes this process's copy of the emulator's end (once it has it)."""
        self.box_end.close()

    def stop(self) -> None:
        self.box_end.close()
        try:
            self._ours.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(5)
        self._ours.close()


def load(spec: str) -> Instrument:
    """An instance of the class that "FILE.py:CLASS" (or "MODULE:CLASS") names."""
    where, _, name = spec.rpartition(":")
    if not where or not name:
        raise ValueError("give FILE.py:CLASS or MODULE:CLASS, not %r" % spec)
    if where.endswith(".py") or os.sep in where:
        s = importlib.util.spec_from_file_location("talvo_instrument_model", where)
        if s is None or s.loader is None:
            raise ValueError("cannot load %s" % where)
        module = importlib.util.module_from_spec(s)
        s.loader.exec_module(module)
    else:
        module = importlib.import_module(where)
    cls = getattr(module, name)
    inst = cls()
    if not isinstance(inst, Instrument):
        raise TypeError("%s is not a talvo.instrument.Instrument" % spec)
    return inst
