"""A capture from Python, and its replay as the box."""

import json

import talvo
from talvo import emulator


def _text(path):
    return path.read_bytes().rstrip(b"\0").decode()


def test_a_session_is_captured_and_replays_with_the_same_results(tmp_path):
    cap = tmp_path / "bench.jsonl"
    with emulator.start(rate=1200, user_id="CAPT01"):
        with talvo.Session(capture=cap) as box:
            box.set_programmable_voltage_supply(125)
            first = (box.get_talvo_user_id(), box.get_programmable_voltage_supply())
    # While the process runs, the window the library writes into follows
    # the records as zero bytes.
    records = [json.loads(line) for line in _text(cap).splitlines()]
    assert records[0]["type"] == "start" and all(r["v"] == 1 for r in records)
    names = [r["name"] for r in records if r["type"] == "export" and "nested" not in r]
    assert names[:2] == ["Login", "SetProgrammableVoltageSupply"] and "Logout" in names
    assert 1200 in [r["rate"] for r in records if r["type"] == "line"]
    size = len(_text(cap))

    # The box played back from the capture: no emulator model behind it.
    with emulator.start(replay=str(cap)) as emu:
        with talvo.Session() as box:
            box.set_programmable_voltage_supply(125)
            assert (box.get_talvo_user_id(), box.get_programmable_voltage_supply()) == first
        process = emu.process
    assert process.returncode == 0
    # The capture of this process goes on in the same file.
    assert len(_text(cap)) > size


def test_a_process_that_dies_leaves_the_calls_it_finished(tmp_path):
    """No unload, no close: the capture still holds every call that ended."""
    import os
    import subprocess
    import sys
    cap = tmp_path / "died.jsonl"
    program = (
        "import os, talvo\n"
        "from talvo import emulator\n"
        "emu = emulator.start(rate=1200)\n"
        "box = talvo.Session(capture=%r).open()\n"
        "box.set_programmable_voltage_supply(125)\n"
        "box.get_talvo_user_id()\n"
        "emu.process.kill()\n"
        "os._exit(0)\n" % str(cap))
    subprocess.run([sys.executable, "-c", program], check=True, timeout=60,
                   env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..")))
    data = cap.read_bytes()
    # The rest of the window it wrote into is zero bytes; every line before is a whole record.
    lines = data.rstrip(b"\0").decode().splitlines()
    records = [json.loads(line) for line in lines]
    assert [r["name"] for r in records if r["type"] == "export"][-2:] == ["SetProgrammableVoltageSupply",
                                                                           "GetTalvoUserID"]
    assert records[-1]["type"] == "export" and not any(r["type"] == "end" for r in records)
    trace = subprocess.run([os.environ["TALVO_TOOL"], "trace", str(cap)], capture_output=True, text=True, timeout=60)
    assert trace.returncode == 0, trace.stderr
    assert "GetTalvoUserID" in trace.stdout
