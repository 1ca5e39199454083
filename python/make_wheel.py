#!/usr/bin/env python3
"""Writes the platform wheel of the package: the package, the library, its
language files, talvo-box and talvo beside it, for the build's machine,
with the commands talvo and talvo-box on the PATH of the environment it is
installed into.

    python3 python/make_wheel.py --out DIR --library FILE --box FILE --tool FILE --lang FILE...

pip installs the result with no build back-end and no network
(``pip install dist/talvo-*.whl``).  The wheel is a zip file with the
package and its .dist-info (METADATA, WHEEL, entry_points.txt, RECORD),
written here with the standard library only; the metadata comes from
pyproject.toml beside this script.  Its tag is manylinux_2_NN_ARCH, NN the
highest glibc version the library and the programs use, and the wheel is
refused when the manylinux policy of that tag does not allow what they
need (manylinux.py beside this script).
"""

import argparse
import base64
import hashlib
import os
import re
import stat
import sys
import sysconfig
import zipfile
from typing import Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import manylinux  # noqa: E402  (beside this script)

PACKAGE = os.path.join(HERE, "talvo")
# The package's own files.
PACKAGE_FILES = ("*.py", "_exports.json", "py.typed")
# A fixed time for every entry, so that the same inputs give the same wheel.
EPOCH = (1980, 1, 1, 0, 0, 0)


def project() -> Dict[str, object]:
    """The [project] table of pyproject.toml."""
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        try:
            import tomllib
            doc = tomllib.load(f)
        except ImportError:  # before Python 3.11: the few keys read here
            doc = {"project": _simple_toml(f.read().decode("utf-8"))}
    table: Dict[str, object] = doc["project"]
    return table


def _simple_toml(text: str) -> Dict[str, object]:
    out: Dict[str, object] = {}
    section = ""
    for line in text.splitlines():
        m = re.match(r"\s*\[([^\]]+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r'\s*"?([\w.-]+)"?\s*=\s*"([^"]*)"', line)
        if section == "project" and m:
            out[m.group(1)] = m.group(2)
        elif section.startswith("project.") and m:  # [project.urls], [project.entry-points.GROUP]
            table: Dict[str, object] = out
            for key in section.split(".")[1:]:
                table = table.setdefault(key, {})  # type: ignore[assignment]
            table[m.group(1)] = m.group(2)
        m = re.match(r'\s*license\s*=\s*\{\s*text\s*=\s*"([^"]*)"', line)
        if section == "project" and m:
            out["license"] = {"text": m.group(1)}
    return out


def version() -> str:
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        m = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    assert m, "no __version__ in talvo/__init__.py"
    return m.group(1)


def metadata(meta: Dict[str, object], ver: str) -> str:
    lines = ["Metadata-Version: 2.1", "Name: %s" % meta["name"], "Version: %s" % ver]
    if meta.get("description"):
        lines.append("Summary: %s" % meta["description"])
    lic = meta.get("license")
    if isinstance(lic, dict) and lic.get("text"):
        lines.append("License: %s" % lic["text"])
    elif isinstance(lic, str):
        lines.append("License-Expression: %s" % lic)
    urls = meta.get("urls")
    for label, url in (urls.items() if isinstance(urls, dict) else []):
        lines.append("Project-URL: %s, %s" % (label, url))
    if meta.get("requires-python"):
        lines.append("Requires-Python: %s" % meta["requires-python"])
    readme = os.path.join(HERE, str(meta.get("readme", "README.md")))
    body = ""
    if os.path.exists(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


# The commands of the wheel: each runs the program of that name that comes
# in the package (talvo/_programs.py).  Only the wheel has them: the Debian
# package and a pip install of the source carry no programs of their own.
CONSOLE_SCRIPTS = {"talvo": "talvo._programs:run_talvo", "talvo-box": "talvo._programs:run_talvo_box"}


def entry_points(meta: Dict[str, object]) -> str:
    groups = dict(meta.get("entry-points") or {})  # type: ignore[call-overload]
    groups["console_scripts"] = CONSOLE_SCRIPTS
    text = ""
    for group, entries in sorted(groups.items()):
        text += "[%s]\n" % group + "".join("%s = %s\n" % kv for kv in sorted(entries.items())) + "\n"
    return text


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def package_files() -> List[Tuple[str, str]]:
    import fnmatch
    names = sorted(n for n in os.listdir(PACKAGE) if any(fnmatch.fnmatch(n, p) for p in PACKAGE_FILES))
    return [("talvo/" + n, os.path.join(PACKAGE, n)) for n in names]


def platform_tag(binaries: List[str]) -> str:
    """manylinux_2_NN_ARCH of the binaries; refuses them (SystemExit) when
    its policy does not allow what they need."""
    arch = sysconfig.get_platform().split("-", 1)[-1].replace("-", "_").replace(".", "_")
    tag, refusals = manylinux.judge(binaries, arch)
    if refusals:
        raise SystemExit("make_wheel.py: not a %s wheel:\n  %s" % (tag, "\n  ".join(refusals)))
    return tag


def build(out_dir: str, library: str, box: str, tool: str, lang: List[str]) -> str:
    meta = project()
    ver = version()
    name = str(meta["name"])
    tag = "py3-none-%s" % platform_tag([os.path.realpath(library), box, tool])
    wheel_name = "%s-%s-%s.whl" % (name, ver, tag)
    info = "%s-%s.dist-info" % (name, ver)
    # (name in the wheel, file, executable)
    entries: List[Tuple[str, str, bool]] = [(n, p, False) for n, p in package_files()]
    # The library under its run-time name (the package loads that name beside itself).
    entries.append(("talvo/" + ("tlv32225.dll" if library.endswith(".dll") else "libtlv32225.so.2"),
                    os.path.realpath(library), True))
    entries += [("talvo/" + os.path.basename(f), f, False) for f in lang]
    entries.append(("talvo/" + os.path.basename(box), box, True))
    entries.append(("talvo/" + os.path.basename(tool), tool, True))
    generated = [
        (info + "/METADATA", metadata(meta, ver).encode("utf-8")),
        (info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: talvo make_wheel.py\nRoot-Is-Purelib: false\n"
                           "Tag: %s\n" % tag).encode("ascii")),
        (info + "/entry_points.txt", entry_points(meta).encode("ascii")),
        (info + "/top_level.txt", b"talvo\n"),
    ]
    # The project's licence text (LICENSE beside python/ in the tree).
    licence = os.path.join(HERE, os.pardir, "LICENSE")
    if os.path.exists(licence):
        with open(licence, "rb") as f:
            generated.append((info + "/LICENSE", f.read()))
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, wheel_name)
    record: List[str] = []
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        def add(arcname: str, data: bytes, executable: bool) -> None:
            zi = zipfile.ZipInfo(arcname, EPOCH)
            zi.compress_type = zipfile.ZIP_DEFLATED
            zi.external_attr = ((0o755 if executable else 0o644) | stat.S_IFREG) << 16
            z.writestr(zi, data)
            record.append(record_line(arcname, data))

        for arcname, src, executable in entries:
            with open(src, "rb") as f:
                add(arcname, f.read(), executable)
        for arcname, data in generated:
            add(arcname, data, False)
        record.append(info + "/RECORD,,")
        zi = zipfile.ZipInfo(info + "/RECORD", EPOCH)
        zi.external_attr = (0o644 | stat.S_IFREG) << 16
        z.writestr(zi, "\n".join(record) + "\n")
    os.replace(tmp, path)
    return path


def main(argv: List[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="folder for the wheel")
    ap.add_argument("--library", required=True, help="the shared library")
    ap.add_argument("--box", required=True, help="talvo-box")
    ap.add_argument("--tool", required=True, help="talvo")
    ap.add_argument("--lang", nargs="+", default=[], help="the language files")
    args = ap.parse_args(argv[1:])
    # Earlier wheels of the package in the folder would make talvo-*.whl ambiguous.
    for old in os.listdir(args.out) if os.path.isdir(args.out) else []:
        if old.startswith("talvo-") and old.endswith(".whl"):
            os.remove(os.path.join(args.out, old))
    print(build(args.out, args.library, args.box, args.tool, args.lang))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
