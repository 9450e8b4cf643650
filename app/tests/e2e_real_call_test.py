#!/usr/bin/env python3
"""A real call with media, end to end: the home, the conferencing server that scripts/setup builds,
two programs and their call windows in headless chromium with fake camera and microphone, driven
through chromedriver.

alice calls bob from their chat; bob accepts. Both windows connect with frame encryption on, and each
decodes the other's video and audio (frames decoded, audio energy rising in the page's own stats). A
third participant that the test joins straight to the room with a valid token, never announced in the
call's signals, gets no key from either window, decodes none of their frames (its own key is not
theirs), and shows as no tile and no stream in either window. alice records a few seconds; the saved
file decodes (GStreamer) for the recorded length within a second. After alice hangs up, the server's
own room service lists neither window within 2 s.

Usage: e2e_real_call_test.py <wexa> <wexa-home> <home config> <artefact dir> <conferencing server>.
Exits 77 (skipped) with the reason when the conferencing server, chromium, chromedriver or
gst-launch-1.0 is missing, as e2e_test.py does for its own tools.
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_calls_test import CallWindow, browser_pids, end_browsers, home_config, wrapper  # noqa: E402
from e2e_test import LIMIT, SKIP, Instance, run_scenario, scenario, wait_for  # noqa: E402
from gui_test import Driver, free_port  # noqa: E402

WATCHDOG_MS = 600_000
KEY = "wexa-test"
SECRET = secrets.token_hex(24)
RECORD_S = 4.0
LEFT_WITHIN_S = 2.0
LIVEKIT_DIST = os.path.join(HERE, "..", "web", "node_modules", "livekit-client", "dist")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(identity, video, ttl=600):
    """An access token as the server takes it, signed here with the test's key."""
    now = int(time.time())
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps({"iss": KEY, "sub": identity, "nbf": now - 5, "exp": now + ttl,
                              "video": video}).encode())
    sig = b64url(hmac.new(SECRET.encode(), ("%s.%s" % (head, body)).encode(), hashlib.sha256).digest())
    return "%s.%s.%s" % (head, body, sig)


class Conferencing:
    """The conferencing server on loopback ports of its own."""

    def __init__(self, binary, tmp, port):
        self.port = port
        config = os.path.join(tmp, "conferencing.yaml")
        with open(config, "w") as f:
            f.write("port: %d\nbind_addresses: [127.0.0.1]\nrtc:\n  tcp_port: %d\n  udp_port: %d\n"
                    "  use_external_ip: false\n  node_ip: 127.0.0.1\n  enable_loopback_candidate: true\n"
                    "keys:\n  %s: %s\nlogging:\n  level: warn\n" % (self.port, free_port(), free_udp_port(), KEY,
                                                                    SECRET))
        self.log_path = os.path.join(tmp, "conferencing.log")
        self.proc = subprocess.Popen([binary, "--config", config], stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        self.url = "ws://127.0.0.1:%d" % self.port

        def up():
            if self.proc.poll() is not None:
                raise AssertionError("the conferencing server ended: " + self.log_tail())
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_for("the conferencing server", up)

    def participants(self, room):
        """The identities in `room` as the server's room service lists them."""
        req = urllib.request.Request(
            "http://127.0.0.1:%d/twirp/livekit.RoomService/ListParticipants" % self.port,
            data=json.dumps({"room": room}).encode(), method="POST",
            headers={"Content-Type": "application/json",
                     "Authorization": "Bearer " + token("wexa-test-admin", {"roomList": True, "roomAdmin": True,
                                                                             "room": room})})
        with urllib.request.urlopen(req, timeout=5) as r:
            return sorted(p["identity"] for p in json.load(r).get("participants", []))

    def log_tail(self):
        try:
            with open(self.log_path) as f:
                return "".join(f.readlines()[-15:])
        except OSError:
            return ""

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


THIRD_PAGE = """<!doctype html><meta charset="utf-8"><title>third</title>
<script src="livekit-client.umd.js"></script>
<script>
window.third = { state: "starting", err: null, encErrors: 0 };
(async function () {
  try {
    var L = LivekitClient;
    var kp = new L.ExternalE2EEKeyProvider();
    await kp.setKey("a key that is not the call's");
    var room = new L.Room({ e2ee: { keyProvider: kp, worker: new Worker("livekit-client.e2ee.worker.js") } });
    room.on(L.RoomEvent.EncryptionError, function () { window.third.encErrors++; });
    await room.setE2EEEnabled(true);
    var q = new URLSearchParams(location.search);
    await room.connect(q.get("url"), q.get("token"));
    await room.localParticipant.enableCameraAndMicrophone();
    window.third.room = room;
    window.third.state = "connected";
  } catch (e) {
    window.third.err = String(e && e.message || e);
  }
})();
</script>"""

# Sums what the third participant decoded of the others' media.
THIRD_DECODED = """var done = arguments[arguments.length - 1];
var room = window.third && window.third.room;
if (!room) { done(null); return; }
var tracks = [];
room.remoteParticipants.forEach(function (p) {
  p.trackPublications.forEach(function (pub) { if (pub.track) tracks.push(pub.track); });
});
Promise.all(tracks.map(function (t) { return t.getRTCStatsReport(); })).then(function (reports) {
  var frames = 0, received = 0;
  reports.forEach(function (r) {
    if (r) r.forEach(function (s) {
      if (s.type !== "inbound-rtp") return;
      frames += s.framesDecoded || 0;
      received += s.packetsReceived || 0;
    });
  });
  done({ frames: frames, packets: received, remotes: room.remoteParticipants.size });
}, function (e) { done({ error: String(e) }); });"""

# The inbound rows of the page's own statistics (calls.js collectStats), read now.
WINDOW_STATS = """var done = arguments[arguments.length - 1];
var w = window.__wexaCalls;
if (!w || !w.lkRoom()) { done(null); return; }
var room = w.lkRoom(), tracks = [];
room.remoteParticipants.forEach(function (p) {
  p.trackPublications.forEach(function (pub) { if (pub.track) tracks.push([pub.track, p.identity]); });
});
Promise.all(tracks.map(function (t) { return t[0].getRTCStatsReport(); })).then(function (reports) {
  var rows = [];
  reports.forEach(function (r, i) {
    if (r) r.forEach(function (s) {
      if (s.type === "inbound-rtp")
        rows.push({ pid: tracks[i][1], kind: s.kind, framesDecoded: s.framesDecoded,
                    totalAudioEnergy: s.totalAudioEnergy, packetsReceived: s.packetsReceived });
    });
  });
  done({ rows: rows, state: w.state(), remotes: Array.from(room.remoteParticipants.keys()) });
}, function (e) { done({ error: String(e) }); });"""


class ThirdPage:
    """A page that serves the client library and joins the room as a stranger to the call."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "third-page")
        os.makedirs(self.dir)
        for name in ("livekit-client.umd.js", "livekit-client.e2ee.worker.js"):
            shutil.copy(os.path.join(LIVEKIT_DIST, name), self.dir)
        with open(os.path.join(self.dir, "third.html"), "w") as f:
            f.write(THIRD_PAGE)
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=self.dir, **k)  # noqa: E731
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.port = free_port()
        self.proc = subprocess.Popen(["chromedriver", "--port=%d" % self.port], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.d = Driver(self.port)

    def join(self, url, tok):
        def up():
            try:
                return self.d.call("GET", "/status", timeout=5) is not None
            except OSError:
                return False
        wait_for("the third participant's chromedriver", up)
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"args": [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
            "--use-fake-device-for-media-stream", "--allow-loopback-in-peer-connection",
            "--autoplay-policy=no-user-gesture-required"]}}}}
        self.d.sid = self.d.call("POST", "/session", caps, timeout=LIMIT)["sessionId"]
        query = urllib.parse.urlencode({"url": url, "token": tok})
        self.d.s("POST", "/url", {"url": "http://127.0.0.1:%d/third.html?%s" % (self.http.server_port, query)})

        def connected():
            t = self.d.js("return window.third ? {state: window.third.state, err: window.third.err} : null")
            if t and t.get("err"):
                raise AssertionError("the third participant could not join: " + t["err"])
            return t and t.get("state") == "connected"
        wait_for("the third participant in the room", connected)

    def decoded(self):
        return self.d.js_async(THIRD_DECODED)

    def stop(self):
        try:
            if self.d.sid:
                self.d.call("DELETE", "/session/" + self.d.sid, timeout=20)
        except Exception:  # noqa: BLE001 - its browser may be gone
            pass
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.http.shutdown()


def window_stats(win):
    got = win.d.js_async(WINDOW_STATS)
    if got and got.get("error"):
        raise AssertionError("stats: " + got["error"])
    return got


def inbound(stats, pid, kind, field):
    return sum((r.get(field) or 0) for r in stats["rows"] if r["pid"] == pid and r["kind"] == kind)


def connected(win, who):
    def up():
        s = win.state()
        if s and s.get("lastError"):
            raise AssertionError(who + "'s call window: " + s["lastError"])
        return s if s and s.get("connection") == "connected" and s.get("e2ee") else None
    return wait_for(who + "'s call window connected with frame encryption", up)


def media_flows(win, who, peer):
    """`win` decodes `peer`'s video and her audio energy rises; answers the first sample."""
    seen = []

    def decoding():
        s = window_stats(win)
        seen[:] = [s]
        return s if s and inbound(s, peer, "video", "framesDecoded") > 0 and \
            inbound(s, peer, "audio", "totalAudioEnergy") > 0 else None
    try:
        first = wait_for(who + " decodes the other's video and audio", decoding, 30)
    except AssertionError as e:
        feed = win.d.js_async("""var done = arguments[arguments.length - 1];
            fetch(location.pathname.replace(/\\/ui\\/call\\.html$/, "") + "/events?since=0").then(function (r) {
              return r.text(); }).then(done, function (e) { done(String(e)); });""")
        raise AssertionError("%s; the last statistics: %r; the feed: %s; url %s" % (e, seen, feed, win.js("return location.href"))) from None
    def rising():
        s = window_stats(win)
        seen[:] = [s]
        return s if inbound(s, peer, "video", "framesDecoded") > inbound(first, peer, "video", "framesDecoded") + 10 \
            and inbound(s, peer, "audio", "totalAudioEnergy") > inbound(first, peer, "audio", "totalAudioEnergy") else None
    try:
        return wait_for(who + "'s decoded frames and audio energy rising", rising, 30)
    except AssertionError as e:
        raise AssertionError("%s; first %r, last %r" % (e, first, seen)) from None


def played_seconds(path):
    """The span of the decoded media in `path`, from the last buffer's time stamp, read with GStreamer."""
    out = subprocess.run(["gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "decodebin", "name=d",
                          "d.", "!", "queue", "!", "identity", "silent=false", "!", "fakesink", "sync=false",
                          "d.", "!", "queue", "!", "fakesink", "sync=false"],
                         capture_output=True, text=True, timeout=120)
    stamps = [int(h) * 3600 + int(m) * 60 + float(s)
              for h, m, s in re.findall(r"pts: (\d+):(\d+):(\d+\.\d+)", out.stdout)]
    assert out.returncode == 0 and stamps, "GStreamer could not decode %s: %s" % (path, out.stdout[-600:] +
                                                                                  out.stderr[-600:])
    return max(stamps) - min(stamps)


def cpu_seconds(pid):
    """User and system seconds of `pid` and its descendants."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    pids = [pid]
    seen = set()
    while pids:
        p = pids.pop()
        if p in seen:
            continue
        seen.add(p)
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                pids.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return total


def real_call(a, b, conf, out, tmp):
    wins = {}
    third = ThirdPage(tmp)
    try:
        for inst in (a, b):
            wins[inst.name] = CallWindow(inst.debug_port)
        scenario(a, b, out)

        a.click("#btn-call-video")
        wait_for("alice's call-window banner", lambda: a.visible("#call-external"))
        wait_for("the ring at bob", lambda: b.text("#call-incoming .call-inc-note") == "The call opens in its own window.")
        accepted = time.monotonic()
        b.click("#inc-yes")
        wait_for("bob's call-window banner", lambda: b.visible("#call-external"))
        for inst in (a, b):
            wins[inst.name].attach()
        wa, wb = wins["alice"], wins["bob"]
        sa, sb = connected(wa, "alice"), connected(wb, "bob")
        assert sa["call"] == sb["call"], (sa, sb)

        def bob_sees_video():
            s = window_stats(wb)
            return s and inbound(s, sa["pid"], "video", "framesDecoded") > 0
        wait_for("bob's first decoded frame of alice", bob_sees_video)
        first_frame = time.monotonic() - accepted
        print("accept to bob's first decoded video frame of alice: %.2f s" % first_frame, flush=True)

        media_flows(wa, "alice", sb["pid"])
        media_flows(wb, "bob", sa["pid"])
        for win, me, peer in ((wa, sa, sb), (wb, sb, sa)):
            s = win.state()
            assert s["encErrors"] == 0, s
            assert peer["pid"] in s["keyed"] and me["pid"] in s["keyed"], s
        tiles = (wa.state()["tiles"], wb.state()["tiles"])
        a.screenshot(os.path.join(out, "real-call-alice.png"))

        # CPU of each window's browser over a few seconds of the call.
        browsers = {i.name: browser_pids(i)[-1] for i in (a, b)}
        before = {n: cpu_seconds(p) for n, p in browsers.items()}
        t0 = time.monotonic()
        time.sleep(5)
        span = time.monotonic() - t0
        for n, p in browsers.items():
            print("%s's call window: %.0f %% of one core" % (n, 100 * (cpu_seconds(p) - before[n]) / span), flush=True)

        # A stranger with a valid token for the room, never announced in the call's signals.
        room = wa.js("return window.__wexaCalls.roomName()")
        stranger = secrets.token_hex(16)
        third.join(conf.url, token(stranger, {"room": room, "roomJoin": True, "canPublish": True,
                                             "canSubscribe": True}))
        wait_for("the stranger in the room", lambda: stranger in conf.participants(room))
        print("the conferencing server holds %d MiB during a three-party call" % (conf.rss_kib() // 1024), flush=True)
        # The stranger is told of both windows and they of it: what it could get from them, it has had the
        # chance to get.
        wait_for("the stranger seen by both windows", lambda: all(stranger in window_stats(w)["remotes"]
                                                                   for w in (wa, wb)))
        wait_for("both windows seen by the stranger", lambda: (third.decoded() or {}).get("remotes", 0) >= 2)
        for win, who in ((wa, "alice"), (wb, "bob")):
            s = window_stats(win)
            assert stranger in s["remotes"], (who, s["remotes"])
            assert stranger not in s["state"]["keyed"], (who, s["state"])
            assert not [r for r in s["rows"] if r["pid"] == stranger], (who, s["rows"])
            assert s["state"]["tiles"] == tiles[0 if who == "alice" else 1], (who, s["state"], tiles)
        got = third.decoded()
        assert got and got.get("remotes", 0) >= 2, got
        assert got["frames"] == 0, "the stranger decoded frames of the call: %r" % got

        # alice records a few seconds of the call and saves it.
        saved = os.path.join(a.dir, "real call.webm")
        with open(a.choose, "w") as f:
            json.dump({"save": saved}, f)
        wa.js("document.getElementById('call-rec').click()")
        wait_for("the recording question", lambda: wa.js("var g = document.getElementById('call-rec-go'); "
                                                          "return !!g && g.getClientRects().length > 0"))
        # The recording starts somewhere between the click and its first bytes being seen, and ends
        # between the stop's click and its return: on a slow machine those spans are long, so the
        # played length is held to that window, a second either way.
        began = time.monotonic()
        wa.js("document.getElementById('call-rec-go').click()")
        wait_for("the recording running", lambda: (wa.state().get("rec") or {}).get("bytes", 0) > 0)
        running = time.monotonic()
        time.sleep(RECORD_S)
        stopping = time.monotonic()
        wa.js("document.getElementById('call-rec').click()")
        stopped = time.monotonic()
        shortest, longest = stopping - running, stopped - began
        wait_for("the recording saved", lambda: (wa.js("var n = document.querySelector('#rec-note span'); "
                                                         "return n ? n.textContent : ''") or "").startswith("Saved to "))
        length = played_seconds(saved)
        print("the recording of %.1f-%.1f s plays for %.1f s" % (shortest, longest, length), flush=True)
        assert shortest - 1.0 <= length <= longest + 1.0, (length, shortest, longest)

        # Hang-up: both windows leave the room.
        pids = [sa["pid"], sb["pid"]]
        assert set(pids) <= set(conf.participants(room)), conf.participants(room)
        hung = time.monotonic()
        wa.js("document.getElementById('call-hang').click()")
        wait_for("both windows out of the room", lambda: not set(pids) & set(conf.participants(room)),
                 LEFT_WITHIN_S)
        print("both windows left the room %.2f s after the hang-up" % (time.monotonic() - hung), flush=True)
    finally:
        third.stop()
        for w in wins.values():
            w.stop()


def body_with(conf_bin, port):
    def body(wexa, base, tmp, insts, out):
        conf = Conferencing(conf_bin, tmp, port)
        a, b = Instance("alice", wexa, base, tmp), Instance("bob", wexa, base, tmp)
        insts.extend([a, b])
        try:
            for inst in (a, b):
                inst.args.append("--call-window-gone-ms=%d" % WATCHDOG_MS)
                inst.debug_port = free_port()
                wrapper(inst, 'url=\nfor a; do case "$a" in --app=*) url="${a#--app=}";; esac; done\n'
                              'exec chromium --headless=new --no-sandbox --disable-gpu --use-fake-ui-for-media-stream '
                              '--use-fake-device-for-media-stream --allow-loopback-in-peer-connection '
                              '--remote-debugging-port=%d "$@" "$url"' % inst.debug_port)
                os.chmod(os.path.join(inst.dir, "chromium"), 0o700)
            real_call(a, b, conf, out, tmp)
        except Exception:
            print(conf.log_tail())
            raise
        finally:
            for inst in (a, b):
                end_browsers(inst)
            conf.stop()
    return body


def main():
    argv = sys.argv[1:]
    if len(argv) != 5:
        print(__doc__)
        return 2
    conf_bin = argv.pop()
    if not os.access(conf_bin, os.X_OK):
        print("skipped: no conferencing server at %s (scripts/setup builds it with Go)" % conf_bin)
        return SKIP
    missing = [t for t in ("chromium", "chromedriver", "gst-launch-1.0") if shutil.which(t) is None]
    if not os.path.isdir(LIVEKIT_DIST):
        missing.append("app/web/node_modules (scripts/setup)")
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    configs = tempfile.mkdtemp(prefix="wexa-e2e-real-call-")
    try:
        # The home names the server's port before the server starts on it.
        port = free_port()
        argv[2] = home_config(argv[2], configs, {"calls_url": "ws://127.0.0.1:%d" % port, "calls_key": KEY,
                                                 "calls_secret": SECRET})
        return run_scenario(argv, "e2e_real_call_test.py", "a real call", body_with(conf_bin, port))
    finally:
        shutil.rmtree(configs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
