"""The bench example, run to its end against the emulator."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(__file__), "..", "examples", "bench.py")


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
    return subprocess.run([sys.executable, BENCH, "--emulate"] + list(args), env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("knobs, status, failing", [
    ([], 0, []),
    (["--knob", "rate=1200"], 0, []),                     # the login finds the box's rate
    (["--knob", "invert"], 1, ["bitstream"]),               # the instrument answers inverted
    (["--knob", "self_test=8,36,128"], 1, ["login"]),
])
def test_bench_table(knobs, status, failing):
    r = run(*knobs)
    assert r.returncode == status, r.stdout + r.stderr
    rows = {line.split()[0]: line for line in r.stdout.splitlines()[1:-1]}
    for step in ["login", "self", "supply", "bitstream", "sequence"]:
        if failing == ["login"] and step != "login":
            assert step not in rows
        elif step in failing:
            assert " FAIL " in rows[step]
        else:
            assert " PASS " in rows[step], r.stdout
    assert r.stdout.splitlines()[-1].startswith("PASS" if status == 0 else "FAIL")
