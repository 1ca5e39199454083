"""python3 -m talvo --version: the versions of the package and the library;
python3 -m talvo ports: the serial devices that could be a box."""

import argparse
import json
import os
import sys
from typing import List, Optional, Tuple

import talvo
from talvo import _ports


def versions() -> Tuple[List[str], bool]:
    lines = ["talvo (Python package) %s" % talvo.__version__]
    try:
        lib = talvo.library()
    except talvo.LibraryNotFoundError as e:
        lines.append("library: not found: %s" % e)
        return lines, False
    real = os.path.realpath(lib.path) if os.path.exists(lib.path) else lib.path
    name = os.path.basename(real)
    file_version = name.split(".so.", 1)[1] if ".so." in name else None
    if file_version and "." not in file_version:
        file_version = None  # the run-time name alone (libtlv32225.so.2): no version of the file
    lines.append("library %s%s" % (lib.path, " (%s)" % real if real != os.path.abspath(lib.path) else ""))
    if file_version:
        lines.append("library file version %s" % file_version)
    lines.append("exports %d, for driver version %s" % (len(talvo.EXPORTS), talvo.__version__))
    return lines, True


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m talvo", description=__doc__)
    parser.add_argument("--version", action="store_true", help="print the versions of the package and the library")
    parser.add_argument("--json", action="store_true", help="with ports: the scan as JSON")
    parser.add_argument("command", nargs="?", choices=["ports"], help="ports: list the serial devices")
    args = parser.parse_args(argv)
    if args.command == "ports":
        try:
            if not args.json:
                sys.stdout.flush()
                return _ports.print_ports()
            doc = _ports.scan()
        except OSError as e:
            print("python3 -m talvo: %s" % e, file=sys.stderr)
            return 3
        print(json.dumps(doc, indent=2))
        return 0
    if not args.version:
        parser.print_help()
        return 2
    lines, ok = versions()
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
