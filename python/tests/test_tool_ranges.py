"""The tool's set, get and run against the argument ranges of the export
table: a value outside its range is a usage error (exit status 2) naming the
argument and the range, and nothing is sent; with --raw it goes out as the
library sends it, and the tool says what went on the wire."""

import os
import subprocess

import pytest

TOOL = os.environ.get("TALVO_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="TALVO_TOOL is not set (the talvo tool of the build)")


def talvo(tmp_path, *args, script=None):
    log = tmp_path / "box.log"
    out = subprocess.run([TOOL, "--emulate", "--no-progress", "--emulate-log", str(log), *args], input=script,
                         capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    frames = log.read_text() if log.exists() else ""
    return out, frames


@pytest.mark.parametrize("args, why", [
    (["set", "OutputVoltage", "300"], "SetOutputVoltage: value is 300, outside its range: 0 to 255"),
    (["set", "OutputVoltage", "-1"], "SetOutputVoltage: value is -1, outside its range: 0 to 255"),
    (["set", "TimingSpec", "65536"], "SetTimingSpec: w1 is 65536, outside its range: 0 to 65535"),
    (["set", "TalvoUserID", "TOO-LONG-ID"],
     'SetTalvoUserID: id is "TOO-LONG-ID", outside its range: at most 6 characters'),
    (["set", "SwitchSettings", "OUT5", "INT", "0"],
     'SetSwitchSettings: port is "OUT5", outside its range: one of OUT0, OUT1, OUT2, OUT3, OUT4, NONE'),
    (["get", "FirstLowImp3", "256"], "GetFirstLowImp3: b1 is 256, outside its range: 0 to 255"),
])
def test_a_value_outside_its_range_is_a_usage_error(tmp_path, args, why):
    out, frames = talvo(tmp_path, *args)
    assert out.returncode == 2, out.stderr
    assert why in out.stderr
    assert "--raw" in out.stderr
    assert frames == ""  # not even a login


@pytest.mark.parametrize("args", [["set", "OutputVoltage", "255"], ["set", "OutputVoltage", "0"],
                                  ["set", "TalvoUserID", "ABCDEF"], ["set", "SwitchSettings", "out1", "ext", "0"]])
def test_the_edges_go_out(tmp_path, args):
    out, _ = talvo(tmp_path, *args)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith(": ok\n") and "sent as" not in out.stdout


def test_raw_sends_the_low_byte_and_says_so(tmp_path):
    out, frames = talvo(tmp_path, "set", "--raw", "OutputVoltage", "300")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "SetOutputVoltage 300 (value 300 is sent as 44): ok\n"
    assert "SetOutputVoltage 44  -> A" in frames


def test_raw_cuts_a_long_text_as_the_library_does(tmp_path):
    out, _ = talvo(tmp_path, "--raw", "set", "TalvoUserID", "TOO-LONG-ID")
    assert out.stdout == 'SetTalvoUserID TOO-LONG-ID (id "TOO-LONG-ID" is sent as "TOO-LO"): ok\n'


def test_run_checks_every_line_before_the_first_call(tmp_path):
    script = "SetOutputVoltage 200\nSetOutputVoltage 256\n"
    out, frames = talvo(tmp_path, "run", "-", script=script)
    assert out.returncode == 2
    assert "-:2: SetOutputVoltage: value is 256, outside its range: 0 to 255" in out.stderr
    assert frames == ""
    out, frames = talvo(tmp_path, "run", "--raw", "-", script=script)
    assert out.returncode == 0, out.stderr
    assert "SetOutputVoltage 256 (value 256 is sent as 0)" in out.stdout
    assert "SetOutputVoltage 200  -> A" in frames and "SetOutputVoltage 0  -> A" in frames


def test_json_says_what_was_sent(tmp_path):
    import json
    out, _ = talvo(tmp_path, "--json", "set", "--raw", "OutputVoltage", "300")
    assert json.loads(out.stdout)["sent"] == "value 300 is sent as 44"


def test_exports_lists_each_argument_with_its_range():
    out = subprocess.run([TOOL, "exports"], capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert "  SetOutputVoltage value[0..255]" in lines
    assert "  SetTalvoUserID id[at most 6 characters]" in lines
    assert "  SetTimingSpec w1[0..65535]" in lines
    assert "  Login id" in lines  # any 32-bit value
