"""The box emulator, talvo-box, on a pseudo-terminal, for tests without
hardware::

    with talvo.emulator.start(rate=9600) as emu:
        with talvo.Session(port=emu.port) as box:
            ...

``start`` gives the emulator a settings folder of its own whose COM1 leads
to it and points this process's settings there (XDG_CONFIG_HOME), as
``talvo --emulate`` does; ``stop`` (or leaving the ``with`` block) ends it,
removes the folder and restores the variable.  With ``listen`` the box
serves a TCP port of 127.0.0.1 by RFC 2217 instead, and COM1 leads there::

    with talvo.emulator.start(listen=0) as emu:   # any free port
        print(emu.device)                          # rfc2217://127.0.0.1:PORT

The emulator also ends when this process ends without stopping it: killed
(started from the main thread, it is tied to the process's life), or
ended by SIGTERM (the emulators are stopped and their folders removed
first, unless the program handles SIGTERM itself).  A folder left by a
process that was killed is removed by the next start.
"""

import atexit
import ctypes
import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import _library, _programs
from ._errors import EmulatorError, ReplayDiverged, parse_replay_report
from .instrument import Instrument, Server

PROGRAM_NAME = "talvo-box.exe" if os.name == "nt" else "talvo-box"
# The private settings folders in use (emulators and devices), in the order
# they were made, and the settings folder of the process before the first.
_running: List["Settings"] = []
_outside: Dict[str, Optional[str]] = {}


def find_program() -> Optional[str]:
    """talvo-box: TALVO_BOX, beside the library (and in ../bin from it),
    beside the package, or on PATH; None when none of them has it."""
    return _programs.find_program("talvo-box", "TALVO_BOX")


# The emulator ends with this process, however it ends (PR_SET_PDEATHSIG,
# Linux), and its folder names the process it belongs to, so that a folder
# left by a process that was killed is removed at the next start.
_PR_SET_PDEATHSIG = 1
_prctl: Optional[Any] = None
if os.name != "nt":
    try:
        _prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        _prctl = None
OWNER_FILE = "owner"


def parse_ready_line(line: str) -> Optional[Tuple[str, str]]:
    """The line talvo-box prints once it serves, as (link, device):
    "ready LINK DEVICE" on a pseudo-terminal, "ready URL" (device "") when
    it listens on a network port.  The device is the last word, so a link
    whose path holds a space is read whole.  None when it is not a ready
    line.  The C++ programs read it by the same rule (box/ready_line.h)."""
    line = line[:-1] if line.endswith("\n") else line
    line = line[:-1] if line.endswith("\r") else line
    if not line.startswith("ready "):
        return None
    rest = line[len("ready "):]
    if not rest or rest[0] == " " or rest[-1] == " ":
        return None
    link, space, device = rest.rpartition(" ")
    return (link, device) if space else (rest, "")


def _child_setup(parent: int) -> Callable[[], None]:
    # The signal comes when the thread that started the child ends: only the
    # main thread lives as long as the process.
    tie = threading.current_thread() is threading.main_thread()

    def setup() -> None:
        if tie and _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # the parent ended before the line above
            os._exit(1)
    return setup


def remove_stale_folders(tmp: Optional[str] = None) -> None:
    """Removes talvo-* folders in tmp (the temporary folder) whose owner
    process has gone; folders without an owner file are left alone."""
    tmp = tmp or tempfile.gettempdir()
    try:
        names = os.listdir(tmp)
    except OSError:
        return
    for name in names:
        folder = os.path.join(tmp, name)
        if not name.startswith("talvo-") or os.path.islink(folder) or not os.path.isdir(folder):
            continue
        try:
            with open(os.path.join(folder, OWNER_FILE)) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, 0)
        except ProcessLookupError:
            shutil.rmtree(folder, ignore_errors=True)
        except (OSError, ValueError, IndexError):
            continue


def _stop_on_sigterm() -> None:
    """SIGTERM of this process ends its emulators (and their folders) first,
    then the process, as the signal would have."""
    if threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        return

    def handler(signum: int, frame: Any) -> None:
        _stop_all()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
    signal.signal(signal.SIGTERM, handler)


def _use_settings(config: Optional[str]) -> None:
    """Points the process's settings at the folder config (None: unset)."""
    if config is None:
        os.environ.pop("XDG_CONFIG_HOME", None)
    else:
        os.environ["XDG_CONFIG_HOME"] = config
    if _library.loaded():
        # The library read its settings once; reading the language file
        # name makes it read the settings file again.
        _library.library().get_language()


def _knob_args(knobs: Dict[str, Any]) -> List[str]:
    args: List[str] = []
    for name, value in knobs.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(flag)
        elif isinstance(value, (list, tuple)):
            args += [flag, ",".join(str(v) for v in value)]
        else:
            args += [flag, str(value)]
    return args


class Settings:
    """A private settings folder whose COM1 leads to ``device``, with this
    process's settings pointed there (XDG_CONFIG_HOME) until ``stop()``.
    ``port`` is "COM1", ``settings_file`` the settings file, ``folder`` the
    private folder."""

    port = "COM1"

    def __init__(self, device: str, rate: Optional[int] = None, driver_log: Optional[str] = None,
                 hex_log: bool = False, delayed_log: bool = False) -> None:
        self.device = device
        if os.name != "nt":
            remove_stale_folders()
        self.folder: Optional[str] = tempfile.mkdtemp(prefix="talvo-")
        with open(os.path.join(self.folder, OWNER_FILE), "w") as f:
            f.write("%d\n" % os.getpid())
        self.driver_log = driver_log
        self.settings_file = ""
        self._rate = rate
        self._hex_log = hex_log
        self._delayed_log = delayed_log

    def _write_settings(self, target: str) -> None:
        assert self.folder is not None
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "talvo"))
        self.settings_file = os.path.join(config, "talvo", "TALVO.INI")
        lines = ["[Settings]", "LanguageWIN=TALVOWIN.UK", "COMPort=COM1", "SwPort=NONE", "DorvaneSwitch=NONE",
                 "Baudrate=%d" % (self._rate or 19200)]
        if self.driver_log:
            lines += ["DXLOG=%s" % os.path.abspath(self.driver_log), "HEXLOG=%d" % bool(self._hex_log),
                      "DELAYEDLOG=%d" % bool(self._delayed_log)]
        lines += ["[Ports]", "COM1=%s" % target]
        with open(self.settings_file, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        if not _running:
            _outside["XDG_CONFIG_HOME"] = os.environ.get("XDG_CONFIG_HOME")
        _use_settings(config)
        _running.append(self)

    def stop(self) -> None:
        """Removes the folder and restores the settings folder of the process."""
        if self in _running:
            _running.remove(self)
        if self.folder:
            if os.environ.get("XDG_CONFIG_HOME") == os.path.join(self.folder, "config"):
                # Back to the one made before, or to the process's own settings.
                _use_settings(os.path.join(_running[-1].folder, "config") if _running and _running[-1].folder
                              else _outside.get("XDG_CONFIG_HOME"))
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self) -> "Settings":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "<talvo settings: %s leads to %s>" % (self.port, self.device)


def use_device(device: str, rate: Optional[int] = None, driver_log: Optional[str] = None,
               hex_log: bool = False, delayed_log: bool = False) -> Settings:
    """Points this process's settings at a real box on ``device`` (a serial
    device such as /dev/ttyUSB0) as COM1, in a private settings folder, as
    ``start`` does for the emulator; ``rate`` is the rate to use (19200 when
    left out).  Use it as a context manager, or call ``stop()``."""
    s = Settings(device, rate, driver_log, hex_log, delayed_log)
    s._write_settings(device)
    return s


class Emulator(Settings):
    """A running talvo-box.  ``port`` is the port name that leads to it
    ("COM1"), ``device`` its pseudo-terminal, ``settings_file`` the settings
    file this process uses while it runs, ``folder`` the private folder."""

    def __init__(self, program: Optional[str] = None, driver_log: Optional[str] = None, hex_log: bool = False,
                 delayed_log: bool = False, show: bool = False, listen: Union[None, int, str] = None,
                 instrument: Union[None, str, Instrument] = None, **knobs: Any) -> None:
        super().__init__("", None, driver_log, hex_log, delayed_log)
        self.program = program or find_program()
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self.difference: Optional[ReplayDiverged] = None
        self._out: Optional[IO[bytes]] = None
        self.instrument = instrument
        self._server: Optional[Server] = None
        if not self.program or not os.access(self.program, os.X_OK):
            why = ("the emulator talvo-box was not found (looked at TALVO_BOX, beside the library, "
                   "beside the package and on PATH)" if not self.program else
                   "the emulator %s cannot be run" % self.program)
            self.stop()
            raise EmulatorError(why)
        self.knobs = dict(knobs)
        assert self.folder is not None
        if os.name != "nt":
            _stop_on_sigterm()
        self.link = os.path.join(self.folder, "COM1")
        out_path = os.path.join(self.folder, "talvo-box.out")
        try:
            self._out = open(out_path, "wb")
            where = ["--link", self.link] if listen is None else ["--listen", str(listen)]
            model: List[str] = []
            pass_fds: Tuple[int, ...] = ()
            if isinstance(instrument, str):
                model = ["--instrument", instrument]
            elif instrument is not None:
                if os.name == "nt":
                    raise EmulatorError("a model of this process needs a POSIX system; on Windows give "
                                        "instrument='python -m talvo.run_instrument FILE.py:CLASS'")
                self._server = Server(instrument)
                model = ["--instrument-fd", str(self._server.box_end.fileno())]
                pass_fds = (self._server.box_end.fileno(),)
            self.process = subprocess.Popen(
                [self.program] + where + model + _knob_args(self.knobs),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=None if show else self._out,
                pass_fds=pass_fds,
                preexec_fn=_child_setup(os.getpid()) if os.name != "nt" else None)
            if self._server is not None:
                self._server.release_box_end()
            self.device = self._wait_ready(out_path)
            if listen is not None:
                self.link = self.device  # [Ports] COM1 leads to its URL
            self._write_settings(self.link)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, out_path: str) -> str:
        assert self.process is not None and self.process.stdout is not None
        sel = selectors.DefaultSelector()
        sel.register(self.process.stdout, selectors.EVENT_READ)
        line = b""
        deadline = time.monotonic() + 10
        try:
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise EmulatorError("the emulator did not become ready within 10 s")
                b = os.read(self.process.stdout.fileno(), 1)
                if not b:
                    self.process.wait()
                    with open(out_path, "rb") as f:
                        why = f.read().decode("latin-1", "replace").strip()
                    raise EmulatorError("the emulator ended before it was ready (status %s): %s"
                                        % (self.process.returncode, why))
                line += b
        finally:
            sel.close()
        ready = parse_ready_line(line.decode("latin-1"))
        if ready is None:
            raise EmulatorError("the emulator said %r instead of its ready line" % line)
        link, device = ready
        return device or link  # its pseudo-terminal, or the URL it listens at

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def _report(self) -> Optional[Tuple[str, int, int, bytes, bytes, int]]:
        """A replay's first difference from what the emulator wrote so far."""
        if "replay" not in self.knobs or not self.folder:
            return None
        try:
            with open(os.path.join(self.folder, "talvo-box.out"), "rb") as f:
                return parse_replay_report(f.read().decode("latin-1"))
        except OSError:
            return None

    def stop(self) -> None:
        """Ends the emulator, removes its folder and restores the settings
        folder of the process.  A replay's first difference, if any, is kept
        in ``difference`` (a ReplayDiverged) and the leaving of a ``with``
        block raises it."""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(3)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            if self.process.stdout is not None:
                self.process.stdout.close()
            report = self._report()
            if report is not None:
                self.difference = ReplayDiverged(*report)
            self.process = None
        if self._server is not None:
            self._server.stop()
        if self._out is not None:
            self._out.close()
            self._out = None
        super().stop()

    @property
    def instrument_errors(self) -> List[str]:
        """The tracebacks of the exceptions of a model served by this process."""
        return self._server.errors if self._server is not None else []

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
        # A replay the calls did not follow to the end fails the block,
        # unless something else already does.
        if exc[0] is None and self.difference is not None:
            raise self.difference

    def __repr__(self) -> str:
        return "<talvo emulator %s on %s%s>" % (self.port, self.device or "?", "" if self.running else ", stopped")


def start(rate: Optional[int] = None, program: Optional[str] = None, driver_log: Optional[str] = None,
          hex_log: bool = False, delayed_log: bool = False, show: bool = False,
          listen: Union[None, int, str] = None, instrument: Union[None, str, Instrument] = None,
          **knobs: Union[int, str, bool, Sequence[int]]) -> Emulator:
    """Starts talvo-box and points this process's settings at it.

    ``rate`` is the rate the box listens at from the start; every other knob
    of ``talvo-box --help`` is a keyword, with '-' as '_' (``refuse=42,
    target=76``, ``self_test=(8, 36, 128)``, ``silent=True``).
    ``driver_log`` turns on the library's diagnostic log into that file
    (``hex_log``, ``delayed_log`` as the settings keys); ``show`` lets the
    emulator write to this process's standard error; ``listen`` ("[HOST:]PORT",
    or a port number, 0 for any free one) serves the box on a TCP port by
    RFC 2217 instead of a pseudo-terminal.  Every argument is optional.  Use
    it as a context manager, or call ``stop()``.
    ``replay="capture.jsonl"`` (with ``replay_speed``) answers as that capture
    recorded instead of emulating (``talvo-box --replay``).
    ``instrument`` is the hearing instrument behind the box: a
    ``talvo.instrument.Instrument`` served from a thread of this process, or
    a built-in model's name ("eeprom:24c02", "eeprom:24c32") or a model
    program's command line (``talvo-box --instrument``); the default is the
    box's echo.
    """
    if rate is not None:
        knobs["rate"] = rate
    return Emulator(program=program, driver_log=driver_log, hex_log=hex_log, delayed_log=delayed_log, show=show,
                    listen=listen, instrument=instrument, **knobs)


def replay_difference() -> Optional[Tuple[str, int, int, bytes, bytes, int]]:
    """The first difference a running replay reported, if any."""
    for emu in _running:
        if isinstance(emu, Emulator):
            report = emu._report()
            if report is not None:
                return report
    return None


@atexit.register
def _stop_all() -> None:
    for emu in list(_running):
        emu.stop()
