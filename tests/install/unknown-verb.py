#!/usr/bin/env python3
"""An unknown command names the verbs it was most likely meant to be, as
the tool's verb table gives them, and only those near enough.

    unknown-verb.py TALVO
"""

import json
import subprocess
import sys

talvo = sys.argv[1]
# (what was typed, what the tool answers after `unknown command "WORD"`)
CASES = [
    ("inf", '; did you mean "info"?'),        # a letter dropped
    ("infoo", '; did you mean "info"?'),      # a letter added
    ("tarce", '; did you mean "trace"?'),     # two letters swapped
    ("exprots", '; did you mean "exports"?'),
    ("setings", '; did you mean "settings"?'),
    ("bet", '; did you mean "set" or "get"?'),  # two as near: both, in the table's order
    ("sta", '; did you mean "status"?'),      # three from it, but its beginning
    ("er", '; did you mean "errors"?'),       # too short to change: the verb it begins
    ("foo", ""),                              # two of three letters changed: nothing near
    ("x", ""),
    ("INFO", ""),                             # verbs are lower case; four letters changed
]
failures = []
for word, tail in CASES:
    r = subprocess.run([talvo, word], capture_output=True, text=True, timeout=30)
    want = 'talvo: unknown command "%s"%s' % (word, tail)
    first = r.stderr.splitlines()[0] if r.stderr else ""
    if r.returncode != 2 or first != want:
        failures.append("talvo %s: status %d, %r; wanted 2, %r" % (word, r.returncode, first, want))
r = subprocess.run([talvo, "--json", "inf"], capture_output=True, text=True, timeout=30)
text = json.loads(r.stdout)["error"]["text"]
if text != 'unknown command "inf"; did you mean "info"?':
    failures.append("talvo --json inf: %r" % text)
print("\n".join(failures) or "%d unknown commands answered with their nearest verbs" % (len(CASES) + 1))
sys.exit(1 if failures else 0)
