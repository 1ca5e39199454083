"""The generated C# binding: the committed Talvo.cs is what the export list,
talvo.h and the API reference give; every export has its DllImport and its
checked, documented method; the built assembly's documentation says the
ranges."""

import os
import re
import sys
import xml.etree.ElementTree as ET

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import generate  # noqa: E402

EXPORTS = generate.exportlist.read().exports


def test_the_committed_file_is_what_the_list_gives():
    with open(generate.OUT, encoding="utf-8") as f:
        assert f.read() == generate.generate(), "regenerate it: cmake --build build --target regenerate"


def test_a_drifted_list_or_header_gives_another_file_and_the_check_fails(tmp_path, monkeypatch):
    with open(generate.exportlist.LIST, encoding="utf-8") as f:
        text = f.read()
    # A range, a buffer size, a new export: each changes the file.
    for old, new in (("tool value:byte\n  op 76", "tool value:word\n  op 76"),
                     ("id:out-text:7", "id:out-text:8"),
                     ("export Logout\n", "export Logoff\n  c int Logoff(void)\n  family login\n  tool\n\n"
                                         "export Logout\n")):
        assert old in text, old
        drifted = tmp_path / "exports.list"
        drifted.write_text(text.replace(old, new, 1))
        assert generate.generate(str(drifted)) != generate.generate(), old
    with open(generate.HEADER, encoding="utf-8") as f:
        header = f.read()
    assert "TALVO_ERR_TX_STUCK = 228," in header
    (tmp_path / "talvo.h").write_text(header.replace("TALVO_ERR_TX_STUCK = 228,", "TALVO_ERR_TX_STUCK = 229,"))
    assert "TxStuck = 229" in generate.generate(header=str(tmp_path / "talvo.h"))
    monkeypatch.setattr(generate, "OUT", str(tmp_path / "Talvo.cs"))
    (tmp_path / "Talvo.cs").write_text(generate.generate() + "// edited\n")
    assert generate.main(["generate.py", "--check"]) == 1
    (tmp_path / "Talvo.cs").write_text(generate.generate())
    assert generate.main(["generate.py", "--check"]) == 0


def _text():
    with open(generate.OUT, encoding="utf-8") as f:
        return f.read()


def test_every_export_has_one_stdcall_import_by_its_exact_name():
    imports = re.findall(r"\[DllImport\(Library, CallingConvention = CallingConvention\.StdCall, "
                         r"ExactSpelling = true\)\]\n\s*public static extern \S+ (\w+)\(", _text())
    assert imports == [e.name for e in EXPORTS]
    assert 'public const string Library = "tlv32225";' in _text()


def test_the_error_codes_are_talvo_h_names():
    names = re.findall(r"(TALVO_\w+) = (\d+)", open(generate.HEADER, encoding="utf-8").read())
    enum = dict(re.findall(r"^\s+(\w+) = (\d+),?$", _text().split("public enum TalvoErrorCode")[1].split("}")[0],
                           re.M))
    assert len(enum) == len(names)
    for c_name, value in names:
        short = c_name.replace("TALVO_ERR_", "").replace("TALVO_", "")
        assert enum["".join(w.capitalize() for w in short.split("_"))] == value, c_name


XML = os.environ.get("TALVO_DOTNET_XML", "")


@pytest.mark.skipif(not os.path.isfile(XML), reason="the assembly's documentation is built with mcs")
@pytest.mark.parametrize("export", EXPORTS, ids=lambda e: e.name)
def test_every_method_is_documented_with_its_ranges(export):
    members = {m.get("name").split("(")[0]: m for m in ET.parse(XML).getroot().iter("member")}
    doc = members["M:Talvo.TalvoBox." + export.name]
    text = " ".join(ET.tostring(doc, encoding="unicode").split())
    assert doc.find("summary") is not None and doc.find("summary").text.strip().startswith(export.name + ":")
    assert "Waits:" in text and "Codes:" in text
    for p in generate.inputs_of(export):
        said = doc.find("param[@name='%s']" % p.name)
        assert said is not None, p.name
        if p.low_high:
            assert "%d to %d" % p.low_high in "".join(said.itertext()), p.name
    if generate.inputs_of(export):
        assert doc.find("exception[@cref='T:System.ArgumentOutOfRangeException']") is not None
