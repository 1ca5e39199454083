"""The serial devices that could be a box, as ``talvo ports`` finds them."""

import json
import os
import subprocess
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from . import _library
from ._programs import find_program


class Holder(NamedTuple):
    """A process that has the device open."""

    pid: int
    name: str


class Port(NamedTuple):
    """One serial device: its kernel name ("ttyUSB0"), its device file, its
    /dev/serial/by-id names, the kernel driver, the USB vendor:product,
    serial number and product text ("" when not USB), the latency timer in
    ms (None when unknown), the processes that have it open, and the COM
    names of the settings file's [Ports] that lead to it."""

    name: str
    device: str
    by_id: Tuple[str, ...]
    driver: str
    usb: str
    serial: str
    product: str
    latency_timer_ms: Optional[int]
    in_use_by: Tuple[Holder, ...]
    com: Tuple[str, ...]


def _port(d: Dict[str, Any]) -> Port:
    latency = d.get("latencyTimerMs")
    return Port(d["name"], d["device"], tuple(d.get("byId", ())), d.get("driver", ""), d.get("usb", ""),
                d.get("serial", ""), d.get("product", ""),
                latency if isinstance(latency, int) and latency >= 0 else None,
                tuple(Holder(h["pid"], h["name"]) for h in d.get("inUseBy", ())), tuple(d.get("com", ())))


def _tool(tool: Optional[str]) -> Tuple[str, Optional[Dict[str, str]]]:
    """The talvo program and the environment it runs in."""
    program = tool or find_program("talvo", "TALVO_TOOL")
    if not program:
        raise FileNotFoundError("the talvo tool was not found (looked at TALVO_TOOL, beside the library, "
                                "beside the package and on PATH); it scans the serial devices")
    env = None
    if os.path.dirname(os.path.abspath(program)) == _library.PACKAGE_DIR:
        # The tool that comes with the package (in a wheel) loads the
        # library beside it, as the package does.
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (_library.PACKAGE_DIR, env.get("LD_LIBRARY_PATH")) if p)
    return program, env


def scan(tool: Optional[str] = None) -> Dict[str, Any]:
    """The tool's whole answer (``talvo --json ports``): settingsFile,
    devices, otherPorts."""
    program, env = _tool(tool)
    out = subprocess.run([program, "--json", "ports"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60, env=env)
    if out.returncode != 0:
        raise OSError("%s --json ports failed (status %d): %s" % (program, out.returncode, out.stderr.strip()))
    doc: Dict[str, Any] = json.loads(out.stdout)
    return doc


def print_ports(tool: Optional[str] = None) -> int:
    """``talvo ports`` itself, its output on this process's: one text for
    the devices, the COM names and their defaults, whichever way it is
    asked.  Returns the tool's exit status."""
    program, env = _tool(tool)
    return subprocess.run([program, "ports"], stdin=subprocess.DEVNULL, env=env).returncode


def list_ports(tool: Optional[str] = None) -> List[Port]:
    """The serial devices that could be a box, as ``talvo ports`` lists them
    (one scan, by the talvo tool)."""
    return [_port(d) for d in scan(tool).get("devices", [])]
