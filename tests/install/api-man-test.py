#!/usr/bin/env python3
"""docs/man/api-man.py on small references: each case is a family section
of Markdown and the lines that man must show for it (roff requests and
escapes that a careless conversion would leave in the text, or that would
swallow it).

    api-man-test.py SOURCE_DIR
"""

import gzip
import os
import subprocess
import sys
import tempfile

src = sys.argv[1]
GENERATOR = os.path.join(src, "docs/man/api-man.py")

INDEX = "## Conventions\n\nThe rules.\n\n## Error codes\n\n| Code | Text |\n|---|---|\n| 205 | Nobody. |\n"

# (what, Markdown of one family, words man must show in order on one line, words it must not show)
CASES = [
    ("a paragraph that begins with a dot",
     "Dots.\n\n### Ping\n\n.. marks the bytes\nit could not place.\n", [".. marks the bytes it could not place."], []),
    ("a paragraph that begins with a quote",
     "Quotes.\n\n### Ping\n\n'A' comes first.\n", ["'A' comes first."], []),
    ("a backslash in code",
     "Escapes.\n\n### Ping\n\nSends `@6550%1\\r` to the box.\n", ["Sends @6550%1\\r to the box."], []),
    ("a minus in code",
     "Minus.\n\n### Ping\n\nGives `-1` or `-3`.\n", ["Gives -1 or -3."], []),
    ("bold, italic and a line break in a table",
     "Fonts.\n\n### Ping\n\n| Code | Text |\n|---|---|\n| 200 | **No** answer<br>*Check* it |\n",
     ["Text: No answer", "Check it"], ["**", "<br>"]),
    ("a list item with a continuation line",
     "Lists.\n\n### Ping\n\n- **Arguments:** `id`: the login\n  id, any value.\n- **Result:** 1.\n",
     ["Arguments: id: the login id, any value.", "Result: 1."], []),
    ("a C block keeps its lines",
     "Code.\n\n### Ping\n\n```c\nint Ping(int a,\n         int b);\n```\n", ["int Ping(int a,", "int b);"], ["```"]),
    ("the special characters of the reference",
     "Chars.\n\n### Ping\n\n2 \u00d7 t ms, 221\u2013227 \u2014 or \u2026\n", ["2 \u00d7 t ms, 221\u2013227 \u2014 or ..."], []),
]

failures = []
for what, family, want, unwanted in CASES:
    with tempfile.TemporaryDirectory() as work:
        md = os.path.join(work, "api.md")
        with open(md, "w", encoding="utf-8") as f:
            f.write("# Reference\n\n" + INDEX.split("## Error codes")[0] + "## Test family\n\n" + family +
                    "\n## Error codes" + INDEX.split("## Error codes")[1])
        out = os.path.join(work, "man3")
        r = subprocess.run([sys.executable, GENERATOR, md, out, "9.9"], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("%s: the generator failed: %s" % (what, r.stderr))
            continue
        page = os.path.join(out, "tlv32225-test-family.3tlv.gz")
        if not os.path.exists(page) or os.readlink(os.path.join(out, "Ping.3tlv.gz")) != "tlv32225-test-family.3tlv.gz":
            failures.append("%s: no page tlv32225-test-family.3tlv.gz with the link Ping.3tlv.gz: %s" % (what, os.listdir(out)))
            continue
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200", MAN_KEEP_FORMATTING="0")
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True, env=env)
        shown = subprocess.run(["col", "-b"], input=r.stdout, capture_output=True, text=True).stdout
        # Unhyphenated words and single spaces, as the reader sees them.
        flat = [" ".join(line.split()) for line in shown.replace("\u2010", "-").splitlines()]
        if r.stderr.strip():
            failures.append("%s: man warns: %s" % (what, r.stderr.strip()))
        for w in want:
            if not any(w in line for line in flat):
                failures.append("%s: man does not show %r:\n%s" % (what, w, "\n".join(flat)))
        for u in unwanted:
            if u in shown:
                failures.append("%s: man shows %r" % (what, u))
        roff = gzip.open(page).read().decode("utf-8")
        if "9.9" not in roff.split("\n")[1]:
            failures.append("%s: the version is not in the page header: %s" % (what, roff.split("\n")[1]))

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("api-man.py: %d cases" % len(CASES))
