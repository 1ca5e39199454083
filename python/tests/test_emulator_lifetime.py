"""The emulator of a Python process ends with it: killed, or ended by
SIGTERM; and the folder a killed process left is removed at the next start."""

import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)

CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import talvo
emu = talvo.emulator.start()
print(emu.process.pid, emu.folder, flush=True)
time.sleep(60)
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for this purpose.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(cond, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


STARTED = []  # emulators of the children, ended after each test whatever happened


@pytest.fixture
def tmp_env(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    yield env, tmp_path
    while STARTED:
        pid = STARTED.pop()
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def start_child(env):
    p = subprocess.Popen([sys.executable, "-c", CHILD, PACKAGE], stdout=subprocess.PIPE, env=env, text=True)
    words = p.stdout.readline().split()
    assert len(words) == 2, "the child did not start its emulator"
    STARTED.append(int(words[0]))
    return p, int(words[0]), words[1]


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_the_emulator_ends_with_its_process(tmp_env, how):
    env, tmp = tmp_env
    p, box, folder = start_child(env)
    assert alive(box)
    p.send_signal(how)
    p.wait(10)
    assert wait_until(lambda: not alive(box)), "talvo-box still runs after its parent was killed"
    if how == signal.SIGTERM:
        assert not os.path.exists(folder)


def test_a_folder_left_by_a_killed_process_goes_at_the_next_start(tmp_env):
    env, tmp = tmp_env
    p, box, folder = start_child(env)
    p.kill()
    p.wait(10)
    assert os.path.isdir(folder)
    other = tmp / "talvo-notours"  # no owner file: not touched
    other.mkdir()
    q, box2, folder2 = start_child(env)
    try:
        assert not os.path.exists(folder)
        assert other.is_dir()
        assert os.path.isdir(folder2)  # a live process's folder stays
    finally:
        q.kill()
        q.wait(10)
