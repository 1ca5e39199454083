"""The C++ run-time libraries the driver library is linked against, loaded
into this process.

``talvo.parallel`` loads this module in its fork server: each box's process
is forked from the server with them mapped already, and then maps only the
driver library itself (loading the C++ run-time is most of a load's cost).
A run-time that is not there (a library built without it) is left out.
"""

import ctypes
import sys

if sys.platform != "win32":
    for _name in ("libstdc++.so.6", "libgcc_s.so.1"):
        try:
            ctypes.CDLL(_name)
        except OSError:
            pass
