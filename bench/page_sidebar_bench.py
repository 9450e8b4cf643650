#!/usr/bin/env python3
"""Times the workspace sidebar in the real page (WebKitGTK under Xvfb, fake command channel): a redraw
after one conversation changed, at 500, 1000 and 2000 conversations in 20 user sections (goal under
10 ms at 2000, and flat: the 2000 figure within 1.5x of the 500 one, or within the page timer's 1 ms),
and the switcher over the 2000: the first Ctrl+K on a fresh page, Ctrl+K to the drawn dialog after the
redraws and its first keystroke (goals under 50 ms each, the first open after the redraws included), and
every later keystroke of its filter (goal under 10 ms). Each figure includes the layout it causes.
Prints the first, the median and the slowest of each and every goal as met or MISSED; exits 1 when one
is missed, 77 when the page harness cannot run here."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_bench  # noqa: E402

SIZES = (500, 1000, 2000)
SIDEBAR_MS = 10.0
SWITCHER_MS = {"switcher_open": 50.0, "switcher_first_key": 50.0, "switcher": 10.0}
FIRST_MS = {"switcher_fresh": 50.0, "switcher_open": 50.0}


def report(result):
    missed = 0

    def goal(text, met):
        nonlocal missed
        print("goal %s: %s" % (text, "met" if met else "MISSED"))
        missed += not met

    for n in SIZES:
        r, js = result["sidebar_%d" % n], result["sidebar_script_%d" % n]
        print("sidebar, %d conversations: first %.1f ms, median %.1f ms (script %.1f ms), max %.1f ms over %d"
              % (n, r["first_ms"], r["median_ms"], js["median_ms"], r["max_ms"], r["runs"]))
    for what in ["switcher_fresh"] + list(SWITCHER_MS):
        r = result[what]
        print("%s, 2000 conversations: first %.1f ms, median %.1f ms, max %.1f ms over %d"
              % (what, r["first_ms"], r["median_ms"], r["max_ms"], r["runs"]))
    small, big = result["sidebar_500"]["median_ms"], result["sidebar_2000"]["median_ms"]
    goal("sidebar redraw at 2000 under %.0f ms (median): %.1f ms" % (SIDEBAR_MS, big), big < SIDEBAR_MS)
    goal("sidebar redraw flat from 500 to 2000: %.1f ms to %.1f ms" % (small, big),
         big <= max(1.5 * small, small + 1.0))
    for what, ms in SWITCHER_MS.items():
        med = result[what]["median_ms"]
        goal("%s under %.0f ms (median): %.1f ms" % (what, ms, med), med < ms)
    for what, ms in FIRST_MS.items():
        first = result[what]["first_ms"]
        goal("%s under %.0f ms (first): %.1f ms" % (what, ms, first), first < ms)
    print(json.dumps(result))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(page_bench.run(__file__, "bench_ws_sidebar", "sidebar_bench.js", "ws_cases.js", report))
