"""Drive a TALVO box from Python through the tlv32225 library.

    import talvo
    with talvo.Session(port="COM1", rate=19200, login_id=1) as box:
        print(box.get_system_id())

Every export of the library is a typed method of a Session (and of
``talvo.library()``) in snake case, its arguments checked against their
documented ranges before anything is sent; a failure raises a subclass of
``talvo.TalvoError``.  ``talvo.emulator`` starts the box emulator for tests,
``talvo.list_ports()`` lists the serial devices as ``talvo ports`` does.
"""

from . import emulator, instrument, parallel
from ._api import Exports, SwitchSettings, SystemID
from ._errors import (BoxRefusedError, EmulatorError, LibraryNotFoundError, LinkError, LoginError, NoAnswerError,
                      NotLoggedInError, PortError, ReplayDiverged, SelfTestError, SessionError, SettingsError, TalvoError,
                      error_class)
from ._library import Library, library
from ._ports import Port, list_ports
from ._session import Session
from ._table import EXPORTS
from ._types import Bitstream

__version__ = "2.25"

__all__ = [
    "Bitstream", "BoxRefusedError", "EXPORTS", "EmulatorError", "Exports", "Library", "LibraryNotFoundError",
    "LinkError", "LoginError", "NoAnswerError", "NotLoggedInError", "Port", "PortError", "ReplayDiverged", "SelfTestError", "Session",
    "SessionError", "SettingsError", "SwitchSettings", "SystemID", "TalvoError", "emulator", "error_class",
    "instrument", "library", "list_ports", "parallel",
]
