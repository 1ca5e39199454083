"""Finding the programs that come with the library: talvo-box and talvo."""

import os
import shutil
from typing import List, Optional

from . import _library


def find_program(name: str, variable: str) -> Optional[str]:
    """The program ``name`` ("talvo-box", "talvo"; ".exe" added on Windows):
    the environment variable ``variable``, beside the library (and in
    ../bin from it), beside the package, or on PATH; None when none has it."""
    if os.name == "nt":
        name += ".exe"
    env = os.environ.get(variable)
    if env:
        return env
    dirs: List[str] = []
    if _library.loaded():
        lib: Optional[str] = _library.library().path
    else:
        lib = next((p for _, p in _library._candidates() if os.path.exists(p)), None)
    if lib and os.path.exists(lib):
        d = lib if os.path.isdir(lib) else os.path.dirname(os.path.abspath(lib))
        dirs += [d, os.path.join(os.path.dirname(d), "bin")]
    dirs.append(_library.PACKAGE_DIR)
    for d in dirs:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return shutil.which(name)
