#!/usr/bin/env python3
"""A real WEXA window whose home has forgotten its device: alice signs in, her home is swapped for one
that never knew the device (as a reset home is), the window says so in a banner, and its way out signs
her out and in again, her home and username kept.

Usage: e2e_forgotten_test.py <wexa> <wexa-home> <home config> <artefact dir>. The instance is one of
e2e_test.py's; it reaches the homes through a relay of e2e_device.py, which is pointed at a second,
empty home of the same config. Pictures of the banner and of the sign-in screen go to the artefact dir.
Exits 77 (skipped) as e2e_test.py does.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_device import Relay  # noqa: E402
from e2e_test import LIMIT, Instance, clock_file, run_scenario, sign_in, wait_for  # noqa: E402

FORGOTTEN = ("alice@wexa.test is not known to wexa.test any more: its home was reset or this device was "
             "removed")


def empty_home(home_bin, config, tmp):
    """A second home of the same config that holds nothing yet; its process and its base."""
    proc = subprocess.Popen([home_bin, "--port", "0", "--config", config, "--in-memory"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, WEXA_TEST_CLOCK_FILE=clock_file(tmp)))
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        if "serving at" in line:
            return proc, line.strip().rsplit(" ", 1)[-1]
    proc.kill()
    raise AssertionError("the second wexa-home did not start")


def forgotten(a, relay, fresh_base, out):
    a.start()
    sign_in(a, "alice", "alice-demo")
    # The home is swapped: every request of the device now meets one that never enrolled it.
    relay.down()
    host, port = fresh_base.rsplit("//", 1)[-1].split(":")
    relay.target = (host, int(port))
    relay.up()
    wait_for("the banner", lambda: a.visible("#forgotten"), LIMIT)
    assert a.text("#forgotten-text") == FORGOTTEN, a.text("#forgotten-text")
    a.screenshot(os.path.join(out, "forgotten-banner.png"))

    a.js("window.confirm = function () { return true; };")
    a.click("#forgotten-out")
    wait_for("the sign-in screen", lambda: a.visible("#signin") and not a.visible("#main"), LIMIT)
    assert a.js("return document.getElementById('si-user').value") == "alice"
    assert a.js("return document.getElementById('si-home').value") == "wexa.test"
    assert not (a.text("#si-err") or ""), a.text("#si-err")
    a.screenshot(os.path.join(out, "forgotten-sign-in.png"))
    sign_in(a, "alice", "alice-demo")
    wait_for("no banner once signed in again", lambda: not a.visible("#forgotten"), LIMIT)


def main():
    def body(wexa, base, tmp, insts, out):
        home_bin, config = (os.path.abspath(p) for p in sys.argv[2:4])
        proc, fresh_base = empty_home(home_bin, config, tmp)
        relay = Relay(base)
        try:
            insts.append(Instance("alice", wexa, relay.base, tmp))
            forgotten(insts[0], relay, fresh_base, out)
        finally:
            relay.close()
            proc.terminate()
            proc.wait(timeout=30)
    return run_scenario(sys.argv[1:], "e2e_forgotten_test.py", "a forgotten device", body)


if __name__ == "__main__":
    sys.exit(main())
