#!/usr/bin/env python3
"""One table, checked: every place that lists the library's exports or the
box's opcodes agrees with include/talvo.h and with each other.

  one-table.py SOURCE_DIR --so libtlv32225.so --tool talvo [--dll tlv32225.dll]

talvo.h is the reference for the exports: their names, argument counts,
argument kinds and result types.  Checked against it:
  - the Windows module-definition file (Name@bytes: 4 bytes an argument);
  - the names the shared library exports (nm -D), and the DLL's when given;
  - the tool's export table (talvo exports --json): names, argument kinds,
    result types;
  - the tests' list of device exports (tests/support/all_exports.h): every
    device export is called, with its number of arguments.
The opcodes are checked between the three tables that hold them:
  - the driver's command rows (src/commands/*.cpp) give each device export's
    opcode and the bytes it sends;
  - the emulator's rows (box/opcodes.cpp) give each opcode's name and the
    bytes it takes: the same name, and the same byte layout as the driver's;
  - the decoder's rows (tools/talvo/decode_ops.cpp) give each opcode's name
    and the export's arguments it shows: the same opcodes as the emulator's,
    the same names, and as many arguments as the driver sends.
Every mismatch is printed; the exit status is 1 when there is any.
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def need(cond, what):
    """A table that cannot be read at all is a failure, not an empty table."""
    if not cond:
        print(f"cannot read {what}", file=sys.stderr)
        sys.exit(2)


# ---- talvo.h ---------------------------------------------------------------

# The C parameter types of talvo.h and the tool's name for each (an output
# pointer's kind depends on what the export writes through it, so several
# tool kinds fit one C type).
C_KINDS = {
    "int": {"int"},
    "const char*": {"text"},
    "const unsigned char*": {"bytes"},
    "const BitstreamRecord*": {"record"},
    "BitstreamRecord*": {"out-record"},
    "int*": {"out-int", "out-flag"},
    "unsigned char*": {"out-u8", "out-bytes"},
    "unsigned short*": {"out-u16"},
    "char*": {"out-text"},
}


def c_type(decl):
    """'const unsigned char* page' -> 'const unsigned char*'."""
    decl = " ".join(decl.replace("*", " * ").split())
    m = re.fullmatch(r"(.*?)\s*(\w+)", decl)
    t = m.group(1) if m and m.group(1) else decl
    return t.replace(" *", "*")


def read_header(path):
    text = strip_comments(path.read_text())
    exports = {}
    for m in re.finditer(r"TALVO_API\s+([^;()]+?)\s*TALVO_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        ret, name, params = m.group(1), m.group(2), m.group(3).strip()
        args = [] if params in ("", "void") else [c_type(p) for p in params.split(",")]
        if name in exports:
            problem("talvo.h", f"{name} declared twice")
        exports[name] = {"returns": " ".join(ret.replace("*", " *").split()).replace(" *", "*"), "args": args}
    need(len(exports) >= 90, f"{path}: only {len(exports)} declarations found")
    for name, e in exports.items():
        for t in e["args"]:
            if t not in C_KINDS:
                problem("talvo.h", f"{name}: parameter type '{t}' is not one the exports use")
    return exports


# ---- the module-definition file and the built libraries --------------------


def check_def(path, exports):
    names = {}
    in_exports = False
    for line in path.read_text().splitlines():
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line == "EXPORTS":
            in_exports = True
            continue
        if not in_exports:
            continue
        m = re.fullmatch(r"(\w+)@(\d+)", line)
        if not m:
            problem(path.name, f"'{line}' is not Name@bytes")
            continue
        if m.group(1) in names:
            problem(path.name, f"{m.group(1)} listed twice")
        names[m.group(1)] = int(m.group(2))
    need(names, f"{path}: no exports")
    compare_names(path.name, set(names), set(exports))
    for name, n in sorted(names.items()):
        if name in exports and n != 4 * len(exports[name]["args"]):
            problem(path.name, f"{name}@{n}: talvo.h gives {len(exports[name]['args'])} arguments "
                    f"({4 * len(exports[name]['args'])} bytes)")


def compare_names(where, got, want):
    for n in sorted(want - got):
        problem(where, f"{n} is missing")
    for n in sorted(got - want):
        problem(where, f"{n} is not an export of talvo.h")


def tool(*candidates):
    for c in candidates:
        if shutil.which(c):
            return c
    sys.exit(f"none of {candidates} found")


def check_so(path, exports):
    out = subprocess.run([tool("nm"), "-D", "--defined-only", str(path)], check=True, capture_output=True,
                         text=True).stdout
    names = {f[2] for f in (line.split() for line in out.splitlines()) if len(f) == 3 and f[1] in "TtWw"}
    need(names, f"{path}: no exported functions")
    compare_names(path.name, names, set(exports))


def check_dll(path, exports):
    out = subprocess.run([tool("i686-w64-mingw32-objdump", "objdump"), "-p", str(path)], check=True,
                         capture_output=True, text=True).stdout
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", out, flags=re.S)
    need(table, f"{path}: no export table")
    names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.group(1), flags=re.M))
    compare_names(path.name, names, set(exports))


# ---- the tool's export table -------------------------------------------------


def check_tool(path, exports):
    table = json.loads(subprocess.run([str(path), "exports", "--json"], check=True, capture_output=True,
                                      text=True).stdout)
    table = table["exports"]  # the tool's --json object (docs/json.md)
    names = [e["name"] for e in table]
    for n in sorted({n for n in names if names.count(n) > 1}):
        problem("talvo exports", f"{n} listed twice")
    compare_names("talvo exports", set(names), set(exports))
    device = set()
    for e in table:
        h = exports.get(e["name"])
        if h is None:
            continue
        if e["needsLogin"]:
            device.add(e["name"])
        if e["returns"] != h["returns"]:
            problem("talvo exports", f"{e['name']} returns {e['returns']}, talvo.h {h['returns']}")
        kinds = [a["kind"] for a in e["args"]]
        if len(kinds) != len(h["args"]):
            problem("talvo exports", f"{e['name']} takes {len(kinds)} arguments, talvo.h {len(h['args'])}")
            continue
        for i, (k, t) in enumerate(zip(kinds, h["args"])):
            if k not in C_KINDS.get(t, set()):
                problem("talvo exports", f"{e['name']} argument {i + 1} is {k}, talvo.h declares {t}")
    return device


# ---- the tests' list of exports ----------------------------------------------


def split_args(text):
    """The top-level comma-separated parts of an argument list."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def call_args(text, start):
    """The argument text of the call whose '(' is at start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return None


def check_test_list(path, exports, device):
    text = strip_comments(path.read_text())
    rows = re.findall(r'\{"(\w+)(?:\([^")]*\))?",\s*Family::\w+,\s*\[\]\([^)]*\)\s*\{\s*return\s+d\.(\w+)(\(.*?)\}\},',
                      text)
    need(len(rows) >= 60, f"{path}: only {len(rows)} rows")
    called = set()
    for label, fn, rest in rows:
        args = call_args(rest, 0)
        if label != fn:
            problem(path.name, f'row "{label}" calls {fn}')
        if fn not in exports:
            problem(path.name, f"{fn} is not an export of talvo.h")
            continue
        called.add(fn)
        n = len(split_args(args or ""))
        if n != len(exports[fn]["args"]):
            problem(path.name, f"{fn} called with {n} arguments, talvo.h declares {len(exports[fn]['args'])}")
    for n in sorted(device - called):
        problem(path.name, f"device export {n} is not in the list")
    for n in sorted(called - device):
        problem(path.name, f"{n} is listed but the tool says it needs no login")


# ---- opcode rows -------------------------------------------------------------

# The bytes each send step of a driver row puts on the wire, in the letters
# of the emulator's layouts (box/ops.h): B a byte, W a word, U the 6-byte
# user id, K the 64-byte page, S the block of a bitstream.
SEND_LAYOUT = {
    "B": "B", "W": "W", "Bool": "B", "Swap": "B", "Text6": "U", "Block64": "K",
    "RecByte1": "B", "RecWord1": "W", "RecWord2": "W", "RecByte2": "B", "RecBlockSize": "W", "RecBlock": "S",
}


def balanced(text, start, open_ch="{", close_ch="}"):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return None


def field(body, name):
    """The text of one designated initializer of a row, .name = ..."""
    m = re.search(r"\." + name + r"\s*=\s*", body)
    if not m:
        return None
    i = m.end()
    if body[i] == "{":
        return body[i:i + len(balanced(body, i)) + 2]
    return re.match(r"[^,}]+", body[i:]).group(0).strip()


def send_steps(text):
    """[(kind, arg)] of a row's .send = {...}."""
    if not text:
        return []
    steps = []
    for part in split_args(text.strip()[1:-1]):
        m = re.fullmatch(r"(B|W)\((\d+)\)", part) or re.fullmatch(r"\{\s*Send::(\w+)\s*,\s*(\d+)\s*\}", part)
        if not m:
            problem("driver rows", f"send step '{part}' is not understood")
            continue
        steps.append((m.group(1), int(m.group(2))))
    return steps


def driver_rows(src):
    """name of the C++ row -> {opcode, append, layout, sent} from src/commands/*.cpp, and
    export -> row or opcode from the Driver:: functions."""
    rows, calls = {}, {}
    for f in sorted((src / "src" / "commands").glob("*.cpp")):
        text = strip_comments(f.read_text())
        for m in re.finditer(r"constexpr\s+CommandRow\s+(k\w+)\s*\{", text):
            body = balanced(text, m.end() - 1)
            op = field(body, "opcode")
            steps = send_steps(field(body, "send"))
            unknown = [k for k, _ in steps if k not in SEND_LAYOUT]
            for k in unknown:
                problem(f.name, f"{m.group(1)}: send step {k} has no wire layout here")
            rows[m.group(1)] = {
                "opcode": int(op, 0) if op else None,
                "append": int(field(body, "append_opcode"), 0) if field(body, "append_opcode") else None,
                "layout": "".join(SEND_LAYOUT.get(k, "?") for k, _ in steps),
                "sent": len({a for _, a in steps}),
                "file": f.name,
            }
        for m in re.finditer(r"\b(?:int|unsigned short|BitstreamRecord\*)\s+Driver::(\w+)\s*\(", text):
            params = call_args(text, m.end() - 1)
            after = m.end() - 1 + len(params) + 2
            body = balanced(text, text.index("{", after))
            calls[m.group(1)] = {"body": body, "file": f.name,
                                 "params": 0 if not params.strip() else len(split_args(params))}
    need(len(rows) >= 60, f"src/commands/*.cpp: only {len(rows)} command rows")
    return rows, calls


def driver_opcode(name, rows, calls, seen=()):
    """(opcode, row) that the export name sends, following a call to another
    Driver function (the append exports: the row's append opcode)."""
    c = calls.get(name)
    if c is None or name in seen:
        return None
    body = c["body"]
    m = re.search(r"RunCommand\(\s*(k\w+)", body)
    if m:
        row = rows.get(m.group(1))
        return (row["opcode"], row) if row else None
    m = re.search(r"SendPinBitstream\(\s*(\d+)", body)
    if m and "SendPinBitstream" in calls:
        inner = re.search(r"CommandRow\s+\w+\s*=\s*(k\w+)", calls["SendPinBitstream"]["body"])
        row = rows.get(inner.group(1)) if inner else None
        return (int(m.group(1)), row) if row else None
    m = re.search(r"\b([A-Z]\w+)\(", body)
    if m and m.group(1) in calls:
        inner = driver_opcode(m.group(1), rows, calls, seen + (name,))
        if inner and re.search(r"AppendMode\s*=\s*1", body):
            return (inner[1]["append"], inner[1])
        return inner
    return None


def emulator_rows(path):
    text = strip_comments(path.read_text())
    rows = {}
    for op, name, layout in re.findall(r'\{\s*(\d+)\s*,\s*\{\s*"(\w+)"\s*,\s*"(\w*)"\s*,', text):
        if int(op) in rows:
            problem(path.name, f"opcode {op} has two rows")
        rows[int(op)] = (name, layout)
    need(len(rows) >= 60, f"{path}: only {len(rows)} rows")
    return rows


def decoder_rows(path):
    text = strip_comments(path.read_text())
    rows = {}
    for op, name, args in re.findall(r'\{\s*(\d+)\s*,\s*"(\w+)"\s*,\s*"(\w*)"\s*,', text):
        if int(op) in rows:
            problem(path.name, f"opcode {op} has two rows")
        rows[int(op)] = (name, args)
    need(len(rows) >= 60, f"{path}: only {len(rows)} rows")
    return rows


def check_opcodes(src, exports, device):
    rows, calls = driver_rows(src)
    box = emulator_rows(src / "box" / "opcodes.cpp")
    dec = decoder_rows(src / "tools" / "talvo" / "decode_ops.cpp")
    by_opcode = {}
    for name in sorted(device):
        if name not in calls:
            problem("driver rows", f"no Driver::{name} in src/commands/")
            continue
        if calls[name]["params"] != len(exports[name]["args"]):
            problem(calls[name]["file"], f"Driver::{name} takes {calls[name]['params']} arguments, "
                    f"talvo.h {len(exports[name]['args'])}")
        found = driver_opcode(name, rows, calls)
        if found is None or found[0] is None:
            problem(calls[name]["file"], f"Driver::{name} runs no command row that gives an opcode")
            continue
        op, row = found
        if op in by_opcode:
            problem("driver rows", f"{name} and {by_opcode[op]} both send opcode {op}")
        by_opcode[op] = name
        if op not in box:
            problem("box/opcodes.cpp", f"no row for opcode {op} ({name})")
        else:
            bname, layout = box[op]
            if bname != name:
                problem("box/opcodes.cpp", f"opcode {op} is {bname}, the driver sends it for {name}")
            if layout != row["layout"]:
                problem("box/opcodes.cpp", f"opcode {op} ({name}) takes \"{layout}\", "
                        f"the driver sends \"{row['layout']}\" ({row['file']})")
        if op not in dec:
            problem("decode_ops.cpp", f"no row for opcode {op} ({name})")
        else:
            dname, args = dec[op]
            if dname != name:
                problem("decode_ops.cpp", f"opcode {op} is {dname}, the driver sends it for {name}")
            if len(args) != row["sent"]:
                problem("decode_ops.cpp", f"opcode {op} ({name}) shows {len(args)} arguments, "
                        f"the driver sends {row['sent']}")
    # The opcodes of the link itself (ping, rate change, reset) are in the
    # emulator and the decoder alike.
    for op in sorted(set(box) | set(dec)):
        if op not in box:
            problem("box/opcodes.cpp", f"no row for opcode {op} ({dec[op][0]}), which the decoder knows")
        elif op not in dec:
            problem("decode_ops.cpp", f"no row for opcode {op} ({box[op][0]}), which the emulator knows")
        elif box[op][0] != dec[op][0]:
            problem("decode_ops.cpp", f"opcode {op} is {dec[op][0]}, the emulator's {box[op][0]}")
        elif box[op][0] in exports and op not in by_opcode:
            problem("driver rows", f"opcode {op} ({box[op][0]}) is sent by no export")
    return len(by_opcode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("--so", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--dll")
    a = ap.parse_args()
    src = Path(a.source)
    exports = read_header(src / "include" / "talvo.h")
    check_def(src / "src" / "platform" / "win32" / "tlv32225.def", exports)
    check_so(Path(a.so), exports)
    if a.dll:
        check_dll(Path(a.dll), exports)
    device = check_tool(Path(a.tool), exports)
    check_test_list(src / "tests" / "support" / "all_exports.h", exports, device)
    n = check_opcodes(src, exports, device)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} mismatches")
        return 1
    print(f"talvo.h: {len(exports)} exports, {len(device)} device exports on {n} opcodes; the .def, "
          f"{Path(a.so).name}{', ' + Path(a.dll).name if a.dll else ''}, the tool's table, the tests' list, "
          "the driver's, the emulator's and the decoder's rows agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
