"""Runs one timed case of the real page (WebKitGTK under Xvfb, fake command channel) and hands its
window.__bench result to a report function. Exits 77 when the page harness cannot run here."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests"))
import web_test  # noqa: E402


def run(script, case, bench_js, into, report):
    """script: the calling file; bench_js (in bench/web) is appended to the case file `into`."""
    if os.environ.get("WEXA_WEB_INNER") != "1":
        missing = [t for t in ("Xvfb", "WebKitWebDriver", "dbus-run-session") if shutil.which(t) is None]
        if missing or not web_test.minibrowser():
            print("skipped: the page harness is not installed")
            return web_test.SKIP
        env = dict(os.environ, WEXA_WEB_INNER="1")
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(script)], env=env).returncode
    fakes = tempfile.mkdtemp(prefix="wexa-bench-")
    try:
        for f in os.listdir(web_test.FAKES):
            shutil.copy(os.path.join(web_test.FAKES, f), fakes)
        with open(os.path.join(fakes, into), "a") as out, open(os.path.join(HERE, "web", bench_js)) as src:
            out.write("\n" + src.read())
        web_test.FAKES = fakes
        result = {}
        real = web_test.run_case

        def timed(d, name):
            real(d, name)
            result.update(d.js("return window.__bench"))

        web_test.run_case = timed
        rc = web_test.inner([case])
        return report(result) or rc if result else rc
    finally:
        shutil.rmtree(fakes, ignore_errors=True)
