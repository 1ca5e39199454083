"""A login to the box as a context manager."""

import os
import threading
from types import TracebackType
from typing import Optional, Tuple, Type

from . import _errors
from ._api import Exports
from ._library import library

# The Session that is open in this process, if any.
_open: Optional["Session"] = None
_open_lock = threading.Lock()


class Session(Exports):
    """A login to the box::

        with talvo.Session(port="COM1", rate=19200, login_id=1) as box:
            print(box.get_system_id())

    Entering logs in (after switching the library to ``port`` and ``rate``
    when they are given and differ from its settings), leaving logs out,
    also when the block ends with an exception.  Every export is a method in
    snake case; a failure raises talvo.TalvoError.  ``persist`` writes the
    port and rate into the settings file.

    The library drives one box for the whole process (one login, one port),
    so a process has one open Session at a time: opening a second one raises
    talvo.SessionError.  To drive several boxes, run one process per box
    (talvo.parallel.run, or ``talvo run --boxes``).

    ``capture`` (a file, or a folder for one file per process) switches on
    the library's capture of everything on the port (docs/capture.md);
    an existing file is refused unless ``append``.  The capture is the
    process's: once on, it stays on, into the same file.
    """

    def __init__(self, port: Optional[str] = None, rate: Optional[int] = None, login_id: int = 1,
                 persist: bool = False, capture: Optional["os.PathLike[str] | str"] = None,
                 append: bool = False) -> None:
        if capture is not None:
            # Read by the library when it opens the port.
            os.environ["TALVO_CAPTURE"] = os.fspath(capture)
            os.environ["TALVO_CAPTURE_APPEND"] = "1" if append else "0"
        self.port = port
        self.rate = rate
        self.login_id = login_id
        self.persist = persist
        self.is_open = False

    def __repr__(self) -> str:
        return "Session(port=%r, rate=%r, login_id=%r%s)" % (
            self.port, self.rate, self.login_id, ", open" if self.is_open else "")

    def _call(self, export: str, args: Tuple[object, ...]) -> object:
        return library().call(export, args)

    def open(self) -> "Session":
        """Logs in; a failed login leaves nobody logged in and raises.
        Raises talvo.SessionError when a Session is open in this process."""
        global _open
        with _open_lock:
            if _open is not None and not library().any_logged_in():
                # Its login was ended by another way (library().logout()):
                # it is no longer open.
                _open.is_open = False
                _open = None
            if _open is not None:
                raise _errors.SessionError(
                    "%r is open in this process, and the library drives one box per process (one login, one "
                    "port): close it first.  To drive several boxes, run one process per box with "
                    "talvo.parallel.run (or talvo run --boxes)." % _open)
            _open = self
        try:
            self._login()
        except BaseException:
            with _open_lock:
                _open = None
            raise
        self.is_open = True
        return self

    def _login(self) -> None:
        lib = library()
        if self.port is not None or self.rate is not None:
            port, rate = lib.get_com_settings().split(",")
            want = "%s,%s" % (self.port or port, self.rate or rate)
            if want != "%s,%s" % (port, rate) or self.persist:
                self.set_com_settings(want, int(bool(self.persist)))
        try:
            self.login(self.login_id)
        except _errors.TalvoError:
            # A failed login can leave its id and the port behind.
            if lib.any_logged_in():
                try:
                    lib.logout()
                except _errors.TalvoError:
                    pass
            raise

    def close(self) -> None:
        """Logs out."""
        global _open
        if self.is_open:
            self.is_open = False
            with _open_lock:
                if _open is self:
                    _open = None
            self.logout()

    def __enter__(self) -> "Session":
        return self.open()

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc is None:
            self.close()
            return
        try:
            self.close()
        except _errors.TalvoError as e:
            # The exception of the block is the one that counts.
            if hasattr(exc, "add_note"):
                exc.add_note("and then logging out failed: %s" % e)
