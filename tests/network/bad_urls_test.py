#!/usr/bin/env python3
"""[Ports] entries that begin like a network port but name none.

    bad_urls_test.py TALVO

Each is listed by `talvo ports` as refused, with what is wrong in it (in
the listing and in --json), and `talvo info` on it fails with 202 and says
what is wrong with the entry instead of blaming a server."""
import json
import os
import subprocess
import sys
import tempfile

from checks import check, failures

tool = sys.argv[1]


# value, words the reason must hold
CASES = [
    ("rfc2217://127.0.0.1", "no port"),
    ("rfc2217://127.0.0.1:0", "port 0"),
    ("tcp://127.0.0.1:65536", "beyond 65535"),
    ("rfc2217://127.0.0.1:4001/dev/ttyUSB0", "path"),
    ("rfc2217://lab server:4001", "space"),
]

with tempfile.TemporaryDirectory() as home:
    config = os.path.join(home, "config")
    os.makedirs(os.path.join(config, "talvo"))
    env = dict(os.environ, XDG_CONFIG_HOME=config, HOME=home)
    for value, reason in CASES:
        with open(os.path.join(config, "talvo", "TALVO.INI"), "w") as f:
            f.write("[Settings]\nCOMPort=COM3\n[Ports]\nCOM3=%s\n" % value)
        r = subprocess.run([tool, "ports"], env=env, capture_output=True, text=True, timeout=60)
        line = [l for l in r.stdout.splitlines() if l.strip().startswith("COM3=")]
        check(r.returncode == 0, "%s: talvo ports exits %d" % (value, r.returncode))
        check(len(line) == 1 and "refused: " in line[0] and reason in line[0] and "RFC 2217)" not in line[0],
              "%s: talvo ports lists %r" % (value, line))
        r = subprocess.run([tool, "ports", "--json"], env=env, capture_output=True, text=True, timeout=60)
        doc = json.loads(r.stdout)
        check("COM3" not in doc["networkPorts"], "%s: in networkPorts" % value)
        refused = doc["refusedNetworkPorts"].get("COM3", {})
        check(refused.get("value") == value and reason in refused.get("fault", ""),
              "%s: refusedNetworkPorts %r" % (value, refused))
        r = subprocess.run([tool, "info"], env=env, capture_output=True, text=True, timeout=60)
        said = r.stdout + r.stderr
        check(r.returncode != 0 and "202" in said, "%s: talvo info: %d %r" % (value, r.returncode, said))
        check("COM3 is " + value in said and "not a network port the library can open" in said and reason in said
              and "the server there" not in said, "%s: talvo info says %r" % (value, said))

print("%d failure(s)" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
