#!/usr/bin/env python3
"""The page's scripts in WebKit's MiniBrowser against a fake of the native command channel.

Usage: web_test.py [test name ...]. The page (app/web) is served from 127.0.0.1 with the window's
content-security policy and tests/web/fake.js + tests/web/cases.js put in front of its scripts; each
case runs on a freshly loaded page through WebKitWebDriver. A few cases here use real key input or
read the screen (xwd), with only the fonts installed on this machine. Exits 77 (skipped) when Xvfb,
WebKitWebDriver or MiniBrowser is missing.
"""
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import Driver, free_port  # noqa: E402
from e2e_test import xwd_png  # noqa: E402

SKIP = 77
LIMIT = 60.0
HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.normpath(os.path.join(HERE, "..", "web"))
FAKES = os.path.join(HERE, "web")
# The mirrored workspace rules, one table that a native test checks against the rules themselves.
RULES = os.path.normpath(os.path.join(HERE, "..", "..", "wexa-client", "tests", "data", "team_rules.json"))
# The window's policy, with connect-src narrowed to the page's own origin.
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
       "media-src 'self' blob: mediastream:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-src 'none'")
PINS = os.path.normpath(os.path.join(HERE, "..", "vendor-pins.txt"))
MODULES = os.path.join(WEB, "node_modules")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css",
         ".svg": "image/svg+xml", ".woff2": "font/woff2",
         ".json": "application/json", ".mp4": "video/mp4"}


def minibrowser():
    for p in sorted(glob.glob("/usr/lib/*/webkit2gtk-4.*/MiniBrowser")) + ["/usr/bin/MiniBrowser"]:
        if os.access(p, os.X_OK):
            return p
    return None


_pins = {}


def pinned():
    """Asset keys of the pinned library copies and fonts, as the build's table maps them."""
    if not _pins and os.path.exists(PINS):
        with open(PINS) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and not line.startswith("#"):
                    _pins[parts[1]] = os.path.join(MODULES, parts[2])
    return _pins


# The call window's page against a stand-in of the application's loopback bridge under "/B": its
# commands answer from ANSWERS (a test may replace one through /__bridge/answer), its event feed
# serves what a test pushes through /__bridge/push, and /__bridge/log lists the requests seen.
CALL_CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "media-src 'self' blob: mediastream:; worker-src 'self' blob:; connect-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'")
KEYS = {"epoch": 3, "send_index": 3, "verify": "1234 5678",
        "keys": [{"pid": "own", "index": 3, "key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                 {"pid": "p1", "index": 3, "key": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
                 {"pid": "own", "index": 2, "key": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="}]}


def join_for(call):
    return {"call": {"id": call, "conversation": "c1", "title": "Trip", "video": True, "group": True,
                     "state": "outgoing", "reason": None, "initiator": "alice@wexa.test/desk",
                     "participants": [{"pid": "own", "device": "alice@wexa.test/desk", "account": "alice@wexa.test",
                                       "rec_notice": True},
                                      {"pid": "p1", "device": "bob@wexa.test/phone", "account": "bob@wexa.test",
                                       "rec_notice": True}],
                     "ring_until": 0, "connected_at": 0, "recording": []},
            "url": "wss://calls.test", "token": "tok", "pid": "own", "keys": KEYS}


class FakeBridge:
    def __init__(self):
        self.cv = threading.Condition()
        self.reset()

    def reset(self, case=""):
        with self.cv:
            self.log, self.events, self.answers, self.fail_polls = [], [], {}, 0
            self.case = case

    def answer(self, name, body):
        with self.cv:
            if name in self.answers:
                return self.answers[name]
        if name == "call_window_join":
            call = json.loads(body or "{}").get("call", "")
            if call in ("window_join_fails", "window_shim_commands_and_poll"):
                return 500, "no such call window"
            join = join_for(call)
            if call == "window_real_library":
                join["url"] = "ws://127.0.0.1:%d" % CLOSED_PORT
            return 200, json.dumps(join)
        if name == "call_window_alert" and self.case == "window_no_e2ee":
            return 500, "the main window is gone"
        if name == "call_keys":
            return 200, json.dumps(KEYS)
        if name == "call_hangup":
            return 200, "[]"
        if name == "fail_me":
            return 500, "it failed"
        if name == "echo":
            return 200, body
        return 200, "null"

    def poll(self, since, call=""):
        with self.cv:
            # A poll still in flight from an earlier case's page names that case: it is not this page's.
            if call != self.case and call in WINDOW_CASES + ["window_real_library"]:
                return 200, json.dumps({"events": [], "next": since})
            self.log.append({"path": "events", "since": since, "call": call, "at": time.monotonic()})
            if self.fail_polls:
                self.fail_polls -= 1
                self.log[-1]["failed"] = True
                return 500, "down"
            self.cv.wait_for(lambda: len(self.events) > since, timeout=0.3)
            return 200, json.dumps({"events": self.events[since:], "next": len(self.events)})


bridge = FakeBridge()
CLOSED_PORT = 9  # set to a port nothing listens on when the server starts


class Page(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body, ctype="text/plain", csp=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if csp:
            self.send_header("Content-Security-Policy", csp)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):  # noqa: N802
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8", "replace")
        if self.path.startswith("/B/invoke/"):
            name = self.path[len("/B/invoke/"):]
            with bridge.cv:
                bridge.log.append({"path": "invoke/" + name, "body": body,
                                   "type": self.headers.get("Content-Type")})
            status, out = bridge.answer(name, body)
            self.reply(status, out, "application/json" if status == 200 else "text/plain")
        elif self.path.startswith("/B/rec/"):
            with bridge.cv:
                bridge.log.append({"path": self.path[3:], "size": len(body)})
            self.reply(200, "null", "application/json")
        elif self.path == "/__bridge/push":
            item = json.loads(body)
            with bridge.cv:
                if item.get("fail"):
                    bridge.fail_polls += 1
                else:
                    bridge.events.extend(item.get("events", []))
                bridge.cv.notify_all()
            self.reply(200, "null", "application/json")
        elif self.path == "/__bridge/answer":
            item = json.loads(body)
            with bridge.cv:
                bridge.answers[item["name"]] = (item["status"], item["body"])
            self.reply(200, "null", "application/json")
        else:
            self.reply(404, "not found")

    def call_window(self, path):
        if path == "/B/events":
            query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
            since = int(query.get("since", ["0"])[0])
            status, out = bridge.poll(since, query.get("call", [""])[0])
            return self.reply(status, out, "application/json" if status == 200 else "text/plain")
        rest = path[len("/B/ui"):]
        real = "lib=real" in self.headers.get("Referer", "") or "lib=real" in self.path
        if rest == "/vendor/livekit/livekit-client.umd.js" and not real:
            file = os.path.join(FAKES, "livekit_stub.js")
        elif rest in pinned():
            file = pinned()[rest]
        else:
            file = os.path.normpath(os.path.join(WEB, rest.lstrip("/")))
        if not file.startswith((WEB + os.sep, FAKES + os.sep, MODULES + os.sep)) or not os.path.isfile(file):
            return self.reply(404, "not found")
        with open(file, "rb") as f:
            body = f.read()
        if rest == "/call.html":
            body = body.replace(b'<script src="call-host.js"></script>',
                                b'<script src="/__test/call_window_cases.js"></script>\n'
                                b'<script src="call-host.js"></script>', 1)
        self.reply(200, body, TYPES.get(os.path.splitext(file)[1], "application/octet-stream"), CALL_CSP)

    def do_GET(self):  # noqa: N802
        path = self.path.split("?", 1)[0]
        if path.startswith("/B/"):
            return self.call_window(path)
        if path == "/__bridge/log":
            with bridge.cv:
                return self.reply(200, json.dumps(bridge.log), "application/json")
        if path == "/":
            path = "/index.html"
        if path == "/__test/team_rules.json":
            file = RULES
        elif path.startswith("/__test/"):
            file = os.path.join(FAKES, path[len("/__test/"):])
        elif path in pinned():
            file = pinned()[path]
        else:
            file = os.path.normpath(os.path.join(WEB, path.lstrip("/")))
            if not file.startswith(WEB + os.sep) or "/node_modules/" in file:
                file = ""
        if not file or not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        if path == "/index.html":
            body = body.replace(b"<head>", b'<head>\n<script src="/__test/fake.js"></script>'
                                b'\n<script src="/__test/cases.js"></script>'
                                b'\n<script src="/__test/backup_cases.js"></script>'
                                b'\n<script src="/__test/rich_cases.js"></script>'
                                b'\n<script src="/__test/teams_cases.js"></script>'
                                b'\n<script src="/__test/find_cases.js"></script>'
                                b'\n<script src="/__test/notes_cases.js"></script>'
                                b'\n<script src="/__test/calls_rec_cases.js"></script>'
                                b'\n<script src="/__test/calls_cases.js"></script>'
                                b'\n<script src="/__test/ws_cases.js"></script>'
                                b'\n<script src="/__test/people_cases.js"></script>'
                                b'\n<script src="/__test/console_cases.js"></script>', 1)
        self.send_response(200)
        self.send_header("Content-Type", TYPES.get(os.path.splitext(file)[1], "application/octet-stream"))
        self.send_header("Content-Security-Policy", CSP)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


def wait_for(what, fn, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        try:
            v = fn()
        except Exception:  # noqa: BLE001 - not there yet
            v = None
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def load(d, page_url, width=1040, height=720):
    d.s("POST", "/window/rect", {"width": width, "height": height})
    d.s("POST", "/url", {"url": page_url})
    wait_for("the test page", lambda: d.js("return !!(window.__cases && window.__fake)"))


def run_case(d, name, registry="__cases"):
    got = d.js_async("""
        var done = arguments[arguments.length - 1];
        var cases = window[arguments[1]];
        Promise.resolve().then(function () { return cases[arguments[0]](); }.bind(null, arguments[0]))
            .then(function () { done("ok"); },
                  function (e) { done("FAIL " + (e && e.stack ? e.message + "\\n" + e.stack : String(e))); });
    """, name, registry)
    if got != "ok":
        raise AssertionError(got)


def kept_across_reload(d, page_url):
    """What the page showed and nobody answered is shown again by the page that a reload brings."""
    load(d, page_url)
    run_case(d, "kept_before_reload", "__reloadCases")
    load(d, page_url + ("&" if "?" in page_url else "?") + "keep")
    run_case(d, "kept_after_reload", "__reloadCases")


def trail(d):
    try:
        return " (last checks: %s)" % d.js("return window.__fake.log.slice(-4)")
    except Exception:  # noqa: BLE001 - the page may be gone
        return ""


def typed_label(d, page_url):
    """Typing 30 characters into the device name keeps 24 (real key input through the driver)."""
    load(d, page_url)
    d.js("__fake.on('status', {signed_in: false, version: '0.14.9', api: 'http://h'});")
    wait_for("the sign-in screen", lambda: d.js("return document.body.dataset.ready") == "1")
    assert d.js("return document.getElementById('si-label').value") == "desktop"
    e = d.s("POST", "/element", {"using": "css selector", "value": "#si-label"})
    eid = list(e.values())[0]
    d.s("POST", "/element/%s/clear" % eid, {})
    d.s("POST", "/element/%s/value" % eid, {"text": "abcdefghij" * 3})
    v = d.js("return document.getElementById('si-label').value")
    assert v == "abcdefghij" * 2 + "abcd", v


def narrow_layout(d, page_url):
    """At 720 px or less one pane shows: the list, or the chat once a conversation is open."""
    load(d, page_url, width=700)
    width = d.js("return window.innerWidth")
    assert width <= 720, "window stayed %s px wide" % width
    run_case(d, "narrow_layout")
    load(d, page_url, width=1040)
    assert d.js("return window.innerWidth") > 720
    run_case(d, "wide_layout")


def thread_layout(d, page_url):
    """The thread pane's columns at 1280 and 1000 px, and the pane over the whole window at 700 px."""
    for width in (1280, 1000, 700):
        load(d, page_url, width=width)
        run_case(d, "thread_layout")


def signed_in(d, page_url):
    load(d, page_url)
    d.js_async("var done = arguments[arguments.length - 1]; __caseHelpers.signedIn([]).then(function () { done(1); });")


def element(d, css):
    return list(d.s("POST", "/element", {"using": "css selector", "value": css}).values())[0]


def enter_submits_new(d, page_url):
    """Enter in either field of the New conversation dialog starts it (real key input)."""
    signed_in(d, page_url)
    d.js("__fake.fail('start_conversation', 'not on WEXA yet (or out of keys): bob@wexa.test');"
         "document.getElementById('btn-new').click(); document.getElementById('pm-msg').click();")
    d.s("POST", "/element/%s/value" % element(d, "#nc-people"), {"text": "bob\ue007"})
    wait_for("the first start", lambda: d.js("return __fake.named('start_conversation').length") == 1)
    wait_for("its error", lambda: d.js("return document.getElementById('nc-err').textContent"))
    d.s("POST", "/element/%s/value" % element(d, "#nc-title"), {"text": "Trip\ue007"})
    wait_for("the second start", lambda: d.js("return __fake.named('start_conversation').length") == 2)
    got = d.js("return __fake.named('start_conversation').map(function (c) { return c.args; })")
    want = [{"accounts": ["bob@wexa.test"], "title": ""}, {"accounts": ["bob@wexa.test"], "title": "Trip"}]
    assert got == want, got
    assert d.js("return document.getElementById('dlg-new').open"), "the dialog stays open on an error"


def rgb_rows(png):
    """Rows of (r, g, b) of a PNG as xwd_png writes it (8-bit RGB, no filter)."""
    import struct
    import zlib
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(png):
        n, kind = struct.unpack(">I4s", png[pos:pos + 8])
        if kind == b"IHDR":
            width, height = struct.unpack(">II", png[pos + 8:pos + 16])
        elif kind == b"IDAT":
            idat += png[pos + 8:pos + 8 + n]
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    return [[tuple(raw[y * stride + 1 + 3 * x:y * stride + 4 + 3 * x]) for x in range(width)] for y in range(height)]


def plus_shape(rows, bright=90):
    """Why the light pixels do not form a plus (a bar across and a bar down the middle, empty
    corners), or None when they do. A missing glyph's box, nothing, or a filled block fails."""
    lit = {(x, y) for y, row in enumerate(rows) for x, p in enumerate(row) if max(p) > bright}
    if len(lit) < 8:
        return "only %d light pixels" % len(lit)
    xs, ys = [p[0] for p in lit], [p[1] for p in lit]
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    w, h = x1 - x0 + 1, y1 - y0 + 1
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    across = sum(1 for x in range(x0, x1 + 1) if any((x, cy + k) in lit for k in (-1, 0, 1)))
    down = sum(1 for y in range(y0, y1 + 1) if any((cx + k, y) in lit for k in (-1, 0, 1)))
    corners = [(x, y) for x in (x0, x0 + 1, x1 - 1, x1) for y in (y0, y0 + 1, y1 - 1, y1) if (x, y) in lit]
    if w < 6 or h < 6:
        return "light area only %dx%d" % (w, h)
    if across < 0.8 * w or down < 0.8 * h:
        return "no bars through the middle (%d of %d across, %d of %d down)" % (across, w, down, h)
    if corners:
        return "corners lit: %s" % corners[:4]
    return None


def plus_drawn(d, page_url):
    """On the screen, the list's ＋ control and the plus in the empty list's hint are drawn plus signs
    with only the fonts of this machine."""
    signed_in(d, page_url)
    # The hint reflows when the page's own font arrives: measure after that, and on every try.
    d.js_async("var done = arguments[arguments.length - 1]; document.fonts.ready.then(function () { done(1); });")
    measure = """
        var out = {};
        var view = [window.screenX + window.outerWidth - window.innerWidth,
                    window.screenY + window.outerHeight - window.innerHeight];
        [["button", "#btn-new", 3], ["hint", "#convs li.empty svg", -1]].forEach(function (w) {
          var r = document.querySelector(w[1]).getBoundingClientRect();
          out[w[0]] = [Math.ceil(view[0] + r.left + w[2]), Math.ceil(view[1] + r.top + w[2]),
                       Math.floor(r.width - 2 * w[2]), Math.floor(r.height - 2 * w[2])];
        });
        return out;
    """
    why = {}

    def drawn():
        for name, rect in sorted(d.js(measure).items()):
            png = xwd_png(display, rect)
            why[name] = plus_shape(rgb_rows(png))
            if why[name]:
                with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "wexa-web-%s.png" % name), "wb") as f:
                    f.write(png)
                return False
        return True
    try:
        wait_for("the drawn plus", drawn, limit=10)
    except AssertionError:
        raise AssertionError("not a drawn plus: %s (crops in $TMPDIR/wexa-web-*.png)" % why)


display = None

# Cases of the call window page (tests/web/call_window_cases.js); each runs on a page whose fragment
# (the call id) is the case's name, against the fake bridge.
WINDOW_CASES = ["window_shim_commands_and_poll", "window_join_fails", "window_connect_keys_tiles_and_leave",
                "window_full", "window_full_words_only", "window_closed_port", "window_server_refuses",
                "window_no_e2ee", "window_no_mic",
                "window_mic_refused", "window_keys_fail", "window_quality_cycle", "window_pagehide_keeps_the_call"]


def window_case(name, real=False):
    def run(d, page_url):
        # The last case's page stops polling before the log starts afresh.
        d.s("POST", "/url", {"url": "about:blank"})
        bridge.reset(name)
        origin = page_url.rsplit("/", 1)[0]
        d.s("POST", "/window/rect", {"width": 1040, "height": 720})
        # A query of its own makes each case a fresh page, not a new fragment of the last one.
        d.s("POST", "/url", {"url": origin + "/B/ui/call.html?case=" + name + ("&lib=real" if real else "") + "#" + name})
        wait_for("the call window page", lambda: d.js("return !!window.__cases"))
        got = d.js_async("""
            var done = arguments[arguments.length - 1];
            window.__cases[arguments[0]]().then(function () { done("ok"); },
                function (e) { done("FAIL " + (e && e.stack ? e.message + "\\n" + e.stack : String(e))); });
        """, name)
        if got != "ok":
            raise AssertionError(got)
    return run


def end_driver(d, proc):
    """Ends the driver's session, then the driver."""
    if d.sid:
        try:
            d.call("DELETE", "/session/" + d.sid)
        except Exception:  # noqa: BLE001 - shutting down
            pass
    proc.terminate()
    proc.wait(timeout=LIMIT)


CHROMIUM_CASES = WINDOW_CASES + ["window_real_library"]
# Cases of the main page run in Chromium as well.
PAGE_CHROMIUM_CASES = ["every_native_alert_is_shown", "open_failures_that_keep_the_data_offer_retry",
                       "notes_voice_length_as_recorded"]


def chromium_cases(env, page_url, names):
    """The call window's cases once more in headless Chromium, which has WebRTC, and the real
    LiveKit library against a closed port. Nothing runs when chromium or its driver is missing."""
    todo = [n for n in CHROMIUM_CASES + PAGE_CHROMIUM_CASES if not names or ("chromium:" + n) in names]
    if not todo or not shutil.which("chromium") or not shutil.which("chromedriver"):
        return 0, []
    global CLOSED_PORT
    CLOSED_PORT = free_port()
    port = free_port()
    proc = subprocess.Popen(["chromedriver", "--port=%d" % port], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    passed, failed = 0, []
    try:
        wait_for("chromedriver", lambda: d.call("GET", "/status") is not None)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": shutil.which("chromium"),
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                     "--use-fake-device-for-media-stream"]}}}}
        d.sid = d.call("POST", "/session", caps, timeout=LIMIT * 2)["sessionId"]
        d.s("POST", "/timeouts", {"script": int(LIMIT * 1000)})
        for name in todo:
            try:
                if name in PAGE_CHROMIUM_CASES:
                    load(d, page_url)
                    run_case(d, name)
                else:
                    window_case(name, real=name == "window_real_library")(d, page_url)
                passed += 1
                print("ok   chromium:" + name, flush=True)
            except Exception as e:  # noqa: BLE001 - report every failing case
                failed.append("chromium:" + name)
                print("FAIL chromium:%s: %s" % (name, e), flush=True)
    finally:
        end_driver(d, proc)
    return passed, failed


def inner(names):
    env = dict(os.environ)
    # A zone with summer time, so that the time presets are tried across its changes.
    env.update({"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "TZ": "Europe/Berlin"})
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    display_no = xvfb.stdout.readline().decode().strip()
    if not display_no:
        print("Xvfb did not start")
        return 1
    global display
    display = env["DISPLAY"] = ":" + display_no
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    page_url = "http://127.0.0.1:%d/index.html" % srv.server_address[1]
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    passed, failed = 0, []
    try:
        wait_for("WebKitWebDriver", lambda: d.call("GET", "/status") is not None)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": minibrowser(), "args": ["--automation"]}}}}
        d.sid = d.call("POST", "/session", caps, timeout=LIMIT * 2)["sessionId"]
        # The driver's own script timer runs on the page's clock, which the fake moves by hand: keep it
        # far beyond any time a case reaches; the request's own limit still ends a hung case.
        d.s("POST", "/timeouts", {"script": 24 * 3600 * 1000})
        load(d, page_url)
        cases = d.js("return Object.keys(window.__cases)")
        extra = {"typed_label": typed_label, "narrow_layout": narrow_layout, "enter_submits_new": enter_submits_new,
                 "plus_drawn": plus_drawn, "thread_layout_widths": thread_layout,
                 "kept_across_reload": kept_across_reload}
        extra.update({n: window_case(n) for n in WINDOW_CASES})
        todo = [n for n in cases if n not in ("narrow_layout", "wide_layout", "thread_layout")] + list(extra)
        if names:
            todo = [n for n in todo if n in names]
        for name in todo:
            try:
                if name in extra:
                    extra[name](d, page_url)
                else:
                    load(d, page_url)
                    run_case(d, name)
                passed += 1
                print("ok   " + name, flush=True)
            except Exception as e:  # noqa: BLE001 - report every failing case
                failed.append(name)
                print("FAIL %s: %s%s" % (name, e, trail(d)), flush=True)
        # The last call window page would go on polling the fake bridge beside Chromium's.
        d.s("POST", "/url", {"url": "about:blank"})
        p, f = chromium_cases(env, page_url, names)
        passed += p
        failed += f
    finally:
        end_driver(d, driver)
        srv.shutdown()
        xvfb.terminate()
        xvfb.wait(timeout=LIMIT)
    print("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed or not passed else 0


def main():
    missing = [t for t in ("Xvfb", "WebKitWebDriver", "dbus-run-session") if shutil.which(t) is None]
    if not minibrowser():
        missing.append("MiniBrowser")
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    if os.environ.get("WEXA_WEB_INNER") == "1":
        return inner(sys.argv[1:])
    env = dict(os.environ, WEXA_WEB_INNER="1")
    return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
