#!/usr/bin/env python3
"""The self-update in the real window: a local wexa-home offers 1.4.0 signed with the test key, its
package a script that leaves a marker; the This-device dialog shows the ready update with the badge,
"Restart now" ends the program and the installed script runs. A second run is offered a package
signed by another key: the dialog shows the failed check and the installed copy stays as it was.

Usage: update_e2e_test.py <wexa> <wexa-home> <home config> <update base> <update key>. Runs only in a
build whose update settings (WEXA_UPDATE_BASE, WEXA_UPDATE_PUBKEY) name a local home and the committed
test key; exits 77 (skipped) otherwise, or when a tool is missing.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_test as e  # noqa: E402

SKIP = 77
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "wexa-client", "tests", "data", "updates"))


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def offer(tree, base, package, sig):
    os.makedirs(os.path.join(tree, "stable"), exist_ok=True)
    os.makedirs(os.path.join(tree, "files"), exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, package), os.path.join(tree, "files", package))
    feed = {"version": "1.4.0", "notes": "Fixes.", "platforms": {"linux-x86_64": {
        "url": base + "/files/" + package, "signature": base64.b64encode(fixture(sig)).decode()}}}
    with open(os.path.join(tree, "stable", "latest.json"), "w") as f:
        json.dump(feed, f)


def run(wexa, home_bin, config, port, tmp, env_extra, body):
    server = subprocess.Popen([home_bin, "--port", str(port), "--config", config, "--in-memory"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    inst = None
    saved = dict(os.environ)
    try:
        if "serving at" not in server.stdout.readline():
            raise AssertionError("wexa-home did not start")
        os.environ.update(env_extra)
        inst = e.Instance("alice", wexa, "http://127.0.0.1:%d" % port, tmp)
        inst.start()
        e.sign_in(inst, "alice", "alice-demo")
        body(inst)
    except Exception:
        if inst:
            e.print_log_tail(inst)
        raise
    finally:
        os.environ.clear()
        os.environ.update(saved)
        if inst:
            inst.stop()
        server.terminate()
        server.wait(timeout=30)


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    wexa, home_bin, config = (os.path.abspath(p) for p in sys.argv[1:4])
    base, key = sys.argv[4], sys.argv[5]
    url = urllib.parse.urlparse(base)
    if key != base64.b64encode(fixture("test.pub")).decode() or url.hostname != "127.0.0.1" or not url.port:
        print("skipped: the build's update settings are not the local home and the test key")
        return SKIP
    missing = [t for t in ("Xvfb", "dbus-run-session", "WebKitWebDriver", "gnome-keyring-daemon")
               if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    tmp = tempfile.mkdtemp(prefix="wexa-update-e2e-")
    try:
        tree = os.path.join(tmp, "tree")
        with open(config) as f:
            c = json.load(f)
        c["updates"] = tree
        home_config = os.path.join(tmp, "home.json")
        with open(home_config, "w") as f:
            json.dump(c, f)
        appimage = os.path.join(tmp, "prefix", "WEXA.AppImage")
        marker = os.path.join(tmp, "marker")
        os.makedirs(os.path.dirname(appimage))
        with open(appimage, "w") as f:
            f.write("#!/bin/sh\necho old\n")
        os.chmod(appimage, 0o755)
        env = {"APPIMAGE": appimage, "WEXA_UPDATE_CHANNEL": "stable", "WEXA_TEST_MARKER": marker}

        offer(tree, base, "pkg-1.4.0.tar.gz", "tar-1.4.0.minisig")

        def restart(inst):
            e.wait_for("the badge", lambda: inst.visible("#upd-badge"), 60)
            inst.click("#btn-me")
            e.wait_for("the dialog", lambda: inst.js("return document.getElementById('dlg-me').open"))
            want = "Update ready: WEXA 1.4.0. Restart to finish, or it installs when you quit WEXA."
            if inst.text("#me-upd") != want:
                raise AssertionError("update line: %r" % inst.text("#me-upd"))
            try:
                inst.click("#me-upd-apply")
            except AssertionError:
                pass  # the window may go before the click is answered
            e.wait_for("the installed copy's marker", lambda: os.path.exists(marker), 60)
        run(wexa, home_bin, home_config, url.port, os.path.join(tmp, "one"), env, restart)

        with open(appimage, "w") as f:
            f.write("#!/bin/sh\necho old\n")
        before = hashlib.sha256(open(appimage, "rb").read()).hexdigest()
        offer(tree, base, "pkg-1.4.0.bin", "other-key-1.4.0.minisig")

        def refused(inst):
            want = ("Last check did not work: the update's signature did not verify. WEXA tries again in 6 "
                    "hours.")
            e.wait_for("the failed check", lambda: inst.text("#me-upd") == want, 60)
            inst.click("#btn-me")
            e.wait_for("the dialog", lambda: inst.js("return document.getElementById('dlg-me').open"))
            if not inst.js("return document.getElementById('me-upd').classList.contains('warn')"):
                raise AssertionError("the failed line is not in the warning colour")
        run(wexa, home_bin, home_config, url.port, os.path.join(tmp, "two"), env, refused)
        if hashlib.sha256(open(appimage, "rb").read()).hexdigest() != before:
            raise AssertionError("the installed copy changed")
        print("1 passed, 0 failed")
        return 0
    except Exception as err:  # noqa: BLE001 - reported as the failure
        print("FAIL self-update: %s" % err)
        print("0 passed, 1 failed")
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
