#!/usr/bin/env python3
"""A production-line check of one box and its instrument socket: logs in,
checks the self test, sets the supply, sends a bitstream and compares what
comes back, runs a learned sequence, and prints a pass/fail table.

    python3 bench.py [--port COM1] [--rate 19200] [--id 1]
    python3 bench.py --emulate [--knob invert --knob rate=1200 ...]   (no hardware)

Exit status 0 when every step passed, 1 otherwise.
"""

import argparse
import sys
from typing import Callable, List, Optional, Tuple

import talvo
from talvo import Bitstream

PATTERN = Bitstream(bytes([0xA5, 0x3C, 0x0F, 0xF0]), bits=30)
SUPPLY = 125            # programmable supply, 10 mV units
OUTPUT_VOLTAGE = 70     # 20 mV units
SEQUENCE = 1


def self_test(box: talvo.Session) -> Tuple[bool, str]:
    result = box.get_self_test_status()
    status = box.get_system_status()
    return result == b"\0\0\0" and status == 1, "self test %s, status %d" % (result.hex(" "), status)


def supply(box: talvo.Session) -> Tuple[bool, str]:
    box.set_programmable_voltage_supply(SUPPLY)
    box.set_enable_prog_voltage_supply(1)
    value, on = box.get_programmable_voltage_supply(), box.get_enable_prog_voltage_supply()
    return value == SUPPLY and on, "supply %d (%s)" % (value, "on" if on else "off")


def bitstream(box: talvo.Session) -> Tuple[bool, str]:
    box.clear_output_buffer()
    box.clear_input_buffer()
    box.set_output_bit_stream(PATTERN)
    box.start_data_output_and_input(0, 0, 0)
    back = box.get_input_data()
    box.compare_io_data(0, 0, PATTERN.bits, 0, 0, 0)
    same = box.get_compare_io_result()
    return same and back.data == PATTERN.data, "%d bits back: %s, box compare %s" % (
        back.bits, back.data.hex(" "), "equal" if same else "different")


def sequence(box: talvo.Session) -> Tuple[bool, str]:
    box.set_output_voltage(0)
    box.learn_command_sequence(SEQUENCE)
    box.set_output_voltage(OUTPUT_VOLTAGE)
    box.set_output_data_lines(0b011)
    box.end_command_sequence()
    box.execute_command_sequence(SEQUENCE)
    volts = box.get_measured_io_voltage_value()
    return volts == bytes([OUTPUT_VOLTAGE, OUTPUT_VOLTAGE, 0]), "lines %s" % volts.hex(" ")


STEPS: List[Tuple[str, Callable[[talvo.Session], Tuple[bool, str]]]] = [("self test", self_test), ("supply", supply), ("bitstream", bitstream), ("sequence", sequence)]


Row = Tuple[str, bool, str]


def run(port: Optional[str], rate: Optional[int], login_id: int) -> List[Row]:
    rows: List[Row] = []
    try:
        with talvo.Session(port=port, rate=rate, login_id=login_id) as box:
            rows.append(("login", True, "%s at %s baud" % tuple(box.get_com_settings().split(","))))
            for name, step in STEPS:
                try:
                    ok, detail = step(box)
                except talvo.TalvoError as e:
                    ok, detail = False, "%s: error %d: %s" % (e.export, e.code, e.text.splitlines()[0])
                rows.append((name, ok, detail))
    except talvo.TalvoError as e:
        rows.append(("login" if e.export == "Login" else "session", False,
                     "%s: error %d: %s" % (e.export, e.code, e.text.splitlines()[0])))
    return rows


def print_table(rows: List[Row]) -> bool:
    print("%-10s %-6s %s" % ("step", "result", "detail"))
    for name, ok, detail in rows:
        print("%-10s %-6s %s" % (name, "PASS" if ok else "FAIL", detail))
    passed = all(ok for _, ok, _ in rows) and len(rows) == len(STEPS) + 1
    print("%s: %d of %d steps passed" % ("PASS" if passed else "FAIL", sum(ok for _, ok, _ in rows), len(STEPS) + 1))
    return passed


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", default=None, help="COM1 to COM9 (default: the settings file's)")
    ap.add_argument("--rate", type=int, default=None, help="baud rate (default: the settings file's)")
    ap.add_argument("--id", type=int, default=1, help="login id")
    ap.add_argument("--emulate", action="store_true", help="run against the box emulator")
    ap.add_argument("--knob", action="append", default=[], metavar="NAME=VALUE",
                    help="with --emulate: an emulator knob, e.g. invert or self_test=8,36,128")
    args = ap.parse_args(argv)
    if not args.emulate:
        return 0 if print_table(run(args.port, args.rate, args.id)) else 1
    knobs = {}
    for k in args.knob:
        name, eq, value = k.partition("=")
        knobs[name.replace("-", "_")] = value if eq else True
    with talvo.emulator.start(**knobs) as emu:
        return 0 if print_table(run(args.port or emu.port, args.rate, args.id)) else 1


if __name__ == "__main__":
    sys.exit(main())
