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


@pytest.mark.parametrize("report, frame, line, expected, received, offset", [
    ("frame 3 differs from the capture (line 23) at byte 2: expected 4B 7D C8, came 4B 7E C9",
     3, 23, b"\x4b\x7d\xc8", b"\x4b\x7e\xc9", 0),
    ("frame 1 differs from the capture (line 2) at byte 12: expected 0A 10 11 (bytes 4 to 6 of 90), "
     "came 0A 10 12 (bytes 4 to 6 of 12)", 1, 2, b"\x0a\x10\x11", b"\x0a\x10\x12", 3),
    ("frame 4 (line 34) never came: expected A5 A5, came nothing; the session ended after 3 of the capture's 9 "
     "frames", 4, 34, b"\xa5\xa5", b"", 0),
    ("frame 10 is not in the capture, which holds 9 frames: expected nothing, came A0 A0", 10, 0, b"",
     b"\xa0\xa0", 0),
])
def test_every_form_of_the_report_gives_its_details(report, frame, line, expected, received, offset):
    from talvo._errors import parse_replay_report
    text = "ready /tmp/L /dev/pts/1\ntalvo-box: replay: frame 2 A5 A5\ntalvo-box: replay: " + report + "\n"
    assert parse_replay_report(text) == (report, frame, line, expected, received, offset)
