#!/usr/bin/env python3
"""The API reference cannot fall behind the header or the language file.

  api-reference.py talvo.h api.md TALVOWIN.UK

- every export declared in talvo.h has an entry "### Name" in api.md whose
  C block holds the same declaration (return type, name, parameters);
- api.md has no entry for a function that talvo.h does not declare;
- every entry gives its arguments, result, error codes, waits and wire;
- the error-code table holds every entry of the language file with its
  text (one row may cover a range of codes with the same text, *N* standing
  for the code), and no code that the file lacks.
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "src" / "driver"))
import exportlist  # noqa: E402  the one reader of talvo.h


def norm(text):
    text = re.sub(r"\bTALVO_(API|CALL)\b", " ", text)
    text = re.sub(r"\s+", " ", text).strip()
    return re.sub(r"\s*([(),*;])\s*", r"\1", text)


def declarations(header_path):
    return {name: norm(d["text"] + ";") for name, d in exportlist.read_header(header_path).items()}


def entries(doc):
    found = {}
    for m in re.finditer(r"^### (\w+)\n(.*?)(?=^#{2,3} |\Z)", doc, re.S | re.M):
        block = re.search(r"```c\n(.*?)```", m.group(2), re.S)
        found[m.group(1)] = (norm(block.group(1)) if block else None, m.group(2))
    return found


def codes(cell):
    out = set()
    for part in cell.split(","):
        part = part.strip()
        r = re.fullmatch(r"(\d+)[–-](\d+)", part)
        if r:
            out.update(range(int(r.group(1)), int(r.group(2)) + 1))
        elif part.isdigit():
            out.add(int(part))
        else:
            return None
    return out


def main(header_path, doc_path, lang_path):
    header = open(header_path, encoding="utf-8").read()
    doc = open(doc_path, encoding="utf-8").read()
    problems = []

    declared = declarations(header_path)
    if len(declared) < 90:
        problems.append(f"only {len(declared)} declarations read from {header_path}")
    documented = entries(doc)
    for name, decl in sorted(declared.items()):
        if name not in documented:
            problems.append(f"no entry for {name}")
            continue
        block, body = documented[name]
        if block != decl:
            problems.append(f"{name}: the entry declares {block!r}, talvo.h {decl!r}")
        for field in ("Arguments", "Result", "Error codes", "Waits", "Wire"):
            if f"**{field}:**" not in body:
                problems.append(f"{name}: no {field}")
    for name in sorted(set(documented) - set(declared)):
        problems.append(f"entry {name} is not declared in talvo.h")

    texts = {}
    for line in open(lang_path, encoding="latin-1"):
        m = re.match(r"Error(\d{3})=(.*)", line.rstrip("\r\n"))
        if m:
            texts[int(m.group(1))] = m.group(2)
    table = {}
    section = doc.split("## Error codes", 1)[-1]
    for m in re.finditer(r"^\| ([0-9][0-9,–\- ]*) \| (.*?) \| .* \|$", section, re.M):
        cs = codes(m.group(1))
        if cs is None:
            problems.append(f"unreadable codes {m.group(1)!r}")
            continue
        text = m.group(2).replace("<br>", '""').replace("\\|", "|")
        for c in cs:
            if c in table:
                problems.append(f"code {c} has two rows")
            table[c] = text.replace("*N*", str(c))
    for c, text in sorted(texts.items()):
        if c not in table:
            problems.append(f"code {c} missing from the error table")
        elif table[c] != text:
            problems.append(f"code {c}: the table says {table[c]!r}, {lang_path} {text!r}")
    for c in sorted(set(table) - set(texts)):
        problems.append(f"code {c} is in the table but not in {lang_path}")

    # Every named error constant of talvo.h is in the table, in its code's row
    # (the box's own "busy" is named in the prose above the table).
    named = {}
    for m in re.finditer(r"^\| ([0-9]+) \| .* \| `(TALVO_\w+)` \|$", section, re.M):
        named[m.group(2)] = int(m.group(1))
    for name, value in re.findall(r"^\s*(TALVO_\w+) = (\d+)", header, re.M):
        if name == "TALVO_BOX_BUSY":
            if "`TALVO_BOX_BUSY`" not in section:
                problems.append("TALVO_BOX_BUSY is not named in the error section")
        elif named.get(name) != int(value):
            problems.append(f"{name} = {value} is not in the error table with that code")

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"api.md: all {len(declared)} exports of talvo.h and all {len(texts)} texts of the language file")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
