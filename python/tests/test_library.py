"""Where the package finds the library, in its order."""

import os
import shutil
import subprocess
import sys

import pytest

PACKAGE = os.path.join(os.path.dirname(__file__), "..", "talvo")
SHOW = "import talvo\ntry:\n    print(talvo.library().path)\nexcept talvo.LibraryNotFoundError as e:\n    print(e)\n"


def where(site, env_library=None):
    env = {k: v for k, v in os.environ.items() if k != "TALVO_LIBRARY"}
    env["PYTHONPATH"] = str(site)
    if env_library:
        env["TALVO_LIBRARY"] = str(env_library)
    r = subprocess.run([sys.executable, "-c", SHOW], env=env, cwd=str(site), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.parametrize("site, library, env", [
    ("site", "site/talvo/libtlv32225.so", None),                      # in the package's folder
    ("site", "site/libtlv32225.so.2", None),                          # beside it, the run-time name
    ("p/lib/python3/dist-packages", "p/lib/libtlv32225.so", None),    # an installed prefix
    ("site", "other/libtlv32225.so", "other"),                        # TALVO_LIBRARY, a folder
    ("site", "other/libtlv32225.so", "other/libtlv32225.so"),         # TALVO_LIBRARY, the file
])
def test_the_library_is_found(tmp_path, site, library, env):
    shutil.copytree(PACKAGE, tmp_path / site / "talvo", ignore=shutil.ignore_patterns("__pycache__"))
    for path in {library, "site/talvo/libtlv32225.so"}:  # a copy beside the package loses against TALVO_LIBRARY
        if env or path == library:
            (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(os.environ["TALVO_LIBRARY"], tmp_path / path)
    assert where(tmp_path / site, env and tmp_path / env) == str(tmp_path / library)


def test_a_missing_library_names_where_it_looked(tmp_path):
    shutil.copytree(PACKAGE, tmp_path / "talvo", ignore=shutil.ignore_patterns("__pycache__"))
    out = where(tmp_path, tmp_path / "libnone.so")
    assert str(tmp_path / "libnone.so") in out and "TALVO_LIBRARY" in out
    # Without the variable: every place beside the package, and the system's loader.
    out = where(tmp_path)
    for place in (tmp_path / "talvo" / "libtlv32225.so", tmp_path / "libtlv32225.so.2"):
        assert str(place) in out
    assert "the system's loader" in out


def test_another_library_is_refused_with_what_it_lacks(tmp_path):
    shutil.copytree(PACKAGE, tmp_path / "talvo", ignore=shutil.ignore_patterns("__pycache__"))
    out = where(tmp_path, "libc.so.6")
    assert "not the library this package was made for" in out and "GetSystemStatus" in out
