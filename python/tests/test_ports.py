"""talvo.list_ports() and python3 -m talvo ports: the tool's scan, on a
small fake machine (sysfs, /dev and /proc trees of its own)."""

import json
import os
import subprocess
import sys

import pytest

import talvo

PYTHON = os.path.join(os.path.dirname(__file__), "..")
BY_ID = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"


@pytest.fixture
def machine(tmp_path, monkeypatch):
    root = tmp_path
    usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1"
    ftdi = usb / "1-1/1-1:1.0/ttyUSB0"
    files = {usb / "1-1/idVendor": "0403\n", usb / "1-1/idProduct": "6001\n", usb / "1-1/serial": "A50285BI\n",
             usb / "1-1/product": "FT232R USB UART\n", ftdi / "latency_timer": "16\n",
             root / "sys/bus/usb-serial/drivers/ftdi_sio/.keep": "", root / "dev/ttyUSB0": "",
             root / "proc/4242/comm": "minicom\n",
             root / "config/talvo/TALVO.INI": "[Settings]\r\n[Ports]\r\nCOM2=%s/dev/ttyUSB0\r\n" % root}
    links = {ftdi / "driver": root / "sys/bus/usb-serial/drivers/ftdi_sio",
             ftdi / "tty/ttyUSB0/device": "../../../ttyUSB0",
             root / "sys/class/tty/ttyUSB0":
                 "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
             root / "dev/serial/by-id" / BY_ID: "../../ttyUSB0",
             root / "proc/4242/fd/3": root / "dev/ttyUSB0"}
    for path, text in files.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for path, target in links.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(str(target), str(path))
    for var, sub in (("TALVO_SYSFS_ROOT", "sys"), ("TALVO_DEV_ROOT", "dev"), ("TALVO_PROC_ROOT", "proc"),
                     ("XDG_CONFIG_HOME", "config")):
        monkeypatch.setenv(var, str(root / sub))
    return root


def test_list_ports_gives_the_devices_of_the_scan(machine):
    ports = talvo.list_ports()
    assert [p.name for p in ports] == ["ttyUSB0"]
    p = ports[0]
    assert p.device == str(machine / "dev/ttyUSB0")
    assert p.by_id == (str(machine / "dev/serial/by-id" / BY_ID),)
    assert (p.driver, p.usb, p.serial, p.product) == ("ftdi_sio", "0403:6001", "A50285BI", "FT232R USB UART")
    assert p.latency_timer_ms == 16
    assert p.in_use_by == (talvo._ports.Holder(4242, "minicom"),)
    assert p.com == ("COM2",)


def test_it_is_the_tools_own_scan(machine):
    tool = os.environ.get("TALVO_TOOL")
    if not tool:
        pytest.skip("TALVO_TOOL is not set (the talvo tool of the build)")
    doc = json.loads(subprocess.run([tool, "--json", "ports"], check=True, capture_output=True, text=True).stdout)
    assert [(p.name, p.device, list(p.com)) for p in talvo.list_ports(tool)] == [
        (d["name"], d["device"], d["com"]) for d in doc["devices"]]


def test_python_m_talvo_ports_is_what_the_tool_prints(machine):
    # One text: the devices, the table of COM1 to COM9 and the defaults'
    # notes, whether asked of the tool or of the package.
    tool = os.environ.get("TALVO_TOOL")
    if not tool:
        pytest.skip("TALVO_TOOL is not set (the talvo tool of the build)")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(PYTHON))
    by_tool = subprocess.run([tool, "ports"], env=env, capture_output=True, text=True, timeout=60)
    by_package = subprocess.run([sys.executable, "-m", "talvo", "ports"], env=env, capture_output=True, text=True,
                                timeout=60)
    assert by_tool.returncode == 0, by_tool.stderr
    assert "COM9" in by_tool.stdout and "(the default" in by_tool.stdout, by_tool.stdout
    assert (by_package.returncode, by_package.stdout, by_package.stderr) == (0, by_tool.stdout, by_tool.stderr)


def test_python_m_talvo_ports_prints_them(machine):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(PYTHON))
    out = subprocess.run([sys.executable, "-m", "talvo", "ports"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "ttyUSB0"
    assert "  Device:          %s" % (machine / "dev/ttyUSB0") in lines
    assert "  In use:          by process 4242 (minicom)" in lines
    assert any(l.startswith("  COM name:        COM2") for l in lines), lines
    as_json = subprocess.run([sys.executable, "-m", "talvo", "--json", "ports"], env=env, capture_output=True,
                             text=True, timeout=60)
    assert json.loads(as_json.stdout)["devices"][0]["name"] == "ttyUSB0"


def test_without_the_tool_the_error_says_where_it_looked(monkeypatch, tmp_path):
    monkeypatch.setenv("TALVO_TOOL", str(tmp_path / "no-such-talvo"))
    with pytest.raises(OSError):
        talvo.list_ports()
