#!/usr/bin/env python3
"""One list, checked: every place that lists the library's exports agrees
with src/driver/exports.list, the one place an export's face is written.

  one-table.py SOURCE_DIR [--header talvo.h] [--def tlv32225.def]
               [--so libtlv32225.so] [--dll tlv32225.dll] [--tool talvo]
               [--libraries-only]

The list is read through SOURCE_DIR/src/driver/exportlist.py (the one
reader), so a copy of the tree is checked against its own list.  Checked
against it:
  - the declarations of talvo.h (SOURCE_DIR's, or --header: an installed
    one): names, result types, parameter types;
  - the DLL's module-definition file the build wrote (Name@bytes, 4 bytes an
    argument);
  - the names the shared library exports (nm -D), and the DLL's: each under
    its plain name, nothing else;
  - the tool's export table (talvo exports --json): names, families, whether
    a login is needed, how each reports and waits, the arguments' kinds;
  - the committed files written from the list: gen-exports.py --check
    (talvo.h's declarations, the Debian symbols), the Python package's
    table against the tool's and its _api.py (python/generate.py --check).
--libraries-only checks the header and the libraries alone (an installed
tree, a release folder).  Every mismatch is printed; the exit status is 1
when there is any, 2 when a table cannot be read at all.
"""
import argparse
import importlib.util
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def need(cond, what):
    """A table that cannot be read at all is a failure, not an empty table."""
    if not cond:
        print(f"cannot read {what}", file=sys.stderr)
        sys.exit(2)


def load_reader(src):
    path = src / "src" / "driver" / "exportlist.py"
    spec = importlib.util.spec_from_file_location("exportlist", path)
    need(spec and spec.loader, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def compare_names(where, got, want):
    for n in sorted(want - got):
        problem(where, f"{n} is missing")
    for n in sorted(got - want):
        problem(where, f"{n} is not an export of the list")


def binary(*candidates):
    for c in candidates:
        if shutil.which(c):
            return c
    sys.exit(f"none of {candidates} found")


# ---- talvo.h and the module-definition file --------------------------------


def check_header(el, path, lst):
    try:
        decls = el.read_header(path)
    except el.ListError as err:
        problem(path.name, str(err))
        return
    compare_names(path.name, set(decls), set(lst))
    for name, e in lst.items():
        d = decls.get(name)
        if d is None:
            continue
        if d["returns"] != e.returns:
            problem(path.name, f"{name} returns {d['returns']}, the list {e.returns}")
        want = [t for t, _ in e.params]
        if len(d["args"]) != len(want):
            problem(path.name, f"{name} takes {len(d['args'])} arguments, the list {len(want)}")
        elif d["args"] != want:
            problem(path.name, f"{name} takes ({', '.join(d['args'])}), the list ({', '.join(want)})")


def check_def(path, lst):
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
    compare_names(path.name, set(names), set(lst))
    for name, n in sorted(names.items()):
        if name in lst and n != 4 * len(lst[name].params):
            problem(path.name, f"{name}@{n}: the list gives {len(lst[name].params)} arguments "
                    f"({4 * len(lst[name].params)} bytes)")


# ---- the built libraries ----------------------------------------------------


def check_so(path, lst):
    out = subprocess.run([binary("nm"), "-D", "--defined-only", str(path)], check=True, capture_output=True,
                         text=True).stdout
    names = {f[2] for f in (line.split() for line in out.splitlines()) if len(f) == 3 and f[1] in "TtWw"}
    need(names, f"{path}: no exported functions")
    compare_names(path.name, names, set(lst))


def check_dll(path, lst):
    out = subprocess.run([binary("i686-w64-mingw32-objdump", "objdump"), "-p", str(path)], check=True,
                         capture_output=True, text=True).stdout
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", out, flags=re.S)
    need(table, f"{path}: no export table")
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.group(1), flags=re.M)
    for n in sorted({n for n in names if names.count(n) > 1}):
        problem(path.name, f"{n} exported twice")
    compare_names(path.name, set(names), set(lst))


# ---- the tool's export table -------------------------------------------------


def tool_table(path):
    return json.loads(subprocess.run([str(path), "exports", "--json"], check=True, capture_output=True,
                                     text=True).stdout)["exports"]  # the tool's --json object (docs/json.md)


# The tool's JSON words for the list's kinds of wait.
TOOL_WAIT = {"at-least-init": "at-least-initial"}


def check_tool(table, lst):
    names = [e["name"] for e in table]
    for n in sorted({n for n in names if names.count(n) > 1}):
        problem("talvo exports", f"{n} listed twice")
    compare_names("talvo exports", set(names), set(lst))
    for t in table:
        e = lst.get(t["name"])
        if e is None:
            continue
        name = e.name
        faces = [("family", t["family"], e.family), ("needs a login", t["needsLogin"], e.device),
                 ("reports", t["result"], e.result), ("returns", t["returns"], e.returns),
                 ("waits", f"{t['wait']} {t['waitMs']} ms", f"{TOOL_WAIT.get(e.wait, e.wait)} {e.wait_ms} ms"),
                 ("takes from the command line", t["params"], [w.split(":")[0] for w in e.tool.split()])]
        for what, got, want in faces:
            if got != want:
                problem("talvo exports", f"{name} {what}: {got}, the list {want}")
        kinds = [a["kind"] for a in t["args"]]
        want = [k for _, k, _ in e.arg_kinds]
        if len(kinds) != len(want):
            problem("talvo exports", f"{name} takes {len(kinds)} arguments, the list {len(want)}")
            continue
        for i, (k, w) in enumerate(zip(kinds, want)):
            if k != w:
                problem("talvo exports", f"{name} argument {i + 1} is {k}, the list's {w}")


# ---- the tests' list of exports ----------------------------------------------


# ---- the committed files written from the list -------------------------------


def check_committed(src, table):
    for script in (src / "src" / "driver" / "gen-exports.py", src / "python" / "generate.py"):
        r = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
        if r.returncode != 0:
            problem(script.name + " --check", (r.stdout + r.stderr).strip().replace("\n", "; ") or
                    f"exit status {r.returncode}")
    if table is not None:
        shipped = src / "python" / "talvo" / "_exports.json"
        if shipped.read_text() != json.dumps(table, indent=2) + "\n":
            problem("python/talvo/_exports.json", "differs from talvo exports --json "
                    "(cmake --build build --target regenerate)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("--header")
    ap.add_argument("--def", dest="deffile")
    ap.add_argument("--so")
    ap.add_argument("--dll")
    ap.add_argument("--tool")
    ap.add_argument("--libraries-only", action="store_true")
    a = ap.parse_args()
    src = Path(a.source)
    el = load_reader(src)
    try:
        parsed = el.read(src / "src" / "driver" / "exports.list")
    except el.ListError as err:
        print(f"exports.list: {err}")
        return 1
    lst = parsed.by_name()
    need(len(lst) >= 90, f"the list: only {len(lst)} exports")
    header = Path(a.header) if a.header else src / "include" / "talvo.h"
    check_header(el, header, lst)
    done = [header.name]
    if a.deffile:
        check_def(Path(a.deffile), lst)
        done.append(Path(a.deffile).name)
    if a.so:
        check_so(Path(a.so), lst)
        done.append(Path(a.so).name)
    if a.dll:
        check_dll(Path(a.dll), lst)
        done.append(Path(a.dll).name)
    table = None
    if a.tool:
        table = tool_table(Path(a.tool))
        check_tool(table, lst)
        done.append("the tool's table")
    if not a.libraries_only:
        check_committed(src, table)
        done += ["the committed files"]
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} mismatches")
        return 1
    device = sum(1 for e in lst.values() if e.device)
    print(f"the list: {len(lst)} exports, {device} device exports on {len(parsed.wire())} opcodes; "
          + ", ".join(done) + " agree with it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
