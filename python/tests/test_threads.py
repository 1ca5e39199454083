"""Calls from several threads: each failure gets its own code."""

import threading

import talvo


def test_concurrent_failures_keep_their_codes(talvo_session):
    box = talvo_session
    seen = {6: [], 3: []}
    calls = {6: lambda: box.execute_command_sequence(2),  # an empty sequence
             3: lambda: box.set_timing_spec(0)}           # an argument out of range

    def worker(code):
        for _ in range(40):
            try:
                calls[code]()
            except talvo.TalvoError as e:
                seen[code].append(e.code)

    threads = [threading.Thread(target=worker, args=(c,)) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {6: [6] * 40, 3: [3] * 40}
    assert box.get_system_status() == 1
