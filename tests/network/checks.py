"""The verdicts of the network test scripts: each check prints its line and
a failed one is kept, so that a script runs every check and exits 1 at the
end if any failed."""

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)
    return ok
