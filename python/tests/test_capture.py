"""A capture from Python, and its replay as the box."""

import json

import talvo
from talvo import emulator


def test_a_session_is_captured_and_replays_with_the_same_results(tmp_path):
    cap = tmp_path / "bench.jsonl"
    with emulator.start(rate=1200, user_id="CAPT01"):
        with talvo.Session(capture=cap) as box:
            box.set_programmable_voltage_supply(125)
            first = (box.get_talvo_user_id(), box.get_programmable_voltage_supply())
    records = [json.loads(line) for line in cap.read_text().splitlines()]
    assert records[0]["type"] == "start" and all(r["v"] == 1 for r in records)
    names = [r["name"] for r in records if r["type"] == "export" and "nested" not in r]
    assert names[:2] == ["Login", "SetProgrammableVoltageSupply"] and "Logout" in names
    assert 1200 in [r["rate"] for r in records if r["type"] == "line"]
    size = cap.stat().st_size

    # The box played back from the capture: no emulator model behind it.
    with emulator.start(replay=str(cap)) as emu:
        with talvo.Session() as box:
            box.set_programmable_voltage_supply(125)
            assert (box.get_talvo_user_id(), box.get_programmable_voltage_supply()) == first
        process = emu.process
    assert process.returncode == 0
    # The capture of this process goes on in the same file.
    assert cap.stat().st_size > size
