#!/usr/bin/env python3
"""Sets the .NET binding's run of a script of export calls beside the tool's
(in C) run of the same script on a fresh emulator: every call must give the
same result, and the emulator must have seen the same frames and answered
them alike.

    compare.py TOOL.json DOTNET.jsonl TOOL_FRAMES.log DOTNET_FRAMES.log
"""
import json
import sys


def same(tool_value, cs_value):
    """A value of the tool's JSON against the binding's: texts with the
    binding's plain newlines, flags as true or false."""
    if isinstance(tool_value, str) and isinstance(cs_value, str):
        return tool_value.replace("\r\n", "\n") == cs_value
    if isinstance(cs_value, bool):
        return tool_value == int(cs_value)
    return tool_value == cs_value


def compare(tool, cs):
    """The differences, one line each."""
    problems = []
    calls = [c for c in tool["calls"] if c["line"] != 0]  # the tool's own login
    if len(calls) != len(cs):
        problems.append("the tool made %d calls, the binding %d" % (len(calls), len(cs)))
    for t, c in zip(calls, cs):
        where = t["call"]
        if t["call"] != c["call"] or t["ok"] != c["ok"]:
            problems.append("%s: the tool %s, the binding %s" % (where, t["ok"], c))
            continue
        outputs = t.get("outputs", {})
        value = c.get("value")
        if not outputs:
            # A result of its own (a flag, the switch library's) or nothing.
            ok = value is None or same(t["result"], value)
        elif isinstance(value, dict):
            # Several outputs, or a bitstream's fields (the tool's blockSize is its bits).
            ok = all(same(v, value.get("bits" if k == "blockSize" else k, "(missing)")) for k, v in outputs.items())
        else:
            ok = len(outputs) == 1 and same(list(outputs.values())[0], value)
        if not ok:
            problems.append("%s: the tool gives %s, the binding %s" % (where, outputs or t["result"], value))
    return problems


def frames(path):
    """The emulator's log without its times: the frames and their answers."""
    with open(path, encoding="latin-1") as f:
        return [line.split(None, 2)[2] for line in f if line.strip()]


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        tool = json.load(f)
    with open(argv[2], encoding="utf-8") as f:
        cs = [json.loads(line) for line in f if line.strip()]
    problems = compare(tool, cs)
    tool_frames, cs_frames = frames(argv[3]), frames(argv[4])
    if tool_frames != cs_frames:
        for i, (a, b) in enumerate(zip(tool_frames + [""] * len(cs_frames), cs_frames + [""] * len(tool_frames))):
            if a != b:
                problems.append("frame %d: the tool's run %r, the binding's %r" % (i + 1, a, b))
                break
    if not cs or not all(c["ok"] for c in cs):
        problems.append("the binding's run did not pass every call")
    for p in problems:
        print("compare: " + p)
    print("compare: %d calls, %d frames: %s" % (len(cs), len(cs_frames), "the same" if not problems else "DIFFERENT"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
