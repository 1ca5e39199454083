#!/usr/bin/env python3
"""Writes dotnet/Talvo.cs, the C# face of every export, from the export list
(src/driver/exports.list, read through src/driver/exportlist.py), the error
codes of include/talvo.h and the API reference (docs/api.md):

    python3 dotnet/generate.py            writes dotnet/Talvo.cs
    python3 dotnet/generate.py --check    exit 1 when the file differs

The file holds the error code enum, the packed BitstreamRecord, NativeMethods
(one DllImport per export) and the part of TalvoBox with one method per
export; TalvoBox.cs, written by hand, holds the rest of TalvoBox (login,
Dispose, the checks and conversions the methods call).  The file is
committed; the tests fail when it drifts from the list.
"""

import importlib.util
import os
import re
import sys
import textwrap
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "Talvo.cs")
HEADER = os.path.join(ROOT, "include", "talvo.h")
API_DOC = os.path.join(ROOT, "docs", "api.md")

sys.path.insert(0, os.path.join(ROOT, "src", "driver"))
import exportlist  # noqa: E402


def _python_generator() -> Any:
    """python/generate.py, for its reader of the API reference (the one
    reading of docs/api.md both bindings share) and its writing of a
    generated file."""
    spec = importlib.util.spec_from_file_location("_talvo_python_generate", os.path.join(ROOT, "python", "generate.py"))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_py = _python_generator()

# The C# type of each parameter kind in the DllImport declaration.
NATIVE_ARG = {"int": "int", "text": "byte[]", "bytes": "byte[]", "record": "ref BitstreamRecord",
              "out-record": "ref BitstreamRecord", "out-int": "out int", "out-flag": "out int",
              "out-u8": "out byte", "out-u16": "out ushort", "out-bytes": "[In, Out] byte[]",
              "out-text": "[In, Out] byte[]"}
NATIVE_RESULT = {"int": "int", "unsigned char": "byte", "unsigned short": "ushort", "char*": "IntPtr",
                 "BitstreamRecord*": "IntPtr"}
# The C# type of an output, and of a result by how the export reports.
OUT_TYPE = {"out-int": "int", "out-flag": "bool", "out-u8": "int", "out-u16": "int", "out-bytes": "byte[]",
            "out-text": "string", "out-record": "Bitstream"}
RESULT_TYPE = {"flag": "bool", "code": "TalvoErrorCode", "text": "string", "non-zero": "int", "record": "Bitstream",
               "size": "int"}
# The documented range of a tool word's kind.
TOOL_RANGE = {"byte": (0, 255), "word": (0, 65535)}
COMMAND_CODES = _py.COMMAND_CODES


def pascal(name: str) -> str:
    return name[:1].upper() + name[1:]


def xml(text: str) -> str:
    """Text for an XML documentation comment: escaped, `code` as <c>code</c>."""
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return re.sub(r"`([^`]+)`", r"<c>\1</c>", text)


def doc_lines(tag: str, text: str, attrs: str = "") -> List[str]:
    body = textwrap.wrap(xml(text), 104, break_on_hyphens=False, break_long_words=False) or [""]
    if len(body) == 1 and len(body[0]) < 80:
        return ["/// <%s%s>%s</%s>" % (tag, attrs, body[0], tag)]
    return ["/// <%s%s>" % (tag, attrs)] + ["/// " + b for b in body] + ["/// </%s>" % tag]


# ---- talvo.h's error codes ----------------------------------------------------


def error_codes(path: str = HEADER) -> List[Tuple[str, int, str]]:
    """[(C# name, value, meaning)] of enum TalvoErrorCode in talvo.h."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"enum TalvoErrorCode \{(.*?)\};", text, re.S)
    if not m:
        raise SystemExit("%s: no enum TalvoErrorCode" % path)
    codes = []
    for name, value, said in re.findall(r"(TALVO_\w+)\s*=\s*(\d+),?\s*/\*\s*(.*?)\s*\*/", m.group(1)):
        short = re.sub(r"^TALVO_(ERR_)?", "", name)
        codes.append(("".join(w.capitalize() for w in short.split("_")), int(value), said))
    return codes


# ---- the exports --------------------------------------------------------------


class Param:
    """One C# input of a TalvoBox method with its documented range."""

    def __init__(self, name: str, kind: str, size: Optional[int], tool: str) -> None:
        self.name, self.kind, self.size = name, kind, size
        parts = tool.split(":", 2) if tool else [name]
        self.tool_kind = parts[1] if len(parts) > 1 else ""
        self.limit = parts[2] if len(parts) > 2 else ""

    @property
    def cs_type(self) -> str:
        return {"int": "int", "text": "string", "bytes": "byte[]", "record": "Bitstream"}[self.kind]

    @property
    def low_high(self) -> Optional[Tuple[int, int]]:
        return TOOL_RANGE.get(self.tool_kind) if self.kind == "int" else None

    @property
    def choices(self) -> List[str]:
        return self.limit.split("|") if self.tool_kind == "choice" else []

    @property
    def max_length(self) -> Optional[int]:
        if self.kind == "bytes" and self.size:
            return self.size
        return int(self.limit) if self.limit.isdigit() else None

    def range_text(self) -> str:
        if self.kind == "record":
            return "a Bitstream (its fields are checked when it is made)"
        if self.kind == "int":
            lh = self.low_high
            return "%d to %d" % lh if lh else "any int"
        if self.kind == "text":
            said = "Latin-1 text without a zero character; null is passed on as a null pointer"
            if self.choices:
                return "one of %s (any letter case); %s" % (", ".join(self.choices), said)
            if self.max_length:
                return "at most %d characters; %s" % (self.max_length, said)
            return said
        if self.size:
            return "at most %d bytes (padded with zero bytes to %d)" % (self.size, self.size)
        return "the bytes of the block"

    def check(self, export: str) -> List[str]:
        """The statements that check this input before anything is sent."""
        n = self.name
        if self.kind == "int" and self.low_high:
            return ["CheckRange(\"%s\", \"%s\", %s, %d, %d);" % ((export, n, n) + self.low_high)]
        if self.kind == "text":
            choices = "new[] { %s }" % ", ".join('"%s"' % c for c in self.choices) if self.choices else "null"
            return ["byte[] %sText = TextArg(\"%s\", \"%s\", %s, %s, %s);" % (
                n, export, n, n, self.max_length or 0, choices)]
        if self.kind == "bytes":
            return ["byte[] %sBytes = BytesArg(\"%s\", \"%s\", %s, %d);" % (n, export, n, n, self.size or 0)]
        if self.kind == "record":
            return ["CheckNotNull(\"%s\", \"%s\", %s);" % (export, n, n)]
        return []


def inputs_of(e: Any) -> List[Param]:
    """The C# inputs of an export: its C inputs, with their ranges from the
    tool's words (an export that takes a record takes one Bitstream)."""
    ins = [(n, k, s) for n, k, s in e.arg_kinds if not k.startswith("out-")]
    words = e.tool.split()
    if any(k == "record" for _, k, _ in ins):
        words = [""] * len(ins)
    if len(words) != len(ins):
        raise SystemExit("%s: the tool gives %d parameters, the declaration %d inputs" % (e.name, len(words), len(ins)))
    return [Param(n, k, s, w) for (n, k, s), w in zip(ins, words)]


def outputs_of(e: Any) -> List[Tuple[str, str, Optional[int]]]:
    return [(n, k, s) for n, k, s in e.arg_kinds if k.startswith("out-")]


def class_name(e: Any) -> str:
    return e.name[3:] if e.name.startswith("Get") else e.name + "Result"


def result_type(e: Any) -> str:
    if e.result in RESULT_TYPE:
        return RESULT_TYPE[e.result]
    outs = outputs_of(e)
    if not outs:
        return "void"
    if len(outs) == 1:
        return OUT_TYPE[outs[0][1]]
    return class_name(e)


def native(e: Any) -> List[str]:
    params = ", ".join("%s %s" % (NATIVE_ARG[k], n) for n, k, _ in e.arg_kinds)
    return ["/// <summary>%s, as the library exports it.</summary>" % xml(e.decl),
            "[DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]",
            "public static extern %s %s(%s);" % (NATIVE_RESULT[e.returns], e.name, params)]


def result_class(e: Any) -> List[str]:
    name = class_name(e)
    outs = outputs_of(e)
    lines = ["/// <summary>What <see cref=\"TalvoBox.%s\"/> gives.</summary>" % e.name,
             "public sealed class %s" % name, "{"]
    for n, k, s in outs:
        said = "at most %d characters" % (s - 1) if k == "out-text" else OUT_TYPE[k]
        lines += ["    /// <summary><c>%s</c>: %s.</summary>" % (n, said),
                  "    public %s %s { get; private set; }" % (OUT_TYPE[k], pascal(n))]
    args = ", ".join("%s %s" % (OUT_TYPE[k], n) for n, k, _ in outs)
    lines += ["", "    internal %s(%s)" % (name, args), "    {"]
    lines += ["        %s = %s;" % (pascal(n), n) for n, _, _ in outs]
    lines += ["    }", "",
              "    /// <summary>The values as the tool shows them: <c>name=value</c>, separated by blanks.</summary>",
              "    public override string ToString()", "    {",
              "        return %s;" % " + \"  \" + ".join(
                  "\"%s=\" + Show(%s)" % (n, pascal(n)) for n, _, _ in outs),
              "    }", "",
              "    private static string Show(object value)", "    {",
              "        return value is string ? \"\\\"\" + value + \"\\\"\" : Convert.ToString(value);",
              "    }", "",
              "    /// <summary>Equal when every value is equal.</summary>",
              "    public override bool Equals(object obj)", "    {",
              "        %s other = obj as %s;" % (name, name),
              "        return other != null && %s;" % " && ".join(
                  "Equals(%s, other.%s)" % (pascal(n), pascal(n)) for n, _, _ in outs),
              "    }", "",
              "    /// <summary>A hash of the values.</summary>",
              "    public override int GetHashCode()", "    {",
              "        return ToString().GetHashCode();", "    }", "}"]
    return lines


def returns_text(e: Any, gives: str, api: Dict[str, str]) -> str:
    outs = outputs_of(e)
    if e.name == "BuildBitstream":
        what = "the Bitstream that the library's record describes"
    elif e.result in RESULT_TYPE:
        what = {"flag": "true or false", "code": "the code (a box's own code passes through as its number)",
                "text": "the text, with plain newlines",
                "non-zero": "the switch library's result (0 raises TalvoException)",
                "size": "the record's BlockSize, 0 to 65535"}[e.result]
    elif len(outs) == 1:
        n, k, s = outs[0]
        if k == "out-bytes":
            what = "<c>%s</c>: %d bytes" % (n, s)
        elif k == "out-text":
            what = "<c>%s</c>: a text of at most %d characters" % (n, s - 1)
        elif k == "out-record":
            what = "<c>%s</c>: the block received, at most %d bytes" % (n, s)
        else:
            what = "<c>%s</c>: %s" % (n, {"out-flag": "true or false", "out-u8": "0 to 255", "out-u16": "0 to 65535",
                                         "out-int": "an int"}[k])
    else:
        what = "the %s (%s)" % (gives, ", ".join(n for n, _, _ in outs))
    if "result" in api:
        what += ". In C: " + api["result"]
    return what


def wait_text(e: Any, api: Dict[str, str]) -> str:
    if "waits" in api:
        return api["waits"][:1].upper() + api["waits"][1:]
    if e.wait == "none":
        return "no wait of its own." if e.device else "does not talk to the box."
    return "up to %d ms." % e.wait_ms


def method(e: Any, api: Dict[str, str]) -> List[str]:
    ins = inputs_of(e)
    gives = result_type(e)
    summary = api.get("summary", "Calls %s." % e.name)
    lines = doc_lines("summary", "%s: %s" % (e.name, summary))
    meaning = _py.arg_meanings(api.get("arguments", ""))
    for p in ins:
        said = meaning.get(p.name)
        text = p.range_text() + ("; " + said if said else "")
        lines += doc_lines("param", text[:1].upper() + text[1:] + ".", ' name="%s"' % p.name)
    if gives != "void":
        lines += doc_lines("returns", returns_text(e, gives, api) + ("" if returns_text(e, gives, api).endswith(".")
                                                                      else "."))
    codes = api.get("error codes", "").replace("the command codes", "the command codes (%s)" % COMMAND_CODES)
    lines += doc_lines("remarks", "Waits: %s Codes: %s" % (wait_text(e, api), codes or "none."))
    if ins:
        lines += doc_lines("exception", "An argument is outside its range (nothing is sent).",
                           ' cref="ArgumentOutOfRangeException"')
    if e.result not in ("flag", "code", "text", "size", "record"):
        lines += doc_lines("exception", "The call failed: its code and the text of GetErrorString.",
                           ' cref="TalvoException"')
    lines += doc_lines("exception", "The box was disposed of (nothing is sent).", ' cref="ObjectDisposedException"')
    lines.append("public %s %s(%s)" % (gives, e.name, ", ".join("%s %s" % (p.cs_type, p.name) for p in ins)))
    body = []
    for p in ins:
        body += p.check(e.name)
    if e.name == "BuildBitstream":
        body.append("Bitstream.CheckBits(\"BuildBitstream\", \"blockSize\", blockSize, block.Length);")
    call: List[str] = []
    pre: List[str] = []
    pins: List[str] = []
    post: List[str] = []
    args = []
    for n, k, s in e.arg_kinds:
        if k == "int":
            args.append(n)
        elif k == "text":
            args.append(n + "Text")
        elif k == "bytes":
            args.append(n + "Bytes")
        elif k == "record":
            pins.append("using (Pin %sPin = Pin.Record(%s, out %sRecord))" % (n, n, n))
            pre.append("BitstreamRecord %sRecord;" % n)
            args.append("ref %sRecord" % n)
        elif k == "out-record":
            if e.name == "BuildBitstream":
                # Filled from the inputs; its Data, an address valid during the call only, is not kept.
                pre.append("BitstreamRecord %sRecord = new BitstreamRecord();" % n)
                args.append("ref %sRecord" % n)
            else:
                pre.append("BitstreamRecord %sRecord;" % n)
                pins.append("using (Pin %sPin = Pin.Room(%d, out %sRecord))" % (n, s, n))
                args.append("ref %sRecord" % n)
                post.append("%sPin.Received(%sRecord)" % (n, n))
        elif k in ("out-int", "out-flag", "out-u8", "out-u16"):
            pre.append("%s %s;" % ({"out-u8": "byte", "out-u16": "ushort"}.get(k, "int"), n))
            args.append("out " + n)
            post.append({"out-flag": "%s != 0", "out-int": "%s"}.get(k, "(int)%s") % n)
        elif k in ("out-bytes", "out-text"):
            pre.append("byte[] %s = new byte[%d];" % (n, s))
            args.append(n)
            post.append(("TextOut(%s)" if k == "out-text" else "%s") % n)
    invoke = "NativeMethods.%s(%s)" % (e.name, ", ".join(args))
    if e.result == "one-zero":
        call = ["if (%s == 0)" % invoke, "    throw Failure(\"%s\");" % e.name]
    elif e.result == "non-zero":
        call = ["int result = %s;" % invoke, "if (result == 0)", "    throw SwitchRefused(\"%s\");" % e.name,
                "return result;"]
    elif e.result == "flag":
        call = ["return %s != 0;" % invoke]
    elif e.result == "code":
        call = ["return (TalvoErrorCode)%s;" % invoke]
    elif e.result == "text":
        call = ["return ErrorText(%s);" % invoke]
    elif e.result == "size":
        call = ["return %s;" % invoke]
    elif e.result == "record":
        call = ["%s;" % invoke,
                "return new Bitstream(Prefix(block, (streamRecord.BlockSize + 7) / 8), streamRecord.BlockSize, "
                "streamRecord.Byte1, streamRecord.Word1, streamRecord.Word2, streamRecord.Byte2);"]
    if e.result == "one-zero" and post:
        call.append("return %s;" % (post[0] if len(post) == 1 else "new %s(%s)" % (gives, ", ".join(post))))
    inner = pre + pins + (["{"] + ["    " + c for c in call] + ["}"] if pins else call)
    body += ["lock (Sync)", "{", "    CheckOpen();"] + ["    " + x for x in inner] + ["}"]
    return lines + ["{"] + ["    " + b for b in body] + ["}"]


def generate(list_path: str = str(exportlist.LIST), header: str = HEADER, api_path: str = API_DOC) -> str:
    lst = exportlist.read(list_path)
    api = _py.api_entries(api_path)
    out = ["// The C# face of every export of tlv32225, generated by dotnet/generate.py from",
           "// src/driver/exports.list, include/talvo.h and docs/api.md: do not edit by hand.",
           "using System;", "using System.Runtime.InteropServices;", "", "namespace Talvo", "{"]
    body = ["/// <summary>", "/// The library's own error codes (talvo.h's names); any other nonzero value is the",
            "/// box's own code from a refusal, passed through unchanged.", "/// </summary>",
            "public enum TalvoErrorCode", "{"]
    codes = error_codes(header)
    for i, (name, value, said) in enumerate(codes):
        body += ["    /// <summary>%s.</summary>" % xml(said[:1].upper() + said[1:]),
                 "    %s = %d%s" % (name, value, "," if i + 1 < len(codes) else "")]
    body += ["}", "",
             "/// <summary>", "/// The C record of a bitstream, packed: on a 32-bit process it is the 12 bytes",
             "/// applications build themselves; Data is pointer-sized at offset 8.", "/// </summary>",
             "[StructLayout(LayoutKind.Sequential, Pack = 1)]", "public struct BitstreamRecord", "{",
             "    /// <summary>First header byte (SetOutputBitStream only).</summary>",
             "    public byte Byte1;",
             "    /// <summary>First header word.</summary>", "    public ushort Word1;",
             "    /// <summary>Second header word (SetOutputBitStream only).</summary>", "    public ushort Word2;",
             "    /// <summary>Second header byte (SetOutputBitStream only).</summary>", "    public byte Byte2;",
             "    /// <summary>The number of bits in the block.</summary>", "    public ushort BlockSize;",
             "    /// <summary>The address of the block, (BlockSize + 7) / 8 bytes.</summary>",
             "    public IntPtr Data;", "}", "",
             "/// <summary>", "/// The exports as the library gives them: the standard calling convention of",
             "/// Windows, names undecorated, texts as zero-terminated Latin-1 bytes, buffers of",
             "/// their documented sizes.  TalvoBox is the checked face over them.", "/// </summary>",
             "public static class NativeMethods", "{",
             "    /// <summary>The library: tlv32225.dll on Windows, libtlv32225.so elsewhere.</summary>",
             "    public const string Library = \"tlv32225\";"]
    for e in lst.exports:
        body.append("")
        body += ["    " + x for x in native(e)]
    body += ["}"]
    for e in lst.exports:
        if e.result == "one-zero" and len(outputs_of(e)) > 1:
            body.append("")
            body += result_class(e)
    body += ["", "public sealed partial class TalvoBox", "{"]
    section = None
    for e in lst.exports:
        if e.section != section:
            section = e.section
            body += ["", "    // ---- %s %s" % (section, "-" * max(3, 100 - 12 - len(section)))]
        body.append("")
        body += ["    " + x for x in method(e, api.get(e.name, {}))]
    body += ["}"]
    out += [("    " + x).rstrip() for x in body]
    out.append("}")
    return "\n".join(out) + "\n"


def main(argv: List[str]) -> int:
    return _py.write_or_check(argv, OUT, generate(), "the export list", "dotnet/generate.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
