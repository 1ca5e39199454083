"""A replay that the calls leave raises ReplayDiverged with the first difference."""

import os
import subprocess
import sys

import pytest

import talvo
from talvo import emulator


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """A login, SetProgrammableVoltageSupply 125 and the logout, captured
    by a process of its own (a capture stays on for its process)."""
    cap = tmp_path_factory.mktemp("replay") / "orig.jsonl"
    program = ("import talvo\n"
               "from talvo import emulator\n"
               "with emulator.start():\n"
               "    with talvo.Session(capture=%r) as box:\n"
               "        box.set_programmable_voltage_supply(125)\n" % str(cap))
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
    env.pop("TALVO_CAPTURE", None)
    subprocess.run([sys.executable, "-c", program], check=True, timeout=60, env=env)
    return cap


def test_a_call_that_leaves_the_capture_raises_the_difference(capture):
    with pytest.raises(talvo.ReplayDiverged) as caught:
        with emulator.start(replay=str(capture)):
            with talvo.Session() as box:
                box.set_programmable_voltage_supply(126)
    e = caught.value
    assert isinstance(e, talvo.TalvoError)
    # Frame 3 (after the login's two) is the supply command: 125 (7D) was captured, 126 (7E) came.
    assert (e.frame, e.expected, e.received) == (3, bytes([0x4B, 0x7D, 0xC8]), bytes([0x4B, 0x7E, 0xC9]))
    assert e.export == "SetProgrammableVoltageSupply" and e.line > 0
    assert "frame 3 differs" in str(e) and "expected 4B 7D C8, came 4B 7E C9" in str(e)


def test_a_replay_followed_to_the_end_raises_nothing(capture):
    with emulator.start(replay=str(capture)) as emu:
        with talvo.Session() as box:
            box.set_programmable_voltage_supply(125)
        process = emu.process
    assert emu.difference is None and process.returncode == 0


def test_calls_that_stop_short_raise_on_leaving_the_block(capture):
    lib = talvo.library()
    with pytest.raises(talvo.ReplayDiverged) as caught:
        with emulator.start(replay=str(capture)):
            # The login alone: the capture goes on with the supply command.
            lib.call("Login", [1])
    e = caught.value
    assert e.frame == 3 and e.expected == bytes([0x4B, 0x7D, 0xC8]) and e.received == b""
    assert "never came" in str(e)
    try:
        lib.call("Logout", [])
    except talvo.TalvoError:
        pass  # the box went with the replay
