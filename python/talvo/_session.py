"""A login to the box as a context manager."""

import os

from . import _errors
from ._library import Exports, library


class Session(Exports):
    """A login to the box::

        with talvo.Session(port="COM1", rate=19200, login_id=1) as box:
            print(box.get_system_id())

    Entering logs in (after switching the library to ``port`` and ``rate``
    when they are given and differ from its settings), leaving logs out,
    also when the block ends with an exception.  Every export is a method in
    snake case; a failure raises talvo.TalvoError.  ``persist`` writes the
    port and rate into the settings file.

    The library keeps one login for the whole process, so a process has one
    open Session at a time.

    ``capture`` (a file, or a folder for one file per process) switches on
    the library's capture of everything on the port (docs/capture.md);
    an existing file is refused unless ``append``.  The capture is the
    process's: once on, it stays on, into the same file.
    """

    def __init__(self, port=None, rate=None, login_id=1, persist=False, capture=None, append=False):
        if capture is not None:
            # Read by the library when it opens the port.
            os.environ["TALVO_CAPTURE"] = os.fspath(capture)
            os.environ["TALVO_CAPTURE_APPEND"] = "1" if append else "0"
        self.port = port
        self.rate = rate
        self.login_id = login_id
        self.persist = persist
        self.is_open = False

    def __repr__(self):
        return "Session(port=%r, rate=%r, login_id=%r%s)" % (
            self.port, self.rate, self.login_id, ", open" if self.is_open else "")

    def open(self):
        """Logs in; a failed login leaves nobody logged in and raises."""
        lib = library()
        if self.port is not None or self.rate is not None:
            port, rate = lib.call("GetComSettings", []).split(",")
            want = "%s,%s" % (self.port or port, self.rate or rate)
            if want != "%s,%s" % (port, rate) or self.persist:
                self.set_com_settings(want, int(bool(self.persist)))
        try:
            self.login(self.login_id)
        except _errors.TalvoError:
            # A failed login can leave its id and the port behind.
            if lib.call("AnyLoggedIn", []):
                try:
                    lib.call("Logout", [])
                except _errors.TalvoError:
                    pass
            raise
        self.is_open = True
        return self

    def close(self):
        """Logs out."""
        if self.is_open:
            self.is_open = False
            self.logout()

    def __enter__(self):
        return self.open()

    def __exit__(self, exc_type, exc, tb):
        if exc is None:
            self.close()
            return False
        try:
            self.close()
        except _errors.TalvoError as e:
            # The exception of the block is the one that counts.
            if hasattr(exc, "add_note"):
                exc.add_note("and then logging out failed: %s" % e)
        return False
