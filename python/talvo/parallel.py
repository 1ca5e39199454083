"""The same work on several boxes at once::

    import talvo.parallel

    def program(box):
        box.set_output_voltage(200)
        return box.get_measured_io_voltage_value()

    results = talvo.parallel.run(["/dev/ttyUSB0", "/dev/ttyUSB1"], program)
    for device, r in zip(devices, results):
        print(device, "failed: %s" % r if isinstance(r, BaseException) else r)

The library drives one box per process: its state (the login, the open
port, the settings) is process-wide.  So ``run`` calls ``function(session)``
once per box, each in a process of its own, all at the same time, and
returns what each returned, or the exception it raised, in the order of
``devices``.  A box that fails, hangs or vanishes holds up nobody else.

A device is a path (or a name in /dev) or a COM name, COM1 to COM9.  On
POSIX every process gets a settings folder of its own: a copy of this
process's settings file whose port leads to that box alone.  On Windows a
device is a COM name, and each process works on that port for its run only
(``SetComSettings(..., 0)``, which leaves the settings file alone).

The processes are started fresh, so ``function`` must be importable by
name: a function at the top of a module, not a lambda.  On POSIX they are
forked from one server process of multiprocessing's ("forkserver"), started
at the first run and kept, that has the package imported already: a box
costs a fork, not an interpreter's start and imports of its own.  Each box
still starts with this process's environment and folder as they are at the
call.  On Windows each is a new interpreter ("spawn").
"""

import multiprocessing
import multiprocessing.connection
import os
import pickle
import re
import shutil
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

__all__ = ["run", "BoxTimeoutError", "BoxProcessError"]

_COM_NAME = re.compile(r"^[Cc][Oo][Mm]([0-9]+)$")
_LAST_PORT = 9  # the library opens COM1 to COM9


class BoxTimeoutError(TimeoutError):
    """A box's process did not finish within the time-out; it was stopped."""


class BoxProcessError(ChildProcessError):
    """A box's process ended without handing back a result."""


def _settings_file() -> str:
    """The settings file this process's library would use (POSIX)."""
    home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(home, "talvo", "TALVO.INI")


def _sections(text: str) -> List[Tuple[str, List[Tuple[str, str]]]]:
    """The settings text as [(section, [(key, value)])], in file order."""
    sections: List[Tuple[str, List[Tuple[str, str]]]] = []
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1], []))
        elif "=" in line and not line.startswith(";") and sections:
            key, value = line.split("=", 1)
            sections[-1][1].append((key.strip(), value.strip()))
    return sections


def _with_port(text: str, port: str, device: str) -> str:
    """The settings text with COMPort = port, [Ports] port = device and no
    diagnostic log (one log file for several processes would mix them)."""
    changes: Dict[str, Dict[str, str]] = {"settings": {"COMPort": port, "DXLOG": ""}, "ports": {port: device}}
    out: List[str] = []
    seen = set()
    for name, keys in _sections(text):
        want = changes.get(name.lower(), {})
        seen.add(name.lower())
        out.append("[%s]" % name)
        done: set[str] = set()
        for key, value in keys:
            hit = next((k for k in want if k.lower() == key.lower()), None)
            if hit is not None:
                if hit in done:
                    continue
                value = want[hit]
                done.add(hit)
            out.append("%s=%s" % (key, value))
        out += ["%s=%s" % (k, v) for k, v in want.items() if k not in done]
    for name, title in (("settings", "Settings"), ("ports", "Ports")):
        if name not in seen:
            out.append("[%s]" % title)
            out += ["%s=%s" % kv for kv in changes[name].items()]
    return "\r\n".join(out) + "\r\n"


def _port_map() -> Dict[int, str]:
    """[Ports] of this process's settings: COM number -> device (POSIX)."""
    try:
        with open(_settings_file(), "r", encoding="latin-1") as f:
            text = f.read()
    except OSError:
        return {}
    ports: Dict[int, str] = {}
    for name, keys in _sections(text):
        if name.lower() == "ports":
            for key, value in keys:
                m = _COM_NAME.match(key)
                if m and value and not m.group(1).startswith("0"):
                    ports.setdefault(int(m.group(1)), value)
    return ports


def _target(device: str) -> Tuple[str, Optional[str]]:
    """(port, device) for an item of the list; ValueError when it cannot be."""
    if not isinstance(device, str) or not device:
        raise ValueError("a box is a device path or a COM name, not %r" % (device,))
    m = _COM_NAME.match(device)
    if m:
        n = int(m.group(1))
        if not 1 <= n <= _LAST_PORT or m.group(1).startswith("0"):
            raise ValueError("%s is out of the library's reach: it opens COM1 to COM9" % device)
        port = "COM%d" % n
        if os.name == "nt":
            return port, None
        return port, _port_map().get(n, "/dev/ttyS%d" % (n - 1))
    if os.name == "nt":
        raise ValueError("%r is no COM name: on Windows the boxes are given as COM1 to COM9" % device)
    return "COM1", device if "/" in device else os.path.join("/dev", device)


def _box_main(conn: Any, config: Optional[str], port: str, function: Callable[[Any], Any],
              session_options: Dict[str, Any], environment: Optional[Dict[str, str]] = None,
              folder: Optional[str] = None) -> None:
    """In the box's own process: the caller's environment and folder (a
    forked child has the server's), the settings, then the library."""
    try:
        if environment is not None:
            os.environ.clear()
            os.environ.update(environment)
        if folder is not None:
            os.chdir(folder)
        if config is not None:
            os.environ["XDG_CONFIG_HOME"] = config
        from ._session import Session
        options: Dict[str, Any] = dict(session_options)
        if config is None:
            options["port"] = port  # Windows: this port for this run only
        with Session(**options) as box:
            value = function(box)
        reply: Tuple[str, Any] = ("ok", value)
    except BaseException as e:  # handed back, not raised here
        reply = ("error", e)
        from ._errors import TalvoError
        if isinstance(e, TalvoError):  # rebuilt on the other side from its parts
            reply = ("talvo", (type(e).__name__, e.code, e.text, e.export))
    try:
        # What cannot travel back whole is said so rather than lost.
        pickle.loads(pickle.dumps(reply[1]))
    except Exception as e:
        reply = ("error", BoxProcessError("the box's %s could not be handed back: %s: %r"
                                          % ("result" if reply[0] == "ok" else "exception", e, reply[1])))
    conn.send(reply)
    conn.close()


def _rebuilt(kind: str, value: Any) -> Any:
    """The result or exception of a box as its process handed it back."""
    if kind != "talvo":
        return value
    from . import _errors
    name, code, text, export = value
    cls = getattr(_errors, name, None)
    if not (isinstance(cls, type) and issubclass(cls, _errors.TalvoError)):
        cls = _errors.error_class(code)
    return cls(code, text, export)


def _context() -> Any:
    """How the boxes' processes are started: forked from a server that has
    the package imported (POSIX), or each a new interpreter (Windows)."""
    if os.name == "nt" or "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    ctx = multiprocessing.get_context("forkserver")
    # The caller's main module (what spawn would import in each child), the
    # session and the C++ run-time the library needs, loaded once in the
    # server.
    ctx.set_forkserver_preload(["__main__", "talvo._session", "talvo._runtime"])
    return ctx


def run(devices: Sequence[str], function: Callable[[Any], Any], timeout: Optional[float] = None, login_id: int = 1,
        rate: Optional[int] = None) -> List[Any]:
    """Calls ``function(session)`` once per device, each in its own process
    with an open Session on that box, all at once.  Returns a list in the
    order of ``devices``: what the function returned, or the exception it
    (or the login) raised.  ``timeout`` (seconds, None: none) stops a box
    whose process has not finished by then; its item is a BoxTimeoutError.
    A process that ends without an answer gives a BoxProcessError.  A list
    that cannot be run (COM10, an item twice) raises ValueError at once."""
    targets = [_target(d) for d in devices]
    for i, t in enumerate(targets):
        if t in targets[:i]:
            raise ValueError("%s is in the list twice: one box serves one process at a time" % devices[i])
    ctx = _context()
    folder = tempfile.mkdtemp(prefix="talvo-parallel-") if os.name != "nt" else None
    options: Dict[str, Any] = {"login_id": login_id, "rate": rate}
    boxes: List[Tuple[Any, Any]] = []
    try:
        user = ""
        if folder is not None and os.path.exists(_settings_file()):
            with open(_settings_file(), "r", encoding="latin-1", newline="") as f:
                user = f.read()
        for i, (port, device) in enumerate(targets):
            config: Optional[str] = None
            if folder is not None and device is not None:
                config = os.path.join(folder, "box%d" % (i + 1))
                os.makedirs(os.path.join(config, "talvo"))
                with open(os.path.join(config, "talvo", "TALVO.INI"), "w", encoding="latin-1", newline="") as f:
                    f.write(_with_port(user, port, device))
            parent, child = ctx.Pipe(duplex=False)
            p = ctx.Process(target=_box_main, args=(child, config, port, function, options, dict(os.environ),
                                                    os.getcwd()), daemon=True)
            p.start()
            child.close()
            boxes.append((p, parent))
        deadline = None if timeout is None else time.monotonic() + timeout
        results: List[Any] = [None] * len(boxes)
        waiting = dict(enumerate(boxes))
        while waiting:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready = multiprocessing.connection.wait([c for _, c in waiting.values()], left)
            if not ready:  # the time is up for every box still running
                for i, (p, _) in waiting.items():
                    p.kill()
                    results[i] = BoxTimeoutError("box %s did not finish within %s s; stopped" % (devices[i], timeout))
                break
            for i, (p, c) in list(waiting.items()):
                if c not in ready:
                    continue
                try:
                    kind, value = c.recv()
                    results[i] = _rebuilt(kind, value)
                except EOFError:
                    p.join()
                    results[i] = BoxProcessError("the process of box %s ended without a result (exit status %s)"
                                                 % (devices[i], p.exitcode))
                del waiting[i]
        return results
    finally:
        for p, c in boxes:
            c.close()
            p.join(5)
            if p.is_alive():
                p.kill()
                p.join()
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
