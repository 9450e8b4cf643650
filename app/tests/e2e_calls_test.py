#!/usr/bin/env python3
"""A real call window closed, reloaded and closed while recording, on a local wexa-home. bob calls
alice from their chat; his call window's browser is a stand-in that never shows the page, so only
alice's window can end the call. alice answers in a headless chromium window driven through
chromedriver; the conferencing server is a port that takes connections and never answers, so her
window stays connecting (its connect gives up after 15 s; each step below takes a few). Both programs
run with the windows' watchdog far beyond every bound of this test.

1. A reload of alice's window keeps the call past the bridge's grace; closing the window then ends
   the call at bob.
2. Closing alice's window while it records: her main window offers "The call window closed while
   recording. The recording is not saved yet." with Save… and Discard; saved through the portal, the
   file is the media her window sent, decrypted.

Usage: e2e_calls_test.py <wexa> <wexa-home> <home config> <artefact dir>. Exits 77 (skipped) as
e2e_test.py does, and when chromium or chromedriver is missing.
"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_test import LIMIT, SKIP, Instance, invoke_in, run_scenario, scenario, wait_for  # noqa: E402
from gui_test import Driver, free_port  # noqa: E402

WATCHDOG_MS = 600_000  # the windows' watchdog: beyond every wait here
GRACE = 3.0  # the bridge's room for a reload, in seconds
CALLS_HOST = "calls.wexa.example"  # the home names it; the call window's resolver maps it to Silent
LEFT_TEXT = "The call window closed while recording. The recording is not saved yet."


class Silent:
    """A conferencing server that takes connections and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def wrapper(inst, body):
    """Makes `inst`'s call-window browser the shell script `body`; it notes its arguments and its pid."""
    with open(os.path.join(inst.dir, "chromium"), "w") as f:
        f.write('#!/bin/sh\nlog=%s/argv.$$\nfor a; do printf "%%s\\n" "$a" >> "$log"; done\n'
                'echo $$ >> %s/pids\n%s\n' % (inst.browser_log, inst.dir, body))


def browser_pids(inst):
    try:
        with open(os.path.join(inst.dir, "pids")) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def end_browsers(inst):
    """Ends the call-window browsers `inst`'s program started (each notes its pid)."""
    for pid in browser_pids(inst):
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            signal.pidfd_send_signal(fd, signal.SIGTERM)
            # Readable once the browser has ended; a child of the program, so a zombie counts.
            select.select([fd], [], [], 20)
        except ProcessLookupError:
            pass
        finally:
            os.close(fd)
    try:
        os.remove(os.path.join(inst.dir, "pids"))
    except OSError:
        pass


class CallWindow:
    """alice's call window through chromedriver, attached to the browser's debugging port."""

    def __init__(self, debug_port):
        self.debug_port = debug_port
        self.port = free_port()
        self.proc = subprocess.Popen(["chromedriver", "--port=%d" % self.port], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.d = Driver(self.port)

        def up():
            try:
                return self.d.call("GET", "/status", timeout=5) is not None
            except OSError:
                return False
        wait_for("chromedriver", up)

    def attach(self):
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "debuggerAddress": "127.0.0.1:%d" % self.debug_port}}}}

        def attached():
            try:
                self.d.sid = self.d.call("POST", "/session", caps, timeout=LIMIT)["sessionId"]
                return True
            except (AssertionError, OSError):
                return False
        wait_for("alice's call window's browser", attached)

    def js(self, script, *args):
        return self.d.js(script, *args)

    def state(self):
        return self.js("return window.__wexaCalls ? window.__wexaCalls.state() : null")

    def close(self):
        """Closes the window's page, as its close button does."""
        self.d.s("DELETE", "/window")
        self.detach()

    def detach(self):
        if self.d.sid:
            try:
                self.d.call("DELETE", "/session/" + self.d.sid, timeout=20)
            except Exception:  # noqa: BLE001 - its browser may be gone
                pass
            self.d.sid = None

    def stop(self):
        self.detach()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def call_in(inst, call):
    """The state of `call` in `inst`'s client, or None."""
    got, err = invoke_in(inst, "calls", {})
    assert err is None, err
    return next((c["state"] for c in got if c.get("id") == call), None)


def ring_alice(a, b, win):
    """bob calls alice; she answers in her call window. Answers its page's call id."""
    b.click("#btn-call-video")
    wait_for("bob's call-window banner", lambda: b.visible("#call-external"))
    wait_for("the ring at alice", lambda: a.text("#call-incoming .call-inc-note") == "The call opens in its own window.")
    a.click("#inc-yes")
    wait_for("alice's call-window banner", lambda: a.visible("#call-external"))
    win.attach()

    def page_up():
        s = win.state()
        if s and s.get("lastError"):
            raise AssertionError("alice's call window: " + s["lastError"])
        return s if s and s.get("call") and s.get("state") == "active" else None
    return wait_for("alice's call window page", page_up)["call"]


def ended_at_bob(a, b, call, since):
    """bob's client ends `call` within the bound, far below the watchdog; answers the seconds it took."""
    wait_for("the end at bob", lambda: call_in(b, call) in ("ended", None))
    took = time.monotonic() - since
    wait_for("bob's banner gone", lambda: not b.visible("#call-external"))
    wait_for("alice's banner gone", lambda: not a.visible("#call-external"))
    assert took < WATCHDOG_MS / 1000, took
    return took


def reload_then_close(a, b, win, out):
    call = ring_alice(a, b, win)
    win.js("window.__before_reload = true")
    reloaded = time.monotonic()
    win.d.s("POST", "/refresh", {})

    def again():
        s = win.state()
        return s and s.get("call") == call and not win.js("return !!window.__before_reload")
    wait_for("alice's reloaded call window", again)
    # Past the grace the bridge gives a page that left, the call goes on at both ends.
    time.sleep(max(0.0, reloaded + GRACE + 1.5 - time.monotonic()))
    assert not win.state().get("lastError"), win.state()
    assert call_in(a, call) == "active" and call_in(b, call) == "active", (call_in(a, call), call_in(b, call))
    assert a.visible("#call-external") and b.visible("#call-external"), "a banner went with the reload"
    a.screenshot(os.path.join(out, "call-reloaded-alice.png"))

    closed = time.monotonic()
    win.close()
    took = ended_at_bob(a, b, call, closed)
    print("the call ended at bob %.1f s after alice's call window closed" % took, flush=True)
    b.screenshot(os.path.join(out, "call-closed-bob.png"))


# Notes each recording chunk the bridge took, in order. With no conferencing server no microphone
# joins the recording's mix: the recording still runs.
ACKED = """
window.__acked = [];
var send = window.fetch;
window.fetch = function (url, init) {
  var p = send.apply(this, arguments);
  if (String(url).indexOf('/rec/') >= 0 && init && init.body) {
    var copy = new Uint8Array(init.body.slice(0));
    p.then(function (r) { if (r.ok) window.__acked.push(copy); }, function () {});
  }
  return p;
};
"""
ACKED_BYTES = """
var s = '';
window.__acked.forEach(function (c) {
  for (var i = 0; i < c.length; i += 8192) s += String.fromCharCode.apply(null, c.subarray(i, i + 8192));
});
return btoa(s);
"""


def close_while_recording(a, b, win, out):
    call = ring_alice(a, b, win)
    win.js(ACKED)
    win.js("document.getElementById('call-rec').click()")
    wait_for("the recording question", lambda: win.js("var g = document.getElementById('call-rec-go'); "
                                                       "return !!g && g.getClientRects().length > 0"))
    win.js("document.getElementById('call-rec-go').click()")
    def chunks():
        n = win.js("return window.__acked ? window.__acked.length : 'none ' + location.href")
        if not isinstance(n, int):
            raise AssertionError("alice's call window lost its page: %r" % n)
        return n >= 2
    wait_for("two chunks at the bridge", chunks)
    sent = base64.b64decode(win.js(ACKED_BYTES))
    assert sent[:4] == b"\x1a\x45\xdf\xa3", sent[:16]  # WebM

    closed = time.monotonic()
    win.close()
    wait_for("the save offered at alice", lambda: a.text("#rec-note span") == LEFT_TEXT)
    assert (a.text("#rec-note-yes"), a.text("#rec-note-no")) == ("Save…", "Discard")
    a.screenshot(os.path.join(out, "call-rec-left-alice.png"))
    took = ended_at_bob(a, b, call, closed)
    print("the recorded call ended at bob %.1f s after alice's call window closed" % took, flush=True)

    saved = os.path.join(a.dir, "call recording.webm")
    with open(a.choose, "w") as f:
        json.dump({"save": saved}, f)
    a.click("#rec-note-yes")
    wait_for("the saved note at alice", lambda: (a.text("#rec-note span") or "").startswith(
        "The call window closed while recording. ") and a.text("#rec-note span") != LEFT_TEXT)
    with open(saved, "rb") as f:
        got = f.read()
    # The chunks still on their way as the window closed may have come too.
    assert got[:len(sent)] == sent, "the saved recording is not what the window sent (%d of %d bytes)" % (
        len(got), len(sent))
    print("the saved recording holds %d bytes, %d of them acknowledged before the close" % (len(got), len(sent)),
          flush=True)


def body(wexa, base, tmp, insts, out):
    silent = Silent()
    debug_port = free_port()
    a, b = Instance("alice", wexa, base, tmp), Instance("bob", wexa, base, tmp)
    insts.extend([a, b])
    for i in (a, b):
        i.args.append("--call-window-gone-ms=%d" % WATCHDOG_MS)
    wrapper(a, 'url=\nfor a; do case "$a" in --app=*) url="${a#--app=}";; esac; done\n'
               'exec chromium --headless=new --no-sandbox --disable-gpu --use-fake-ui-for-media-stream '
               '--use-fake-device-for-media-stream --remote-debugging-port=%d --ignore-certificate-errors '
               '"--host-resolver-rules=MAP %s 127.0.0.1:%d" "$@" "$url"' % (debug_port, CALLS_HOST, silent.port))
    wrapper(b, "exec sleep 900")
    win = CallWindow(debug_port)
    try:
        scenario(a, b, out)
        reload_then_close(a, b, win, out)
        end_browsers(a)
        close_while_recording(a, b, win, out)
    finally:
        win.stop()
        for i in (a, b):
            end_browsers(i)
        silent.close()


def home_config(demo, into, changes):
    """The demo home's configuration with `changes`, beside its files."""
    with open(demo) as f:
        config = json.load(f)
    config.update(changes)
    where = os.path.dirname(os.path.abspath(demo))
    for name in os.listdir(where):
        if name != os.path.basename(demo):
            os.symlink(os.path.join(where, name), os.path.join(into, name))
    path = os.path.join(into, "home.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return path


def main():
    missing = [t for t in ("chromium", "chromedriver") if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    argv = sys.argv[1:]
    configs = tempfile.mkdtemp(prefix="wexa-e2e-calls-")
    try:
        if len(argv) == 4:
            argv[2] = home_config(argv[2], configs, {"calls_url": "wss://%s" % CALLS_HOST})
        return run_scenario(argv, "e2e_calls_test.py", "a call window closed", body)
    finally:
        shutil.rmtree(configs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
