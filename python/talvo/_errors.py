"""The exceptions of the package: one for every failed call, with a class
for each family of causes."""

from typing import Sequence, Tuple, Type, Union


class TalvoError(Exception):
    """An export failed.  ``code`` is the library's error code (0 to 255),
    ``text`` its text from the language file in use, ``export`` the name of
    the export that failed."""

    def __init__(self, code: int, text: str, export: str) -> None:
        super().__init__("%s failed with error %d: %s" % (export, code, text))
        self.code = code
        self.text = text
        self.export = export


class NoAnswerError(TalvoError):
    """The box did not answer in time (200, 213)."""


class BoxRefusedError(TalvoError):
    """The box refused the command; ``code`` is the box's own code (below 200,
    0 when its refusal carried none)."""


class LinkError(TalvoError):
    """The line or the reply was broken: a failed write, a garbled or
    unexpected reply, a wrong checksum, a line error flag (201, 207 to 215,
    221 to 226, 228)."""


class PortError(TalvoError):
    """The serial port could not be opened, set up, closed or locked
    (202 to 204, 216, 227; the port-locking exports)."""


class SettingsError(TalvoError):
    """A setting was refused (217) or a language file does not exist (253)."""


class LoginError(TalvoError):
    """Nobody is logged in (205), or the box failed its self test at login
    (218, 219)."""


class NotLoggedInError(LoginError):
    """A device command was called while nobody is logged in (205)."""


class SelfTestError(LoginError):
    """At login the box reported a failed self test (218, 219)."""


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded; the message names every
    place that was tried."""


class EmulatorError(OSError):
    """The box emulator could not be started."""


class SessionError(RuntimeError):
    """A second Session was opened while one is open: the library drives one
    box per process (one login, one port)."""


# The class of each code; codes not listed here raise TalvoError itself.
_FAMILIES: Sequence[Tuple[Union[range, Tuple[int, ...]], Type[TalvoError]]] = [
    (range(0, 200), BoxRefusedError),
    ((200, 213), NoAnswerError),
    ((201, 207, 208, 210, 214, 215, 221, 222, 223, 224, 225, 226, 228), LinkError),
    ((202, 203, 204, 216, 227), PortError),
    ((217, 253), SettingsError),
    ((205,), NotLoggedInError),
    ((218, 219), SelfTestError),
]


def error_class(code: int) -> Type[TalvoError]:
    """The exception class for an error code."""
    for codes, cls in _FAMILIES:
        if code in codes:
            return cls
    return TalvoError
