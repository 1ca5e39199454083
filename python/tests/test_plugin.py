"""The pytest plugin: talvo_session on the emulator by default, on a real
box with --talvo-device (here a second emulator's device, which the
plugin sees as any serial device), with the emulator-only tests skipped."""

import os
import subprocess
import sys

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


def run_pytest(tmp_path, *options):
    (tmp_path / "test_bench.py").write_text(BENCH_TESTS)
    env = dict(os.environ, PYTHONPATH=os.path.abspath(PYTHON))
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
