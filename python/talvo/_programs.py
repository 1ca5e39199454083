"""Finding the programs that come with the library: talvo-box and talvo."""

import os
import shutil
import sys
from typing import List, NoReturn, Optional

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


def _run_bundled(name: str) -> NoReturn:
    """Becomes the program ``name`` that comes in the package (a wheel's),
    with this command's arguments: the same process, so its exit status
    and the signals it gets are the program's own."""
    program = os.path.join(_library.PACKAGE_DIR, name + (".exe" if os.name == "nt" else ""))
    if not os.access(program, os.X_OK):
        sys.stderr.write("%s: this installation of the talvo package has no %s of its own (%s); the wheel "
                         "carries it\n" % (name, name, program))
        sys.exit(127)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(program, [name] + sys.argv[1:])
    except OSError as e:
        sys.stderr.write("%s: cannot run %s: %s\n" % (name, program, e.strerror))
        sys.exit(126)


def run_talvo() -> NoReturn:
    """The console command talvo of the wheel."""
    _run_bundled("talvo")


def run_talvo_box() -> NoReturn:
    """The console command talvo-box of the wheel."""
    _run_bundled("talvo-box")
