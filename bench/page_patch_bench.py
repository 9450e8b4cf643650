#!/usr/bin/env python3
"""Times patchMessages in the real page (WebKitGTK under Xvfb, fake command channel): a chat of 2000
messages after one reaction event, with the layout the patch causes. Prints the first, the median and
the slowest of 20 patches; exits 1 when the median misses its goal of under 50 ms, 77 when the page
harness cannot run here."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_bench  # noqa: E402

GOAL_MS = 50.0


def report(result):
    print("patchMessages, 2000 messages, one changed: first %.1f ms, median %.1f ms, max %.1f ms over %d"
          " (goal < %.0f ms)" % (result["first_ms"], result["median_ms"], result["max_ms"], result["runs"], GOAL_MS))
    print(json.dumps(result))
    return 1 if result["median_ms"] >= GOAL_MS else 0


if __name__ == "__main__":
    sys.exit(page_bench.run(__file__, "bench_patch_after_reaction", "patch_bench.js", "rich_cases.js", report))
