#!/usr/bin/env python3
"""Times the workspace sidebar in the real page (WebKitGTK under Xvfb, fake command channel): a redraw
of 2000 conversations in 20 user sections (goal under 50 ms) and one keystroke of the switcher's
filter over them (goal under 10 ms). Prints the median and the slowest of 20 runs of each. Exits 77
when the page harness cannot run here."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests"))
import web_test  # noqa: E402

GOALS_MS = {"sidebar": 50.0, "switcher": 10.0}


def main():
    if os.environ.get("WEXA_WEB_INNER") != "1":
        missing = [t for t in ("Xvfb", "WebKitWebDriver", "dbus-run-session") if shutil.which(t) is None]
        if missing or not web_test.minibrowser():
            print("skipped: the page harness is not installed")
            return web_test.SKIP
        env = dict(os.environ, WEXA_WEB_INNER="1")
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)],
                              env=env).returncode
    fakes = tempfile.mkdtemp(prefix="wexa-bench-")
    try:
        for f in os.listdir(web_test.FAKES):
            shutil.copy(os.path.join(web_test.FAKES, f), fakes)
        with open(os.path.join(fakes, "ws_cases.js"), "a") as out:
            with open(os.path.join(HERE, "web", "sidebar_bench.js")) as src:
                out.write("\n" + src.read())
        web_test.FAKES = fakes
        result = {}
        real = web_test.run_case

        def timed(d, name):
            real(d, name)
            result.update(d.js("return window.__bench"))

        web_test.run_case = timed
        rc = web_test.inner(["bench_ws_sidebar"])
        slow = False
        for what, goal in GOALS_MS.items():
            if what in result:
                r = result[what]
                print("%s, 2000 conversations: median %.1f ms, max %.1f ms over %d (goal < %.0f ms)"
                      % (what, r["median_ms"], r["max_ms"], r["runs"], goal))
                slow = slow or r["median_ms"] >= goal
        if result:
            print(json.dumps(result))
        return rc or (1 if slow else 0)
    finally:
        shutil.rmtree(fakes, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
