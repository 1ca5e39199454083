#!/usr/bin/env python3
"""The manylinux tag of ELF files that go into a wheel together, and what
in them the manylinux policy of that tag does not allow.

    python3 python/manylinux.py FILE...     prints the tag, or the refusals (exit 1)

The tag is manylinux_2_NN_ARCH with NN the highest glibc symbol version the
files use.  The policy of manylinux_2_NN (the one pip, package indexes and
auditwheel judge a wheel by) lists, per architecture, the symbol versions a
file may need of each system library, and the libraries it may need at
all.  A file passes when every library it needs is one of those (or the
dynamic loader, or another file of the wheel) and every symbol version it
needs of them is in the policy's list.

Read with binutils' readelf (the needed libraries from the dynamic section,
the versions from .gnu.version_r).  The policies below are the x86_64 lists
of the manylinux policy for the glibc versions the project's build systems
have; a file that needs a glibc without one here is refused with that
reason, not tagged by a guess.
"""

import os
import re
import subprocess
import sys
from typing import Dict, List, Set, Tuple

# Libraries every manylinux_2_NN system has from 2_31 on.
_LIBRARIES = frozenset(
    "libatomic.so.1 libgcc_s.so.1 libstdc++.so.6 libm.so.6 libmvec.so.1 libanl.so.1 libdl.so.2 librt.so.1 "
    "libc.so.6 libnsl.so.1 libutil.so.1 libpthread.so.0 libX11.so.6 libXext.so.6 libXrender.so.1 libICE.so.6 "
    "libSM.so.6 libGL.so.1 libgobject-2.0.so.0 libgthread-2.0.so.0 libglib-2.0.so.0 libresolv.so.2 "
    "libexpat.so.1 libz.so.1".split())


def _glibc_x86_64(last: int, gaps: Tuple[int, ...] = ()) -> Set[str]:
    """glibc's x86_64 symbol versions up to 2.last (none were made at 2.19
    to 2.21, nor at the gaps)."""
    return set("2.2.5 2.2.6 2.3 2.3.2 2.3.3 2.3.4".split()) | {
        "2.%d" % n for n in range(4, last + 1) if n not in (19, 20, 21) + gaps}


def _series(head: str, last: int) -> Set[str]:
    """head, head.1, ..., head.last"""
    return {head} | {"%s.%d" % (head, n) for n in range(1, last + 1)}


_GCC = set("3.0 3.3 3.3.1 3.4 3.4.2 3.4.4 4.0.0 4.2.0 4.3.0 4.7.0 4.8.0 7.0.0".split())

# x86_64: per policy, per version namespace, the versions allowed.
POLICIES: Dict[str, Dict[str, Set[str]]] = {
    "manylinux_2_31": {"GLIBC": _glibc_x86_64(31), "GLIBCXX": _series("3.4", 28),
                       "CXXABI": _series("1.3", 12) | {"FLOAT128", "TM_1"}, "GCC": _GCC,
                       "LIBATOMIC": {"1.0", "1.1", "1.2"}},
    "manylinux_2_34": {"GLIBC": _glibc_x86_64(34), "GLIBCXX": _series("3.4", 29),
                       "CXXABI": _series("1.3", 13) | {"FLOAT128", "TM_1"}, "GCC": _GCC,
                       "LIBATOMIC": {"1.0", "1.1", "1.2"}},
    "manylinux_2_36": {"GLIBC": _glibc_x86_64(36) | {"ABI_DT_RELR"}, "GLIBCXX": _series("3.4", 30),
                       "CXXABI": _series("1.3", 13) | {"FLOAT128", "TM_1"}, "GCC": _GCC | {"12.0.0"},
                       "LIBATOMIC": {"1.0", "1.1", "1.2"}},
    "manylinux_2_39": {"GLIBC": _glibc_x86_64(39, (37,)) | {"ABI_DT_RELR"}, "GLIBCXX": _series("3.4", 33),
                       "CXXABI": _series("1.3", 15) | {"FLOAT128", "TM_1"},
                       "GCC": _GCC | {"12.0.0", "13.0.0", "14.0.0"}, "LIBATOMIC": {"1.0", "1.1", "1.2"}},
}


def _readelf(args: List[str], path: str) -> str:
    out = subprocess.run(["readelf", "--wide"] + args + [path], capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C"))
    if out.returncode != 0:
        raise OSError("readelf %s %s: %s" % (" ".join(args), path, out.stderr.strip()))
    return out.stdout


def needs(path: str) -> Tuple[List[str], Dict[str, Set[str]]]:
    """The libraries the file needs (DT_NEEDED), and per library the symbol
    versions it needs of it ("GLIBC_2.34", ...)."""
    libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", _readelf(["--dynamic"], path))
    versions: Dict[str, Set[str]] = {}
    current = None
    for line in _readelf(["--version-info"], path).splitlines():
        m = re.search(r"Version: \d+\s+File: (\S+)\s+Cnt:", line)
        if m:
            current = m.group(1)
            versions.setdefault(current, set())
            continue
        m = re.search(r"Name: (\S+)\s+Flags:", line)
        if m and current:
            versions[current].add(m.group(1))
    return libraries, versions


def _loader(name: str) -> bool:
    return name.startswith("ld-linux") or name in ("ld64.so.1", "ld64.so.2")


def _glibc_minor(version: str) -> int:
    m = re.fullmatch(r"GLIBC_2\.(\d+)(?:\.\d+)?", version)
    return int(m.group(1)) if m else -1


def judge(paths: List[str], arch: str = "x86_64") -> Tuple[str, List[str]]:
    """The tag of the files together and what its policy refuses in them
    (empty when they pass)."""
    own = {os.path.basename(p) for p in paths}
    # The library under its run-time name too (libtlv32225.so.2.25 is
    # needed as libtlv32225.so.2).
    own |= {re.sub(r"(\.so\.\d+)\.[\d.]+$", r"\1", n) for n in own}
    found = [(p,) + needs(p) for p in paths]
    newest = max([_glibc_minor(v) for _, _, vs in found for lib in vs for v in vs[lib]] + [0])
    tag = "manylinux_2_%d_%s" % (newest, arch)
    refusals: List[str] = []
    policy = POLICIES.get("manylinux_2_%d" % newest) if arch == "x86_64" else None
    if policy is None:
        return tag, ["no list of the manylinux policy for %s here (python/manylinux.py)" % tag]
    for path, libraries, versions in found:
        name = os.path.basename(path)
        for lib in libraries:
            if lib not in own and not _loader(lib) and lib not in _LIBRARIES:
                refusals.append("%s needs %s, which manylinux_2_%d does not provide" % (name, lib, newest))
        for lib, wanted in sorted(versions.items()):
            if lib in own or _loader(lib):
                continue
            for v in sorted(wanted):
                space, _, number = v.partition("_")
                if number not in policy.get(space, set()):
                    refusals.append("%s needs %s of %s, which manylinux_2_%d does not have" % (name, v, lib, newest))
    return tag, refusals


def main(argv: List[str]) -> int:
    tag, refusals = judge(argv[1:])
    if refusals:
        print("\n".join(refusals), file=sys.stderr)
        return 1
    print(tag)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
