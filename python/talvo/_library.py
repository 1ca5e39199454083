"""Loading the shared library and calling its exports by the table."""

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from . import _errors, _table
from ._api import RESULT_TYPES, Exports
from ._types import Bitstream

# The library's file names: the development name, then the run-time name
# that the versioned soname gives (a run-time install has only that one).
if sys.platform == "win32":
    LIBRARY_NAMES = ["tlv32225.dll"]
elif sys.platform == "darwin":
    LIBRARY_NAMES = ["libtlv32225.dylib", "libtlv32225.2.dylib"]
else:
    LIBRARY_NAMES = ["libtlv32225.so", "libtlv32225.so.2"]
LIBRARY_NAME = LIBRARY_NAMES[0]

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class BitstreamRecord(ctypes.Structure):
    """The library's packed record of a bit block (12 bytes on a 32-bit
    build, 16 on a 64-bit one, where Data is pointer-sized)."""

    _pack_ = 1
    _fields_ = [
        ("Byte1", ctypes.c_ubyte),
        ("Word1", ctypes.c_ushort),
        ("Word2", ctypes.c_ushort),
        ("Byte2", ctypes.c_ubyte),
        ("BlockSize", ctypes.c_ushort),
        ("Data", ctypes.POINTER(ctypes.c_ubyte)),
    ]


def _candidates() -> List[Tuple[str, str]]:
    """The places to load the library from, in order, as (description, path)."""
    places = []
    env = os.environ.get("TALVO_LIBRARY")
    if env and os.path.isdir(env):
        names = [n for n in LIBRARY_NAMES if os.path.exists(os.path.join(env, n))] or LIBRARY_NAMES[:1]
        places.append(("TALVO_LIBRARY", os.path.join(env, names[0])))
    elif env:
        places.append(("TALVO_LIBRARY", env))
    # Beside the package: in its folder, in the folder that holds it, and in
    # the prefix's library folder when the package lies under
    # PREFIX/lib/pythonX.Y/... or PREFIX/lib/python3/dist-packages.
    beside = [PACKAGE_DIR, os.path.dirname(PACKAGE_DIR)]
    parts = PACKAGE_DIR.split(os.sep)
    for i in range(len(parts) - 1, 0, -1):
        if parts[i].startswith("python") and parts[i - 1].startswith("lib"):
            beside.append(os.sep.join(parts[:i]))
            break
    for d in beside:
        for n in LIBRARY_NAMES:
            places.append(("beside the package", os.path.join(d, n)))
    return places


def _load() -> Tuple[Any, str]:
    dll: Any = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
    if sys.platform == "win32" and struct.calcsize("P") != 4:
        raise _errors.LibraryNotFoundError(
            "tlv32225.dll is a 32-bit library: use a 32-bit Python (this one is %d-bit)" % (8 * struct.calcsize("P")))
    tried = []
    for where, path in _candidates():
        if where == "TALVO_LIBRARY" or os.path.exists(path):
            try:
                return dll(path), path
            except OSError as e:
                tried.append("%s (%s): %s" % (path, where, e))
                if where == "TALVO_LIBRARY":
                    break  # an explicit choice that fails is not replaced by another library
        else:
            tried.append("%s (%s): no such file" % (path, where))
    else:
        names = list(LIBRARY_NAMES)
        found = ctypes.util.find_library("tlv32225")
        if found and found not in names:
            names.append(found)
        for name in names:
            try:
                return dll(name), name
            except OSError as e:
                tried.append("%s (the system's loader): %s" % (name, e))
    raise _errors.LibraryNotFoundError(
        "the TALVO library %s was not found; looked at:\n  %s\n"
        "Set TALVO_LIBRARY to its file, or install it beside the package or where the system's loader finds it."
        % (LIBRARY_NAME, "\n  ".join(tried)))


_C_ARG: Dict[str, Any] = {
    "int": ctypes.c_int,
    "text": ctypes.c_char_p,
    "bytes": ctypes.c_void_p,
    "record": ctypes.POINTER(BitstreamRecord),
    "out-record": ctypes.POINTER(BitstreamRecord),
    "out-int": ctypes.POINTER(ctypes.c_int),
    "out-flag": ctypes.POINTER(ctypes.c_int),
    "out-u8": ctypes.POINTER(ctypes.c_ubyte),
    "out-u16": ctypes.POINTER(ctypes.c_ushort),
    "out-bytes": ctypes.c_void_p,
    "out-text": ctypes.c_void_p,
}
_C_RESULT: Dict[str, Any] = {
    "int": ctypes.c_int,
    "unsigned char": ctypes.c_ubyte,
    "unsigned short": ctypes.c_ushort,
    "char*": ctypes.c_char_p,
    "BitstreamRecord*": ctypes.POINTER(BitstreamRecord),
}
# Room beyond the sizes the library writes, so that a wrong size in the
# table cannot overrun Python's memory.
_SLACK = 16


def _int_arg(method: str, p: _table.Param, v: object) -> int:
    """An int argument in its documented range, as the C int it is passed as."""
    if not isinstance(v, int):
        raise TypeError("%s: %s must be an int, not %s" % (method, p.name, type(v).__name__))
    if p.low is not None and p.high is not None and not p.low <= v <= p.high:
        raise ValueError("%s: %s is %d, outside its range %s" % (method, p.name, v, p.range))
    return v - (1 << 32) if v >= 1 << 31 else int(v)


def _text_arg(method: str, p: _table.Param, v: object) -> Optional[bytes]:
    """A text argument: Latin-1 bytes without a zero byte, in its documented
    length or set."""
    if v is None:
        return None
    if isinstance(v, str):
        try:
            v = v.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("%s: %s must be Latin-1 text, not %r" % (method, p.name, v)) from None
    if not isinstance(v, (bytes, bytearray)):
        raise TypeError("%s: %s must be a str, not %s" % (method, p.name, type(v).__name__))
    if b"\0" in v:
        raise ValueError("%s: %s must not hold a zero byte" % (method, p.name))
    if (p.max_length is not None and len(v) > p.max_length) or (
            p.choices is not None and v.decode("latin-1").upper() not in p.choices):
        raise ValueError("%s: %s is %r, outside its range: %s" % (method, p.name, v.decode("latin-1"), p.range))
    return bytes(v)


def _text_out(buf: Any, size: int) -> str:
    raw = bytes(buf)[: size - 1]
    return raw.split(b"\0", 1)[0].decode("latin-1")


def error_text(raw: Optional[bytes]) -> str:
    """An error text as the library gives it, with plain newlines."""
    return (raw or b"").decode("latin-1").replace("\r\n", "\n")


class Library(Exports):
    """The loaded library.  Its methods are the exports, in snake case;
    the process has one of it (see ``library()``)."""

    def __init__(self) -> None:
        self.dll, self.path = _load()
        # One lock for the process: a call and the reading of its error code
        # belong together, whatever other threads call in between.
        self.lock = threading.RLock()
        self._functions: Dict[str, Any] = {}
        missing = []
        for e in _table.EXPORTS:
            try:
                f = getattr(self.dll, e.name)
            except AttributeError:
                missing.append(e.name)
                continue
            f.argtypes = [_C_ARG[p.kind] for p in e.params]
            f.restype = _C_RESULT[e.returns]
            self._functions[e.name] = f
        if missing:
            raise _errors.LibraryNotFoundError(
                "%s is not the library this package was made for: it lacks %s" % (self.path, ", ".join(missing)))

    def _call(self, export: str, args: Tuple[object, ...]) -> object:
        return self.call(export, args)

    def _fail(self, export: _table.Export) -> _errors.TalvoError:
        """The exception for a failed call: its code, read and so cleared, and the code's text."""
        code = int(self._functions["GetLastTalvoError"]())
        text = error_text(self._functions["GetErrorString"](code))
        # A replaying emulator whose capture the calls left: that is the cause.
        from . import emulator
        report = emulator.replay_difference()
        if report is not None:
            return _errors.ReplayDiverged(*report, code=code, text=text, export=export.name)
        return _errors.error_class(code)(code, text, export.name)

    def call(self, export: Union[str, _table.Export], args: Sequence[object]) -> Any:
        """Calls one export with Python arguments (inputs only, in order)
        and gives its Python result; a failure raises TalvoError.  Every
        argument is checked against its documented range first: nothing is
        sent when one is outside it (ValueError) or of another type
        (TypeError)."""
        if isinstance(export, str):
            export = _table.BY_NAME[export]
        if len(args) != _INPUT_COUNT[export.name]:
            raise TypeError("%s takes %d arguments, %d given" % (export.method, _INPUT_COUNT[export.name], len(args)))
        c_args: List[Any] = []
        outputs: List[Tuple[_table.Param, Any, Any]] = []
        keep: List[Tuple[str, Any, Any]] = []
        inputs = iter(args)
        for p in export.params:
            kind = p.kind
            if kind == "int":
                c_args.append(_int_arg(export.method, p, next(inputs)))
            elif kind == "text":
                c_args.append(_text_arg(export.method, p, next(inputs)))
            elif kind == "bytes":
                v = next(inputs)
                if not isinstance(v, (bytes, bytearray, memoryview)):
                    raise TypeError("%s: %s must be bytes, not %s" % (export.method, p.name, type(v).__name__))
                v = bytes(v)
                size = p.size if p.size is not None else len(v)
                if len(v) > size:
                    raise ValueError("%s: %s is %d bytes, outside its range: %s" % (export.method, p.name, len(v),
                                                                                   p.range or "%d bytes" % size))
                buf = ctypes.create_string_buffer(v, size) if size else None
                keep.append((p.name, buf, v))
                c_args.append(ctypes.cast(buf, ctypes.c_void_p) if buf is not None else None)
            elif kind == "record":
                stream = next(inputs)
                if not isinstance(stream, Bitstream):
                    raise TypeError("%s: %s must be a talvo.Bitstream, not %s" % (export.method, p.name,
                                                                                   type(stream).__name__))
                rec, buf = self._record(stream)
                keep.append((p.name, buf, rec))
                c_args.append(ctypes.byref(rec))
            elif kind == "out-record":
                rec = BitstreamRecord()
                room = (ctypes.c_ubyte * ((p.size or 0) + _SLACK))()
                if p.size:
                    rec.Data = ctypes.cast(room, ctypes.POINTER(ctypes.c_ubyte))
                outputs.append((p, rec, room))
                c_args.append(ctypes.byref(rec))
            elif kind in ("out-int", "out-flag", "out-u8", "out-u16"):
                out = _C_ARG[kind]._type_()
                outputs.append((p, out, None))
                c_args.append(ctypes.byref(out))
            elif kind in ("out-bytes", "out-text"):
                text_buf = ctypes.create_string_buffer((p.size or 0) + _SLACK)
                outputs.append((p, text_buf, None))
                c_args.append(ctypes.cast(text_buf, ctypes.c_void_p))
            else:
                raise ValueError("%s: unknown parameter kind %r" % (export.name, kind))

        with self.lock:
            r = self._functions[export.name](*c_args)
            failed = (export.result in ("one-zero", "non-zero") and r == 0) or (
                export.result == "record" and not r)
            if failed:
                if export.result == "non-zero":
                    # The port-locking exports pass on the switch library's
                    # result; it stores no error code.
                    raise _errors.PortError(0, "the switch library refused (it returned 0)", export.name)
                raise self._fail(export)

        if export.name == "BuildBitstream":
            rec = outputs[0][1]
            block = keep[-1][2]
            return Bitstream(block[: (rec.BlockSize + 7) // 8], rec.BlockSize, rec.Byte1, rec.Word1, rec.Word2,
                             rec.Byte2)
        if export.result == "flag":
            return bool(r)
        if export.result in ("code", "size", "non-zero"):
            return int(r)
        if export.result == "text":
            return error_text(r)
        if not outputs:
            return None
        values = [self._output(p, v, buf) for p, v, buf in outputs]
        if len(values) == 1:
            return values[0]
        return RESULT_TYPES[export.name]._make(values)

    def _record(self, stream: Bitstream) -> Tuple[BitstreamRecord, Any]:
        """A record for a Bitstream, filled by the library's own BuildBitstream."""
        rec = BitstreamRecord()
        buf = (ctypes.c_ubyte * max(len(stream.data), 1)).from_buffer_copy(stream.data.ljust(1, b"\0"))
        with self.lock:
            self._functions["BuildBitstream"](
                ctypes.byref(rec), stream.byte1, stream.word1, stream.word2, stream.byte2, stream.bits,
                ctypes.cast(buf, ctypes.c_void_p))
        return rec, buf

    @staticmethod
    def _output(p: _table.Param, v: Any, buf: Any) -> object:
        if p.kind == "out-flag":
            return bool(v.value)
        if p.kind in ("out-int", "out-u8", "out-u16"):
            return int(v.value)
        if p.kind == "out-bytes":
            return bytes(v)[: p.size]
        if p.kind == "out-text":
            return _text_out(v, p.size or 0)
        if p.kind == "out-record":
            n = min((v.BlockSize + 7) // 8, p.size or 0)
            return Bitstream(bytes(buf)[:n], min(v.BlockSize, 8 * n), v.Byte1, v.Word1, v.Word2, v.Byte2)
        raise ValueError(p.kind)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def library() -> Library:
    """The process's library, loaded at the first call (TALVO_LIBRARY, beside
    the package, then the system's loader)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = Library()
        return _library


def loaded() -> bool:
    """True once the library has been loaded in this process."""
    return _library is not None


def _inputs(export: _table.Export) -> List[_table.Param]:
    return [p for p in export.params if not p.kind.startswith("out-")]


_INPUT_COUNT = {e.name: len(_inputs(e)) for e in _table.EXPORTS}
