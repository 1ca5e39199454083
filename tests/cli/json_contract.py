#!/usr/bin/env python3
"""Every talvo command under --json writes one object on standard output
that its schema in docs/json.schema.json accepts: its own object on
success, the failure object (ok false, error) otherwise.

    json_contract.py TALVO SCHEMA
"""

import json
import os
import subprocess
import sys
import tempfile

import jsonschema


def main():
    tool, schema_path = sys.argv[1], sys.argv[2]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), TMPDIR=tmp)
        env.pop("TALVO_BOX", None)
        script = os.path.join(tmp, "script.txt")
        with open(script, "w") as f:
            f.write("GetSystemStatus\nSetOutputVoltage 3\n")
        log = os.path.join(tmp, "traffic.log")

        def check(args, form, status, expect=None):
            p = subprocess.run([tool, "--json"] + args, capture_output=True, text=True, env=env, timeout=120)
            where = "talvo --json %s" % " ".join(args)
            if p.returncode != status:
                failures.append("%s: exit %d, not %d\n%s" % (where, p.returncode, status, p.stderr))
                return
            try:
                doc = json.loads(p.stdout)
            except ValueError as e:
                failures.append("%s: no JSON on standard output (%s): %r" % (where, e, p.stdout[:200]))
                return
            if not isinstance(doc, dict):
                failures.append("%s: not an object" % where)
                return
            wanted = {"$ref": "#/$defs/" + form}
            if status != 0:
                wanted = {"$ref": "#/$defs/failure"}
            try:
                jsonschema.validate(doc, dict(schema, **{"oneOf": [wanted]}), cls=jsonschema.Draft202012Validator)
                jsonschema.validate(doc, schema, cls=jsonschema.Draft202012Validator)
            except jsonschema.ValidationError as e:
                failures.append("%s: %s" % (where, e.message))
                return
            if expect:
                for path, value in expect.items():
                    got = doc
                    for k in path.split("."):
                        got = got[int(k)] if isinstance(got, list) else got[k]
                    if got != value:
                        failures.append("%s: %s is %r, not %r" % (where, path, got, value))

        check(["--emulate", "info"], "info", 0, {"selfTestPassed": True, "systemOk": True})
        check(["--emulate", "status"], "status", 0, {"progSupplyEnabled": False})
        check(["--emulate", "measure"], "measure", 0)
        check(["--emulate", "set", "OutputVoltage", "20"], "call", 0, {"args": [20]})
        check(["--emulate", "set", "TalvoUserID", "ABC123"], "call", 0, {"args": ["ABC123"]})
        check(["--emulate", "get", "SystemID"], "call", 0)
        check(["--emulate", "get", "SelfTestStatus"], "call", 0, {"outputs.result": [0, 0, 0]})
        check(["--emulate", "settings"], "settings", 0, {"changed": []})
        check(["--emulate", "settings", "--rate", "9600"], "settings", 0, {"changed": ["com"], "rate": 9600})
        check(["errors", "200", "7"], "errors", 0, {"errors.0.code": 200})
        check(["--emulate", "run", script], "run", 0)
        check(["--emulate", "--log", log, "status"], "status", 0)
        check(["log", "decode", log], "log", 0)
        capture = os.path.join(tmp, "capture.jsonl")
        p = subprocess.run([tool, "--capture", capture, "--emulate", "--emulate-rate", "1200", "info"],
                           capture_output=True, env=env, timeout=120)
        if p.returncode != 0:
            failures.append("talvo --capture: exit %d" % p.returncode)
        check(["trace", capture], "trace", 0, {"ok": True})
        # The instrument model's events on their lane: a capture against a model
        # program with the box's log.
        model = os.path.join(tmp, "model.py")
        with open(model, "w") as f:
            f.write("import json, sys\n"
                    "for line in sys.stdin:\n"
                    "    r = json.loads(line)\n"
                    "    a = {'id': r['id'], 'v': 1} if r['event'] == 'hello' else {'id': r['id'], 'value': 7}\n"
                    "    print(json.dumps(a), flush=True)\n")
        model_capture, box_log = os.path.join(tmp, "model.jsonl"), os.path.join(tmp, "box.log")
        p = subprocess.run([tool, "--capture", model_capture, "--emulate", "--emulate-instrument",
                            sys.executable + " " + model, "--emulate-log", box_log, "measure"],
                           capture_output=True, env=env, timeout=120)
        if p.returncode != 0:
            failures.append("talvo --capture with a model: exit %d" % p.returncode)
        check(["trace", "--box-log", box_log, model_capture], "trace", 0,
              {"calls.2.events.2.kind": "instrument", "calls.2.events.2.instrument.answer.value": 7,
               "calls.2.events.2.instrument.request.what": "supply_current"})
        check(["trace", log], "failure", 3, {"error.kind": "setup"})
        check(["exports"], "exports", 0)
        check(["ports"], "ports", 0)
        check(["--emulate", "doctor"], "doctor", 0, {"failures": 0})
        check(["--emulate", "--emulate-silent", "doctor"], "doctor", 3, {"failures": 1})
        check(["ports", "--map", "COM2", "/dev/null"], "portsMap", 0, {"port": "COM2"})
        check(["--version"], "version", 0)
        check(["help"], "help", 0, {"command": None})
        check(["help", "info"], "help", 0, {"command": "info"})
        # Failures: an object all the same.
        check([], "failure", 2, {"error.kind": "usage"})
        check(["--bogus"], "failure", 2, {"error.text": "unknown option --bogus", "error.code": None})
        check(["info", "extra"], "failure", 2, {"error.kind": "usage"})
        check(["errors", "256"], "failure", 2)
        check(["demo"], "failure", 2)
        check(["set", "OutputVoltage"], "failure", 2)
        check(["log", "decode", os.path.join(tmp, "missing.log")], "failure", 3, {"error.kind": "setup"})
        check(["trace", os.path.join(tmp, "missing.jsonl")], "failure", 3,
              {"error.kind": "setup", "error.text": os.path.join(tmp, "missing.jsonl") + ": cannot be read"})
        check(["--emulate", "--emulate-target", "76", "--emulate-refuse", "3", "set", "OutputVoltage", "1"],
              "failure", 1, {"error.kind": "call", "error.export": "SetOutputVoltage", "error.code": 3})
        check(["--emulate", "--emulate-target", "76", "--emulate-refuse", "3", "run", script], "failure", 1,
              {"stoppedAt": 2, "calls.2.error.code": 3})
        # run --boxes on two emulators of its own, then with one that refuses.
        box_program = os.path.join(os.path.dirname(os.path.abspath(tool)), "talvo-box")
        boxes = []
        try:
            for name, knobs in (("box1", []), ("box2", []), ("box3", ["--target", "76", "--refuse", "3"])):
                link = os.path.join(tmp, name)
                p = subprocess.Popen([box_program, "--link", link] + knobs, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
                boxes.append(p)
                if not p.stdout.readline().startswith(b"ready "):
                    failures.append("talvo-box for %s did not start" % name)
            one, two, refusing = (os.path.join(tmp, n) for n in ("box1", "box2", "box3"))
            check(["run", "--boxes", one + "," + two, script], "runBoxes", 0, {"passed": 2, "boxes.1.steps": 3})
            check(["run", "--boxes", one + "," + refusing, script], "failure", 1,
                  {"failed": 1, "error.kind": "call", "boxes.1.failure.code": 3, "boxes.1.failure.line": 2})
            check(["run", "--boxes", "COM10", script], "failure", 2, {"error.kind": "usage"})
        finally:
            for p in boxes:
                p.terminate()
                p.wait()
    for f in failures:
        print(f)
    print("%d problems" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
