#!/usr/bin/env python3
"""The manual pages against the programs and the sources they describe.

    man-pages.py SOURCE_DIR BIN_DIR

talvo.1 and talvo-box.1:
  - the commands of `talvo --help` (the tool's verb table) are the
    entries of the page's COMMANDS, neither more nor fewer;
  - every option in `talvo --help`, in each `talvo help COMMAND` and in
    `talvo-box --help` appears in its page;
  - every exit status the tool defines (tools/talvo/tool.h), and 130 and
    143 (ended by SIGINT, SIGTERM), is in EXIT STATUS;
  - every environment variable the tool reads (getenv in tools/talvo/ and its rooms, and
    in the settings-file lookup the tool shares with the library,
    src/platform/profile/settings_path.cpp) is in ENVIRONMENT;
  - man --warnings has nothing to say about either page.
The section 3 pages (docs/man/api-man.py from docs/api.md):
  - every export of talvo.h has its entry in a family's page and a link
    named after it, and the index names every family's page;
  - man --warnings has nothing to say about any of them.
"""

import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile

src, bindir = sys.argv[1:3]
failures = []


def fail(text):
    failures.append(text)


def run(*argv):
    return subprocess.run(argv, check=False, capture_output=True, text=True).stdout


def page_text(roff):
    """The words of a page, as a reader sees them: font changes and
    escapes gone, \\- a plain minus."""
    text = roff.replace(r"\-", "-").replace(r"\&", "").replace(r"\(aq", "'")
    text = re.sub(r"\\f[BIRP]", "", text)
    text = re.sub(r'^\.\\".*$', "", text, flags=re.M)
    return re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M)


def sections(roff):
    """{name: roff lines} of the .SH sections."""
    out, name = {}, None
    for line in roff.split("\n"):
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            out[name] = []
        elif name:
            out[name].append(line)
    return out


def entry_tags(lines):
    """The tag line after each .TP, as plain text."""
    return [page_text(lines[i + 1]).replace('"', "") for i, l in enumerate(lines[:-1]) if l.startswith(".TP")]


def options_of(help_text):
    return set(re.findall(r"(?<![\w-])(--[a-z0-9][a-z0-9-]*|-[a-z])\b", help_text))


def man_warnings(path):
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ=""))
    return r.stderr.strip()


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- talvo.1
talvo = os.path.join(bindir, "talvo")
roff = read(os.path.join(src, "docs/man/talvo.1"))
text = page_text(roff)
parts = sections(roff)
usage = run(talvo, "--help")
commands = re.findall(r"^  ([a-z]+)\b", usage.split("Commands:")[1].split("Options")[0], flags=re.M)
if len(commands) < 10:
    fail("talvo --help lists only %s" % commands)
tags = entry_tags(parts.get("COMMANDS", []))
for c in commands:
    if not any(t.split()[0] == c for t in tags if t.split()):
        fail("talvo.1: no entry for the command %s in COMMANDS" % c)
for t in tags:
    if t.split() and t.split()[0] not in commands:
        fail("talvo.1: COMMANDS has an entry %s, which is no command of talvo --help" % t.split()[0])
helps = usage + "".join(run(talvo, "help", c) for c in commands)
options = options_of(helps)
# --emulate-KNOB is one option with a variable part.
options.discard("--emulate-")
for o in sorted(options):
    if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), text):
        fail("talvo.1 does not mention %s" % o)
if "--map" not in options or "--persist" not in options:
    fail("the help texts give no --map or --persist: %s" % sorted(options))

status_text = page_text("\n".join(parts.get("EXIT STATUS", [])))
statuses = re.findall(r"constexpr int kExit\w+ = (\d+);", read(os.path.join(src, "tools/talvo/tool.h")))
if len(statuses) < 4:
    fail("tool.h defines only the exit statuses %s" % statuses)
for n in statuses + ["130", "143"]:
    if not re.search(r"\b%s\b" % n, status_text):
        fail("talvo.1: exit status %s is not in EXIT STATUS" % n)

env_text = page_text("\n".join(parts.get("ENVIRONMENT", [])))
variables = set()
for f in glob.glob(os.path.join(src, "tools/talvo/**/*.cpp"), recursive=True) + [
        os.path.join(src, "src/platform/posix/files.cpp"), os.path.join(src, "src/platform/profile/settings_path.cpp")]:
    if os.path.exists(f):
        code = read(f)
        variables |= set(re.findall(r'getenv\("([A-Z_]+)"\)', code))
        # Names handed to a reading helper, e.g. Env("TALVO_SYSFS_ROOT", "/sys").
        variables |= set(re.findall(r'\bEnv\("([A-Z_]+)"', code))
if not {"TALVO_BOX", "XDG_CONFIG_HOME"} <= variables:
    fail("the environment variables found are %s" % sorted(variables))
for v in sorted(variables):
    if v not in env_text:
        fail("talvo.1: %s is not in ENVIRONMENT" % v)

# ---- talvo-box.1
box_roff = read(os.path.join(src, "docs/man/talvo-box.1"))
box_text = page_text(box_roff)
box_options = options_of(run(os.path.join(bindir, "talvo-box"), "--help"))
if len(box_options) < 25:
    fail("talvo-box --help gives only %s" % sorted(box_options))
# "--id1 .. --id4": the four of them.
box_options |= {"--id2", "--id3"}
for o in sorted(box_options):
    if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), box_text):
        fail("talvo-box.1 does not mention %s" % o)
for s in ("EXIT STATUS", "ENVIRONMENT", "FILES"):
    if s not in sections(box_roff):
        fail("talvo-box.1 has no %s" % s)

for page in ("talvo.1", "talvo-box.1"):
    w = man_warnings(os.path.join(src, "docs/man", page))
    if w:
        fail("man --warnings %s: %s" % (page, w))

# ---- section 3
sys.path.insert(0, os.path.join(src, "src", "driver"))
import exportlist  # noqa: E402  the one reader of talvo.h
exports = sorted(exportlist.read_header(os.path.join(src, "include/talvo.h")))
if len(exports) < 90:
    fail("talvo.h declares only %d exports" % len(exports))
with tempfile.TemporaryDirectory() as out:
    r = subprocess.run([sys.executable, os.path.join(src, "docs/man/api-man.py"), os.path.join(src, "docs/api.md"),
                        out, "0.0"], capture_output=True, text=True)
    if r.returncode != 0:
        fail("api-man.py: %s" % r.stderr)
    pages = {n[:-len(".3tlv.gz")]: os.path.join(out, n) for n in os.listdir(out)}
    families = sorted(n for n, p in pages.items() if n.startswith("tlv32225-") and not os.path.islink(p))
    if len(families) < 8:
        fail("only the family pages %s" % families)
    index = gzip.open(pages.get("tlv32225", os.devnull)).read().decode() if "tlv32225" in pages else ""
    for f in families:
        if r"\fB%s\fR(3tlv)" % f.replace("-", r"\-") not in index:
            fail("tlv32225(3tlv) does not name %s(3tlv)" % f)
    entries = {}
    for f in families:
        for name in re.findall(r"^\.SS (\S+)$", gzip.open(pages[f]).read().decode(), flags=re.M):
            entries[name] = f
    for e in exports:
        if e not in entries:
            fail("no section 3 entry for %s" % e)
        elif not os.path.islink(pages.get(e, "")) or os.readlink(pages[e]) != entries[e] + ".3tlv.gz":
            fail("%s.3tlv.gz is not a link to %s.3tlv.gz" % (e, entries[e]))
    for e in sorted(set(entries) - set(exports)):
        fail("section 3 has an entry %s that talvo.h does not declare" % e)
    for name, path in sorted(pages.items()):
        if not os.path.islink(path):
            w = man_warnings(path)
            if w:
                fail("man --warnings %s.3: %s" % (name, w))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("man pages: %d commands, %d tool options, %d emulator options, %d exit statuses, %d variables, "
      "%d exports in %d family pages" % (len(commands), len(options), len(box_options), len(statuses) + 2,
                                         len(variables), len(exports), len(families)))
