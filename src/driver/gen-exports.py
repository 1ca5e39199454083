#!/usr/bin/env python3
"""Everything that follows from src/driver/exports.list.

  gen-exports.py --out DIR     the build's files, written into DIR (only
                               those whose text changed): the export
                               definitions, the Driver's declarations, the
                               command rows, the DLL's .def, the emulator's
                               and the decoder's opcode tables, the tool's
                               export table
  gen-exports.py --write       the committed files that ship from the source
                               tree: include/talvo.h's declarations and the
                               Debian symbols file
  gen-exports.py --check       exit 1 when a committed file differs from
                               what --write would make
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import exportlist  # noqa: E402

ROOT = exportlist.ROOT
HEADER = ROOT / "include" / "talvo.h"
SYMBOLS = ROOT / "debian" / "libtlv32225-2.symbols"
BEGIN = "/* ---- The exports (written from src/driver/exports.list) ---- */\n"
END = "/* ---- end of the exports ---- */\n"
NOTE = "// Written by src/driver/gen-exports.py from src/driver/exports.list: do not edit.\n"


def cdecl(e, prefix="", suffix=";"):
    ret, name, params = exportlist.parse_decl(e.decl)
    plist = ", ".join(f"{t} {n}" for t, n in params) or "void"
    return f"{prefix}{ret} {prefix and 'TALVO_CALL '}{name}({plist}){suffix}"


def wrap(line, indent, width=110):
    """Cuts a long declaration after a comma, the rest under its '('."""
    if len(line) <= width:
        return line
    col = line.index("(") + 1
    cut = line.rfind(", ", 0, width)
    if cut < 0:
        return line
    return line[:cut + 1] + "\n" + " " * col + line[cut + 2:]


# ---- include/talvo.h --------------------------------------------------------


def header_block(lst):
    out = [BEGIN]
    for title, exports in lst.sections:
        out.append(f"\n/* ---- {title} " + "-" * max(3, 68 - len(title)) + " */\n")
        for e in exports:
            if e.doc:
                out.append("/* " + "\n * ".join(e.doc) + " */\n")
            line = "TALVO_API " + cdecl(e).replace(f" {e.name}(", f" TALVO_CALL {e.name}(", 1)
            line = wrap(line, 0)
            if e.note:
                line += f"  /* {e.note} */"
            out.append(line + "\n")
    out.append("\n" + END)
    return "".join(out)


def header_text(lst):
    text = HEADER.read_text()
    a, b = text.find(BEGIN), text.find(END)
    if a < 0 or b < 0:
        raise SystemExit(f"{HEADER}: the markers of the exports' block are missing")
    return text[:a] + header_block(lst) + text[b + len(END):]


def symbols_text(lst):
    lines = ["libtlv32225.so.2 libtlv32225-2 #MINVER#", "* Build-Depends-Package: libtlv32225-dev"]
    lines += [f" {n}@Base 2.25" for n in sorted(e.name for e in lst.exports)]
    return "\n".join(lines) + "\n"


# ---- the library ------------------------------------------------------------


def export_defs(lst):
    out = [NOTE, "// clang-format off\n"]
    for e in lst.exports:
        if e.define_own:
            continue
        args = ", ".join(["__func__"] + [n for _, n in e.params])
        out.append("TALVO_API " + cdecl(e, suffix="").replace(f" {e.name}(", f" TALVO_CALL {e.name}(", 1) +
                   f" {{ return Run<&tlv::Driver::{e.name}>({args}); }}\n")
    out.append("// clang-format on\n")
    return "".join(out)


def driver_decls(lst):
    out = [NOTE]
    for e in lst.exports:
        out.append("  " + cdecl(e) + "\n")
    return "".join(out)


SEND_STEPS = {"b": ["Send::B"], "w": ["Send::W"], "h": ["Send::Bool"], "s": ["Send::Swap"], "t": ["Send::Text6"],
              "p": ["Send::Block64"], "r": ["Send::B"],
              "S": ["Send::RecByte1", "Send::RecWord1", "Send::RecWord2", "Send::RecByte2", "Send::RecBlockSize",
                    "Send::RecBlock"],
              "P": ["Send::RecWord1", "Send::RecBlockSize", "Send::RecBlock"]}


# The engine's reply steps of each reply field kind ({a}: the argument written, {n}: the field's size).
REPLY_STEPS = {"b": "{{Reply::Byte, {a}}}", "k": "{{Reply::Block, {a}, {n}}}", "t": "{{Reply::Text, {a}, {n}}}",
               "f": "{{Reply::Flag, {a}}}", "i": "{{Reply::FlagInverted, {a}}}",
               "m": "{{Reply::WordInRange, {a}, 0, 60, 0xFFFF}}",
               "I": "{{Reply::RecBlockSize, {a}, 0, 0, 3200}}, {{Reply::RecBlock, {a}}}"}


def reply_steps(e):
    return [REPLY_STEPS[kind].format(a=len(e.send) + i, n=n) for i, (kind, n, _) in enumerate(e.reply)]


def command_row(e):
    send = []
    for i, ch in enumerate(e.send):
        send += [f"{{{s}, {i}}}" for s in SEND_STEPS[ch]]
    fields = [f".opcode = {e.op}"]
    if e.append:
        fields.append(f".append_opcode = {e.append}")
    if send:
        fields.append(".send = {" + ", ".join(send) + "}")
    if e.row_wait:
        fields.append(".wait = " + {"fixed": "Wait::Fixed", "at-least-init": "Wait::AtLeastInitial"}[e.row_wait])
        fields.append(f".wait_ms = {e.row_wait_ms}")
    if e.reply:
        fields.append(".data = true")
        fields.append(".reply = {" + ", ".join(reply_steps(e)) + "}")
    if e.pace:
        fields.append(f".pace_ms = {e.pace}")
    if e.direct:
        fields.append(".direct_store = true")
    if e.effect:
        fields.append(f".effect = Effect::{e.effect}")
    return "{" + ", ".join(fields) + "}"


def rows_header(lst):
    out = [NOTE, "#pragma once\n\n#include \"commands/engine.h\"\n\nnamespace tlv::rows {\n"]
    for e in lst.exports:
        if e.has_row:
            out.append(f"extern const CommandRow {e.name};\n")
    out.append("}  // namespace tlv::rows\n")
    return "".join(out)


def rows_source(lst):
    out = [NOTE, "// The command rows of the device exports, and the methods that only run them.\n",
           "#include \"command_rows.h\"\n\nnamespace tlv {\n\nnamespace rows {\n// clang-format off\n"]
    for e in lst.exports:
        if e.has_row:
            out.append(f"const CommandRow {e.name}{command_row(e)};\n")
    out.append("// clang-format on\n}  // namespace rows\n\n")
    for e in lst.exports:
        if not e.has_row or e.driver == "method":
            continue
        ret, name, params = exportlist.parse_decl(e.decl)
        plist = ", ".join(f"{t} {n}" for t, n in params)
        if params:
            vals = ", ".join(n if t == "int" else f"reinterpret_cast<intptr_t>({n})" for t, n in params)
            out.append(f"{ret} Driver::{name}({plist}) {{\n  const intptr_t args[] = {{{vals}}};\n"
                       f"  return RunCommand(rows::{name}, args);\n}}\n")
        else:
            out.append(f"{ret} Driver::{name}() {{ return RunCommand(rows::{name}, nullptr); }}\n")
    out.append("\n}  // namespace tlv\n")
    return "".join(out)


def def_file(lst):
    out = ["; Exports of tlv32225.dll: every function of include/talvo.h with the standard\n",
           "; calling convention.  The decorated names (Name@bytes of arguments) are linked\n",
           "; with --kill-at, so that the DLL exports each one under its plain name.\n",
           "; Written by src/driver/gen-exports.py from src/driver/exports.list.\n",
           "LIBRARY tlv32225.dll\nEXPORTS\n"]
    for e in lst.exports:
        out.append(f"  {e.name}@{4 * len(e.params)}\n")
    return "".join(out)


# ---- the emulator and the decoder -------------------------------------------

BOX_LAYOUT = {"b": "B", "w": "W", "h": "B", "s": "B", "r": "B", "t": "U", "p": "K", "S": "BWWBWS", "P": "WWS"}


def box_ops(lst):
    out = [NOTE]
    for op, (name, send, _, handler) in lst.wire().items():
        layout = "".join(BOX_LAYOUT[ch] for ch in send)
        out.append(f"{{{op}, {{\"{name}\", \"{layout}\", &Box::{handler}}}}},\n")
    return "".join(out)


def box_handlers(lst):
    out = [NOTE]
    seen = []
    for _, (_, _, _, handler) in lst.wire().items():
        if handler not in seen:
            seen.append(handler)
    for h in sorted(seen):
        out.append(f"void {h}(Call& c);\n")
    return "".join(out)


def decoder_ops(lst):
    out = [NOTE]
    for op, (name, send, reply, _) in lst.wire().items():
        fields = ", ".join(f"{{'{k}', {n}, \"{f}\"}}" for k, n, f in reply)
        out.append(f"{{{op}, \"{name}\", \"{send}\", {{{fields}}}}},\n")
    return "".join(out)


# ---- the tool's export table ------------------------------------------------

RESULT = {"one-zero": "OneZero", "flag": "Flag", "code": "Code", "text": "Text", "non-zero": "NonZero",
          "record": "Record", "size": "Size"}
WAIT = {"none": "None", "fixed": "Fixed", "at-least-init": "AtLeastInit", "search": "Search"}
OUT_DECL = {"out-int": "int {v} = 0;", "out-flag": "int {v} = 0;", "out-u8": "unsigned char {v} = 0;",
            "out-u16": "unsigned short {v} = 0;"}


def tool_caller(e):
    """A caller made from the C parameters' kinds: inputs from the tool's
    arguments in order, outputs reported under their names."""
    if e.call == "pin":
        return f"PinStream<&{e.name}>"
    if e.call:
        return f"calls::{e.call}"
    kinds = e.arg_kinds
    if all(k == "int" for _, k, _ in kinds):
        return f"Ints<&{e.name}>"
    body, args, outs, k = [], [], [], 0
    for i, (name, kind, size) in enumerate(kinds):
        v = f"v{i}"
        if kind == "int":
            args.append(f"I32(a[{k}])")
            k += 1
        elif kind == "text":
            args.append(f"a[{k}].raw.c_str()")
            k += 1
        elif kind == "bytes":
            body.append(f"unsigned char {v}[{size}] = {{}}; "
                        f"std::memcpy({v}, a[{k}].bytes.data(), std::min(a[{k}].bytes.size(), sizeof {v}));")
            args.append(v)
            k += 1
        elif kind in OUT_DECL:
            body.append(OUT_DECL[kind].format(v=v))
            args.append(f"&{v}")
            outs.append(f"out.push_back({{\"{name}\", Value::Int({v})}});")
        elif kind == "out-bytes":
            body.append(f"unsigned char {v}[{size} + 16] = {{}};")
            args.append(v)
            outs.append(f"out.push_back({{\"{name}\", Value::Bytes(Block({v}, {size}))}});")
        elif kind == "out-text":
            body.append(f"char {v}[{size} + 16] = {{}};")
            args.append(v)
            outs.append(f"out.push_back({{\"{name}\", Value::Text(Cut({v}, {size}))}});")
        else:
            raise SystemExit(f"{e.name}: the tool has no caller for {kind}; give it one ('call')")
    lines = body + [f"const int r = {e.name}({', '.join(args)});"] + outs + ["return r;"]
    return "[](const Args& a, Out& out) { (void)a; (void)out; " + " ".join(lines) + " }"


def tool_rows(lst):
    out = [NOTE, "// clang-format off\n"]
    for e in lst.exports:
        cp = "nullptr" if e.c_params is None else f"\"{e.c_params}\""
        out.append(f"{{\"{e.name}\", \"{e.tool}\", \"{e.family}\", {'true' if e.device else 'false'}, "
                   f"Result::{RESULT[e.result]}, Wait::{WAIT[e.wait]}, {e.wait_ms},\n {tool_caller(e)}, {cp}}},\n")
    out.append("// clang-format on\n")
    return "".join(out)


# ---- the tests' fault sweeps --------------------------------------------------

# The bytes of a guarded output buffer of each output kind.
SWEEP_OUT_SIZE = {"out-int": "sizeof(int)", "out-flag": "sizeof(int)", "out-u8": "1", "out-u16": "2",
                  "out-record": "sizeof(BitstreamRecord)"}


def sweep_table(lst):
    """Every device export as a row of the sweeps (tests/support/all_exports.h
    gives the guarded buffers and the inputs this table uses)."""
    rows = exportlist.sweep_rows(lst)
    families = list(dict.fromkeys(f for _, _, f, _ in rows))
    outs, blocks = [], []
    for e in lst.exports:
        if not e.device:
            continue
        for name, kind, size in e.arg_kinds:
            if not kind.startswith("out-"):
                continue
            member = f"{e.name}_{name}"
            outs.append((member, SWEEP_OUT_SIZE.get(kind, str(size))))
            if kind == "out-record":
                blocks.append((member, f"{member}_block", size))
    out = [NOTE, "#pragma once\n\n",
           "enum class Family : uint8_t { " + ", ".join(families) + " };\n",
           f"constexpr int kFamilies = {len(families)};\n",
           "inline const char* FamilyName(Family f) {\n  static const char* const names[] = {"
           + ", ".join(f'"{f}"' for f in families) + "};\n  return names[static_cast<int>(f)];\n}\n\n",
           "// The output arguments of every device export, each at its documented size.\n",
           "struct Outs {\n"]
    for member, size in outs:
        out.append(f"  Guarded<{size}> {member};\n")
    for _, block, size in blocks:
        out.append(f"  Guarded<{size}> {block};\n")
    out.append("\n  Outs() { Reset(); }\n  template <typename F>\n  void Each(F&& f) {\n")
    for member, _ in outs:
        out.append(f"    f({member});\n")
    for _, block, _ in blocks:
        out.append(f"    f({block});\n")
    out.append("  }\n  void Reset() {\n    Each([](auto& g) { g.Reset(); });\n")
    for member, block, _ in blocks:
        out.append(f"    PointRecord({member}, {block});\n")
    out.append("  }\n  bool Intact() {\n    bool ok = true;\n    Each([&ok](auto& g) { ok = ok && g.Intact(); });\n"
               "    return ok;\n  }\n};\n\n")
    out.append("struct Export {\n  const char* name;\n  Family family;\n  int (*call)(Driver& d, Outs& o, Ins& in);\n};\n\n")
    out.append("// clang-format off\ninline const Export kExports[] = {\n")
    for label, e, fam, args in rows:
        o = "o" if any(a.startswith("o.") for a in args) else ""
        i = "in" if any("in." in a for a in args) else ""
        out.append(f"  {{\"{label}\", Family::{fam}, [](Driver& d, Outs& {o}, Ins& {i}) "
                   f"{{ return d.{e.name}({', '.join(args)}); }}}},\n".replace("Outs& ,", "Outs&,").replace("Ins& )", "Ins&)"))
    out.append("};\n// clang-format on\nconstexpr int kExportCount = static_cast<int>(sizeof kExports / sizeof kExports[0]);\n")
    return "".join(out)


BUILD_FILES = {
    "export_defs.inc": export_defs,
    "driver_exports.inc": driver_decls,
    "command_rows.h": rows_header,
    "command_rows.cpp": rows_source,
    "tlv32225.def": def_file,
    "box_ops.inc": box_ops,
    "box_handlers.inc": box_handlers,
    "decoder_ops.inc": decoder_ops,
    "tool_exports.inc": tool_rows,
    "sweep_table.h": sweep_table,
}


def committed(lst):
    return {HEADER: header_text(lst), SYMBOLS: symbols_text(lst)}


def main():
    ap = argparse.ArgumentParser()
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--out")
    g.add_argument("--write", action="store_true")
    g.add_argument("--check", action="store_true")
    ap.add_argument("--list", default=str(exportlist.LIST))
    a = ap.parse_args()
    try:
        lst = exportlist.read(a.list)
    except exportlist.ListError as err:
        print(f"exports.list: {err}", file=sys.stderr)
        return 2
    if a.out:
        out = Path(a.out)
        out.mkdir(parents=True, exist_ok=True)
        for name, make in BUILD_FILES.items():
            text = make(lst)
            path = out / name
            if not path.exists() or path.read_text() != text:
                path.write_text(text)
        return 0
    drift = []
    for path, text in committed(lst).items():
        if path.read_text() != text:
            if a.write:
                path.write_text(text)
                print(f"wrote {path.relative_to(ROOT)}")
            else:
                drift.append(str(path.relative_to(ROOT)))
    if drift:
        print("differ from src/driver/exports.list (cmake --build build --target regenerate): " + ", ".join(drift))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
