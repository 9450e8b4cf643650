#!/usr/bin/env python3
"""Times patchMessages in the real page (WebKitGTK under Xvfb, fake command channel): a chat of 2000
messages after one reaction event. Prints the median and the slowest of 20 patches; the goal is
under 50 ms. Exits 77 when the page harness cannot run here."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests"))
import web_test  # noqa: E402

GOAL_MS = 50.0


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
        for f in ("fake.js", "cases.js", "backup_cases.js"):
            shutil.copy(os.path.join(web_test.FAKES, f), fakes)
        with open(os.path.join(fakes, "rich_cases.js"), "w") as out:
            for f in (os.path.join(web_test.FAKES, "rich_cases.js"), os.path.join(HERE, "web", "patch_bench.js")):
                with open(f) as src:
                    out.write(src.read() + "\n")
        web_test.FAKES = fakes
        result = {}
        real = web_test.run_case

        def timed(d, name):
            real(d, name)
            result.update(d.js("return window.__bench"))

        web_test.run_case = timed
        rc = web_test.inner(["bench_patch_after_reaction"])
        if result:
            print("patchMessages, 2000 messages, one changed: median %.1f ms, max %.1f ms over %d (goal < %.0f ms)"
                  % (result["median_ms"], result["max_ms"], result["runs"], GOAL_MS))
            print(json.dumps(result))
        return rc
    finally:
        shutil.rmtree(fakes, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
