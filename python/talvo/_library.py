"""Loading the shared library and calling its exports by the table."""

import collections
import ctypes
import ctypes.util
import inspect
import os
import struct
import sys
import threading
from dataclasses import dataclass
from typing import Optional

from . import _errors, _table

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


@dataclass
class Bitstream:
    """A block of bits with its header values.  ``bits`` is the number of
    bits (BlockSize); ``data`` holds exactly (bits + 7) // 8 bytes, most
    significant bit first.  Left out, ``bits`` is 8 bits a byte of data."""

    data: bytes = b""
    bits: Optional[int] = None
    byte1: int = 0
    word1: int = 0
    word2: int = 0
    byte2: int = 0

    def __post_init__(self):
        self.data = bytes(self.data)
        if self.bits is None:
            self.bits = 8 * len(self.data)
        if not 0 <= self.bits <= 0xFFFF:
            raise ValueError("a bitstream holds 0 to 65535 bits, not %d" % self.bits)
        if len(self.data) != (self.bits + 7) // 8:
            raise ValueError("%d bits need %d data bytes, %d given" % (self.bits, (self.bits + 7) // 8, len(self.data)))


def _candidates():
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


def _load():
    dll = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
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


_C_ARG = {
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
_C_RESULT = {
    "int": ctypes.c_int,
    "unsigned char": ctypes.c_ubyte,
    "unsigned short": ctypes.c_ushort,
    "char*": ctypes.c_char_p,
    "BitstreamRecord*": ctypes.POINTER(BitstreamRecord),
}
# Room beyond the sizes the library writes, so that a wrong size in the
# table cannot overrun Python's memory.
_SLACK = 16


def _int_arg(name, v):
    if isinstance(v, bool):
        v = int(v)
    if not isinstance(v, int):
        raise TypeError("%s must be an int, not %s" % (name, type(v).__name__))
    if not -(1 << 31) <= v <= 0xFFFFFFFF:
        raise ValueError("%s must fit in 32 bits, not %d" % (name, v))
    return v - (1 << 32) if v >= 1 << 31 else v


def _text_arg(name, v):
    if v is None:
        return None
    if isinstance(v, str):
        v = v.encode("latin-1")
    if not isinstance(v, (bytes, bytearray)):
        raise TypeError("%s must be a str, not %s" % (name, type(v).__name__))
    if b"\0" in v:
        raise ValueError("%s must not hold a zero byte" % name)
    return bytes(v)


def _text_out(buf, size):
    raw = bytes(buf)[: size - 1]
    return raw.split(b"\0", 1)[0].decode("latin-1")


def error_text(raw):
    """An error text as the library gives it, with plain newlines."""
    return (raw or b"").decode("latin-1").replace("\r\n", "\n")


class Exports:
    """Every export of the library as a method in snake case."""

    def _call(self, export, args):
        return library().call(export, args)


class Library(Exports):
    """The loaded library.  Its methods are the exports, in snake case;
    the process has one of it (see ``library()``)."""

    def __init__(self):
        self.dll, self.path = _load()
        # One lock for the process: a call and the reading of its error code
        # belong together, whatever other threads call in between.
        self.lock = threading.RLock()
        self._functions = {}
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

    def _fail(self, export):
        """The exception for a failed call: its code, read and so cleared, and the code's text."""
        code = self._functions["GetLastTalvoError"]()
        text = error_text(self._functions["GetErrorString"](code))
        return _errors.error_class(code)(code, text, export.name)

    def call(self, export, args):
        """Calls one export with Python arguments (inputs only, in order)
        and gives its Python result; a failure raises TalvoError."""
        if isinstance(export, str):
            export = _table.BY_NAME[export]
        c_args, outputs, keep = [], [], []
        inputs = iter(args)
        for p in export.params:
            kind = p.kind
            if kind == "int":
                c_args.append(_int_arg(p.name, next(inputs)))
            elif kind == "text":
                c_args.append(_text_arg(p.name, next(inputs)))
            elif kind == "bytes":
                v = bytes(next(inputs))
                size = p.size if p.size is not None else len(v)
                if len(v) > size:
                    raise ValueError("%s holds %d bytes, %d given" % (p.name, size, len(v)))
                buf = ctypes.create_string_buffer(v, size) if size else None
                keep.append((p.name, buf, v))
                c_args.append(ctypes.cast(buf, ctypes.c_void_p) if buf is not None else None)
            elif kind == "record":
                stream = next(inputs)
                if not isinstance(stream, Bitstream):
                    raise TypeError("%s must be a talvo.Bitstream" % p.name)
                rec, buf = self._record(stream)
                keep.append((p.name, buf, rec))
                c_args.append(ctypes.byref(rec))
            elif kind == "out-record":
                rec = BitstreamRecord()
                buf = (ctypes.c_ubyte * ((p.size or 0) + _SLACK))()
                if p.size:
                    rec.Data = ctypes.cast(buf, ctypes.POINTER(ctypes.c_ubyte))
                outputs.append((p, rec, buf))
                c_args.append(ctypes.byref(rec))
            elif kind in ("out-int", "out-flag", "out-u8", "out-u16"):
                v = _C_ARG[kind]._type_()
                outputs.append((p, v, None))
                c_args.append(ctypes.byref(v))
            elif kind in ("out-bytes", "out-text"):
                buf = ctypes.create_string_buffer(p.size + _SLACK)
                outputs.append((p, buf, None))
                c_args.append(ctypes.cast(buf, ctypes.c_void_p))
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
        values = [self._output(p, v, buf) for p, v, buf in outputs]
        if export.result == "flag":
            return bool(r)
        if export.result in ("code", "size", "non-zero"):
            return int(r)
        if export.result == "text":
            return error_text(r)
        if not values:
            return None
        if len(values) == 1:
            return values[0]
        return _result_type(export)(*values)

    def _record(self, stream):
        """A record for a Bitstream, filled by the library's own BuildBitstream."""
        rec = BitstreamRecord()
        buf = (ctypes.c_ubyte * max(len(stream.data), 1)).from_buffer_copy(stream.data.ljust(1, b"\0"))
        with self.lock:
            self._functions["BuildBitstream"](
                ctypes.byref(rec), _int_arg("byte1", stream.byte1), _int_arg("word1", stream.word1),
                _int_arg("word2", stream.word2), _int_arg("byte2", stream.byte2), _int_arg("bits", stream.bits),
                ctypes.cast(buf, ctypes.c_void_p))
        return rec, buf

    @staticmethod
    def _output(p, v, buf):
        if p.kind == "out-flag":
            return bool(v.value)
        if p.kind in ("out-int", "out-u8", "out-u16"):
            return int(v.value)
        if p.kind == "out-bytes":
            return bytes(v)[: p.size]
        if p.kind == "out-text":
            return _text_out(v, p.size)
        if p.kind == "out-record":
            n = min((v.BlockSize + 7) // 8, p.size or 0)
            return Bitstream(bytes(buf)[:n], min(v.BlockSize, 8 * n), v.Byte1, v.Word1, v.Word2, v.Byte2)
        raise ValueError(p.kind)


_result_types = {}


def _result_type(export):
    """A named tuple for the outputs of an export with several, e.g.
    SystemID(s1, s2, s3, s4, driver_version) for GetSystemID."""
    t = _result_types.get(export.name)
    if t is None:
        name = export.name[3:] if export.name.startswith("Get") else export.name
        t = collections.namedtuple(name, [p.name for p in export.params if p.kind.startswith("out-")])
        _result_types[export.name] = t
    return t


_library = None
_library_lock = threading.Lock()


def library():
    """The process's library, loaded at the first call (TALVO_LIBRARY, beside
    the package, then the system's loader)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = Library()
        return _library


def loaded():
    """True once the library has been loaded in this process."""
    return _library is not None


def _inputs(export):
    return [p for p in export.params if not p.kind.startswith("out-")]


# What a call gives in Python, by the kind of an output or of the result.
_PY_TYPE = {"out-int": "int", "out-u8": "int", "out-u16": "int", "out-flag": "bool", "out-bytes": "bytes",
            "out-text": "str", "out-record": "Bitstream", "flag": "bool", "code": "int", "text": "str",
            "non-zero": "int", "record": "Bitstream", "size": "int"}


def _doc(export):
    outs = [p for p in export.params if p.kind.startswith("out-") and export.result != "record"]
    if export.result not in ("one-zero", "non-zero") or (export.result == "non-zero" and not outs):
        gives = _PY_TYPE[export.result]
    elif not outs:
        gives = "None"
    elif len(outs) == 1:
        gives = "%s (%s)" % (_PY_TYPE[outs[0].kind], outs[0].name)
    else:
        gives = "%s(%s)" % (_result_type(export).__name__, ", ".join("%s: %s" % (p.name, _PY_TYPE[p.kind])
                                                                      for p in outs))
    if export.wait == "none":
        wait = "waits for the box's reply" if export.needs_login else "does not talk to the box"
    elif export.wait == "search":
        wait = "may take up to %d ms: it may search the box's rate" % export.wait_ms
    elif export.wait == "fixed":
        wait = "may take up to %d ms" % export.wait_ms
    else:
        wait = "may take up to %d ms, or the initial time-out when that is longer" % export.wait_ms
    return "%s(%s) -> %s\n\nThe export %s (%s%s); %s.  A failure raises talvo.TalvoError." % (
        export.method, ", ".join(p.name for p in _inputs(export)), gives, export.name, export.family,
        ", needs a login" if export.needs_login else "", wait)


def _make_method(export):
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    params += [inspect.Parameter(p.name, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in _inputs(export)]
    sig = inspect.Signature(params)

    def method(self, *args, **kwargs):
        bound = sig.bind(self, *args, **kwargs)
        return self._call(export, list(bound.arguments.values())[1:])

    method.__name__ = export.method
    method.__qualname__ = "Exports." + export.method
    method.__signature__ = sig
    method.__doc__ = _doc(export)
    return method


for _e in _table.EXPORTS:
    setattr(Exports, _e.method, _make_method(_e))
