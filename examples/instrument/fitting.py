"""A fitting application's test with no hardware: it writes a fitting into
the example instrument through the library's data-transfer exports,
commits part of it, powers the socket off and on, and reads back what a
real instrument of that kind keeps: the committed bytes, not the rest.
Every step is checked on the instrument's side too.

    PYTHONPATH=python:examples/instrument TALVO_LIBRARY=build/lib/libtlv32225.so \\
        TALVO_BOX=build/bin/talvo-box python3 -m pytest examples/instrument/fitting.py
"""

import os
import sys
from typing import Iterator

import pytest

import talvo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_instrument import ACK, COMMIT, READ, WRITE, MemoryInstrument  # noqa: E402

pytest_plugins = ["talvo.pytest_plugin"]


@pytest.fixture
def talvo_instrument() -> MemoryInstrument:
    return MemoryInstrument()


def transfer(box: talvo.Session, frame: bytes, answer_bytes: int) -> bytes:
    """One command of the instrument's protocol: the frame out, its answer in."""
    box.clear_output_buffer()
    box.set_output_bit_stream(talvo.Bitstream(frame))
    box.start_data_output_and_input(8 * len(frame), 8 * answer_bytes, 5000)
    got = box.get_input_data()
    assert got.bits == 8 * answer_bytes
    return got.data


def test_a_committed_fitting_survives_a_power_cycle_and_the_rest_does_not(
        talvo_session: talvo.Session, talvo_instrument: MemoryInstrument) -> None:
    box, hi = talvo_session, talvo_instrument
    box.set_enable_prog_voltage_supply(1)
    assert hi.powered
    assert int.from_bytes(box.get_measured_io_current_value(), "big") == 900  # uA, high byte first

    fitting = bytes(range(1, 9))
    assert transfer(box, bytes([WRITE, 0, len(fitting)]) + fitting, 1) == bytes([ACK])
    assert transfer(box, bytes([COMMIT]), 1) == bytes([ACK])
    assert hi.nvm[:8] == fitting
    trial = b"\xa0\xa1\xa2\xa3"
    assert transfer(box, bytes([WRITE, 8, len(trial)]) + trial, 1) == bytes([ACK])
    assert transfer(box, bytes([READ, 0, 12]), 12) == fitting + trial  # the working registers hold both

    box.set_enable_prog_voltage_supply(0)
    assert not hi.powered and hi.ram == bytearray(len(hi.ram))
    assert int.from_bytes(box.get_measured_io_current_value(), "big") == 0
    # Without supply the instrument does not answer: the line stays idle.
    box.clear_output_buffer()
    box.set_output_bit_stream(talvo.Bitstream(bytes([READ, 0, 1])))
    box.start_data_output_and_input(24, 8, 5000)
    assert box.get_input_data().bits == 0
    assert box.get_measured_timing_input() == 65535

    box.set_enable_prog_voltage_supply(1)
    assert transfer(box, bytes([READ, 0, 12]), 12) == fitting + b"\xff" * 4
    assert box.get_measured_timing_input() == 300

    assert hi.log == [
        ("power", True),
        ("write", 0, fitting),
        ("commit",),
        ("write", 8, trial),
        ("read", 0, 12),
        ("power", False),
        ("power", True),
        ("read", 0, 12),
    ]
