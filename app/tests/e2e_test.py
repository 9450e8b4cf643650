#!/usr/bin/env python3
"""Real WEXA windows talk through a local wexa-home: alice starts a conversation with bob and
sends a text, bob sees it and answers, alice sees the answer; alice schedules a text that reaches bob
when its time comes, bob answers it in a thread pane, alice finds her first text by searching and sends
a GIF (those two where the program and the home offer them); they exchange files and decorations
(e2e_rich.py: on each bus the stand-in portal answers the file dialogs, and one clock file moves every
process's wall clock for the disappearing timer); alice calls bob in browser call windows behind the
loopback bridge, he answers, she hangs up; then a third window signs in as alice,
is linked to alice's first window by its QR text and takes part in the conversation. In workspace
mode they share the channel "ops" with a mention of bob, who mutes and stars it and allows alice as a
system (e2e_ws.py). Then alice turns backup on, her first window and its data are discarded, a new
window restores her with the typed phrase, bob's window re-adds her and her next text reaches him.

Usage: e2e_test.py <wexa> <wexa-home> <home config> <artefact dir>. Each instance has its own Xvfb
display, its own private D-Bus session with an unlocked keyring daemon, its
own XDG_DATA_HOME and its own WebKitWebDriver port. Screenshots of the sign-in screen, the
conversation list and the open conversation go to the artefact dir. Exits 77 (skipped) when a tool
is missing or when the program answers "not available in this build" for a command the test needs.
"""
import base64
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gui_test import Driver, free_port  # noqa: E402
import gui_test  # noqa: E402
import e2e_rich  # noqa: E402
import e2e_ws  # noqa: E402

SKIP = 77
LIMIT = 90.0  # sanitizer builds and a sync round or two
START_LIMIT = 180.0
NOT_BUILT = "not available in this build"
POLL_WAIT = 50  # seconds an idle inbox poll waits


class Skip(Exception):
    pass


T0 = time.monotonic()


def wait_for(what, fn, limit=LIMIT):
    """Polls until `fn` holds and logs when it did, so a slow step shows in the test's output."""
    v = gui_test.wait_for(what, fn, limit)
    print("[%6.1fs] %s" % (time.monotonic() - T0, what), flush=True)
    return v


class Instance:
    """One program: display, bus, data directory and driver of its own."""

    def __init__(self, name, wexa, base, tmp):
        self.name = name
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.record = os.path.join(self.dir, "record.jsonl")
        # The stand-in desktop portal answers this bus's file dialogs from `choose`.
        portal = os.path.join(os.path.dirname(wexa), "wexa_fake_portal")
        self.portal_log = os.path.join(self.dir, "portal.jsonl") if os.access(portal, os.X_OK) else None
        self.choose = os.path.join(self.dir, "choose.json")
        env = dict(os.environ)
        for k in ("SPDLOG_LEVEL", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        env["SPDLOG_LEVEL"] = "wexa_app_lib::session=info"  # the exit's last save says so
        # A sanitized build's leak scan at exit takes most of a second under load and counts in the
        # exit's time; nothing here reads its report (the unit tests check leaks).
        env["ASAN_OPTIONS"] = ":".join([o for o in [env.get("ASAN_OPTIONS", "")] if o] + ["detect_leaks=0"])
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")  # a sanitizer stop names its caller in the log
        env.update({
            "WEXA_TEST_RECORD": self.record,
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_RUNTIME_DIR": self.dir,
            "HOME": self.dir,
            "WEXA_API": base,
            "WEXA_HOME_WEXA_TEST": base,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEXA_TEST_CLOCK_FILE": clock_file(tmp),
        })
        if self.portal_log:
            env["GTK_USE_PORTAL"] = "1"
        # The call window's browser: a wrapper that notes its arguments and runs a headless chromium on
        # the entry URL (nothing here shows its window).
        self.browser_log = os.path.join(self.dir, "browser")
        os.makedirs(self.browser_log)
        wrapper = os.path.join(self.dir, "chromium")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nlog=%s/argv.$$\nurl=\n' % self.browser_log +
                    'for a; do printf "%s\\n" "$a" >> "$log"; case "$a" in --app=*) url="${a#--app=}";; esac; done\n'
                    'exec chromium --headless=new --no-sandbox --disable-gpu --use-fake-ui-for-media-stream '
                    '--use-fake-device-for-media-stream "$@" "$url"\n')
        os.chmod(wrapper, 0o700)
        env["WEXA_CALL_BROWSER"] = wrapper
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        display = self.xvfb.stdout.readline().decode().strip()
        if not display:
            raise AssertionError("Xvfb did not start")
        env["DISPLAY"] = ":" + display
        self.display = env["DISPLAY"]
        self.port = free_port()
        log = open(os.path.join(self.dir, "driver.log"), "w")
        # An unlocked keyring of its own, as on a desktop; nothing can wait for a prompt.
        cmd = ["dbus-run-session", "--", "sh", "-c",
               'printf testpass | gnome-keyring-daemon --unlock --components=secrets >/dev/null; ' +
               ('"$0" "$1" --choose "$2" & ' if self.portal_log else '') +
               'exec WebKitWebDriver --port=%d' % self.port, portal, self.portal_log or "", self.choose]
        self.driver_proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.d = Driver(self.port)
        self.wexa = wexa
        self.args = ["--automation"]  # the program's command line after its path

    def start(self):
        d = self.d
        wait_for("WebKitWebDriver of " + self.name, self.driver_up)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": self.wexa,
                                                                             "args": self.args}}}}
        d.sid = d.call("POST", "/session", caps, timeout=START_LIMIT)["sessionId"]
        wait_for("the first screen of " + self.name, lambda: d.js("return document.body.dataset.ready") == "1",
                 START_LIMIT)

    def driver_up(self):
        try:
            return self.d.call("GET", "/status", timeout=5) is not None
        except Exception:  # noqa: BLE001 - not listening yet
            return False

    def js(self, script, *args):
        return self.d.js(script, *args)

    def type_into(self, css, text):
        e = self.d.s("POST", "/element", {"using": "css selector", "value": css})
        eid = list(e.values())[0]
        self.d.s("POST", "/element/%s/clear" % eid, {})
        self.d.s("POST", "/element/%s/value" % eid, {"text": text})

    def click(self, css):
        # A list row can be drawn anew (a sync round refreshes the list) between finding and clicking it.
        end = time.monotonic() + LIMIT
        while True:
            try:
                e = self.d.s("POST", "/element", {"using": "css selector", "value": css})
                self.d.s("POST", "/element/%s/click" % list(e.values())[0], {})
                return
            except AssertionError as err:
                if "stale element" not in str(err) or time.monotonic() > end:
                    raise

    def text(self, css):
        return self.js("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def visible(self, css):
        return self.js("var e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;",
                       css)

    def not_built(self, css):
        t = self.text(css) or ""
        if NOT_BUILT in t:
            raise Skip("%s: %s" % (self.name, t))
        return t

    def screenshot(self, path):
        # The screen itself first: WebKitWebDriver's screenshot never answers under Xvfb here, and
        # each try would cost its whole time limit.
        png, why = None, ""
        if shutil.which("xwd"):
            try:
                png = xwd_png(self.display, self.window_rect())
            except Exception as e:  # noqa: BLE001 - a missing picture fails nothing
                why = "xwd: %s; " % e
        if not png:
            try:
                png = base64.b64decode(self.d.call("GET", "/session/%s/screenshot" % self.d.sid, timeout=10))
            except Exception as e:  # noqa: BLE001 - the driver's screenshot does not answer on every setup
                png, why = None, why + "driver: %s" % e
        if png:
            with open(path, "wb") as f:
                f.write(png)
        print("screenshot %s: %s" % (os.path.basename(path), "saved" if png else "not available: " + why), flush=True)

    def window_rect(self):
        """The main window's place on the screen, from the program's test record."""
        try:
            with open(self.record) as f:
                for line in f:
                    r = json.loads(line)
                    if r.get("kind") == "window":
                        return r["x"], r["y"], r["width"], r["height"]
        except (OSError, ValueError, KeyError):
            pass
        return None

    def stop(self):
        if self.d.sid:
            try:
                self.d.call("DELETE", "/session/" + self.d.sid, timeout=20)
            except Exception:  # noqa: BLE001 - shutting down
                pass
        try:
            os.killpg(self.driver_proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.driver_proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.driver_proc.pid, signal.SIGKILL)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=30)


def xwd_png(display, rect):
    """The screen through xwd, cut to `rect` (x, y, width, height) when given, as PNG (24- or 32-bit ZPixmap)."""
    import struct
    import zlib
    got = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, timeout=30)
    raw = got.stdout
    if len(raw) < 100:
        raise RuntimeError(got.stderr.decode(errors="replace").strip() or "no picture")
    h = struct.unpack(">25I", raw[:100])
    header_size, width, height = h[0], h[4], h[5]
    bpp, bytes_per_line, ncolors = h[11], h[12], h[19]
    if bpp not in (24, 32):
        raise RuntimeError("%d bits per pixel" % bpp)
    step = bpp // 8
    pix = raw[header_size + ncolors * 12:]
    x0, y0 = 0, 0
    if rect:
        x0, y0 = max(0, rect[0]), max(0, rect[1])
        width, height = min(rect[2], width - x0), min(rect[3], height - y0)
    rows = bytearray()
    for y in range(y0, y0 + height):
        line = pix[y * bytes_per_line + x0 * step:y * bytes_per_line + (x0 + width) * step]
        rows.append(0)
        for x in range(0, len(line), step):
            b, g, r = line[x], line[x + 1], line[x + 2]
            rows += bytes((r, g, b))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def clock_file(tmp):
    """The file whose millisecond offset moves the wall clock of the home and of every program."""
    return os.path.join(tmp, "clock-offset")


def sign_in(inst, user, password, join=False):
    """Signs in; a device without conversations is offered the join dialog, which is put off unless
    `join` is set."""
    inst.type_into("#si-user", user)
    inst.type_into("#si-pass", password)
    inst.click("#si-go")

    def done():
        if inst.visible("#main"):
            return True
        err = inst.not_built("#si-err")
        if err and inst.text("#si-go") == "Sign in":
            raise AssertionError("%s could not sign in: %s" % (inst.name, err))
        return False
    wait_for(inst.name + " signed in", done, LIMIT)
    wait_for("the join dialog of " + inst.name, lambda: inst.js("return document.getElementById('dlg-join').open"),
             LIMIT)
    assert inst.text("#jn-cancel") == "Not now", inst.text("#jn-cancel")
    if not join:
        inst.click("#jn-cancel")


def message_shown(inst, text):
    return inst.js("""var t = arguments[0];
        return Array.prototype.some.call(document.querySelectorAll('#msgs li .body'),
                                         function (b) { return b.textContent === t; });""", text)


def scenario(a, b, out):
    for i in (a, b):
        i.start()
        assert i.visible("#signin") and not i.visible("#main"), i.name + ": sign-in screen first"
    a.screenshot(os.path.join(out, "sign-in.png"))
    sign_in(a, "alice", "alice-demo")
    sign_in(b, "bob", "bob-demo")
    a.screenshot(os.path.join(out, "list-empty.png"))

    # alice starts the conversation and sends.
    a.click("#btn-new")
    a.click("#pm-msg")
    a.type_into("#nc-people", "bob")
    a.click("#nc-go")

    def started():
        a.not_built("#nc-err")
        err = a.text("#nc-err")
        if err:
            raise AssertionError("start_conversation: " + err)
        return a.js("return typeof current === 'string' && current.length > 0")
    wait_for("the new conversation", started, LIMIT)
    a.type_into("#msg", "Hello Bob, this is Alice.")
    a.click("#send")

    def sent():
        a.not_built("#msgs li.failed .note")
        failed = a.text("#msgs li.failed .note")
        if failed:
            raise AssertionError(failed)
        return message_shown(a, "Hello Bob, this is Alice.")
    wait_for("alice's message in her window", sent, LIMIT)

    # bob's sync round brings the conversation and the text.
    wait_for("the conversation in bob's list", lambda: b.js("return document.querySelectorAll('#convs li.conv[data-id]').length") >= 1,
             LIMIT)
    b.screenshot(os.path.join(out, "list.png"))
    b.click("#convs li.conv[data-id]")
    wait_for("alice's text at bob", lambda: message_shown(b, "Hello Bob, this is Alice."), LIMIT)
    assert b.text("#convs li.conv[data-id] .conv-sub") == "alice@wexa.test", b.text("#convs li.conv[data-id] .conv-sub")
    b.type_into("#msg", "Hi Alice! Got it.")
    b.click("#send")
    wait_for("bob's answer in his window", lambda: message_shown(b, "Hi Alice! Got it."), LIMIT)

    # alice has the chat open: the answer is appended by the message event.
    wait_for("bob's answer at alice", lambda: message_shown(a, "Hi Alice! Got it."), LIMIT)
    a.screenshot(os.path.join(out, "conversation.png"))
    b.screenshot(os.path.join(out, "conversation-bob.png"))


def invoke_in(inst, cmd, args):
    """The page's own command call: [result, null] or [null, error text]."""
    return inst.d.js_async("""var done = arguments[arguments.length - 1];
        window.__WEXA__.core.invoke(arguments[0], arguments[1]).then(function (r) { done([r, null]); },
                                                                      function (e) { done([null, String(e)]); });""",
                           cmd, args)


def in_list(inst, css, text):
    return inst.js("var t = arguments[1]; return Array.prototype.some.call(document.querySelectorAll(arguments[0]),"
                   " function (e) { return e.textContent === t; });", css, text)


def shortcut_find(inst):
    """Ctrl+Shift+F as real key input."""
    keys = [{"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "\ue008"},
            {"type": "keyDown", "value": "F"}, {"type": "keyUp", "value": "F"},
            {"type": "keyUp", "value": "\ue008"}, {"type": "keyUp", "value": "\ue009"}]
    inst.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": keys}]})
    inst.d.s("DELETE", "/actions")


def ws_mode(inst, on):
    """Workspace mode through the page's own preference save, as the This device switch does."""
    err = inst.d.js_async("""var done = arguments[arguments.length - 1];
        wsSave({enabled: arguments[0]}).then(function () { return refreshList(); })
          .then(function () { if (current) return openConv(current); })
          .then(function () { done(null); }, function (e) { done(String(e)); });""", on)
    assert err is None, "workspace mode: %s" % err


def later_scenario(a, b, out):
    """alice schedules a text 15 s ahead and sees it in the Later tab; it reaches bob in time with the
    scheduled id; bob answers it in a thread pane and alice's root counts the reply; alice finds her
    first text again by searching; then she sends a GIF from the picker."""
    for i in (a, b):
        ws_mode(i, True)
    text = "Scheduled hello from Alice."
    a.type_into("#msg", text)
    wait_for("alice's schedule button", lambda: a.visible("#sched-btn"), LIMIT)
    a.click("#sched-btn")
    wait_for("the schedule dialog", lambda: a.js("return document.getElementById('dlg-sched').open"), LIMIT)
    # A local time with seconds, which the input's step of 1 keeps.
    due = a.js("""var at = Date.now() + 15000, d = new Date(at);
        var p = function (n) { return String(n).padStart(2, '0'); };
        var box = document.getElementById('sc-at');
        box.step = 1;
        box.value = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) +
            ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
        return Math.floor(at / 1000) * 1000;""")
    a.click("#sch-go")

    def scheduled():
        err = a.not_built("#sch-err")
        if err:
            raise AssertionError("schedule_message: " + err)
        return not a.js("return document.getElementById('dlg-sched').open") and \
            a.js("return document.getElementById('msg').value") == ""
    wait_for("the text scheduled, the composer empty", scheduled, LIMIT)
    a.click("#ws-views")
    a.click("#vw-t-later")
    wait_for("sends … in alice's Later tab",
             lambda: (a.text("#vw-list .vw-row .vw-second") or "").startswith("sends "), LIMIT)
    a.screenshot(os.path.join(out, "later-scheduled.png"))
    got, err = invoke_in(a, "later_list", {})
    assert err is None, err
    sid = [s["id"] for s in got[1] if s["text"] == text][0]

    def at_bob():
        return message_shown(b, text) and int(time.time() * 1000)
    # Scheduling ends an inbox poll of alice's that would wait past the text's time.
    late = 20000
    seen = wait_for("the scheduled text at bob", at_bob, 15 + late / 1000)
    assert seen >= due, "shown %d ms before its time" % (due - seen)
    assert seen <= due + late, "shown %d ms after its time" % (seen - due)
    assert b.js("return !!document.querySelector('#msgs li[data-id=\"' + arguments[0] + '\"]')", sid), \
        "bob's copy carries the scheduled id"
    wait_for("sent in alice's Later tab", lambda: (a.text("#vw-list .vw-row .vw-second") or "").startswith("sent "),
             LIMIT)
    a.screenshot(os.path.join(out, "later-sent.png"))
    a.click("#vw-close")

    # bob answers it in a thread.
    b.js("""var li = document.querySelector('#msgs li[data-id="' + arguments[0] + '"]');
        li.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 300, clientY: 300}));
        Array.prototype.filter.call(document.querySelectorAll('#ctx .ctx-item'),
                                    function (x) { return x.textContent === 'Reply in thread'; })[0].click();""", sid)
    wait_for("bob's thread pane", lambda: b.visible("#thread") and b.visible("#th-msgs li.root"), LIMIT)
    reply = "Answered in the thread."
    b.type_into("#th-text", reply + "\ue007")
    wait_for("the reply in bob's pane", lambda: in_list(b, "#th-msgs li .body", reply), LIMIT)
    b.screenshot(os.path.join(out, "thread-bob.png"))
    root = '#msgs li[data-id="%s"] .ws-replies' % sid
    wait_for("1 reply on alice's root", lambda: a.text(root) == "1 reply", LIMIT)
    assert not a.js("""var t = arguments[0];
        return Array.prototype.some.call(document.querySelectorAll('#msgs li .body'),
                                         function (e) { return e.textContent === t && e.getClientRects().length > 0; });""",
                    reply), \
        "the reply shows in alice's main list"
    a.click(root)
    wait_for("the reply in alice's pane", lambda: in_list(a, "#th-msgs li .body", reply), LIMIT)
    a.screenshot(os.path.join(out, "thread-alice.png"))
    a.click("#th-close")
    b.click("#th-close")

    # alice leaves the chat and searches her first text.
    got, err = invoke_in(a, "search_messages", {"query": "this is", "conversation": None})
    if err and NOT_BUILT in err:
        print("search step not run: " + err, flush=True)
    else:
        a.js("closeChat();")
        shortcut_find(a)
        wait_for("the search tab", lambda: a.visible("#vw-search-box"), LIMIT)
        a.type_into("#vw-q", "this is")
        first = "Hello Bob, this is Alice."
        wait_for("alice's hit", lambda: in_list(a, "#vw-list .vw-first", first), LIMIT)
        a.screenshot(os.path.join(out, "search.png"))
        a.js("""var t = arguments[0]; Array.prototype.filter.call(document.querySelectorAll('#vw-list .vw-row'),
            function (r) { return r.querySelector('.vw-first').textContent === t; })[0].click();""", first)
        wait_for("the hit flashed in its conversation", lambda: a.js(
            "var f = document.querySelector('#msgs li.flash .body'); return !!f && f.textContent === arguments[0];",
            first), LIMIT)

    # alice sends a GIF from the picker.
    got, err = invoke_in(a, "gif_service", {})
    if err or not (got or {}).get("enabled"):
        print("GIF step not run: %s" % (err or "the home offers no GIF search"), flush=True)
    else:
        a.click("#emoji-btn")
        wait_for("the GIF tab", lambda: a.visible("#tab-gif"), LIMIT)
        a.click("#tab-gif")
        wait_for("GIFs in the grid", lambda: a.visible("#gif-grid .gif-cell"), LIMIT)
        a.screenshot(os.path.join(out, "gif-picker.png"))
        a.js("""window.__bars = [];
            window.__WEXA__.event.listen('wexa://transfer', function (e) {
              if (e.payload && String(e.payload.tag).indexOf('up-gif-') === 0) window.__bars.push(e.payload);
            });""")
        a.click("#gif-grid .gif-cell")
        wait_for("alice's GIF bubble", lambda: a.text("#msgs li .att-frame.gif .gif-badge") == "GIF", LIMIT)
        assert a.js("return window.__bars.some(function (t) { return t.total > 0 && t.done >= t.total; })"), \
            "the pending bar filled"
        wait_for("the GIF playing at bob", lambda: b.js(
            "var m = document.querySelector('#msgs li .att-frame.gif video, #msgs li .att-frame.gif img');"
            "return !!m && (m.tagName === 'VIDEO' ? m.readyState >= 2 : m.naturalWidth > 0);"), LIMIT)
        a.screenshot(os.path.join(out, "gif-alice.png"))
        b.screenshot(os.path.join(out, "gif-bob.png"))
    for i in (a, b):
        ws_mode(i, False)
def browser_runs(inst):
    """The argument lists the call window's browser was started with."""
    runs = []
    for name in sorted(os.listdir(inst.browser_log)):
        with open(os.path.join(inst.browser_log, name)) as f:
            runs.append(f.read().splitlines())
    return runs


def call_scenario(a, b, out):
    """alice starts a video call from the chat header: this engine has no WebRTC, so the call opens in
    a browser window behind the loopback bridge, started without the bridge's secret on its command
    line; bob's window rings with the note that the call opens in its own window, he answers in a
    window of his own, and alice's banner hangs up for both. No conferencing server is reachable here;
    the call windows keep trying to connect meanwhile."""
    if not shutil.which("chromium"):
        print("calls: skipped, chromium is not installed", flush=True)
        return
    a.click("#btn-call-video")

    def banner():
        t = a.text("#call-external-t") or ""
        return t.startswith("Video call with ") and t.endswith(" is open in its own window · end-to-end encrypted")
    wait_for("alice's call-window banner", banner, LIMIT)
    runs = wait_for("the call window's browser", lambda: browser_runs(a), LIMIT)
    args = runs[0]
    app = [x for x in args if x.startswith("--app=")]
    assert len(app) == 1 and args.index(app[0]) == 0, args
    url = app[0][len("--app="):]
    m = re.match(r"^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/ui/call\.html$", url)
    assert m, url
    assert args[1].startswith("--user-data-dir=" + a.dir) and args[1].endswith("/call-browser"), args
    assert args[2:] == ["--no-first-run", "--no-default-browser-check", "--disable-sync",
                        "--disable-features=Translate,MediaRouter", "--autoplay-policy=no-user-gesture-required",
                        "--window-size=1040,720", "--class=WEXA-call",
                        # The demo's conferencing server is on loopback.
                        "--allow-loopback-in-peer-connection"], args

    # The browser traded the ticket for the page: the ticket opens nothing any more.
    def ticket_spent():
        try:
            urllib.request.urlopen(url, timeout=5)
            return False
        except urllib.error.HTTPError as e:
            return e.code == 404
    wait_for("the spent ticket", ticket_spent, LIMIT)

    assert a.visible("#call-external"), "alice's banner is not shown"
    a.screenshot(os.path.join(out, "call-banner-alice.png"))
    # The window's connect keeps trying for a while before it gives up, so bob's ring is seen.
    wait_for("bob's ring", lambda: b.text("#call-incoming .call-inc-note") == "The call opens in its own window.",
             LIMIT)
    assert not b.js("return document.getElementById('inc-yes').disabled"), "Answer is disabled"
    b.screenshot(os.path.join(out, "call-ring-bob.png"))
    # bob answers in a window of his own; alice's banner hangs up and both banners go.
    b.click("#inc-yes")
    wait_for("bob's call-window banner", lambda: b.visible("#call-external"), LIMIT)
    wait_for("bob's call window's browser", lambda: browser_runs(b), LIMIT)
    assert not b.visible("#call-incoming"), "bob's ring stays"
    b.screenshot(os.path.join(out, "call-banner-bob.png"))
    a.click("#call-external-hang")
    wait_for("alice's banner gone", lambda: not a.visible("#call-external"), LIMIT)
    wait_for("bob's banner gone", lambda: not b.visible("#call-external"), LIMIT)
    for i in (a, b):
        wait_for("the call line in %s's chat" % i.name,
                 lambda: "Video call" in (i.js("return document.getElementById('msgs').textContent") or ""), LIMIT)
    a.screenshot(os.path.join(out, "call-ended-alice.png"))


def link_third(a, b, c, out):
    """Window 3 signs in as alice and links to window 1 by pasting its QR text; both show one code,
    and once confirmed window 3 has the conversation, its history and its new messages."""
    c.start()
    sign_in(c, "alice", "alice-demo", join=True)
    a.click("#btn-me")
    a.click("#me-link")

    def offered():
        err = a.not_built("#lk-err")
        if err:
            raise AssertionError("link_offer: " + err)
        return a.js("return document.getElementById('lk-text').value")
    qr = wait_for("the QR text in window 1", offered, LIMIT)
    a.screenshot(os.path.join(out, "link-qr.png"))
    c.type_into("#jn-text", qr)
    c.click("#jn-go")

    def joined():
        err = c.not_built("#jn-err")
        if err and not c.visible("#jn-wait"):
            raise AssertionError("link_accept: " + err)
        return c.visible("#jn-wait") and c.text("#jn-code")
    code = wait_for("the code in window 3", joined, LIMIT)
    shown = wait_for("the code in window 1", lambda: a.visible("#lk-request") and a.text("#lk-code"), LIMIT)
    assert shown == code, "codes differ: %r and %r" % (shown, code)
    a.screenshot(os.path.join(out, "link-code-1.png"))
    c.screenshot(os.path.join(out, "link-code-3.png"))
    a.click("#lk-match")
    wait_for("the link done in window 1", lambda: (a.text("#lk-status") or "").endswith(
        " is linked: it is in your conversations and has your recent messages."), LIMIT)
    wait_for("the import in window 3", lambda: re.match(
        r"Linked\. Imported 1 conversation and \d+ messages?\.$", c.text("#jn-status") or ""), LIMIT)
    a.screenshot(os.path.join(out, "link-done-1.png"))
    c.screenshot(os.path.join(out, "link-done-3.png"))
    a.click("#lk-done")
    c.click("#jn-cancel")

    wait_for("the conversation in window 3", lambda: c.js(
        "return document.querySelectorAll('#convs li.conv[data-id]').length") >= 1, LIMIT)
    c.click("#convs li.conv[data-id]")
    wait_for("the history in window 3", lambda: message_shown(c, "Hello Bob, this is Alice.") and
             message_shown(c, "Hi Alice! Got it."), LIMIT)
    c.type_into("#msg", "Alice here, on my new device.")
    c.click("#send")
    wait_for("the new device's text at bob", lambda: message_shown(b, "Alice here, on my new device."), LIMIT)
    wait_for("the new device's text in window 1", lambda: message_shown(a, "Alice here, on my new device."), LIMIT)
    b.type_into("#msg", "Welcome, new device.")
    b.click("#send")
    wait_for("bob's answer in window 1", lambda: message_shown(a, "Welcome, new device."), LIMIT)
    wait_for("bob's answer in window 3", lambda: message_shown(c, "Welcome, new device."), LIMIT)
    c.screenshot(os.path.join(out, "conversation-new-device.png"))


def backup_scenario(a, b, wexa, base, tmp):
    """alice turns backup on and passes the three-word check, loses her window and data, restores in a
    new one with the phrase typed, and once bob's window re-added her, her text reaches him."""
    a.click("#btn-me")
    a.click("#me-backup-open")
    wait_for("alice's backup dialog", lambda: a.visible("#bk-enable"), LIMIT)
    a.click("#bk-enable")
    words_js = "return Array.prototype.map.call(document.querySelectorAll('#bk-grid li'), function (l) { return l.textContent; })"
    wait_for("alice's recovery phrase", lambda: len(a.js(words_js) or []) == 24, LIMIT)
    words = a.js(words_js)
    a.click("#bk-wrote")
    for pos in a.js("return Array.prototype.map.call(document.querySelectorAll('#bk-ask input'), function (i) { return Number(i.dataset.pos); })"):
        a.type_into("#bk-ask input[data-pos='%d']" % pos, words[pos])
    a.click("#bk-check")
    wait_for("backup on at alice", lambda: a.visible("#bk-on") and (a.text("#bk-st") or "").startswith("On"), LIMIT)
    a.stop()
    shutil.rmtree(a.dir, ignore_errors=True)

    n = Instance("alice-new", wexa, base, tmp)
    try:
        n.start()
        sign_in(n, "alice", "alice-demo")
        n.js("var r = document.getElementById('jn-restore'); if (r && r.getClientRects().length) r.click(); else openRestore();")
        wait_for("the restore dialog", lambda: n.visible("#rs-text"), LIMIT)
        # The last word by its first four letters, completed from the suggestion (a word of four letters
        # or fewer is already whole).
        last = words[23]
        n.type_into("#rs-text", " ".join(words[:23]) + " " + (last[:4] if len(last) > 4 else last))
        pick = ("var w = arguments[0]; var b = Array.prototype.filter.call(document.querySelectorAll('#rs-sugg button'),"
                " function (x) { return x.textContent === w; }); if (b.length && arguments[1]) b[0].click(); return b.length;")
        if len(last) > 4:
            wait_for("word suggestions", lambda: n.js(pick, last, False) == 1, LIMIT)
            n.js(pick, last, True)
        n.click("#rs-go")
        wait_for("the restore summary", lambda: (n.text("#rs-summary") or "").startswith("Restored 2 conversations"), LIMIT)
        n.click("#rs-done")
        wait_for("the restored chat with bob in alice's list",
                 lambda: n.js("return convs.some(function (c) { return c.kind === 'direct'; });"), LIMIT)

        # Sends fail until bob's window has re-added this device; then the text reaches him.
        # To bob in their conversation (the other one restored is the channel of the workspace steps).
        send = """window.__sent = null;
                  var to = convs.filter(function (c) { return c.kind === 'direct'; })[0];
                  invoke('send_message', {conversation: to.id, text: 'Alice is back.'})
                  .then(function () { window.__sent = 'ok'; }, function (e) { window.__sent = String(e); });"""

        def readmitted():
            state = n.js("return window.__sent === undefined ? 'none' : window.__sent")
            if state == "ok":
                return True
            if state != "pending":
                n.js(send.replace("window.__sent = null;", "window.__sent = 'pending';"))
            time.sleep(2)
            return False
        wait_for("alice re-admitted by bob", readmitted, 3 * LIMIT)
        wait_for("alice's text after the restore at bob", lambda: message_shown(b, "Alice is back."), LIMIT)
    finally:
        n.stop()


def program_pid(inst):
    """The pid of the program of `inst` (not its web processes): the one running `wexa` with its record."""
    want = ("WEXA_TEST_RECORD=" + inst.record).encode()
    exe = os.path.realpath(inst.wexa)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % name) != exe:
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                if want in f.read().split(b"\0"):
                    return int(name)
        except OSError:
            continue
    return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def ends_within(pid, limit):
    """Whether the process ends within `limit` seconds, woken by its pidfd."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], limit)[0]) or not alive(pid)
    finally:
        os.close(fd)


def close_window(display, pid, title):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does, to the top-level windows of
    `pid` named `title` on `display`."""
    import ctypes
    x = ctypes.CDLL("libX11.so.6")
    ulong, vp = ctypes.c_ulong, ctypes.c_void_p
    x.XOpenDisplay.restype = vp
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ulong
    x.XDefaultRootWindow.argtypes = [vp]
    x.XInternAtom.restype = ulong
    x.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [vp, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong),
                             ctypes.POINTER(ctypes.POINTER(ulong)), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [vp, ulong, ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ulong,
                                     ctypes.POINTER(ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ulong),
                                     ctypes.POINTER(ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFetchName.argtypes = [vp, ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XSendEvent.argtypes = [vp, ulong, ctypes.c_int, ctypes.c_long, vp]
    x.XFlush.argtypes = [vp]
    x.XCloseDisplay.argtypes = [vp]
    x.XFree.argtypes = [vp]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ulong), ("send_event", ctypes.c_int), ("display", vp),
                    ("window", ulong), ("message_type", ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open display " + display)
    sent = 0
    try:
        wm_pid = x.XInternAtom(dpy, b"_NET_WM_PID", 0)
        protocols = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        root, parent, n = ulong(), ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ulong)()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(n))
        for i in range(n.value):
            w = children[i]
            kind, fmt, items, after, prop = ulong(), ctypes.c_int(), ulong(), ulong(), ctypes.c_void_p()
            x.XGetWindowProperty(dpy, w, wm_pid, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(fmt),
                                 ctypes.byref(items), ctypes.byref(after), ctypes.byref(prop))
            owner = ctypes.cast(prop, ctypes.POINTER(ctypes.c_long))[0] if prop and items.value else None
            if prop:
                x.XFree(prop)
            name = ctypes.c_char_p()
            x.XFetchName(dpy, w, ctypes.byref(name))
            named = name.value.decode(errors="replace") if name.value else ""
            if owner != pid or named != title:
                continue
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = w
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = delete
            ev.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
            sent += 1
        if children:
            x.XFree(children)
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)
    return sent


def window_records(inst):
    with open(inst.record) as f:
        return [r for r in (json.loads(line) for line in f) if r.get("kind") == "window"]


def exit_lines(inst):
    with open(os.path.join(inst.dir, "driver.log"), errors="replace") as f:
        return [line for line in f if "exit: " in line]


def close_and_start_again(a):
    """Closing the window of a signed-in program cuts its long poll, saves its state once more and ends
    the process within a second; a start right after opens a window of its own, still signed in."""
    pid = program_pid(a)
    assert pid, "no program of " + a.name
    title = window_records(a)[0]["title"]
    before = len(exit_lines(a))
    assert close_window(a.display, pid, title) == 1, "no window named %r of pid %d" % (title, pid)
    t = time.monotonic()
    ended = ends_within(pid, 10)
    took = time.monotonic() - t
    assert ended, "%s still runs 10 s after its window was closed" % a.name
    print("[%6.1fs] %s ended %.1f s after its window was closed" % (time.monotonic() - T0, a.name, took), flush=True)
    assert took <= 1.0, "%s took %.1f s to end after its window was closed" % (a.name, took)
    said = exit_lines(a)[before:]
    assert any("exit: state saved" in line for line in said), "no last save at exit: %r" % said
    windows = len(window_records(a))
    try:
        a.d.call("DELETE", "/session/" + a.d.sid, timeout=20)
    except Exception:  # noqa: BLE001 - the program it drove is gone
        pass
    a.d.sid = None
    a.start()
    again = program_pid(a)
    assert again and again != pid, (pid, again)
    wait_for("a window of its own", lambda: len(window_records(a)) > windows)
    wait_for(a.name + " signed in after the restart", lambda: a.visible("#main"), LIMIT)


def print_log_tail(inst, lines=40):
    """The end of a program's output: a sanitizer report or a crash of the window shows there."""
    try:
        with open(os.path.join(inst.dir, "driver.log"), errors="replace") as f:
            tail = [line.rstrip() for line in f if "dbus-daemon" not in line][-lines:]
    except OSError:
        return
    if tail:
        print("--- %s's program output (last %d lines)" % (inst.name, len(tail)))
        print("\n".join(tail), flush=True)


def run_scenario(argv, script, title, body):
    """Starts the home of `argv` (<wexa> <wexa-home> <home config> <artefact dir>), runs
    body(wexa, base, tmp, insts, out), where `insts` collects the instances it starts, and reports
    the result; a failure leaves each window's picture and output in the artefact dir."""
    if len(argv) != 4:
        print("usage: %s <wexa> <wexa-home> <home config> <artefact dir>" % script)
        return 2
    wexa, home_bin, config, out = (os.path.abspath(p) for p in argv)
    missing = [t for t in ("Xvfb", "dbus-run-session", "WebKitWebDriver", "gnome-keyring-daemon")
               if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="wexa-e2e-")
    with open(clock_file(tmp), "w") as f:
        f.write("0\n")
    server = subprocess.Popen([home_bin, "--port", "0", "--config", config, "--in-memory"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, WEXA_TEST_CLOCK_FILE=clock_file(tmp)))
    insts = []
    code = 0
    try:
        base = None
        end = time.monotonic() + LIMIT
        while base is None and time.monotonic() < end:
            line = server.stdout.readline()
            if not line:
                break
            if "serving at" in line:
                base = line.strip().rsplit(" ", 1)[-1]
        if not base:
            print("wexa-home did not start")
            return 1
        body(wexa, base, tmp, insts, out)
        print("1 passed, 0 failed")
    except Skip as s:
        print("skipped: the program answers \"%s\": %s" % (NOT_BUILT, s))
        code = SKIP
    except Exception as e:  # noqa: BLE001 - report the failure with what the pages showed
        print("FAIL %s: %s" % (title, e))
        for i in insts:
            try:
                i.screenshot(os.path.join(out, "failure-%s.png" % i.name))
                print("%s: si-err=%r nc-err=%r" % (i.name, i.text("#si-err"), i.text("#nc-err")))
            except Exception:  # noqa: BLE001 - the window may be gone
                pass
            print_log_tail(i)
        print("0 passed, 1 failed")
        code = 1
    finally:
        for i in insts:
            i.stop()
            # The program's own output (stdout/stderr of the browser and web processes) beside the pictures.
            try:
                shutil.copy(os.path.join(i.dir, "driver.log"), os.path.join(out, "%s.log" % i.name))
            except OSError:
                pass
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    return code


def main():
    def body(wexa, base, tmp, insts, out):
        insts.extend([Instance("alice", wexa, base, tmp), Instance("bob", wexa, base, tmp)])
        scenario(insts[0], insts[1], out)
        later_scenario(insts[0], insts[1], out)
        e2e_rich.rich_scenario(insts[0], insts[1], out, clock_file(tmp), sys.modules[__name__])
        call_scenario(insts[0], insts[1], out)
        insts.append(Instance("alice-2", wexa, base, tmp))
        link_third(insts[0], insts[1], insts[2], out)
        close_and_start_again(insts[0])
        e2e_ws.ws_scenario(insts[0], insts[1], out, sys.modules[__name__])
        backup_scenario(insts[0], insts[1], wexa, base, tmp)
    return run_scenario(sys.argv[1:], "e2e_test.py", "two windows talk", body)


if __name__ == "__main__":
    sys.exit(main())
