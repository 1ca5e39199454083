"""python3 -m talvo --version: the versions of the package and the library."""

import argparse
import os
import sys

import talvo


def versions():
    lines = ["talvo (Python package) %s" % talvo.__version__]
    try:
        lib = talvo.library()
    except talvo.LibraryNotFoundError as e:
        lines.append("library: not found: %s" % e)
        return lines, False
    real = os.path.realpath(lib.path) if os.path.exists(lib.path) else lib.path
    name = os.path.basename(real)
    file_version = name.split(".so.", 1)[1] if ".so." in name else None
    lines.append("library %s%s" % (lib.path, " (%s)" % real if real != os.path.abspath(lib.path) else ""))
    if file_version:
        lines.append("library file version %s" % file_version)
    lines.append("exports %d, for driver version %s" % (len(talvo.EXPORTS), talvo.__version__))
    return lines, True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m talvo", description=__doc__)
    parser.add_argument("--version", action="store_true", help="print the versions of the package and the library")
    args = parser.parse_args(argv)
    if not args.version:
        parser.print_help()
        return 2
    lines, ok = versions()
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
