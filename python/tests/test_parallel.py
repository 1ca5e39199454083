"""talvo.parallel.run: one process per box, all at once, each box's result
or exception in the order of the devices."""

import os
import time

import pytest

import talvo
import talvo.parallel


def serial_number(box):
    """The box's fourth id text (its serial number)."""
    return box.get_system_id().s4


def supply_then_serial(box):
    box.set_output_voltage(200)
    return box.get_system_id().s4


def slow_on_box_2(box):
    if box.get_system_id().s4 == "00002":
        time.sleep(30)
    return "done"


def several_calls(box):
    for _ in range(8):
        box.get_system_status()
    return box.get_com_settings()


@pytest.fixture
def boxes(request):
    """Emulators with serial numbers 00001, 00002, ...; extra knobs per box."""
    started = []

    def start(*knobs):
        for i, k in enumerate(knobs):
            started.append(talvo.emulator.start(id4="%05d" % (i + 1), **k))
        return [e.link for e in started]

    yield start
    for e in reversed(started):
        e.stop()


def test_each_box_is_driven_by_its_own_process(boxes):
    devices = boxes({}, {}, {}, {})
    before = os.environ.get("XDG_CONFIG_HOME")
    results = talvo.parallel.run(devices, serial_number)
    assert results == ["00001", "00002", "00003", "00004"]
    assert os.environ.get("XDG_CONFIG_HOME") == before
    # This process never loaded the library's state of any box.
    assert results == talvo.parallel.run(devices, serial_number)


def test_a_failing_box_gives_its_exception_and_the_others_their_results(boxes, tmp_path):
    devices = boxes({}, {"target": 76, "refuse": 33}, {})
    devices.append(str(tmp_path / "no-such-device"))
    results = talvo.parallel.run(devices, supply_then_serial)
    assert results[0] == "00001" and results[2] == "00003"
    assert isinstance(results[1], talvo.BoxRefusedError)
    assert results[1].code == 33 and results[1].export == "SetOutputVoltage"
    assert isinstance(results[3], talvo.PortError)  # the port cannot be opened
    assert results[3].export == "Login"


def test_a_box_that_takes_too_long_is_stopped_without_holding_up_the_others(boxes):
    devices = boxes({}, {}, {})
    t0 = time.monotonic()
    results = talvo.parallel.run(devices, slow_on_box_2, timeout=3)
    took = time.monotonic() - t0
    assert results[0] == "done" and results[2] == "done"
    assert isinstance(results[1], talvo.parallel.BoxTimeoutError)
    assert took < 10


def test_boxes_run_side_by_side(boxes):
    one = boxes({"extra_delay_ms": 50})
    t0 = time.monotonic()
    assert talvo.parallel.run(one, several_calls) == ["COM1,19200"]
    alone = time.monotonic() - t0
    more = one + boxes({"extra_delay_ms": 50}, {"extra_delay_ms": 50}, {"extra_delay_ms": 50})[1:]
    t0 = time.monotonic()
    assert talvo.parallel.run(more, several_calls) == ["COM1,19200"] * 4
    together = time.monotonic() - t0
    assert together < alone * 2, (alone, together)  # four in a row would take four times as long


def test_lists_that_cannot_be_run_are_refused_at_once(boxes):
    devices = boxes({})
    for bad in (["COM10"], ["COM0"], [devices[0], devices[0]], [""]):
        with pytest.raises(ValueError):
            talvo.parallel.run(bad, serial_number)


def test_com_names_lead_through_the_settings_ports(boxes, tmp_path, monkeypatch):
    devices = boxes({}, {})
    config = tmp_path / "config"
    (config / "talvo").mkdir(parents=True)
    ini = "[Settings]\r\nCOMPort=COM2\r\n[Ports]\r\nCOM5=%s\r\nCOM9=%s\r\n" % (devices[0], devices[1])
    (config / "talvo" / "TALVO.INI").write_text(ini, newline="")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    assert talvo.parallel.run(["COM9", "com5"], serial_number) == ["00002", "00001"]
    assert (config / "talvo" / "TALVO.INI").read_bytes() == ini.encode()
