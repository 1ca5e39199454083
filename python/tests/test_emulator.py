"""The emulator's life and the library's search."""

import os
import pytest

import talvo
from talvo import emulator


def test_start_and_stop_leave_nothing_behind():
    before = os.environ.get("XDG_CONFIG_HOME")
    with emulator.start(rate=2400, user_id="BENCH1") as emu:
        assert emu.running and os.path.islink(emu.link)
        assert os.environ["XDG_CONFIG_HOME"] == os.path.dirname(os.path.dirname(emu.settings_file))
        with talvo.Session() as box:
            assert box.get_talvo_user_id() == "BENCH1"
        process, folder = emu.process, emu.folder
    assert process.poll() is not None and not os.path.exists(folder)
    assert os.environ.get("XDG_CONFIG_HOME") == before


def test_a_second_emulator_is_reached_by_the_same_process():
    for user in ("FIRST1", "SECND2"):
        with emulator.start(user_id=user):
            with talvo.Session() as box:
                assert box.get_talvo_user_id() == user


@pytest.mark.parametrize("knobs, args", [
    (dict(refuse=42, target=76), ["--refuse", "42", "--target", "76"]),
    (dict(self_test=(8, 36, 128)), ["--self-test", "8,36,128"]),
    (dict(locked=True, silent=False, max_rate=None), ["--locked"]),
    (dict(hi_response_us=900), ["--hi-response-us", "900"]),
])
def test_knobs_become_options(knobs, args):
    assert emulator._knob_args(knobs) == args


def test_an_unknown_knob_says_what_the_emulator_said():
    with pytest.raises(talvo.EmulatorError, match="ended before it was ready.*no-such-knob"):
        emulator.start(no_such_knob=1)


def test_a_missing_emulator_program(monkeypatch):
    monkeypatch.setenv("TALVO_BOX", "/nonexistent/talvo-box")
    with pytest.raises(talvo.EmulatorError, match="/nonexistent/talvo-box"):
        emulator.start()


@pytest.mark.parametrize("stop_first", [0, 1])
def test_overlapping_emulators_hand_the_settings_back(stop_first):
    before = os.environ.get("XDG_CONFIG_HOME")
    emus = [emulator.start(user_id="ONE001"), emulator.start(user_id="TWO002")]
    try:
        emus[stop_first].stop()
        left = emus[1 - stop_first]
        with talvo.Session() as box:
            assert box.get_talvo_user_id() == left.knobs["user_id"]
        left.stop()
        assert os.environ.get("XDG_CONFIG_HOME") == before
    finally:
        for e in emus:
            e.stop()
