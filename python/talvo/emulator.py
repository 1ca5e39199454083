"""The box emulator, talvo-box, on a pseudo-terminal, for tests without
hardware::

    with talvo.emulator.start(rate=9600) as emu:
        with talvo.Session(port=emu.port) as box:
            ...

``start`` gives the emulator a settings folder of its own whose COM1 leads
to it and points this process's settings there (XDG_CONFIG_HOME), as
``talvo --emulate`` does; ``stop`` (or leaving the ``with`` block) ends it,
removes the folder and restores the variable.
"""

import atexit
import os
import selectors
import shutil
import subprocess
import tempfile
import time

from . import _library
from ._errors import EmulatorError

PROGRAM_NAME = "talvo-box.exe" if os.name == "nt" else "talvo-box"
# The emulators running, in the order they started, and the settings folder
# of the process before the first of them.
_running = []
_outside = {}


def find_program():
    """talvo-box: TALVO_BOX, beside the library (and in ../bin from it), or
    on PATH; None when none of them has it."""
    env = os.environ.get("TALVO_BOX")
    if env:
        return env
    dirs = []
    if _library.loaded():
        lib = _library.library().path
    else:
        lib = next((p for _, p in _library._candidates() if os.path.exists(p)), None)
    if lib and os.path.exists(lib):
        d = lib if os.path.isdir(lib) else os.path.dirname(os.path.abspath(lib))
        dirs += [d, os.path.join(os.path.dirname(d), "bin")]
    dirs.append(_library.PACKAGE_DIR)
    for d in dirs:
        p = os.path.join(d, PROGRAM_NAME)
        if os.access(p, os.X_OK):
            return p
    return shutil.which(PROGRAM_NAME)


def _use_settings(config):
    """Points the process's settings at the folder config (None: unset)."""
    if config is None:
        os.environ.pop("XDG_CONFIG_HOME", None)
    else:
        os.environ["XDG_CONFIG_HOME"] = config
    if _library.loaded():
        # The library read its settings once; reading the language file
        # name makes it read the settings file again.
        _library.library().call("GetLanguage", [])


def _knob_args(knobs):
    args = []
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


class Emulator:
    """A running talvo-box.  ``port`` is the port name that leads to it
    ("COM1"), ``device`` its pseudo-terminal, ``settings_file`` the settings
    file this process uses while it runs, ``folder`` the private folder."""

    port = "COM1"

    def __init__(self, program=None, driver_log=None, hex_log=False, delayed_log=False, show=False, **knobs):
        self.program = program or find_program()
        if not self.program or not os.access(self.program, os.X_OK):
            raise EmulatorError(
                "the emulator talvo-box was not found (looked at TALVO_BOX, beside the library, "
                "beside the package and on PATH)" if not self.program else
                "the emulator %s cannot be run" % self.program)
        self.knobs = dict(knobs)
        self.folder = tempfile.mkdtemp(prefix="talvo-")
        self.link = os.path.join(self.folder, "COM1")
        self.driver_log = driver_log
        self.process = None
        out_path = os.path.join(self.folder, "talvo-box.out")
        try:
            self._out = open(out_path, "wb")
            self.process = subprocess.Popen(
                [self.program, "--link", self.link] + _knob_args(self.knobs),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=None if show else self._out)
            self.device = self._wait_ready(out_path)
            self._write_settings(hex_log, delayed_log)
        except BaseException:
            self.stop()
            raise
        _running.append(self)

    def _wait_ready(self, out_path):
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
        words = line.decode("latin-1").split()
        if len(words) != 3 or words[0] != "ready":
            raise EmulatorError("the emulator said %r instead of its ready line" % line)
        return words[2]

    def _write_settings(self, hex_log, delayed_log):
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "talvo"))
        self.settings_file = os.path.join(config, "talvo", "TALVO.INI")
        lines = ["[Settings]", "LanguageWIN=TALVOWIN.UK", "COMPort=COM1", "SwPort=NONE", "DorvaneSwitch=NONE",
                 "Baudrate=19200"]
        if self.driver_log:
            lines += ["DXLOG=%s" % os.path.abspath(self.driver_log), "HEXLOG=%d" % bool(hex_log),
                      "DELAYEDLOG=%d" % bool(delayed_log)]
        lines += ["[Ports]", "COM1=%s" % self.link]
        with open(self.settings_file, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        if not _running:
            _outside["XDG_CONFIG_HOME"] = os.environ.get("XDG_CONFIG_HOME")
        _use_settings(config)

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Ends the emulator, removes its folder and restores the settings
        folder of the process."""
        if self in _running:
            _running.remove(self)
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(3)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stdout.close()
            self.process = None
        if getattr(self, "_out", None):
            self._out.close()
            self._out = None
        if self.folder:
            if os.environ.get("XDG_CONFIG_HOME") == os.path.join(self.folder, "config"):
                # Back to the emulator started before, or to the process's own settings.
                _use_settings(os.path.join(_running[-1].folder, "config") if _running
                              else _outside.get("XDG_CONFIG_HOME"))
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __repr__(self):
        return "<talvo emulator %s on %s%s>" % (self.port, getattr(self, "device", "?"),
                                                "" if self.running else ", stopped")


def start(rate=None, program=None, driver_log=None, hex_log=False, delayed_log=False, show=False, **knobs):
    """Starts talvo-box and points this process's settings at it.

    ``rate`` is the rate the box listens at from the start; every other knob
    of ``talvo-box --help`` is a keyword, with '-' as '_' (``refuse=42,
    target=76``, ``self_test=(8, 36, 128)``, ``silent=True``).
    ``driver_log`` turns on the library's diagnostic log into that file
    (``hex_log``, ``delayed_log`` as the settings keys); ``show`` lets the
    emulator write to this process's standard error.  Every argument is
    optional.  Use it as a context manager, or call ``stop()``.
    ``replay="capture.jsonl"`` (with ``replay_speed``) answers as that capture
    recorded instead of emulating (``talvo-box --replay``).
    """
    if rate is not None:
        knobs["rate"] = rate
    return Emulator(program=program, driver_log=driver_log, hex_log=hex_log, delayed_log=delayed_log, show=show,
                    **knobs)


@atexit.register
def _stop_all():
    for emu in list(_running):
        emu.stop()
