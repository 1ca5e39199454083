"""The generated methods: the committed file is what the table gives, every
export is a typed method whose docstring tells its arguments, and strict
mypy passes on the package and the examples."""

import inspect
import os
import subprocess
import sys

import pytest

import talvo
from talvo import _api

PYTHON = os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, PYTHON)
import generate  # noqa: E402


def test_the_generated_file_is_what_the_table_and_the_reference_give():
    with open(generate.OUT, encoding="utf-8") as f:
        assert f.read() == generate.generate(), "regenerate it: python3 python/generate.py"


def test_the_check_mode_fails_on_a_drifted_table(tmp_path, monkeypatch):
    # A table whose range or parameter kind changed gives another file.
    with open(generate.TABLE, encoding="utf-8") as f:
        text = f.read()
    for old, new in (('"range": "0 to 255"', '"range": "0 to 127"'), ('"kind": "text"', '"kind": "bytes"')):
        assert old in text
        drifted = tmp_path / "_exports.json"
        drifted.write_text(text.replace(old, new, 1))
        assert generate.generate(str(drifted)) != generate.generate()
    monkeypatch.setattr(generate, "OUT", str(tmp_path / "_api.py"))
    (tmp_path / "_api.py").write_text(generate.generate() + "# edited\n")
    assert generate.main(["generate.py", "--check"]) == 1
    (tmp_path / "_api.py").write_text(generate.generate())
    assert generate.main(["generate.py", "--check"]) == 0


@pytest.mark.parametrize("export", talvo.EXPORTS, ids=lambda e: e.name)
def test_every_export_is_annotated_and_documented(export):
    method = getattr(talvo.Session, export.method)
    assert method.__qualname__ == "Exports." + export.method  # a real def, not one made at import time
    sig = inspect.signature(method)
    inputs = [p.name for p in export.params if not p.kind.startswith("out-")]
    assert list(sig.parameters)[1:] == inputs
    for name in inputs:
        assert sig.parameters[name].annotation is not inspect.Parameter.empty, name
    assert sig.return_annotation is not inspect.Signature.empty
    doc = inspect.getdoc(method)
    assert doc.startswith(export.name + ": ")
    for section in ("Returns:", "Waits:", "Raises:"):
        assert "\n" + section + "\n" in doc, section
    for p in export.params:
        if not p.kind.startswith("out-"):
            line = next((l for l in doc.splitlines() if l.strip().startswith(p.name + ": ")), None)
            assert line, "%s is not described" % p.name
            if p.range and p.kind != "record":
                assert p.range in " ".join(doc.split()), (p.name, p.range)


def test_help_shows_the_signature_and_the_meaning():
    text = inspect.getdoc(talvo.Session.set_output_voltage)
    assert "value: an int, 0 to 255" in text
    assert "ValueError" in text
    assert str(inspect.signature(talvo.Session.set_output_voltage)) == "(self, value: int) -> None"
    assert str(inspect.signature(talvo.Session.get_system_id)).endswith("-> talvo._api.SystemID")
    assert talvo.Session.get_system_id.__annotations__["return"] is talvo.SystemID


def test_results_of_several_outputs_are_the_named_tuples_of_the_module():
    assert set(_api.RESULT_TYPES) == {e.name for e in talvo.EXPORTS
                                      if sum(p.kind.startswith("out-") for p in e.params) > 1
                                      and e.result == "one-zero"}
    assert talvo.SystemID._fields == ("s1", "s2", "s3", "s4", "driver_version")


def test_the_package_ships_its_type_marker():
    assert os.path.isfile(os.path.join(os.path.dirname(talvo.__file__), "py.typed"))


def test_strict_mypy_passes_on_the_package_the_examples_and_the_scripts():
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                          "talvo", "examples", "generate.py", "make_wheel.py"], cwd=PYTHON, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_strict_mypy_catches_a_wrong_call(tmp_path):
    # The check is real: a call with a text where an int goes, or a wrong
    # result type, is reported.
    bad = tmp_path / "bad.py"
    bad.write_text("import talvo\n\n\ndef f(box: talvo.Session) -> str:\n"
                   "    box.set_output_voltage('300')\n    return box.get_programmable_voltage_supply()\n")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                          str(bad)], cwd=PYTHON, capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, MYPYPATH=PYTHON))
    assert out.returncode == 1
    assert 'Argument 1 to "set_output_voltage" of "Exports" has incompatible type "str"; expected "int"' in out.stdout
    assert "Incompatible return value type" in out.stdout
