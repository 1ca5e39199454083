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


def scan(tool: Optional[str] = None) -> Dict[str, Any]:
    """The tool's whole answer (``talvo --json ports``): settingsFile,
    devices, otherPorts."""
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
    out = subprocess.run([program, "--json", "ports"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60, env=env)
    if out.returncode != 0:
        raise OSError("%s --json ports failed (status %d): %s" % (program, out.returncode, out.stderr.strip()))
    doc: Dict[str, Any] = json.loads(out.stdout)
    return doc


def list_ports(tool: Optional[str] = None) -> List[Port]:
    """The serial devices that could be a box, as ``talvo ports`` lists them
    (one scan, by the talvo tool)."""
    return [_port(d) for d in scan(tool).get("devices", [])]


def format_ports(doc: Dict[str, Any]) -> str:
    """The devices of a scan as text, in the form of ``talvo ports``."""
    lines: List[str] = []
    ports = [_port(d) for d in doc.get("devices", [])]
    if not ports:
        lines.append("no serial devices found")
    for p in ports:
        lines.append(p.name)
        lines.append("  Device:          %s" % p.device)
        for b in p.by_id:
            lines.append("  By id:           %s" % b)
        if p.driver:
            lines.append("  Driver:          %s" % p.driver)
        if p.usb:
            lines.append("  USB:             %s%s%s" % (p.usb, " serial " + p.serial if p.serial else "",
                                                       " (%s)" % p.product if p.product else ""))
        if p.latency_timer_ms is not None:
            lines.append("  Latency timer:   %d ms" % p.latency_timer_ms)
        lines.append("  In use:          %s" % (", ".join("%s (pid %d)" % (h.name, h.pid) for h in p.in_use_by)
                                                if p.in_use_by else "no"))
        lines.append("  COM name:        %s" % (", ".join(p.com) if p.com
                                                else "none (talvo ports --map COMn %s)" % p.device))
    for key, value in sorted(doc.get("otherPorts", {}).items()):
        lines.append("%s=%s in [Ports] leads to none of these devices" % (key, value))
    return "\n".join(lines)
