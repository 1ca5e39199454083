#!/usr/bin/env python3
"""The README's example transcripts, run against the emulator and compared
with what they show, so that they cannot drift from the tool.

    readme-examples.py README TALVO

Every indented block of the README that holds `$ build/bin/talvo ...`
lines is run in order in one scratch folder (`$ cat FILE` writes FILE with
the lines shown, for the commands after it); each command's standard
output and standard error, line-buffered into one stream as a terminal
shows them, must be the lines below it.  In the lines shown, a line `...`
stands for any lines, a folder /tmp/talvo-XXXXXX for the emulator's
temporary folder, and N.N s for a time.  Blocks of other commands (a real
box's devices, Python) are left to their own tests.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

readme, talvo = sys.argv[1], os.path.abspath(sys.argv[2])


def blocks(text):
    """The indented blocks as lists of lines (without the indent)."""
    out, current = [], []
    for line in text.splitlines():
        if line.startswith("    "):
            current.append(line[4:])
        elif line.strip() == "" and current:
            current.append("")
        else:
            if current:
                out.append(current)
            current = []
    if current:
        out.append(current)
    return [[l for l in b] for b in out]


def transcripts(block):
    """[(command, shown lines)] of one block."""
    out = []
    for line in block:
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    for _, shown in out:
        while shown and shown[-1] == "":
            shown.pop()
    return out


def pattern(shown):
    """A regular expression of the lines shown, with their placeholders."""
    parts = []
    for line in shown:
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
            continue
        p = re.escape(line)
        p = re.sub(r"/tmp/talvo\\-[A-Za-z0-9]{6}", r"/tmp/talvo-[A-Za-z0-9]{6}", p)
        p = re.sub(r"\d+\\\.\d+\\ s\b", r"\\d+\\.\\d+\\ s", p)
        parts.append(p + r"\n")
    return re.compile("".join(parts) + r"\Z")


work = tempfile.mkdtemp(prefix="tlv-readme-")
env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), LC_ALL="C")
env.pop("TALVO_CAPTURE", None)
failures, ran = [], 0
with open(readme, encoding="utf-8") as f:
    text = f.read()
for block in blocks(text):
    for command, shown in transcripts(block):
        words = shlex.split(command)
        if words[0] == "cat" and len(words) == 2:
            with open(os.path.join(work, words[1]), "w") as f:
                f.write("".join(l + "\n" for l in shown))
            continue
        if words[0] != "build/bin/talvo":
            continue
        r = subprocess.run(["stdbuf", "-oL", "-eL", talvo] + words[1:], cwd=work, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        ran += 1
        if not pattern(shown).match(r.stdout):
            failures.append("$ %s\n-- the README shows:\n%s\n-- the tool prints:\n%s" %
                            (command, "\n".join(shown), r.stdout.rstrip("\n")))
shutil.rmtree(work, ignore_errors=True)
if ran < 10:
    failures.append("only %d of the README's talvo commands were found" % ran)
print("\n\n".join(failures) or "the README's %d talvo transcripts are what the tool prints" % ran)
sys.exit(1 if failures else 0)
