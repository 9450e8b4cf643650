#!/usr/bin/env python3
"""Times the workspace sidebar in the real page (WebKitGTK under Xvfb, fake command channel): a redraw
of 2000 conversations in 20 user sections after one of them changed (goal under 50 ms), and the
switcher over them: Ctrl+K to the drawn dialog and its first keystroke (goals under 50 ms each), and
every later keystroke of its filter (goal under 10 ms). Each figure includes the layout it causes.
Prints the median and the slowest of each; exits 1 when a median misses its goal, 77 when the page
harness cannot run here."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_bench  # noqa: E402

GOALS_MS = {"sidebar": 50.0, "switcher_open": 50.0, "switcher_first_key": 50.0, "switcher": 10.0}


def report(result):
    slow = False
    for what, goal in GOALS_MS.items():
        r = result[what]
        print("%s, 2000 conversations: median %.1f ms, max %.1f ms over %d (goal < %.0f ms)"
              % (what, r["median_ms"], r["max_ms"], r["runs"], goal))
        slow = slow or r["median_ms"] >= goal
    print(json.dumps(result))
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(page_bench.run(__file__, "bench_ws_sidebar", "sidebar_bench.js", "ws_cases.js", report))
