"""The library's export table, generated from the talvo tool's own table
(``talvo exports --json``) into ``_exports.json`` beside this file."""

import json
import os
import re
from collections import namedtuple

TABLE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_exports.json")

Param = namedtuple("Param", "name kind size")
Export = namedtuple("Export", "name method family needs_login result returns wait wait_ms params")
Export.__doc__ = "One export of the library: how it is called, how it reports and how long it may wait."

# Capitals that the export names use as one word.
_WORD = re.compile(r"IIC|DSD|HI|IO|ID|RO|BS|[A-Z][a-z]*[0-9]*[a-z]*|[a-z]+[0-9]*")


def snake_case(name):
    """The Python name of an export or parameter: GetMeasuredIOVoltageValue
    gives get_measured_io_voltage_value, SetHItoHighImp set_hi_to_high_imp."""
    words = _WORD.findall(name)
    if "".join(words) != name:
        raise ValueError("no Python name for %r" % name)
    return "_".join(w.lower() for w in words)


def _param(p):
    return Param(snake_case(p["name"]), p["kind"], p.get("size"))


def load(path=TABLE_FILE):
    """The exports, in the library's order."""
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)
    return [
        Export(
            name=r["name"],
            method=snake_case(r["name"]),
            family=r["family"],
            needs_login=r["needsLogin"],
            result=r["result"],
            returns=r["returns"],
            wait=r["wait"],
            wait_ms=r["waitMs"],
            params=tuple(_param(p) for p in r["args"]),
        )
        for r in rows
    ]


EXPORTS = load()
BY_NAME = {e.name: e for e in EXPORTS}
