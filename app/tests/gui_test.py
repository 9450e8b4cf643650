#!/usr/bin/env python3
"""The real program under Xvfb in a private D-Bus session, driven through WebKitWebDriver.

Usage: gui_test.py <path to wexa> [<path to wexa_fake_portal>]. With the stand-in portal, the file
dialogs go through it (GTK_USE_PORTAL=1) and the take-in checks run too. Exits 77 (skipped) when Xvfb,
dbus-run-session or WebKitWebDriver is missing. Every wait polls with a generous limit; nothing is
retried.
"""
import base64
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

SKIP = 77
LIMIT = 60.0  # seconds for any single wait; sanitizer builds on a busy machine are slow
START_LIMIT = 180.0  # starting the program through the driver


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.sid = None

    def call(self, method, path, body=None, timeout=LIMIT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.sid, path), body)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args, limit=None):
        if limit is None:
            return self.s("POST", "/execute/async", {"script": script, "args": list(args)})
        # A long script (tens of MiB through the channel in a sanitized build) gets its own bound.
        self.s("POST", "/timeouts", {"script": int(limit * 1000)})
        try:
            return self.call("POST", "/session/%s/execute/async" % self.sid,
                             {"script": script, "args": list(args)}, timeout=limit + 10)
        finally:
            self.s("POST", "/timeouts", {"script": 30000})


def png_summary(png):
    """Width, height and the number of distinct pixel rows' byte patterns (a blank shot has one)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, depth, ctype = 8, b"", 0, 0, 0, 0
    while pos < len(png):
        n = int.from_bytes(png[pos:pos + 4], "big")
        kind = png[pos + 4:pos + 8]
        data = png[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height = int.from_bytes(data[0:4], "big"), int.from_bytes(data[4:8], "big")
            depth, ctype = data[8], data[9]
        elif kind == b"IDAT":
            idat += data
        pos += 12 + n
    raw = zlib.decompress(idat)
    bpp = {2: 3, 6: 4}[ctype] * depth // 8
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    colours = len({row[i:i + bpp] for row in rows[::8] for i in range(0, stride, bpp * 8)})
    return width, height, colours


def records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def recording_server():
    """A local HTTP server that answers 200 and records every path asked; serving until shut down."""
    hits = []

    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            hits.append(self.path)
            self.send_response(200)
            self.end_headers()

        def log_message(self, *a):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, hits


def find(path, pred):
    return next((r for r in records(path) if pred(r)), None)


class Checks:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print("ok   " + name, flush=True)
        except Exception as e:  # noqa: BLE001 - report every failing check
            self.failed.append(name)
            print("FAIL %s: %s" % (name, e), flush=True)


def start_portal(portal, tmp, env):
    """The stand-in desktop portal on this session bus; its dialogs answer from `choose`."""
    log, choose = os.path.join(tmp, "portal.jsonl"), os.path.join(tmp, "choose.json")
    proc = subprocess.Popen([portal, log, "--choose", choose], env=env)

    def owned():
        got = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.portal.Desktop"],
                             env=env, capture_output=True, text=True)
        return "boolean true" in got.stdout
    wait_for("the stand-in portal", owned)
    return proc, log, choose


def inner(wexa, portal):
    tmp = tempfile.mkdtemp(prefix="wexa-gui-")
    record = os.path.join(tmp, "record.jsonl")
    env = dict(os.environ)
    env.update({
        "WEXA_TEST_RECORD": record,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "HOME": tmp,
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    })
    env.pop("SPDLOG_LEVEL", None)
    portal_proc, portal_log, choose = None, None, None
    if portal:
        env["GTK_USE_PORTAL"] = "1"
        portal_proc, portal_log, choose = start_portal(portal, tmp, env)
    # A stand-in browser for the call window: only its name and its being there count here.
    browser = os.path.join(tmp, "bin", "chromium")
    os.makedirs(os.path.dirname(browser))
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(browser, 0o700)
    env["WEXA_CALL_BROWSER"] = browser

    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    display = xvfb.stdout.readline().decode().strip()
    if not display:
        print("Xvfb did not start")
        return 1
    env["DISPLAY"] = ":" + display
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    c = Checks()
    try:
        wait_for("WebKitWebDriver", lambda: _up(d))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": wexa, "args": ["--automation"]}}}}
        d.sid = d.call("POST", "/session", caps, timeout=START_LIMIT)["sessionId"]
        wait_for("the first screen", lambda: d.js("return document.body && document.body.dataset.ready") == "1",
                 START_LIMIT)
        run_checks(d, c, wexa, env, tmp, record)
        if portal:
            run_take_in_checks(d, c, wexa, env, tmp, portal_log, choose)
    finally:
        if d.sid:
            try:
                d.call("DELETE", "/session/" + d.sid)
            except Exception:  # noqa: BLE001 - shutting down
                pass
        driver_proc.terminate()
        driver_proc.wait(timeout=LIMIT)
        xvfb.terminate()
        xvfb.wait(timeout=LIMIT)
        if portal_proc:
            portal_proc.terminate()
            portal_proc.wait(timeout=LIMIT)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (c.passed, len(c.failed)))
    return 1 if c.failed else 0


def _up(d):
    try:
        return d.call("GET", "/status") is not None
    except Exception:  # noqa: BLE001 - not listening yet
        return False


def run_checks(d, c, wexa, env, tmp, record):
    def window_geometry():
        w = wait_for("the window record", lambda: find(record, lambda r: r["kind"] == "window"))
        assert w["title"] == "WEXA", w
        assert (w["width"], w["height"]) == (1040, 720), w
        assert w["min"] == [360, 520], w
        assert w["resizable"] and w["maximizable"] and w["decorated"], w
        sw, sh = w["screen"]
        assert abs(w["x"] - (sw - 1040) // 2) <= 1 and abs(w["y"] - (sh - 720) // 2) <= 1, "not centred: %s" % w
        assert w["background"] == [0.0, 0.0, 0.0, 1.0], w
    c.check("window opens centred at 1040x720, min 360x520, black", window_geometry)

    def screenshot():
        # WebKitWebDriver's own screenshot never answers under Xvfb here; the shell takes it natively.
        shot = wait_for("the screenshot", lambda: find(record, lambda r: r["kind"] == "screenshot"))
        assert shot["ok"], shot
        with open(shot["path"], "rb") as f:
            png = f.read()
        width, height, colours = png_summary(png)
        assert (width, height) == (1040, 720), (width, height)
        # Black background with the icon, wordmark and text: more than one colour.
        assert colours > 1, colours
        out = os.environ.get("WEXA_SCREENSHOT_DIR")
        if out:
            shutil.copy(shot["path"], os.path.join(out, "first-screen.png"))
    c.check("a screenshot of the first screen", screenshot)

    def page_from_assets():
        assert d.s("GET", "/url") == "wexa://localhost/index.html"
        assert d.s("GET", "/title") == "WEXA"
        # The policy comes only from the response header: the page carries no meta policy.
        assert d.js("return document.querySelectorAll('meta[http-equiv]').length") == 0
    c.check("index.html loads from the asset scheme", page_from_assets)

    def inline_and_eval_blocked():
        got = d.js("""
            var s = document.createElement('script');
            s.textContent = 'window.inlineRan = true;';
            document.head.appendChild(s);
            var evalRan;
            try { evalRan = eval('1') === 1; } catch (e) { evalRan = false; }
            var fnRan;
            try { fnRan = new Function('return 2')() === 2; } catch (e) { fnRan = false; }
            return [window.inlineRan === true, evalRan, fnRan, typeof qrcode];
        """)
        assert got == [False, False, False, "function"], got
    c.check("inline script and eval do not run, table scripts do (CSP header)", inline_and_eval_blocked)

    def prototype_frozen():
        got = d.js("""
            Object.prototype.x = 1;
            var api = window.__WEXA__;
            return [({}).x === undefined, Object.isFrozen(Object.prototype), Object.isFrozen(api),
                    typeof api.core.invoke, typeof api.event.listen, typeof api.dialog.message];
        """)
        assert got == [True, True, True, "function", "function", "function"], got
    c.check("prototype and global API frozen before page scripts", prototype_frozen)

    def command_round_trip():
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('ping', {n: 7, s: 'é'}).then(done, function (e) { done('error: ' + e); });
        """)
        assert got == {"pong": True, "echo": {"n": 7, "s": "é"}}, got
        err = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('no_such_command', {}).then(function () { done('resolved'); },
                                                                   function (e) { done(String(e)); });
        """)
        assert err == "unknown command: no_such_command", err
    c.check("a command reaches the native side and its answer returns", command_round_trip)

    def refused_builtin():
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('plugin:dialog|open', {}).then(function () { done('resolved'); },
                                                                       function (e) { done(String(e)); });
        """)
        assert got == "plugin:dialog|open not allowed", got
        version = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('plugin:app|version', {}).then(done, function (e) { done('error: ' + e); });
        """)
        assert version == "0.14.9", version
    c.check("built-in commands follow the permission table", refused_builtin)

    def body_caps_per_command():
        # Zero bytes as base64: "AAAA" per three, "AA==" for one more. Each body is built in the page
        # and goes through the real channel.
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            var invoke = window.__WEXA__.core.invoke;
            function text(p) { return p.then(function (v) { return v; }, function (e) { return "error: " + e; }); }
            function stage(groups, tail) {
                return text(invoke("attachment_stage_bytes", {name: "big.bin", mime: "", data: "AAAA".repeat(groups) + tail}));
            }
            var out = {};
            stage(10485760, "").then(function (info) {
                out.max = info;
                return text(invoke("attachment_staged_read", {token: info.token, offset: 31457279, len: 10}));
            }).then(function (tail) {
                out.tail = Array.from(new Uint8Array(tail));
                return text(invoke("attachment_unstage", {token: out.max.token}));
            }).then(function () {
                return stage(10485760, "AA==");
            }).then(function (v) {
                out.over = v;
                return stage(13981013, "AA==");
            }).then(function (v) {
                out.forty = v;
                return text(invoke("call_rec_chunk", new Uint8Array(8388609), {headers: {"x-rec-token": "t"}}));
            }).then(function (v) {
                out.chunk = v;
                return text(invoke("ping", {pad: "x".repeat(8388608)}));
            }).then(function (v) {
                out.other = v;
                done(out);
            }, function (e) { done({failed: String(e)}); });
        """, limit=START_LIMIT)
        paste = "error: paste a smaller file, or attach it with the file picker"
        body = "error: command body too large or unreadable"
        assert got.get("max", {}).get("size") == 31457280 and got["max"]["name"] == "big.bin", got.get("max", got)
        assert got["tail"] == [0], got["tail"]
        assert (got["over"], got["forty"]) == (paste, paste), (got["over"], got["forty"])
        assert (got["chunk"], got["other"]) == (body, body), (got["chunk"], got["other"])
    c.check("the body cap follows the command: a 30 MiB paste stages, larger ones get the paste text",
            body_caps_per_command)

    def event_reaches_page():
        d.js("window.__WEXA__.core.invoke('ping', {event: 'wexa://net', payload: 'online'});")
        wait_for("the event", lambda: d.js("var n = document.getElementById('net'); return [n.className, n.title]")
                 == ["dot on", "connected"])
    c.check("an event reaches the page", event_reaches_page)

    def calls_row_and_buttons():
        why = ("your distribution's WebKitGTK is built without WebRTC (true of Ubuntu 24.04, Debian 13 and "
               "Fedora 45; no package adds it)")
        want = "Calls open in their own window (chromium), because " + why + ". End to end encrypted as everywhere."
        wait_for("the Calls row", lambda: d.js("var e = document.getElementById('me-calls'); return e && e.textContent")
                 == want)
        head = d.js("return Array.prototype.map.call(document.querySelectorAll('#chat-head button'), "
                    "function (b) { return b.id; })")
        at = head.index("chat-info")
        assert head[at - 2:at + 1] == ["btn-call-voice", "btn-call-video", "chat-info"], head
        assert head.count("btn-call-voice") == 1 and head.count("btn-call-video") == 1, head
    c.check("with a browser the Calls row names it; the call buttons sit once before the details", calls_row_and_buttons)

    def fetch_blocked():
        srv, hits = recording_server()
        try:
            got = d.js_async("""
                var done = arguments[arguments.length - 1];
                fetch('http://127.0.0.1:' + arguments[0] + '/x').then(function () { done('fetched'); },
                                                                      function (e) { done('blocked'); });
            """, srv.server_address[1])
            assert got == "blocked", got
            assert hits == [], hits
        finally:
            srv.shutdown()
    c.check("fetch to another origin fails", fetch_blocked)

    def dialogs():
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            var t0 = Date.now();
            var r = alert('Hello from the page');
            var p = confirm('Sign out?');
            Promise.resolve(p).then(function (v) { done([r === undefined, p instanceof Promise, v]); });
        """)
        assert got == [True, True, True], got
        wait_for("the alert record", lambda: find(record, lambda r: r["kind"] == "dialog" and
                                                  r["message"] == "Hello from the page" and r["buttons"] == "Ok"))
        assert find(record, lambda r: r["kind"] == "dialog" and r["message"] == "Sign out?" and
                    r["buttons"] == "OkCancel")
    c.check("alert returns at once, confirm yields true for OK (native dialogs)", dialogs)

    def microphone_for_own_page():
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(function (s) {
                done([s.getAudioTracks().length, s.getVideoTracks().length]);
            }, function (e) { done(String(e)); });
        """)
        assert got == [1, 1], got
    c.check("microphone and camera allowed for the application's page", microphone_for_own_page)

    def second_start():
        sub = os.path.join(tmp, "elsewhere")
        os.makedirs(sub)
        p = subprocess.run([wexa, "rel.txt"], cwd=sub, env=env, timeout=LIMIT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert p.returncode == 0, p.returncode
        want = os.path.join(sub, "rel.txt")
        wait_for("the hand-over", lambda: find(record, lambda r: r["kind"] == "take" and r["paths"] == [want]))
        took = find(record, lambda r: r["kind"] == "take" and r["paths"] == [want])
        assert took["source"] == "open" and took["position"] is None, took
        present = find(record, lambda r: r["kind"] == "present")
        assert present and present["steps"] == ["unminimize", "show", "focus"], present
        first = find(record, lambda r: r["kind"] == "take")
        assert first == {"kind": "take", "paths": [], "source": "open", "position": None}, first
    c.check("a second start hands its file over and exits", second_start)

    def files_dropped():
        a = os.path.join(tmp, "drop one.txt")
        b = os.path.join(tmp, "dropé.png")
        for f in (a, b):
            with open(f, "w") as out:
                out.write("x")
        d.js("window.beforeDrop = true;")
        uris = [pathlib.Path(a).as_uri(), pathlib.Path(b).as_uri()]
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('test_drop', {uris: arguments[0], x: 100, y: 50})
                .then(done, function (e) { done('error: ' + e); });
        """, uris)
        assert got is True, got
        took = wait_for("the drop", lambda: find(record, lambda r: r["kind"] == "take" and r["source"] == "drop"))
        assert took == {"kind": "take", "paths": [a, b], "source": "drop", "position": [100, 50]}, took
        # Neither a navigation nor a reload: the same document is still there.
        assert d.s("GET", "/url") == "wexa://localhost/index.html"
        assert d.js("return window.beforeDrop === true") is True
    c.check("files dropped on the window reach the native side, not a navigation", files_dropped)

    def call_media_settings():
        got = wait_for("the media settings", lambda: find(record, lambda r: r["kind"] == "call_media"))
        assert got == {"kind": "call_media", "webrtc": True, "media_stream": True, "gesture": False}, got
    c.check("the main view's media settings let it carry calls", call_media_settings)

    def ringing_raises():
        d.js("window.beforeRaise = true;")
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__WEXA__.core.invoke('test_raise', {}).then(done, function (e) { done('error: ' + e); });
        """)
        assert got is True, got
        raised = wait_for("the raise", lambda: find(record, lambda r: r["kind"] == "raise"))
        assert raised == {"kind": "raise", "steps": ["unminimize", "show", "focus", "attention"],
                          "visible": True, "urgent": True}, raised
        assert d.js("return window.beforeRaise === true") is True
    c.check("a ringing call un-minimises, shows, focuses and asks for attention", ringing_raises)

    def no_file_navigation():
        d.js("location.href = 'file:///etc/hostname';")
        time.sleep(1.0)  # a refused navigation leaves no trace to wait for
        assert d.s("GET", "/url") == "wexa://localhost/index.html"
    c.check("file:// navigation is refused", no_file_navigation)

    def other_origins_stay_out():
        srv, hits = recording_server()
        try:
            page = "http://127.0.0.1:%d/page" % srv.server_address[1]
            for target in (page, "data:text/html,<p>x</p>"):
                d.js("location.href = arguments[0];", target)
            # A link the user clicks goes to the desktop's browser; the view stays where it is.
            d.js("""var a = document.createElement('a'); a.id = 'ext-link'; a.href = arguments[0];
                    a.textContent = 'elsewhere'; a.style = 'position:fixed;left:0;top:0;z-index:99999';
                    document.body.appendChild(a);""", page + "?clicked")
            e = d.s("POST", "/element", {"using": "css selector", "value": "#ext-link"})
            d.s("POST", "/element/%s/click" % list(e.values())[0], {})
            opened = wait_for("the link in the browser", lambda: find(record, lambda r: r["kind"] == "browser"))
            assert opened["uri"] == page + "?clicked", opened
            time.sleep(1.0)  # a refused navigation leaves no trace to wait for
            assert d.s("GET", "/url") == "wexa://localhost/index.html"
            assert hits == [], hits
            d.js("document.getElementById('ext-link').remove();")
        finally:
            srv.shutdown()
    c.check("the main view stays on its own origin; a clicked web link opens in the browser",
            other_origins_stay_out)


# What the page took with `share_pending`, in order (nulls included): the page's own handler takes
# each payload as it is announced, so the test watches the calls it makes.
WATCH_SHARES = """
    if (!window.__shares) {
        window.__shares = [];
        var real = window.invoke;
        window.invoke = function (cmd, args) {
            var p = real(cmd, args);
            if (cmd === 'share_pending') p.then(function (v) { window.__shares.push(v); }, function () {});
            return p;
        };
    }
"""


def call(d, cmd, args=None):
    """A command through the page's channel; raw byte answers come back as a list of numbers."""
    got = d.js_async("""
        var done = arguments[arguments.length - 1];
        window.__WEXA__.core.invoke(arguments[0], arguments[1] || {}).then(function (v) {
            if (v instanceof ArrayBuffer) v = Array.from(new Uint8Array(v));
            else if (v instanceof Uint8Array) v = Array.from(v);
            done({ok: v === undefined ? null : v});
        }, function (e) { done({error: String(e)}); });
    """, cmd, args)
    if "error" in got:
        raise AssertionError("%s: %s" % (cmd, got["error"]))
    return got["ok"]


def next_share(d, seen):
    """The next non-null payload the page took after the first `seen` calls."""
    def got():
        left = [v for v in d.js("return window.__shares")[seen:] if v is not None]
        return left[0] if left else None
    return wait_for("a share-in payload at the page", got)


def check_items(items, names, mime=None):
    assert [i["name"] for i in items] == names, [i["name"] for i in items]
    for i in items:
        assert len(i["token"]) == 32 and all(ch in "0123456789abcdef" for ch in i["token"]), i
        assert sorted(i) == ["mime", "name", "size", "token"], i
        if mime:
            assert i["mime"] == mime, i


def run_take_in_checks(d, c, wexa, env, tmp, portal_log, choose):
    d.js(WATCH_SHARES)

    def twelve_dropped():
        where = os.path.join(tmp, "twelve")
        os.makedirs(os.path.join(where, "a folder"))
        names = ["f%02d.txt" % i for i in range(1, 13)]
        for n in names:
            with open(os.path.join(where, n), "w") as out:
                out.write("" if n == "f03.txt" else "x")  # an empty file cannot be staged
        uris = [pathlib.Path(where, "a folder").as_uri()] + [pathlib.Path(where, n).as_uri() for n in names]
        seen = len(d.js("return window.__shares"))
        assert call(d, "test_drop", {"uris": uris, "x": 120, "y": 80}) is True
        got = next_share(d, seen)
        assert (got["text"], got["source"], got["at"]) == ("", "drop", [120, 80]), got
        check_items(got["items"], [n for n in names if n != "f03.txt"][:10], "text/plain")
        assert all(i["size"] == 1 for i in got["items"]), got["items"]
        assert call(d, "share_pending") is None, "the payload is answered once"
    c.check("twelve dropped files: the first ten stageable reach the page once, the folder is skipped",
            twelve_dropped)

    def clipboard():
        a, b = os.path.join(tmp, "clip one.txt"), os.path.join(tmp, "clip two.pdf")
        for f in (a, b):
            with open(f, "wb") as out:
                out.write(b"%PDF-1.4 x")
        gone = os.path.join(tmp, "not there.txt")

        def own(kind, text):
            p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", kind, "-i"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            p.stdin.write(text.encode())
            p.stdin.close()
            wait_for("the clipboard owner", lambda: subprocess.run(
                ["xclip", "-selection", "clipboard", "-o", "-t", kind], env=env, capture_output=True).stdout)
            return p
        owner = own("text/uri-list", "\r\n".join(pathlib.Path(f).as_uri() for f in (a, gone, b)) + "\r\n")
        try:
            seen = len(d.js("return window.__shares"))
            assert call(d, "clipboard_files") == 2
            got = next_share(d, seen)
            assert (got["source"], got["at"]) == ("paste", None), got
            check_items(got["items"], ["clip one.txt", "clip two.pdf"])
            assert [i["mime"] for i in got["items"]] == ["text/plain", "application/pdf"], got["items"]
        finally:
            owner.terminate()
            owner.wait(timeout=LIMIT)
        owner = own("UTF8_STRING", "just text")
        try:
            seen = len(d.js("return window.__shares"))
            assert call(d, "clipboard_files") == 0
            time.sleep(0.5)  # nothing announced leaves no trace to wait for
            assert [v for v in d.js("return window.__shares")[seen:] if v is not None] == []
        finally:
            owner.terminate()
            owner.wait(timeout=LIMIT)
    c.check("files copied in a file manager are taken in from the clipboard; text alone gives 0", clipboard)

    def pick_through_portal():
        picked = os.path.join(tmp, "picked.bin")
        data = bytes(range(256)) * 3
        with open(picked, "wb") as out:
            out.write(data)
        with open(choose, "w") as out:
            json.dump({"open": picked}, out)
        info = call(d, "attachment_pick")
        assert (info["name"], info["mime"], info["size"]) == ("picked.bin", "application/octet-stream", 768), info
        back = call(d, "attachment_staged_read", {"token": info["token"], "offset": 700, "len": 100})
        assert bytes(back) == data[700:], back
        asked = find(portal_log, lambda r: r["method"] == "FileChooser.OpenFile")
        assert asked and asked["parent"].startswith("x11:") and asked["answer"] == picked, asked
        call(d, "attachment_unstage", {"token": info["token"]})
        with open(choose, "w") as out:
            json.dump({"open": None}, out)
        assert call(d, "attachment_pick") is None, "a cancelled dialog answers null"
        assert len([r for r in records(portal_log) if r["method"] == "FileChooser.OpenFile"]) == 2
    c.check("the open-file dialog goes through the desktop portal; cancelled, it answers null",
            pick_through_portal)

    def second_start_shares():
        sub = os.path.join(tmp, "second")
        os.makedirs(sub)
        with open(os.path.join(sub, "photo.png"), "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
        seen = len(d.js("return window.__shares"))
        p = subprocess.run([wexa, "photo.png", "missing.png"], cwd=sub, env=env, timeout=LIMIT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert p.returncode == 0, p.returncode
        got = next_share(d, seen)
        assert (got["text"], got["source"], got["at"]) == ("", "open", None), got
        check_items(got["items"], ["photo.png"], "image/png")
        assert got["items"][0]["size"] == 8, got["items"]
    c.check("a second start's file reaches the page as an \"open\" share", second_start_shares)


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: gui_test.py <wexa> [<wexa_fake_portal>]")
        return 2
    wexa = os.path.abspath(sys.argv[1])
    portal = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if os.environ.get("WEXA_GUI_INNER") == "1":
        return inner(wexa, portal)
    missing = [t for t in ("Xvfb", "dbus-run-session", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    env = dict(os.environ, WEXA_GUI_INNER="1")
    return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
