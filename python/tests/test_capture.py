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


def _captured_process(cap, append):
    """One process with a Session capturing into cap: its standard error."""
    import os
    import subprocess
    import sys
    program = (
        "import talvo\n"
        "from talvo import emulator\n"
        "with emulator.start(rate=1200):\n"
        "    with talvo.Session(capture=%r, append=%r) as box:\n"
        "        box.set_programmable_voltage_supply(125)\n"
        "        print(box.get_programmable_voltage_supply())\n" % (str(cap), append))
    # The capture is the process's: each case is a process of its own.
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
    env.pop("TALVO_CAPTURE", None)
    env.pop("TALVO_CAPTURE_APPEND", None)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    # The calls go on, captured or not.
    assert done.stdout.split() == ["125"]
    return done.stderr


def test_append_adds_a_process_and_without_it_an_existing_file_is_refused(tmp_path):
    import stat
    cap = tmp_path / "bench.jsonl"
    assert "capture" not in _captured_process(cap, append=False)
    # Created new, for its owner only.
    assert stat.S_IMODE(cap.stat().st_mode) == 0o600
    first = _text(cap)

    # Without append, an existing file is refused with one message and left as it was.
    refused = _captured_process(cap, append=False)
    assert [line for line in refused.splitlines() if "capture" in line] != []
    assert len([line for line in refused.splitlines() if "capture" in line]) == 1
    assert _text(cap) == first

    # With append, a second process's section follows the first one whole.
    assert "capture" not in _captured_process(cap, append=True)
    text = _text(cap)
    assert text.startswith(first)
    records = [json.loads(line) for line in text.splitlines()]
    starts = [r for r in records if r["type"] == "start"]
    assert len(starts) == 2 and starts[0]["pid"] != starts[1]["pid"]
    # Each section holds its own calls: the export records after each start.
    second = records[records.index(starts[1]):]
    assert "SetProgrammableVoltageSupply" in [r.get("name") for r in second if r["type"] == "export"]
    assert stat.S_IMODE(cap.stat().st_mode) == 0o600
