"""Instrument models behind the emulator from Python: a model of this
process (its defaults, what it receives, an exception in it), the built-in
IIC memories, and a Python model run as a program of its own."""

import os
import subprocess
import sys
from typing import List, Optional

import pytest

import talvo
from talvo.instrument import Answer, Instrument, IicReply, IicRequest, Transfer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "instrument", "memory_instrument.py")


def out_and_in(box: talvo.Session, frame: bytes, in_bits: int, timeout_us: int = 0) -> talvo.Bitstream:
    box.clear_output_buffer()
    box.set_output_bit_stream(talvo.Bitstream(frame))
    box.start_data_output_and_input(8 * len(frame), in_bits, timeout_us)
    return box.get_input_data()


def test_the_base_class_is_no_instrument_at_all() -> None:
    with talvo.emulator.start(instrument=Instrument()) as emu, talvo.Session(port=emu.port) as box:
        box.set_enable_prog_voltage_supply(1)
        assert out_and_in(box, b"\x5a", 8).bits == 0
        assert box.get_measured_timing_input() == 65535
        box.init_iic_communication()
        assert box.start_iic_read(1) == 2  # nobody acknowledges
        # The measured values are the box's own.
        assert int.from_bytes(box.get_measured_io_current_value(), "big") == 130 * 5


class Recording(Instrument):
    def __init__(self) -> None:
        self.transfers: List[Transfer] = []
        self.iics: List[IicRequest] = []
        self.powers: List[bool] = []

    def power(self, socket: int, on: bool, t_us: int) -> None:
        self.powers.append(on)

    def transfer(self, t: Transfer) -> Optional[Answer]:
        self.transfers.append(t)
        return Answer.of_bytes(bytes(b ^ 0xFF for b in t.sent_bytes), delay_us=700)

    def iic(self, r: IicRequest) -> Optional[IicReply]:
        self.iics.append(r)
        return IicReply(ack=1 + len(r.data), data=bytes(range(r.count)))


def test_a_model_of_this_process_sees_every_event_and_answers() -> None:
    hi = Recording()
    with talvo.emulator.start(instrument=hi) as emu, talvo.Session(port=emu.port) as box:
        box.set_enable_prog_voltage_supply(1)
        box.set_timing_spec(80)
        got = out_and_in(box, b"\x0f\xf0", 16, 1000)
        assert got.data == b"\xf0\x0f"
        assert box.get_measured_timing_input() == 700
        # Its delay beyond the box's wait: no input.
        assert out_and_in(box, b"\x0f", 8, 600).bits == 0
        box.set_iic_com_spec(0x50, 2, 0, 0)
        box.init_iic_communication()
        box.clear_output_buffer()
        box.set_output_bit_stream(talvo.Bitstream(b"\x11\x22"))
        assert box.start_iic_write(0x0123, 2) == 0
        assert box.start_iic_read(3) == 0
        assert box.get_input_data().data == b"\x00\x01\x02"
        box.set_enable_prog_voltage_supply(0)
    assert hi.powers == [True, False]
    first = hi.transfers[0]
    assert (first.sent, first.awaited, first.bit_us, first.timeout_us) == ("0000111111110000", 16, 80, 1000)
    assert [(r.op, r.device, r.data, r.address_bytes, r.count) for r in hi.iics] == [
        ("write", 0x50, b"\x01\x23\x11\x22", 2, 0), ("read", 0x50, b"", 0, 3)]


class Broken(Instrument):
    def transfer(self, t: Transfer) -> Optional[Answer]:
        raise RuntimeError("a fault in the model")


def test_an_exception_in_the_model_is_no_answer_and_is_kept() -> None:
    with talvo.emulator.start(instrument=Broken()) as emu, talvo.Session(port=emu.port) as box:
        assert out_and_in(box, b"\x01", 8).bits == 0
        assert box.get_system_id().s1 == "TALVO BOX EMULATOR"  # the box goes on
        assert len(emu.instrument_errors) == 1 and "a fault in the model" in emu.instrument_errors[0]


@pytest.mark.parametrize("kind, width, last", [("eeprom:24c02", 1, 0xFF), ("eeprom:24c32", 2, 0xFFF)])
def test_the_built_in_memories_by_name(kind: str, width: int, last: int) -> None:
    with talvo.emulator.start(instrument=kind) as emu, talvo.Session(port=emu.port) as box:
        box.set_iic_com_spec(0x50, width, 0, 0)
        box.init_iic_communication()
        assert box.start_iic_read(1) == 2  # no supply: no answer
        box.set_enable_prog_voltage_supply(1)
        box.clear_output_buffer()
        box.set_output_bit_stream(talvo.Bitstream(b"\x42"))
        assert box.start_iic_write(last, 1) == 0
        # (the library's next command comes well after the 5 ms write cycle)
        assert box.start_iic_write(last, 0) == 0
        assert box.start_iic_read(2) == 0
        assert box.get_input_data().data == b"\x42\xff"  # the read went on at 0


def test_a_python_model_as_a_program_of_its_own(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([os.path.join(ROOT, "python")] + sys.path))
    command = "%s -m talvo.run_instrument %s:MemoryInstrument" % (sys.executable, EXAMPLE)
    with talvo.emulator.start(instrument=command) as emu, talvo.Session(port=emu.port) as box:
        box.set_enable_prog_voltage_supply(1)
        assert out_and_in(box, b"\x57\x04\x02\xca\xfe", 8).data == b"\x06"
        assert out_and_in(box, b"\x52\x03\x04", 32).data == b"\xff\xca\xfe\xff"
        assert int.from_bytes(box.get_measured_io_current_value(), "big") == 900


def test_a_model_program_that_does_not_start_is_reported() -> None:
    with pytest.raises(talvo.EmulatorError, match="hello"):
        talvo.emulator.start(instrument="%s -c 'pass'" % sys.executable)


def test_the_box_logs_a_model_programs_requests_and_answers(tmp_path: "os.PathLike[str]") -> None:
    log = os.path.join(str(tmp_path), "box.log")
    model = os.path.join(ROOT, "tests", "emulator", "instrument_model.py")
    with talvo.emulator.start(instrument="%s %s invert" % (sys.executable, model), log=log) as emu, \
            talvo.Session(port=emu.port) as box:
        assert out_and_in(box, b"\xf0", 8).data == b"\x0f"
    with open(log) as f:
        lines = [line for line in f if line.startswith("instrument ")]
    assert any(line.startswith("instrument > ") and '"event":"transfer"' in line and '"sent":"11110000"' in line
               for line in lines), lines
    assert any(line.startswith("instrument < ") and '"bits": "00001111"' in line for line in lines), lines


@pytest.mark.parametrize("args", [
    ["--instrument", "echo", "--instrument-fd", "0"],
    ["--instrument", "eeprom:24c02", "--replay", "capture.jsonl"],
])
def test_options_that_exclude_each_other_are_a_usage_error(args: List[str], tmp_path: "os.PathLike[str]") -> None:
    box = talvo.emulator.find_program()
    assert box is not None
    out = subprocess.run([box, "--link", os.path.join(str(tmp_path), "COM1")] + args, capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 2, out.stderr
    assert "--instrument" in out.stderr


class Pins(Instrument):
    def __init__(self) -> None:
        self.seen: List[talvo.instrument.Bitstream] = []

    def bitstream(self, b: talvo.instrument.Bitstream) -> None:
        self.seen.append(b)


def test_a_model_hears_which_pin_each_bitstream_set() -> None:
    hi = Pins()
    with talvo.emulator.start(instrument=hi) as emu, talvo.Session(port=emu.port) as box:
        box.set_output_bit_stream(talvo.Bitstream(b"\xa5\xf0", bits=12, byte1=1, word1=515, word2=1029, byte2=6))
        box.set_pin4_timing_data_output_bs(talvo.Bitstream(b"\xff\x80", bits=9, word1=12))
        box.set_pin3_data_output_bit_stream_div1(talvo.Bitstream(b"\x80", bits=1, word1=266))
    assert [(b.pin, b.timing, b.div1, b.op, b.header, b.bits) for b in hi.seen] == [
        ("data", False, False, 98, (1, 515, 1029, 6), "101001011111"),
        ("pin4", True, False, 109, (12,), "111111111"),
        ("pin3", False, True, 105, (266,), "1"),
    ]
    assert all(b.socket == 0 for b in hi.seen)
