"""The pytest plugin: talvo_session on the emulator by default, on a real
box with --talvo-device (here a second emulator's device, which the
plugin sees as any serial device), with the emulator-only tests skipped."""

import os
import shutil
import subprocess
import sys

import pytest

import talvo

PYTHON = os.path.join(os.path.dirname(__file__), "..")

BENCH_TESTS = '''
import pytest
import talvo


def test_on_the_box(talvo_session):
    assert talvo_session.get_talvo_user_id() == "DEVBOX"
    talvo_session.set_programmable_voltage_supply(125)
    assert talvo_session.get_programmable_voltage_supply() == 125


@pytest.mark.talvo_emulator(refuse=42, target=76)
def test_with_knobs(talvo_session):
    with pytest.raises(talvo.BoxRefusedError):
        talvo_session.set_output_voltage(1)


def test_with_the_emulator(talvo_emulator):
    assert talvo_emulator.running
'''


def run_pytest(tmp_path, *options, path=None):
    (tmp_path / "test_bench.py").write_text(BENCH_TESTS)
    env = dict(os.environ, PYTHONPATH=path or os.path.abspath(PYTHON))
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "talvo.pytest_plugin", "-p", "no:cacheprovider",
                           "-rs", "-q", *options, str(tmp_path / "test_bench.py")], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=120)


def test_the_tests_run_on_the_device_given(tmp_path):
    with talvo.emulator.start(user_id="DEVBOX") as other:
        out = run_pytest(tmp_path, "--talvo-device", other.device)
        # The box was reached through its device: it saw the supply value.
        assert other.running
    assert out.returncode == 0, out.stdout + out.stderr
    assert "1 passed, 2 skipped" in out.stdout, out.stdout
    assert "needs the emulator's knobs; running on the real box %s" % other.device in out.stdout
    assert "needs the emulator; running on the real box" in out.stdout


def test_without_a_device_they_run_on_the_emulator(tmp_path):
    out = run_pytest(tmp_path)
    # The emulator's own user id is not DEVBOX: that one test fails, the others pass.
    assert "1 failed, 2 passed" in out.stdout, out.stdout + out.stderr
    assert "DEVBOX" in out.stdout


def test_a_device_that_does_not_answer_fails_the_session_test(tmp_path):
    with talvo.emulator.start(silent=True) as mute:
        out = run_pytest(tmp_path, "--talvo-device", mute.device, "-k", "on_the_box")
    assert out.returncode == 1
    assert "NoAnswerError" in out.stdout or "LinkError" in out.stdout, out.stdout


def test_a_port_of_the_settings_file(tmp_path):
    # start() points this process's settings, and so the child's, at a file
    # whose COM1 leads to this emulator; --talvo-port COM1 uses it as it is.
    with talvo.emulator.start(user_id="DEVBOX") as other:
        assert os.environ["XDG_CONFIG_HOME"] == os.path.dirname(os.path.dirname(other.settings_file))
        out = run_pytest(tmp_path, "--talvo-port", "COM1")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "1 passed, 2 skipped" in out.stdout, out.stdout
    assert "running on the real box COM1" in out.stdout


@pytest.fixture
def pip_installed(tmp_path):
    """The package as pip installs it from a copy of the source (the copy
    beside the project's licence, as python/ is), offline: the installed
    folder, and the copy, which the build leaves its metadata in."""
    tree = tmp_path / "tree"
    shutil.copytree(PYTHON, str(tree / "python"), ignore=shutil.ignore_patterns("tests", "*.egg-info", "build",
                                                                                 "__pycache__"))
    shutil.copy(os.path.join(PYTHON, "..", "LICENSE"), str(tree / "LICENSE"))
    site = tmp_path / "site"
    out = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
                          "--no-deps", "--target", str(site), str(tree / "python")], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return site, tree / "python"


@pytest.mark.parametrize("where", ["installed", "source tree with its build metadata"])
def test_the_plugin_named_once_more_when_it_is_installed(tmp_path, pip_installed, where):
    # Installed, the entry point loads the plugin; naming it with -p as
    # well (as for the source tree) is the same plugin, not a second one.
    # The source tree that pip built in holds the metadata with the entry
    # point too.
    site, source = pip_installed
    if where == "installed":
        path = str(site)
        assert list(site.glob("talvo-*.dist-info/entry_points.txt")), list(site.iterdir())
    else:
        path = str(source)
        assert list(source.glob("*.egg-info/entry_points.txt")), list(source.iterdir())
    bench = tmp_path / "bench"
    bench.mkdir()
    out = run_pytest(bench, "-k", "with_knobs or with_the_emulator", path=path)
    assert "already registered" not in out.stdout + out.stderr, out.stdout + out.stderr
    assert out.returncode == 0 and "2 passed" in out.stdout, out.stdout + out.stderr
