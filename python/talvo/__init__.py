"""Drive a TALVO box from Python through the tlv32225 library.

    import talvo
    with talvo.Session(port="COM1", rate=19200, login_id=1) as box:
        print(box.get_system_id())

Every export of the library is a method of a Session (and of
``talvo.library()``) in snake case; a failure raises a subclass of
``talvo.TalvoError``.  ``talvo.emulator`` starts the box emulator for tests.
"""

from . import emulator, parallel
from ._errors import (BoxRefusedError, EmulatorError, LibraryNotFoundError, LinkError, LoginError, NoAnswerError,
                      NotLoggedInError, PortError, SelfTestError, SettingsError, TalvoError, error_class)
from ._library import Bitstream, Exports, Library, library
from ._session import Session
from ._table import EXPORTS

__version__ = "2.25"

__all__ = [
    "Bitstream", "BoxRefusedError", "EXPORTS", "EmulatorError", "Exports", "Library", "LibraryNotFoundError",
    "LinkError", "LoginError", "NoAnswerError", "NotLoggedInError", "PortError", "SelfTestError", "Session",
    "SettingsError", "TalvoError", "emulator", "error_class", "library", "parallel",
]
