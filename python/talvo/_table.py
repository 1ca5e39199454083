"""The library's export table, generated from the talvo tool's own table
(``talvo exports --json``) into ``_exports.json`` beside this file."""

import json
import os
import re
from typing import Dict, List, NamedTuple, Optional, Tuple

TABLE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_exports.json")


class Param(NamedTuple):
    """One C parameter of an export, with the documented range of an input:
    ``low``/``high`` for an int, ``max_length`` for a text or a block,
    ``choices`` for a text that is one of a set (any letter case)."""

    name: str
    kind: str
    size: Optional[int]
    low: Optional[int] = None
    high: Optional[int] = None
    max_length: Optional[int] = None
    choices: Optional[Tuple[str, ...]] = None
    range: str = ""


class Export(NamedTuple):
    """One export of the library: how it is called, how it reports and how long it may wait."""

    name: str
    method: str
    family: str
    needs_login: bool
    result: str
    returns: str
    wait: str
    wait_ms: int
    params: Tuple[Param, ...]


# Capitals that the export names use as one word.
_WORD = re.compile(r"IIC|DSD|HI|IO|ID|RO|BS|[A-Z][a-z]*[0-9]*[a-z]*|[a-z]+[0-9]*")


def snake_case(name: str) -> str:
    """The Python name of an export or parameter: GetMeasuredIOVoltageValue
    gives get_measured_io_voltage_value, SetHItoHighImp set_hi_to_high_imp."""
    words = _WORD.findall(name)
    if "".join(words) != name:
        raise ValueError("no Python name for %r" % name)
    return "_".join(w.lower() for w in words)


def _param(p: Dict[str, object]) -> Param:
    choices = p.get("choices")
    return Param(snake_case(str(p["name"])), str(p["kind"]), p.get("size"),  # type: ignore[arg-type]
                 p.get("min"), p.get("max"), p.get("maxLength"),  # type: ignore[arg-type]
                 tuple(str(c).upper() for c in choices) if isinstance(choices, list) else None,
                 str(p.get("range", "")))


def load(path: str = TABLE_FILE) -> List[Export]:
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
