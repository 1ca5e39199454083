#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the inputs the unit tests use, in each target's input format:
well-formed replies of the box to every export (and to a login), settings
files from the settings tests, and language entries with the flag
conversions and line breaks of the language tests.  Run it again after a
change of the export list's device exports or sweep rows (the fuzzer drives
the sweeps' table, which src/driver/exports.list gives) or of an input format.
"""
import os

import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def data_reply(fields):
    return bytes([ord("D")] + list(fields) + [(ord("D") + sum(fields)) & 0xFF])


ACK = b"A"
# Data fields of the readers, by export name; every other export is acknowledged.
READERS = {
    "GetSystemStatus": [0],
    "GetSelfTestStatus": [0, 0, 0],
    "GetSystemID": list(b"TALVO PROGRAMMER\0\0\0\0") + list(b"1.40") + list(b"A123") + list(b"00042"),
    "GetTalvoUserID": list(b"ABC\0\0\0"),
    "GetMeasuredIOVoltageValue": [1, 2, 3],
    "GetMeasuredIOCurrentValue": [4, 5],
    "GetInputDataLines": [0x5A],
    "GetLogicIOCurrentData": [7],
    "GetMeasuredPin6CurrentValue": [8],
    "GetEnableProgVoltageSupply": [1],
    "GetProgrammableVoltageSupply": [9],
    "StartIICWrite": [0],
    "StartIICRead": [0],
    "GetIICStatus": [0],
    "GetMeasuredTimingInput": [0x01, 0x00],
    "GetInputData": [0x00, 0x0C, 0xAB, 0xC0],
    "GetCompareIOResult": [1],
    "GetFirstLowImp3": [3],
    "GetFirstLowImp4": [4],
    "GetWaitUntilStatus": [0],
}


def exports():
    """[(row label, family)] of the sweeps' table, in its order."""
    sys.path.insert(0, os.path.join(ROOT, "src", "driver"))
    import exportlist
    return [(label, fam) for label, _, fam, _ in exportlist.sweep_rows(exportlist.read())]


def replies_seeds():
    table = exports()
    extra = len(table)  # Login, Logout, SetComSettings, LoggedIn follow the table
    families = {}
    for i, (name, fam) in enumerate(table):
        families.setdefault(fam, []).append((i, name))

    def seed(options, calls, prefix_replies=()):
        sel = [i for i, _ in calls][:12]
        out = bytes([options, (len(sel) - 1) & 0xFF]) + bytes(sel)
        for r in prefix_replies:
            out += bytes([len(r)]) + r
        for i, name in calls[:12]:
            base = name.split("(")[0]
            r = data_reply(READERS[base]) if base in READERS else ACK
            out += bytes([len(r)]) + r
        return out

    for fam, calls in families.items():
        for start in range(0, len(calls), 12):
            part = calls[start:start + 12]
            write("replies", f"{fam.lower()}-{start // 12}", seed(0, part))
            write("replies", f"{fam.lower()}-{start // 12}-logged", seed(2 | 4, part))
    # A login (ping, self test) and a few commands, with the delayed log.
    login = [ACK, data_reply([0, 0, 0])]
    write("replies", "login", seed(1 | 2 | 8, families["System"][:4], login))
    # Refusals, wrong letters, wrong checksums, silence.
    write("replies", "refusals", bytes([0, 2, 0, 1, 2]) + b"\x03N\x34\x82" + b"\x01B" + b"\x03D\x05\x00")
    write("replies", "at-replies", bytes([0, 1, extra + 2, extra]) + b"\x03@A\r" + b"\x06@N%37\r")


def settings_seeds():
    write("settings", "empty", b"")
    write("settings", "defaults",
          b"[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n")
    write("settings", "mixed-case",
          b"[Settings]\r\nCOMPort=com3\r\nSwPort=out2\r\nDorvaneSwitch=ext\r\nBaudrate=9600\r\n")
    write("settings", "refused",
          b"[Settings]\r\nCOMPort=COM10\r\nSwPort=OUT7\r\nDorvaneSwitch=XYZ\r\nBaudrate=192000\r\n")
    write("settings", "log",
          b"[Settings]\r\nDXLOG=C:\\TALVO\\DX.LOG\r\nHEXLOG=1\r\nDELAYEDLOG=1\r\n")
    write("settings", "language-paths",
          b"[Settings]\r\nLanguageWIN=\\\\server\\share\\" + b"x" * 300 + b".uk\r\n")
    write("settings", "sections",
          b"; comment\r\n[Other]\r\nCOMPort=COM2\r\n[settings]\r\n  COMPort = COM4 \r\n[Settings]\r\nBaudrate=1200\r\n")


def language_seeds():
    flags = bytes([0x00, 0x00, 0x80, 0x08])
    write("language", "shipped", bytes([1, 205]) + flags + open(os.path.join(ROOT, "lang", "TALVOWIN.UK"), "rb").read())
    write("language", "e201-hex", bytes([0, 201]) + flags + b"Sending failed, line flags %08lX.")
    write("language", "e213-dec", bytes([0, 213]) + flags + b"No reply (flags %lu, %% done).")
    write("language", "e213-two", bytes([0, 213]) + flags + b"%s %d %x %n %*d")
    write("language", "e201-width", bytes([0, 201]) + flags + b"%-+#012.9hhx|%999999999d")
    write("language", "quotes", bytes([2, 7]) + flags + b"First line.\"\"Second line.\"\"\"\"Fourth.")
    write("language", "fallback", bytes([2, 99]) + flags + b"")


def logdecode_seeds():
    banner = b"\r\nDebug Log to TALVO driver 2.25"
    hexb = lambda bs: b"".join(b"%02X " % b for b in bs)
    # A ping and its acknowledgement, raw and hexadecimal.
    write("logdecode", "ping-raw", banner + b"\r\n>>\xa5\xa5\r\n<<A")
    write("logdecode", "ping-hex", banner + b"\r\n>>" + hexb([0xA5, 0xA5]) + b"\r\n<<" + hexb(b"A"))
    # A data reply, a refusal with its error line, stray input.
    sys_status = bytes([0xA1, 0xA1])
    write("logdecode", "session-hex",
          banner + b"\r\n>>" + hexb(sys_status) + b"\r\n<<" + hexb(data_reply([0])) +
          b"\r\n>>" + hexb([76, 200, (76 + 200) & 0xFF]) + b"\r\n<<" + hexb(b"N\x34\x82") + b"Error=52\r\n" +
          b"\r\nExtra chars(\r\nxy)\r\n")
    # A retransmission that worked and one that did not.
    write("logdecode", "retransmit",
          banner + b"\r\n>>\x4c\xc8\x14WriteComm failed with error: 31\r\n"
          b"CommError: Error=0x00000000 InQue=0 OutQue=0 Mode=0x00000000\r\n"
          b"Retransmitting: 4C C8 14 ... succeded\r\n\r\n<<A"
          b"\r\n>>\xa5\xa5WriteComm failed with error: 31\r\n"
          b"CommError: Error=0x00000008 InQue=1 OutQue=0 Mode=0x00000000\r\n"
          b"Retransmitting: A5 A5 ... failed with error: 31\r\nError=224\r\n")
    # The ASCII command of the rate search and its reply.
    write("logdecode", "ascii", banner + b"\r\n>>\xa5\xa5@6550%1\r\r\n<<@A\r")
    # A login's self test and the system id texts.
    ident = list(b"TALVO BOX EMULATOR\0\0") + list(b"3.10") + list(b"2.25") + list(b"00001")
    write("logdecode", "identity-hex",
          banner + b"\r\n>>" + hexb([0xA2, 0xA2]) + b"\r\n<<" + hexb(data_reply([0, 0, 0])) +
          b"\r\n>>" + hexb([0xA0, 0xA0]) + b"\r\n<<" + hexb(data_reply(ident)))


if __name__ == "__main__":
    logdecode_seeds()
    replies_seeds()
    settings_seeds()
    language_seeds()
    sys.exit(0)
