"""The reader of src/driver/exports.list, the one place where an export's face
is written, and of the declarations in include/talvo.h.  Every script that
needs the exports or the box's opcodes reads them through this module.

The list is a text of blocks.  A line "section TITLE" opens a section of
talvo.h; "export NAME" opens an export; "opcode N NAME" a command of the link
that no export sends.  The indented lines under a block are its fields:

  c DECLARATION      the C declaration as talvo.h gives it, without TALVO_API,
                     TALVO_CALL and the semicolon
  doc TEXT           a comment line above the declaration in talvo.h
  note TEXT          a comment at the end of the declaration's line
  family NAME [device]
                     the tool's family; "device": a device command (needs a
                     login and talks to the box)
  result KIND        how the export reports (default one-zero): flag, code,
                     text, non-zero, record, size
  wait KIND MS       the longest wait the caller may see: fixed, at-least-init,
                     search (default none)
  tool WORDS         the tool's parameters, "name[:kind[:limit]]" words
  args WORDS         the C parameters as "name:kind" words (a name alone is an
                     int; default: every parameter an int)
  call NAME          a caller of its own in the tool's table (else generated)
  define own         the export's definition is written by hand (exports.cpp)
  driver own|method  own: the Driver method is written by hand and no command
                     row is made; method: the row is made (tlv::rows::NAME) and
                     the method that runs it is written by hand; default for a
                     device export: the row and the method are both generated
  op N               the opcode the export sends
  send LETTERS       the bytes of the frame after the opcode, one letter each
                     export argument in order: b a byte, w a word (high byte
                     first), h 0 or 1 for zero or not, s 1 and 0 exchanged,
                     t the 6-byte user id, p the 64-byte page, r a rate index;
                     S a whole bitstream record (Byte1 Word1 Word2 Byte2
                     BlockSize and the block), P a pin bitstream (Word1,
                     BlockSize and the block)
  reply FIELDS       the fields of a data reply (none: an acknowledgement),
                     "KIND[N]:name" each, written into the arguments that
                     follow the sent ones: b a byte, kN N bytes, tN a text of
                     N bytes, f a flag 0 or 1, i a flag with 0 and 1
                     exchanged, m a timing word of at least 60, I an input
                     record (a word of at most 3200 bits, then the block)
  append N           the opcode sent instead while the export's append form runs
  row-wait KIND MS   the wait after the frame: fixed, at-least-init
  pace MS            a wait before every reply field and the checksum
  direct             a reply field that fails stores the pending code directly
  effect NAME        the step after a good reply (commands/engine.h's Effect)
  box HANDLER        the emulator's handler (default: the export's name)
  sweep TOKENS       the inputs the tests' fault sweeps call a device export
                     with, one token per input parameter in order: a number, or
                     a member of the sweeps' inputs (tests/support/all_exports.h:
                     "v(0)" is in.v(0), "&small" is &in.small).  Without it every
                     input takes its kind's sample (a record: &small, a text:
                     user_id.data(), bytes: page.data(), the k-th int: v(k)).
                     Output parameters get guarded buffers of their own.
  sweep-row NAME(LABEL) TOKENS
                     one more sweep call after this export's: the export NAME
                     with these inputs, in this export's family
"""
import re
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
LIST = HERE / "exports.list"

# The C parameter types of the exports and the kinds of the "args" words that fit each.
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
SEND_LETTERS = "bwhstprSP"
REPLY_KINDS = "bktfimI"
RESULTS = ("one-zero", "flag", "code", "text", "non-zero", "record", "size")
WAITS = ("none", "fixed", "at-least-init", "search")


# The export fields that are stored as they stand: the attribute and the value's type.
PLAIN_FIELDS = {"tool": ("tool", str), "args": ("args_words", str), "call": ("call", str), "op": ("op", int),
                "append": ("append", int), "pace": ("pace", int), "effect": ("effect", str), "box": ("box", str)}


class ListError(Exception):
    pass


def c_type(decl):
    """'const unsigned char* page' -> 'const unsigned char*'."""
    decl = " ".join(decl.replace("*", " * ").split())
    m = re.fullmatch(r"(.*?)\s*(\w+)", decl)
    t = m.group(1) if m and m.group(1) else decl
    return t.replace(" *", "*")


def parse_decl(text):
    """'int Name(int a, char* b)' -> (returns, name, [(type, name)])."""
    m = re.fullmatch(r"\s*(.+?)\s*\b(\w+)\s*\((.*)\)\s*", " ".join(text.split()))
    if not m:
        raise ListError(f"'{text}' is not a C declaration")
    ret = " ".join(m.group(1).replace("*", " *").split()).replace(" *", "*")
    params = m.group(3).strip()
    args = []
    if params not in ("", "void"):
        for p in params.split(","):
            p = p.strip()
            args.append((c_type(p), re.search(r"(\w+)\s*$", p).group(1)))
    return ret, m.group(2), args


class Export:
    def __init__(self, name, section):
        self.name = name
        self.section = section
        self.doc, self.note, self.decl = [], None, None
        self.family, self.device = None, False
        self.result, self.wait, self.wait_ms = "one-zero", "none", 0
        self.tool, self.args_words, self.call = "", None, None
        self.define_own = False
        self.driver = None
        self.op, self.send, self.reply, self.append = None, "", [], None
        self.row_wait, self.row_wait_ms, self.pace, self.direct, self.effect = None, 0, 0, False, None
        self.box = None
        self.sweep, self.sweep_rows = None, []

    @property
    def returns(self):
        return parse_decl(self.decl)[0]

    @property
    def params(self):
        return parse_decl(self.decl)[2]

    @property
    def arg_kinds(self):
        """[(name, kind, size or None)] of the C parameters."""
        words = self.args_words
        if words is None:
            words = " ".join(n for _, n in self.params)
        out = []
        for w in words.split():
            parts = w.split(":")
            kind = parts[1] if len(parts) > 1 else "int"
            size = int(parts[2]) if len(parts) > 2 else None
            out.append((parts[0], kind, size))
        return out

    @property
    def c_params(self):
        """The "args" words as the tool's table gives them (None: all ints, named as the tool's)."""
        return self.args_words

    @property
    def has_row(self):
        return self.op is not None and self.driver != "own"


class Opcode:
    def __init__(self, op, name):
        self.op, self.name = op, name
        self.send, self.reply, self.box = "", [], None


class ExportList:
    def __init__(self, sections, exports, opcodes):
        self.sections = sections  # [(title, [Export])]
        self.exports = exports    # [Export] in order
        self.opcodes = opcodes    # [Opcode] of the link only

    def by_name(self):
        return {e.name: e for e in self.exports}

    def wire(self):
        """Every opcode the box knows: {op: (name, send, reply, handler)}."""
        rows = {}
        for e in self.exports:
            if e.op is not None:
                rows[e.op] = (e.name, e.send, e.reply, e.box or e.name)
        for o in self.opcodes:
            rows[o.op] = (o.name, o.send, o.reply, o.box or o.name)
        return dict(sorted(rows.items()))


def _reply(words, where):
    fields = []
    for w in words:
        m = re.fullmatch(r"([%s])(\d*):(\w+)" % REPLY_KINDS, w)
        if not m:
            raise ListError(f"{where}: reply field '{w}' is not KIND[N]:name")
        kind, n = m.group(1), m.group(2)
        if kind in "kt" and not n:
            raise ListError(f"{where}: reply field '{w}' needs its size")
        fields.append((kind, int(n) if n else {"m": 2, "I": 0}.get(kind, 1), m.group(3)))
    return fields


def read(path=LIST):
    sections, exports, opcodes = [], [], []
    cur = None
    seen = set()
    for lineno, raw in enumerate(Path(path).read_text().splitlines(), 1):
        where = f"{Path(path).name}:{lineno}"
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        if not raw.startswith(" "):
            word, _, rest = raw.partition(" ")
            if word == "section":
                sections.append((rest.strip(), []))
                cur = None
            elif word == "export":
                if not sections:
                    raise ListError(f"{where}: an export before the first section")
                name = rest.strip()
                if name in seen:
                    raise ListError(f"{where}: {name} listed twice")
                seen.add(name)
                cur = Export(name, sections[-1][0])
                sections[-1][1].append(cur)
                exports.append(cur)
            elif word == "opcode":
                op, name = rest.split()
                cur = Opcode(int(op), name)
                opcodes.append(cur)
            else:
                raise ListError(f"{where}: '{word}' opens no block")
            continue
        if cur is None:
            raise ListError(f"{where}: a field outside a block")
        key, _, val = raw.strip().partition(" ")
        val = val.strip()
        words = val.split()
        if isinstance(cur, Opcode):
            if key == "send":
                cur.send = val
            elif key == "reply":
                cur.reply = _reply(words, where)
            elif key == "box":
                cur.box = val
            else:
                raise ListError(f"{where}: '{key}' is not a field of an opcode")
            continue
        e = cur
        if key == "c":
            e.decl = val
            if parse_decl(val)[1] != e.name:
                raise ListError(f"{where}: the declaration names {parse_decl(val)[1]}, the block {e.name}")
        elif key == "doc":
            e.doc.append(val)
        elif key == "note":
            e.note = val
        elif key == "family":
            e.family = words[0]
            e.device = words[1:] == ["device"]
        elif key == "result":
            if val not in RESULTS:
                raise ListError(f"{where}: result '{val}' is not one of {RESULTS}")
            e.result = val
        elif key == "wait":
            if words[0] not in WAITS:
                raise ListError(f"{where}: wait '{words[0]}' is not one of {WAITS}")
            e.wait, e.wait_ms = words[0], int(words[1])
        elif key in PLAIN_FIELDS:
            attr, convert = PLAIN_FIELDS[key]
            setattr(e, attr, convert(val))
        elif key == "define":
            e.define_own = val == "own"
        elif key == "driver":
            if val not in ("own", "method"):
                raise ListError(f"{where}: driver '{val}' is not own or method")
            e.driver = val
        elif key == "send":
            if any(ch not in SEND_LETTERS for ch in val):
                raise ListError(f"{where}: send '{val}' has a letter outside {SEND_LETTERS}")
            e.send = val
        elif key == "reply":
            e.reply = _reply(words, where)
        elif key == "row-wait":
            e.row_wait, e.row_wait_ms = words[0], int(words[1])
        elif key == "direct":
            e.direct = True
        elif key == "sweep":
            e.sweep = words
        elif key == "sweep-row":
            m = re.fullmatch(r"(\w+)\((\w+)\)", words[0]) if words else None
            if not m:
                raise ListError(f"{where}: sweep-row needs NAME(LABEL) first")
            e.sweep_rows.append((words[0], m.group(1), words[1:]))
        else:
            raise ListError(f"{where}: '{key}' is not a field of an export")
    result = ExportList(sections, exports, opcodes)
    check(result)
    return result


def check(lst):
    """What the generators rely on: every declaration's kinds fit its C types,
    every device export sends an opcode, no opcode is sent twice."""
    ops = {}
    for e in lst.exports:
        if e.decl is None or e.family is None:
            raise ListError(f"{e.name}: needs 'c' and 'family'")
        kinds = e.arg_kinds
        if len(kinds) != len(e.params):
            raise ListError(f"{e.name}: 'args' gives {len(kinds)} parameters, the declaration {len(e.params)}")
        for (t, _), (n, k, _) in zip(e.params, kinds):
            if t not in C_KINDS:
                raise ListError(f"{e.name}: parameter type '{t}' is not one the exports use")
            if k not in C_KINDS[t]:
                raise ListError(f"{e.name}: {n} is {k}, its C type {t}")
        if e.device and e.op is None and e.driver != "own":
            raise ListError(f"{e.name}: a device export with no opcode")
        if e.op is not None:
            if e.op in ops:
                raise ListError(f"{e.name} and {ops[e.op]} both send opcode {e.op}")
            ops[e.op] = e.name
            if e.has_row:
                sent = len(e.send)
                if sent + len(e.reply) > len(e.params) or (e.effect == "DriverVersion" and len(e.params) != 5):
                    raise ListError(f"{e.name}: the frame and reply use more arguments than it takes")
    sweep_rows(lst)
    for o in lst.opcodes:
        if o.op in ops:
            raise ListError(f"opcode {o.op} ({o.name}) is also {ops[o.op]}")
        ops[o.op] = o.name


# ---- the tests' fault sweeps ------------------------------------------------

# The sample of an input parameter's kind, for a device export without "sweep".
SWEEP_SAMPLES = {"record": "&small", "text": "user_id.data()", "bytes": "page.data()"}


def sweep_inputs(e, tokens, where):
    """The C++ arguments of a sweep call of export e: inputs from the tokens,
    outputs from the export's own guarded buffers (named EXPORT_ARG)."""
    ins = [(n, k) for n, k, _ in e.arg_kinds if not k.startswith("out-")]
    if tokens is None:
        tokens, ints = [], 0
        for _, k in ins:
            tokens.append(SWEEP_SAMPLES.get(k, f"v({ints})"))
            ints += k == "int"
    if len(tokens) != len(ins):
        raise ListError(f"{where}: 'sweep' gives {len(tokens)} inputs, {e.name} takes {len(ins)}")
    it = iter(tokens)
    args = []
    for name, kind, _ in e.arg_kinds:
        if kind.startswith("out-"):
            args.append(f"o.{e.name}_{name}.{SWEEP_OUT_VIEW[kind]}()")
            continue
        t = next(it)
        if re.fullmatch(r"-?\d+", t):
            args.append(t)
        elif t.startswith("&"):
            args.append(f"&in.{t[1:]}")
        else:
            args.append(f"in.{t}")
    return args


# How a sweep call passes a guarded output buffer.
SWEEP_OUT_VIEW = {"out-int": "i", "out-flag": "i", "out-u8": "u", "out-bytes": "u", "out-u16": "w",
                  "out-text": "c", "out-record": "rec"}


def sweep_family(family):
    """The sweeps' name of a device family: "comspec" -> "ComSpec"."""
    return {"comspec": "ComSpec"}.get(family, family.capitalize())


def sweep_rows(lst):
    """[(label, export, family, [C++ arguments])] of every sweep call, in the
    list's order: one per device export, then its "sweep-row" calls; the
    family as the sweeps name it."""
    names = lst.by_name()
    rows = []
    for e in lst.exports:
        if not e.device:
            continue
        rows.append((e.name, e, sweep_family(e.family), sweep_inputs(e, e.sweep, e.name)))
        for label, other, tokens in e.sweep_rows:
            if other not in names or not names[other].device:
                raise ListError(f"{e.name}: sweep-row {label} names no device export")
            rows.append((label, names[other], sweep_family(e.family), sweep_inputs(names[other], tokens, f"{e.name}: {label}")))
    return rows


# ---- talvo.h ----------------------------------------------------------------


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def read_header(path=ROOT / "include" / "talvo.h"):
    """{name: {"returns": type, "args": [type], "text": declaration}} of the
    declarations of a talvo.h (the text without TALVO_API, TALVO_CALL and ';')."""
    text = strip_comments(Path(path).read_text())
    exports = {}
    for m in re.finditer(r"TALVO_API\s+([^;()]+?)\s*TALVO_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        ret, name, args = parse_decl(f"{m.group(1)} {m.group(2)}({m.group(3)})")
        if name in exports:
            raise ListError(f"{path}: {name} declared twice")
        exports[name] = {"returns": ret, "args": [t for t, _ in args],
                         "text": f"{m.group(1)} {m.group(2)}({m.group(3)})"}
    return exports
