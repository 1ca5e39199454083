import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

# Run from the source tree, the build tree's library and emulator are used
# unless the environment names others.
for var, path in (("TALVO_LIBRARY", "build/lib/libtlv32225.so"), ("TALVO_BOX", "build/bin/talvo-box"),
                  ("TALVO_TOOL", "build/bin/talvo")):
    if not os.environ.get(var) and os.path.exists(os.path.join(ROOT, path)):
        os.environ[var] = os.path.join(ROOT, path)

from talvo.pytest_plugin import (pytest_addoption, pytest_collection_modifyitems, pytest_configure,  # noqa: E402,F401
                                 talvo_emulator, talvo_instrument, talvo_session)


def language_text(code):
    """The text of a code as the shipped English language file holds it."""
    with open(os.path.join(ROOT, "lang", "TALVOWIN.UK"), encoding="latin-1") as f:
        for line in f:
            if line.startswith("Error%03d=" % code):
                return line.rstrip("\r\n").split("=", 1)[1].replace('""', "\n")
    raise KeyError(code)
