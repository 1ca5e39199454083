"""An instrument model program for the emulator's tests, in one of a few
ways of behaving (the first argument):

invert           answers every event: the inverse of the bits sent after
                 123 us, a supply current of 42, IIC reads of 12 34 (two
                 bytes) or of the number of supply switch-ons seen
die-after-hello  answers the hello, then ends
late-once        answers the first transfer 0.45 s late (with 1010), the rest at once
babble           writes a line that is no answer before each answer
version-2        answers the hello with protocol version 2
die-at-once      ends before reading anything
"""
import json
import sys
import time

mode = sys.argv[1]
if mode == "die-at-once":
    sys.exit(0)

powered_on = 0
late_done = False
for line in sys.stdin:
    req = json.loads(line)
    ans = {"id": req["id"]}
    ev = req["event"]
    if ev == "hello":
        ans["v"] = 2 if mode == "version-2" else 1
    elif ev == "power":
        powered_on += 1 if req["on"] else 0
    elif ev == "transfer" and req["awaited"] is not None:
        sent = req["sent"] or ""
        ans["bits"] = "".join("1" if b == "0" else "0" for b in sent)[: req["awaited"]]
        ans["delay_us"] = 123
        if mode == "late-once" and not late_done:
            late_done = True
            time.sleep(0.45)
            ans["bits"] = "1010"  # told apart from the answers in time
    elif ev == "measure" and req["what"] == "supply_current":
        ans["value"] = 42
    elif ev == "iic":
        ans["ack"] = 1 + len(req.get("bytes", []))
        if req["op"] == "read":
            ans["bytes"] = [0x12, 0x34] if req["count"] == 2 else [powered_on] * req["count"]
    if mode == "babble":
        print("this is no answer")
        print(json.dumps({"no": "id"}))
    print(json.dumps(ans), flush=True)
    if mode == "die-after-hello":
        sys.exit(0)
