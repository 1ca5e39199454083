"""Runs an instrument model as a program of its own, for any box:

    talvo-box --link /tmp/COM1 --instrument 'python3 -m talvo.run_instrument FILE.py:CLASS'

serves an instance of CLASS (a talvo.instrument.Instrument) on standard
input and output by the box's JSON Lines protocol (docs/instrument.md)."""

import sys
from typing import List, Optional

from .instrument import load, serve_stdio


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1 or args[0] in ("-h", "--help"):
        sys.stderr.write("usage: python3 -m talvo.run_instrument FILE.py:CLASS\n"
                         "Serves the instrument model CLASS on standard input and output "
                         "(talvo-box --instrument 'python3 -m talvo.run_instrument FILE.py:CLASS').\n")
        return 2
    serve_stdio(load(args[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
