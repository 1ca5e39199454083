#!/usr/bin/env python3
"""Writes talvo/_api.py, the typed methods of every export, from the export
table (talvo/_exports.json, which the talvo tool gives) and the API
reference (docs/api.md):

    python3 python/generate.py            writes python/talvo/_api.py
    python3 python/generate.py --check    exit 1 when the file differs

The file is committed; the tests fail when it drifts from the table.
"""

import json
import os
import re
import sys
import textwrap
from typing import Any, Dict, List, Tuple

# One export or parameter of the table as JSON gives it.
Row = Dict[str, Any]

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "talvo", "_exports.json")
API_DOC = os.path.join(HERE, "..", "docs", "api.md")
OUT = os.path.join(HERE, "talvo", "_api.py")


def _load_table_module() -> Any:
    """talvo/_table.py on its own (it needs nothing else of the package, which
    imports the file written here)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("_talvo_table", os.path.join(HERE, "talvo", "_table.py"))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


snake_case = _load_table_module().snake_case

# The Python type of an input, by its kind in the table.
IN_TYPE = {"int": "int", "text": "Union[str, bytes]", "bytes": "bytes", "record": "Bitstream"}
# The Python type of an output, by its kind, and of a result, by how the export reports.
OUT_TYPE = {"out-int": "int", "out-u8": "int", "out-u16": "int", "out-flag": "bool", "out-bytes": "bytes",
            "out-text": "str", "out-record": "Bitstream"}
RESULT_TYPE = {"flag": "bool", "code": "int", "text": "str", "non-zero": "int", "record": "Bitstream", "size": "int"}
OUT_WHAT = {"out-int": "an int", "out-u8": "an int, 0 to 255", "out-u16": "an int, 0 to 65535",
            "out-flag": "a bool", "out-text": "a str", "out-record": "a Bitstream"}


# The codes every device command can leave (the API reference's table).
COMMAND_CODES = ("205 without a login; 200, 201, 202, 203, 204, 213, 217, 221 to 228, 208, 214; "
                 "the box's own refusal codes")


def api_entries(path: str) -> Dict[str, Dict[str, str]]:
    """Per export of the API reference: its summary and its bullet items."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    entries = {}
    for m in re.finditer(r"^### (\w+)\n\n```c\n.*?\n```\n\n(.*?)(?=^### |^## |\Z)", text, re.S | re.M):
        name, body = m.group(1), m.group(2)
        paragraphs = body.split("\n\n")
        entry = {"summary": " ".join(paragraphs[0].split())}
        for item in re.finditer(r"^- \*\*([^*]+):\*\* (.*?)(?=^- \*\*|\Z)", body, re.S | re.M):
            entry[item.group(1).lower()] = " ".join(item.group(2).split())
        entries[name] = entry
    return entries


# What the API reference says of C arguments that a Python caller never meets.
_NOT_FOR_PYTHON = r"low \d+ bits|null|NUL-terminated|writable|readable|at most \d+ characters are read"


def arg_meanings(arguments: str) -> Dict[str, str]:
    """What the API reference says of each argument, without what a Python
    caller cannot meet: null pointers, and the low bits of a value out of
    range (refused here)."""
    meanings: Dict[str, str] = {}
    for seg in re.split(r"; (?=`)", arguments.rstrip(".")):
        m = re.match(r"((?:`\w+`(?:, |–)?)+):? (.*)", seg)
        if not m:
            continue
        names = re.findall(r"`(\w+)`", m.group(1))
        if "–" in m.group(1) and len(names) == 2:
            stem = re.match(r"([a-z]+)(\d+)", names[0])
            if stem:
                low, high = int(stem.group(2)), int(names[1][len(stem.group(1)):])
                names = ["%s%d" % (stem.group(1), i) for i in range(low, high + 1)]
        parts = [x for x in re.split(r"; |, (?=null)", m.group(2)) if x and not re.search(_NOT_FOR_PYTHON, x)]
        text = "; ".join(parts).strip()
        for n in names:
            if text:
                meanings[n] = text
    return meanings


def wrap(text: str, indent: str) -> List[str]:
    return textwrap.wrap(text, 100, initial_indent=indent, subsequent_indent=indent + "    ",
                         break_on_hyphens=False) or [indent]


def result_type(e: Row) -> Tuple[str, List[Row]]:
    """The Python result type of an export and its outputs."""
    outs = [p for p in e["args"] if p["kind"].startswith("out-")]
    if e["result"] in RESULT_TYPE:
        return RESULT_TYPE[e["result"]], []
    if not outs:
        return "None", []
    if len(outs) == 1:
        return OUT_TYPE[outs[0]["kind"]], outs
    return tuple_name(e), outs


def tuple_name(e: Row) -> str:
    name = str(e["name"])
    return name[3:] if name.startswith("Get") else name


def arg_range(p: Row) -> str:
    """The type and the documented range of an input, in the table's words."""
    kind = p["kind"]
    if kind == "record":
        return "a talvo.Bitstream (its fields are checked when it is made)"
    if kind == "int":
        return "an int, %s%s" % (p["range"], "" if p.get("min", 0) == 0 else " (signed or unsigned)")
    if kind == "text":
        said = "a str (Latin-1, no zero byte)"
        if "choices" in p:
            return "%s, %s (any letter case)" % (said, p["range"])
        return "%s, %s" % (said, p["range"]) if "range" in p else said
    if "maxLength" in p:
        return "bytes, %s (padded with zero bytes to %d)" % (p["range"], p.get("size", p["maxLength"]))
    return "bytes"


def wait_text(e: Row, api: Dict[str, str]) -> str:
    if "waits" in api:
        return api["waits"][:1].upper() + api["waits"][1:]
    if e["wait"] == "none":
        how = "no wait of its own" if e["needsLogin"] else "does not talk to the box"
    elif e["wait"] == "search":
        how = "up to %d ms: it may search the box's rate" % e["waitMs"]
    elif e["wait"] == "fixed":
        how = "up to %d ms for the box's first reply byte" % e["waitMs"]
    else:
        how = ("up to %d ms for the first reply byte, or the initial time-out (set_initial_timeout) when that "
               "is longer" % e["waitMs"])
    return how + (". " + api["waits"] if "waits" in api else ".")


def method(e: Row, api: Dict[str, str]) -> List[str]:
    name = snake_case(e["name"])
    inputs = [p for p in e["args"] if not p["kind"].startswith("out-")]
    gives, outs = result_type(e)
    if e["name"] == "BuildBitstream":
        outs = []
    params = ["self"] + ["%s: %s" % (snake_case(p["name"]), IN_TYPE[p["kind"]]) for p in inputs]
    head = "    def %s(%s) -> %s:" % (name, ", ".join(params), gives)
    if len(head) > 120:  # the parameters on two lines
        half = len(params) // 2 + 1
        head = "    def %s(%s,\n%s%s) -> %s:" % (name, ", ".join(params[:half]), " " * (9 + len(name)),
                                              ", ".join(params[half:]), gives)
    lines = [head, '        """%s' % e["name"]]
    lines[-1] += ": " + api.get("summary", "").rstrip(".") + "." if api.get("summary") else ""
    first = lines.pop()[8:]
    lines += textwrap.wrap(first, 100, initial_indent="        ", subsequent_indent="        ",
                           break_on_hyphens=False)
    lines.append("")
    if inputs:
        lines.append("        Arguments:")
        meaning = arg_meanings(api.get("arguments", ""))
        for p in inputs:
            said = meaning.get(p["name"])
            if not said and p["kind"] == "int" and p.get("min", 0) == 0:
                said = "passed to the box as it is (its meaning is the box's)"
            lines += wrap("%s: %s%s." % (snake_case(p["name"]), arg_range(p), "; " + said if said else ""),
                          "            ")
        lines += wrap("A value outside its range raises ValueError, a value of another type TypeError, "
                      "before anything is sent.", "            ")
    lines.append("        Returns:")
    if e["name"] == "BuildBitstream":
        what = "the Bitstream that the library's record describes"
    elif e["result"] in RESULT_TYPE:
        what = {"flag": "a bool", "code": "the code, an int 0 to 255", "text": "the text, with plain newlines",
                "non-zero": "the switch library's result, an int (0 raises PortError)",
                "size": "the record's BlockSize, an int 0 to 65535"}[e["result"]]
    elif not outs:
        what = "None: success; a failure raises"
    elif len(outs) == 1:
        p = outs[0]
        if p["kind"] == "out-bytes":
            what = "%s: bytes, %d of them" % (snake_case(p["name"]), p["size"])
        elif p["kind"] == "out-text":
            what = "%s: a str of at most %d characters" % (snake_case(p["name"]), p["size"] - 1)
        else:
            what = "%s: %s" % (snake_case(p["name"]), OUT_WHAT[p["kind"]])
    else:
        what = "%s(%s)" % (gives, ", ".join(snake_case(p["name"]) for p in outs))
    lines += wrap(what + ".", "            ")
    if "result" in api and gives != "None":
        lines += wrap("In C: " + api["result"], "            ")
    lines.append("        Waits:")
    lines += wrap(wait_text(e, api), "            ")
    lines.append("        Raises:")
    raises = "talvo.TalvoError (the class of its code, see talvo.error_class)"
    if e["needsLogin"]:
        raises = "talvo.NotLoggedInError (205) without a login; " + raises
    if e["result"] in ("flag", "code", "text", "size"):
        raises = "nothing of the library's own (the export never fails)"
    codes = api.get("error codes", "").replace("the command codes", "the command codes (%s)" % COMMAND_CODES)
    lines += wrap(raises + (". Codes: " + codes if codes else "."), "            ")
    lines.append('        """')
    args = "(%s)" % "".join(snake_case(p["name"]) + ", " for p in inputs).rstrip(" ")
    call = "self._call(%r, %s)" % (e["name"], args)
    lines.append("        %s" % call if gives == "None" else "        return cast(%r, %s)" % (gives, call))
    return lines


def generate(table_path: str = TABLE, api_path: str = API_DOC) -> str:
    with open(table_path, encoding="utf-8") as f:
        table = json.load(f)
    api = api_entries(api_path)
    out = ['"""The typed methods of every export of the library, generated by python/generate.py from',
           "the export table (_exports.json) and the API reference: do not edit by hand.", '"""', "",
           "from typing import Any, Dict, NamedTuple, Tuple, Union, cast", "",
           "from ._types import Bitstream", "", ""]
    tuples: List[str] = []
    for e in table:
        gives, outs = result_type(e)
        if len(outs) > 1:
            tuples.append(e["name"])
            out.append("class %s(NamedTuple):" % gives)
            out.append('    """What %s gives."""' % snake_case(e["name"]))
            out.append("")
            for p in outs:
                out.append("    %s: %s" % (snake_case(p["name"]), OUT_TYPE[p["kind"]]))
            out += ["", ""]
    out.append("# The result type of each export with several outputs.")
    out.append("RESULT_TYPES: Dict[str, Any] = {%s}" % ", ".join(
        "%r: %s" % (n, tuple_name({"name": n})) for n in tuples))
    out += ["", "", "class Exports:",
            '    """Every export of the library as a method in snake case, with its arguments checked',
            "    against their documented ranges before anything is sent; a failure raises talvo.TalvoError.",
            '    """', "",
            "    def _call(self, export: str, args: Tuple[object, ...]) -> object:",
            '        """Calls the export by its name with the inputs in order."""',
            "        raise NotImplementedError"]
    family = ""
    for e in table:
        if e["family"] != family:
            family = e["family"]
            out += ["", "    # ---- %s %s" % (family, "-" * (100 - 12 - len(family)))]
        out.append("")
        out += method(e, api.get(e["name"], {}))
    return "\n".join(out) + "\n"


def write_or_check(argv: List[str], out: str, text: str, source: str, script: str) -> int:
    """Writes a generated file, or with --check exits 1 when it differs."""
    if argv[1:] == ["--check"]:
        with open(out, encoding="utf-8") as f:
            same = f.read() == text
        if not same:
            print("%s differs from %s: run python3 %s" % (out, source, script), file=sys.stderr)
        return 0 if same else 1
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


def main(argv: List[str]) -> int:
    return write_or_check(argv, OUT, generate(), "the table", "python/generate.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
