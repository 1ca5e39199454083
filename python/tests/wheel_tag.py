#!/usr/bin/env python3
"""The wheel's tag against the manylinux policy: its name and its WHEEL
file give manylinux_2_NN_ARCH with NN the highest glibc version that the
library and the programs in it use (read here with objdump, apart from
the reader that tagged it), and the policy refuses nothing in them; small
files built here show that the check refuses a library the policy does
not provide and a symbol version newer than its list.

    wheel_tag.py WHEEL_DIR
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import manylinux  # noqa: E402

failures = []
wheels = glob.glob(os.path.join(sys.argv[1], "talvo-*.whl"))
assert len(wheels) == 1, wheels
wheel = wheels[0]
work = tempfile.mkdtemp()
with zipfile.ZipFile(wheel) as z:
    names = [n for n in z.namelist() if re.fullmatch(r"talvo/(libtlv32225\.so\.2|talvo|talvo-box)", n)]
    for n in names:
        z.extract(n, work)
    wheel_file = z.read(next(n for n in z.namelist() if n.endswith(".dist-info/WHEEL"))).decode()
binaries = [os.path.join(work, n) for n in sorted(names)]
if len(binaries) != 3:
    failures.append("the wheel holds %s, not the library, talvo and talvo-box" % names)

# The newest glibc version each binary needs, by objdump's reading.
newest = 0
for b in binaries:
    dump = subprocess.run(["objdump", "-T", b], check=True, capture_output=True, text=True).stdout
    newest = max([newest] + [int(m) for m in re.findall(r"\(GLIBC_2\.(\d+)(?:\.\d+)?\)", dump)])
tag, refusals = manylinux.judge(binaries)
want = "manylinux_2_%d_x86_64" % newest
if tag != want:
    failures.append("the binaries are tagged %s; their newest glibc symbol is of 2.%d" % (tag, newest))
if refusals:
    failures.append("the policy of %s refuses: %s" % (tag, "; ".join(refusals)))
if not os.path.basename(wheel).endswith("-py3-none-%s.whl" % want):
    failures.append("the wheel is named %s, not with py3-none-%s" % (os.path.basename(wheel), want))
if "Tag: py3-none-%s\n" % want not in wheel_file:
    failures.append("its WHEEL file says %r" % wheel_file)

# The check itself, on small files: a library outside the policy, and a
# version of an allowed library newer than the policy's list.
fixture = tempfile.mkdtemp()
os.chdir(fixture)
open("foo.c", "w").write("int foo(void) { return 1; }\n")
open("new.map", "w").write("GLIBCXX_3.4.99 { global: foo; local: *; };\n")
open("main.c", "w").write("int foo(void);\nint main(void) { return foo(); }\n")
subprocess.run(["cc", "-shared", "-fPIC", "-o", "libfoo.so.1", "-Wl,-soname,libfoo.so.1", "foo.c"], check=True)
subprocess.run(["cc", "-shared", "-fPIC", "-o", "libstdc++.so.6", "-Wl,-soname,libstdc++.so.6",
                "-Wl,--version-script,new.map", "foo.c"], check=True)
subprocess.run(["cc", "-o", "uses-foo", "main.c", "./libfoo.so.1"], check=True)
subprocess.run(["cc", "-o", "uses-new", "main.c", "./libstdc++.so.6"], check=True)
for program, why in (("uses-foo", "needs libfoo.so.1, which manylinux_2_"),
                     ("uses-new", "needs GLIBCXX_3.4.99 of libstdc++.so.6, which manylinux_2_")):
    _, said = manylinux.judge([program])
    if not any(why in s for s in said):
        failures.append("%s is not refused for what it %s...: %s" % (program, why, said))
    # Inside the wheel, the library is the wheel's own, not the system's.
    _, said = manylinux.judge([program, "libfoo.so.1"])
    if program == "uses-foo" and said:
        failures.append("uses-foo beside libfoo.so.1 is refused: %s" % said)

print("\n".join(failures) or "%s: %s, and the policy refuses nothing in it" % (os.path.basename(wheel), tag))
sys.exit(1 if failures else 0)
