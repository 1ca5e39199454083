#!/usr/bin/env python3
"""Section 3tlv manual pages from the API reference.

    api-man.py API_MD OUT_DIR VERSION

docs/api.md has one "## " section per family of exports and one "### "
entry per export.  This writes into OUT_DIR, compressed as man finds them
(gzip without a time stamp, so that the same input gives the same bytes):

  tlv32225.3tlv.gz        the index: the conventions, the device commands,
                          the families with their exports, the error codes
  tlv32225-FAMILY.3tlv.gz one page per family, one subsection per export
  EXPORT.3tlv.gz          a link to its family's page, for "man 3tlv Login"

The section is 3tlv, a library section with the library's own suffix
(in man3/, as 3ssl and 3pm are): pages named after exports (Login,
SetLanguage) would otherwise clash with other packages' pages of the same
name in section 3.

The Markdown of the reference is a small part of the language: paragraphs,
"- " and "1. " lists with indented continuation lines, ```c blocks, tables,
and the inline forms `code`, **bold**, *italic* and <br>.
"""

import gzip
import os
import re
import sys

DATE = "2026-12-25"
SECTION = "3tlv"
# Sections of api.md that are not a family of exports: they go into the index.
INDEX_SECTIONS = ("Conventions", "Error codes")
# Characters that roff needs named.
CHARS = {"—": r"\(em", "–": r"\(en", "×": r"\(mu", "…": "...", "'": r"\(aq"}


def slug(title):
    """"Error texts and language file" -> "error-texts": the words before
    the first comma, bracket or "and"."""
    words = []
    for word in re.split(r"\s+", title):
        if word == "and" or word.startswith("("):
            break
        words.append(re.sub(r"[^a-z0-9-]", "", word.lower()))
        if word.endswith(","):
            break
    return "-".join(w for w in words if w)


def escape(text):
    text = text.replace("\\", r"\e")
    text = text.replace("-", r"\-")
    for c, named in CHARS.items():
        text = text.replace(c, named)
    return text


def inline(text):
    """Markdown inline forms into roff font changes."""
    out = []
    pos = 0
    pattern = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*?)\*|<br>")
    for m in pattern.finditer(text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append(r"\fB" + escape(m.group(1)) + r"\fR")
        elif m.group(2) is not None:
            out.append(r"\fB" + escape(m.group(2)) + r"\fR")
        elif m.group(3) is not None:
            out.append(r"\fI" + escape(m.group(3)) + r"\fR")
        else:
            out.append("\n.br\n")
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def safe_lines(text):
    """No line may begin with a dot or a quote, which roff reads as a request."""
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")) and not re.match(r"^\.(\\\"|(br|PP|TP|IP|SS|SH|nf|fi|RS|RE|TH|nh)\b)", line):
            line = r"\&" + line
        lines.append(line)
    return "\n".join(lines)


def blocks(lines):
    """The Markdown lines of one section as (kind, content) blocks."""
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            yield "code", lines[i + 1:j]
            i = j + 1
        elif line.startswith("|"):
            j = i
            while j < len(lines) and lines[j].startswith("|"):
                j += 1
            yield "table", lines[i:j]
            i = j
        elif re.match(r"^(- |\d+\. )", line):
            items = []
            while i < len(lines) and (re.match(r"^(- |\d+\. )", lines[i]) or lines[i].startswith("  ")):
                m = re.match(r"^(- |\d+\. )(.*)", lines[i])
                if m:
                    items.append([m.group(1).strip(), m.group(2)])
                else:
                    items[-1][1] += " " + lines[i].strip()
                i += 1
            yield "list", items
        else:
            j = i
            while j < len(lines) and lines[j].strip() and not re.match(r"^(```|\||- |\d+\. )", lines[j]):
                j += 1
            yield "para", " ".join(l.strip() for l in lines[i:j])
            i = j


def table_cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def render(lines):
    out = []
    for kind, content in blocks(lines):
        if kind == "para":
            out += [".PP", inline(content)]
        elif kind == "code":
            out += [".PP", ".nf", ".RS 4"] + [inline("`" + l + "`") if l.strip() else "" for l in content]
            out += [".RE", ".fi"]
        elif kind == "list":
            for mark, text in content:
                tag = r"\(bu" if mark == "-" else mark
                out += [".IP %s 4" % tag, inline(text)]
        elif kind == "table":
            head = table_cells(content[0])
            rows = [table_cells(r) for r in content[2:]]
            # Each row as a tagged paragraph: the first cell the tag, the
            # others after it with their column names.
            for row in rows:
                out += [".TP", inline(row[0])]
                parts = []
                for name, cell in zip(head[1:], row[1:]):
                    parts.append(r"\fI" + escape(name) + r":\fR " + inline(cell))
                out.append("\n.br\n".join(parts))
    return out


def split_sections(text):
    """[(title, lines)] of the "## " sections, each with its "### " entries
    as [(name, lines)]."""
    sections = []
    for line in text.split("\n"):
        if line.startswith("## "):
            sections.append([line[3:].strip(), [], []])
        elif line.startswith("### ") and sections:
            sections[-1][2].append([line[4:].strip(), []])
        elif sections:
            if sections[-1][2]:
                sections[-1][2][-1][1].append(line)
            else:
                sections[-1][1].append(line)
    return sections


def header(name, version, title):
    return ['.\\" Made by docs/man/api-man.py from docs/api.md: edit that file.',
            '.TH %s %s "%s" "tlv32225 %s" "%s"' % (name.upper(), SECTION, DATE, version, title),
            # Export names are long words: no hyphenation.
            '.nh']


def see_also(pages, this):
    refs = [r"\fB%s\fR(%s)" % (escape(p), SECTION) for p in pages if p != this]
    refs += [r"\fBtalvo\fR(1)", r"\fBtalvo\-box\fR(1)"]
    return [".SH SEE ALSO", ",\n".join(refs)]


def write(out_dir, name, lines):
    data = (safe_lines("\n".join(lines)) + "\n").encode("utf-8")
    path = os.path.join(out_dir, "%s.%s.gz" % (name, SECTION))
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as z:
            z.write(data)


def main():
    api_md, out_dir, version = sys.argv[1:4]
    with open(api_md, encoding="utf-8") as f:
        sections = split_sections(f.read())
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, old))
    families = [s for s in sections if s[0] not in INDEX_SECTIONS]
    index_parts = {s[0]: s for s in sections if s[0] in INDEX_SECTIONS}
    pages = ["tlv32225"] + ["tlv32225-" + slug(f[0]) for f in families]
    if len(set(pages)) != len(pages):
        sys.exit("api-man: two families give the same page name: %s" % pages)

    for (title, intro, entries), page in zip(families, pages[1:]):
        names = [e[0] for e in entries]
        lines = header(page, version, "tlv32225 API")
        lines += [".SH NAME", escape(page + ", " + ", ".join(names)) + r" \- " + escape(title.lower()) +
                  " of the TALVO driver library"]
        lines += [".SH SYNOPSIS", ".nf", r"\fB#include <talvo.h>\fR", ".fi", ".PP",
                  r"Link with \fB\-ltlv32225\fR (\fBpkg\-config \-\-libs tlv32225\fR)."]
        lines += [".SH DESCRIPTION"] + render(intro)
        lines.append(r"The conventions that every export follows are in \fBtlv32225\fR(%s)." % SECTION)
        for name, body in entries:
            lines += [".SS " + escape(name)] + render(body)
        lines += see_also(pages, page)
        write(out_dir, page, lines)
        for name in names:
            os.symlink("%s.%s.gz" % (page, SECTION), os.path.join(out_dir, "%s.%s.gz" % (name, SECTION)))

    title, intro, entries = index_parts["Conventions"]
    lines = header("tlv32225", version, "tlv32225 API")
    lines += [".SH NAME", r"tlv32225 \- the exports of the TALVO driver library, by family"]
    lines += [".SH SYNOPSIS", ".nf", r"\fB#include <talvo.h>\fR", ".fi", ".PP",
              r"Link with \fB\-ltlv32225\fR (\fBpkg\-config \-\-cflags \-\-libs tlv32225\fR), or in CMake",
              r"\fBfind_package(tlv32225 CONFIG)\fR and the target \fBtlv32225::tlv32225\fR."]
    lines += [".SH DESCRIPTION"] + render(intro)
    for name, body in entries:
        lines += [".SS " + escape(name)] + render(body)
    lines += [".SH FAMILIES"]
    for (ftitle, _, fentries), page in zip(families, pages[1:]):
        lines += [".TP", r"\fB%s\fR(%s)" % (escape(page), SECTION), escape(ftitle) + ": " +
                  ", ".join(r"\fB%s\fR" % escape(e[0]) for e in fentries) + "."]
    etitle, eintro, _ = index_parts["Error codes"]
    lines += [".SH ERROR CODES"] + render(eintro)
    lines += see_also(pages, "tlv32225")
    write(out_dir, "tlv32225", lines)


if __name__ == "__main__":
    main()
