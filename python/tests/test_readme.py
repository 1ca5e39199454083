"""The README's Python example prints what the README says it prints."""

import os
import re
import subprocess
import sys

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def test_readme_example_works_as_printed(tmp_path):
    with open(README) as f:
        text = f.read()
    m = re.search(r"```python\n(.*?)```\n\n    \$ [^\n]*python3 example.py\n((?:    [^\n]*\n)+)", text, re.S)
    code, printed = m.group(1), m.group(2)
    assert len(code.splitlines()) == 5
    (tmp_path / "example.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
    out = subprocess.run([sys.executable, str(tmp_path / "example.py")], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "".join(line[4:] + "\n" for line in printed.splitlines())
