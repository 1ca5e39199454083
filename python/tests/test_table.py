"""The generated table against talvo.h and against the tool it comes from."""

import json
import os
import re
import subprocess
import sys

import pytest

import talvo
from talvo import _table

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "talvo.h")

DECL = re.compile(r"^TALVO_API\s+([\w\s*]+?)\s*TALVO_CALL\s+(\w+)\s*\(([^)]*)\)\s*;([^\n]*)", re.M)

# The C type that each kind of the table stands for.
C_TYPE = {
    "int": "int",
    "text": "const char*",
    "bytes": "const unsigned char*",
    "record": "const BitstreamRecord*",
    "out-record": "BitstreamRecord*",
    "out-int": "int*",
    "out-flag": "int*",
    "out-u8": "unsigned char*",
    "out-bytes": "unsigned char*",
    "out-u16": "unsigned short*",
    "out-text": "char*",
}


def norm(t):
    return re.sub(r"\s*\*", "*", " ".join(t.split()))


def declarations():
    with open(HEADER) as f:
        text = f.read()
    decls = {}
    for decl in DECL.finditer(text):
        ret, name, params, rest = decl.groups()
        ps = []
        for p in params.split(","):
            p = " ".join(p.split())
            if p in ("", "void"):
                continue
            m = re.match(r"(.*?)(\w+)$", p)
            ps.append((norm(m.group(1)), m.group(2)))
        # Its comment: on its line, or the one that ends on the line above.
        comment = re.search(r"/\*(.*?)\*/", rest) or re.search(r"/\*((?:(?!\*/).)*)\*/\s*\n$",
                                                              text[:decl.start()], re.S)
        decls[name] = (norm(ret), ps, " ".join(comment.group(1).split()) if comment else "")
    return decls


DECLS = declarations()


def test_every_declared_export_is_in_the_table_and_nothing_else():
    assert len(DECLS) > 90  # the header was read
    assert sorted(DECLS) == sorted(e.name for e in talvo.EXPORTS)


@pytest.mark.parametrize("name", sorted(DECLS))
def test_parameters_and_result_match_the_declaration(name):
    ret, params, comment = DECLS[name]
    e = _table.BY_NAME[name]
    assert e.returns == ret
    assert len(e.params) == len(params)
    for p, (ctype, cname) in zip(e.params, params):
        assert C_TYPE[p.kind] == ctype, (p, ctype)
        assert p.name == _table.snake_case(cname)
    # Where the declaration gives the sizes of its buffers, the table's are the same.
    sizes = [p.size for p in e.params if p.size is not None and p.kind != "out-record"]
    if sizes:
        assert sizes == [int(n) for n in re.findall(r"\d+", comment.split(";")[0])], comment


def test_the_input_data_record_has_the_room_the_header_asks_for():
    room = re.search(r"room for (\d+) bytes", DECLS["GetInputData"][2])
    assert _table.BY_NAME["GetInputData"].params[0].size == int(room.group(1))


def test_the_shipped_table_is_what_the_tool_gives():
    tool = os.environ.get("TALVO_TOOL")
    if not tool:
        pytest.skip("TALVO_TOOL is not set (the talvo tool of the build)")
    out = subprocess.run([tool, "--json", "exports"], check=True, capture_output=True, text=True).stdout
    with open(_table.TABLE_FILE, encoding="utf-8") as f:
        # The tool gives {"exports": [...], "ok": true}; the file holds the list.
        assert json.load(f) == json.loads(out)["exports"], "regenerate it: cmake --build build --target regenerate"


@pytest.mark.parametrize("name, method", [
    ("GetMeasuredIOVoltageValue", "get_measured_io_voltage_value"),
    ("SetHItoHighImp", "set_hi_to_high_imp"),
    ("SetHIInterfaceToDefault", "set_hi_interface_to_default"),
    ("SetDSDComSpecRO", "set_dsd_com_spec_ro"),
    ("StartIICWrite", "start_iic_write"),
    ("GetTalvoUserID", "get_talvo_user_id"),
    ("SetPin3TimingDataOutputBS", "set_pin3_timing_data_output_bs"),
    ("SetPin4DataOutputBitStreamDiv1", "set_pin4_data_output_bit_stream_div1"),
    ("UnLockComPort", "un_lock_com_port"),
    ("driverVersion", "driver_version"),
])
def test_snake_case_names(name, method):
    assert _table.snake_case(name) == method


def test_every_export_is_a_method_of_a_session_with_its_inputs():
    methods = [e.method for e in talvo.EXPORTS]
    assert len(set(methods)) == len(methods)
    import inspect
    for e in talvo.EXPORTS:
        sig = inspect.signature(getattr(talvo.Session, e.method))
        inputs = [p.name for p in e.params if not p.kind.startswith("out-")]
        assert list(sig.parameters)[1:] == inputs, e.name



# Arguments whose low byte is sent though the reference says it in other words.
SENT_AS_A_BYTE = {("DisableAllTimeouts", "disable")}


def sent_bits(arguments):
    """Per argument name ("bytes" and "words" for the rest), the bits that
    the API reference says are sent or stored (8 or 16)."""
    bits = {}
    for m in re.finditer(r"((?:`\w+`(?:, |–)?)+|bytes|words): (?:only its )?(?:low (8|16) bits|sent swapped|"
                         r"1 enables, 0 disables \(sent swapped\))", arguments):
        names, n = m.group(1), int(m.group(2) or 8)
        found = [names] if names in ("bytes", "words") else re.findall(r"`(\w+)`", names)
        if "–" in names:
            stem = re.match(r"([a-z]+)(\d+)$", found[0])
            last = int(found[1][len(stem.group(1)):])
            found = ["%s%d" % (stem.group(1), i) for i in range(int(stem.group(2)), last + 1)]
        for f in found:
            bits[f] = n
    return bits


def test_the_ranges_are_those_of_the_api_reference():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    import generate
    api = generate.api_entries(generate.API_DOC)
    with open(_table.TABLE_FILE, encoding="utf-8") as f:
        raw = {r["name"]: r for r in json.load(f)}
    ranged = 0
    for e in talvo.EXPORTS:
        bits = sent_bits(api[e.name].get("arguments", ""))
        c_names = [a["name"] for a in raw[e.name]["args"]]
        for p, c_name in zip(e.params, c_names):
            if p.kind != "int":
                continue
            family = "bytes" if re.fullmatch(r"b\d", c_name) else "words" if re.fullmatch(r"w\d", c_name) else ""
            n = bits.get(c_name) or bits.get(family) or (8 if (e.name, c_name) in SENT_AS_A_BYTE else None)
            want = (0, (1 << n) - 1) if n else (-(1 << 31), (1 << 32) - 1)
            assert (p.low, p.high) == want, (e.name, c_name, api[e.name].get("arguments"))
            ranged += n is not None
    assert ranged > 100  # the reference was read
