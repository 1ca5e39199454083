"""The exceptions of the package: one for every failed call, with a class
for each family of causes."""

import re
from typing import Optional, Sequence, Tuple, Type, Union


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


class ReplayDiverged(TalvoError):
    """The calls left the capture that a replaying emulator plays back
    (``emulator.start(replay=...)``): ``frame`` is the 1-based index of the
    first frame that differs, ``line`` its line in the capture (0: none),
    ``expected`` the bytes the capture holds there and ``received`` what
    came instead (``b""``: nothing); of a long frame 64 bytes from a little
    before the first difference, ``offset`` (0-based) where they begin in
    it.  ``detail`` is the emulator's report.  ``code``, ``text`` and ``export`` are those of
    the call that failed because of it (0, the report and "" when no call
    failed: the session stopped short of the capture's end)."""

    def __init__(self, detail: str, frame: int, line: int, expected: bytes, received: bytes, offset: int = 0,
                 code: int = 0, text: str = "", export: str = "") -> None:
        super().__init__(code, text or detail, export)
        self.args = ("the calls left the replayed capture: %s%s" % (
            detail, " (%s then failed with error %d)" % (export, code) if export else ""),)
        self.detail = detail
        self.frame = frame
        self.line = line
        self.expected = expected
        self.received = received
        self.offset = offset


def parse_replay_report(text: str) -> "Optional[Tuple[str, int, int, bytes, bytes, int]]":
    """The first difference a replaying talvo-box reported in its output:
    (detail, frame, line, expected, received, offset), or None."""
    head = "talvo-box: replay: "
    for row in text.splitlines():
        if not row.startswith(head + "frame "):
            continue
        m = re.match(r"frame (\d+)\D.*?: expected (.*?), came (.*?)(?:;.*)?$", row[len(head):])
        if m is None:
            continue
        line = re.search(r"\(line (\d+)\)", row)

        def hexes(s: str) -> bytes:
            return bytes(int(x, 16) for x in re.findall(r"\b[0-9A-F]{2}\b", s.split(" (")[0]))

        part = re.search(r"expected [0-9A-F ]*\(bytes (\d+) to", row)
        return (row[len(head):], int(m.group(1)), int(line.group(1)) if line else 0, hexes(m.group(2)),
                hexes(m.group(3)), int(part.group(1)) - 1 if part else 0)
    return None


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
