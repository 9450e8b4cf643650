// Cases of the call window's page (call.html over the fake bridge, LiveKit stand-in), loaded before
// call-host.js. Time is real here: the shim's retry and the page's timers run as they would.
"use strict";
(function () {
  var mode = location.hash.replace(/^#/, "");
  var alerts = [];
  var behind = [];  // what the window showed as each alert came up
  var closed = [];
  window.alert = function (t) {
    alerts.push(String(t));
    var screen = document.getElementById("call-screen");
    behind.push({ text: document.body.textContent, screen: !!screen && !screen.classList.contains("hidden") });
  };
  window.close = function () { closed.push(Date.now()); };
  if (mode === "window_quality_cycle") localStorage.setItem("wexa.call.video", JSON.stringify({ codec: "vp9" }));
  else localStorage.removeItem("wexa.call.video");

  var NO_E2EE = "End-to-end encryption could not start, so the call was not connected.";

  function eq(got, want, what) {
    var g = JSON.stringify(got), w = JSON.stringify(want);
    if (g !== w) throw new Error((what || "value") + ": got " + g + ", want " + w);
  }
  function ok(cond, what) {
    if (!cond) throw new Error(what);
  }
  function sleep(ms) {
    return new Promise(function (r) { setTimeout(r, ms); });
  }
  async function until(fn, what, ms) {
    var end = Date.now() + (ms || 6000);
    for (;;) {
      var v;
      try { v = await fn(); } catch (e) { v = null; }
      if (v) return v;
      if (Date.now() > end) throw new Error("never: " + what);
      await sleep(25);
    }
  }
  function log() {
    return fetch("/__bridge/log").then(function (r) { return r.json(); });
  }
  async function invoked(name) {
    return (await log()).filter(function (e) { return e.path === "invoke/" + name; });
  }
  function post(path, body) {
    return fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  }
  function api() {
    return window.__WEXA__;
  }
  function room() {
    return window.__lk.rooms[0];
  }
  function $(id) {
    return document.getElementById(id);
  }
  // What the page noted, for a failure's message.
  async function notes() {
    return (await invoked("call_debug")).map(function (e) { return JSON.parse(e.body).msg; }).join(" | ");
  }
  async function connected() {
    try {
      await until(function () {
        return window.__lk && window.__lk.order.some(function (o) { return o.indexOf("setMicrophoneEnabled") === 0; });
      }, "connected");
    } catch (e) {
      throw new Error(e.message + " (order " + JSON.stringify(window.__lk && window.__lk.order) + "; notes " + (await notes()) + ")");
    }
    await sleep(50);
  }
  // The hang-ups of this page's call: the last case's page hangs up its own as it goes.
  async function hangups() {
    return (await invoked("call_hangup")).filter(function (e) { return JSON.parse(e.body).call === mode; });
  }
  async function hungUpOnce(what) {
    await until(async function () { return (await hangups()).length; }, what + ": hang-up");
    await sleep(300);
    eq((await hangups()).length, 1, what + ": one hang-up");
  }
  async function told() {
    return (await invoked("call_window_alert")).map(function (e) { return JSON.parse(e.body).message; });
  }
  // A failed call: the main window is told why and this one closes, with no alert of its own.
  async function failsWith(text) {
    await until(async function () { return (await told()).length; }, "told " + text);
    eq(await told(), [text], "the main window told");
    await until(function () { return closed.length; }, "window closed");
    eq(alerts, [], "no alert in the closing window");
    await hungUpOnce(text);
  }
  // One that cannot tell the main window says it here, with the end behind the alert.
  async function failsInWindow(text) {
    await until(function () { return alerts.length; }, "alert " + text);
    eq(alerts, [text], "alert");
    eq(behind, [{ text: text, screen: false }], "the end behind the alert, not the call");
    await hungUpOnce(text);
  }

  var cases = {};
  window.__cases = /** @type {Record<string, () => unknown>} */ (/** @type {unknown} */ (cases));

  cases.window_shim_commands_and_poll = async function () {
    eq(window.__WEXA_CALL_WINDOW, "window_shim_commands_and_poll", "call id from the fragment");
    var core = api().core;
    for (var token of ["abc", "A".repeat(32)]) {
      var refused = await core.invoke("call_rec_chunk", new Uint8Array(3), { headers: { "x-rec-token": token } })
        .then(function () { return null; }, function (e) { return e.message; });
      eq(refused, "no such recording", "refused token " + token);
    }
    eq(await core.invoke("call_rec_chunk", new Uint8Array(5), { headers: { "x-rec-token": "a".repeat(32) } }), null, "chunk");
    eq(await core.invoke("echo", { a: 1 }), { a: 1 }, "echo");
    eq(await core.invoke("echo"), {}, "no arguments");
    eq(await core.invoke("fail_me", {}).then(function () { return null; }, function (e) { return e.message; }),
       "it failed", "failure text");
    var l = await log();
    eq(l.filter(function (e) { return e.path.indexOf("rec/") === 0; }).map(function (e) { return e.path; }),
       ["rec/" + "a".repeat(32)], "only the good chunk was sent");
    var echoes = l.filter(function (e) { return e.path === "invoke/echo"; });
    eq(echoes.map(function (e) { return [e.body, e.type]; }), [['{"a":1}', "application/json"], ["{}", "application/json"]], "bodies");

    var got = [];
    await api().event.listen("wexa://events", function (ev) { got.push(ev); });
    await post("/__bridge/push", { events: [{ kind: "x" }] });
    await until(function () { return got.length; }, "first batch");
    eq(got[0], { payload: [{ kind: "x" }] }, "batch shape");
    await post("/__bridge/push", { fail: true });
    var retry = await until(async function () {
      var polls = (await log()).filter(function (e) { return e.path === "events"; });
      var at = polls.findIndex(function (e) { return e.failed; });
      return at >= 0 && polls[at + 1] ? [polls[at], polls[at + 1], polls] : null;
    }, "a retry after the failure");
    eq(retry[1].since, retry[0].since, "the same cursor again");
    ok(retry[1].at - retry[0].at >= 0.95, "a second later: " + JSON.stringify(retry[2]));
    await post("/__bridge/push", { events: [{ kind: "y" }] });
    await until(function () { return got.length === 2; }, "second batch");
    eq(got[1], { payload: [{ kind: "y" }] }, "second batch shape");
    var polls = await until(async function () {
      var since = (await log()).filter(function (e) { return e.path === "events"; }).map(function (e) { return e.since; });
      return since.indexOf(2) > 0 ? since : null;
    }, "the cursor past the second batch");
    eq(polls[0], 0, "starts at 0");
    ok(polls.every(function (v, i) { return i === 0 || v >= polls[i - 1]; }), "follows next: " + polls);
    eq(got.length, 2, "empty answers reach no listener");
  };

  cases.window_join_fails = async function () {
    await until(function () { return document.body.textContent.indexOf("This call window") >= 0; }, "failure text");
    eq(document.body.textContent, "This call window could not connect: no such call window", "page text");
  };

  cases.window_connect_keys_tiles_and_leave = async function () {
    await connected();
    var lk = window.__lk;
    eq(lk.providers[0].options, { sharedKey: false, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16, keySize: 256 }, "provider");
    eq(lk.order.slice(0, 6), ["key p1 3", "key own 2", "key own 3", "setE2EEEnabled true", "connect", "setE2EEEnabled true"], "order");
    eq(lk.order.indexOf("setMicrophoneEnabled true"), 6, "microphone after connecting");
    eq(lk.connected, { url: "wss://calls.test", token: "tok", options: { autoSubscribe: false } }, "connect");
    room().e2eeManager.setParticipantCryptorEnabled(false, "x");
    eq(lk.cryptor.slice(-1)[0], [true, "x"], "decryption forced");
    eq(document.title, "WEXA · Trip", "title");
    eq($("call-safe").title, "Verification: 1234 5678", "badge");
    eq($("call-status").textContent, "Ringing…", "outgoing status");
    ok(!$("call-screen").classList.contains("hidden"), "call screen shown");

    // Somebody the call does not announce: no tile, no subscription, never asked keys for.
    var P = lk.publication;
    room().addRemote("stranger", [P("camera", "video")]);
    room().addRemote("p1", [P("camera", "video"), P("screen_share", "video")]);
    await until(function () { return $("call-grid").querySelectorAll(".call-tile").length === 3; }, "tiles");
    var names = Array.prototype.map.call($("call-grid").children, function (t) { return t.querySelector(".call-name").textContent; });
    eq(names, ["bob · screen", "You", "bob"], "tiles, screen first");
    ok($("call-grid").classList.contains("has-screen"), "has-screen");
    ok(lk.subscribed.every(function (s) { return s[0] === "p1" && s[2]; }), "only bob subscribed");
    await until(async function () {
      return (await invoked("call_keys")).some(function (e) { return e.body.indexOf("p1") >= 0; });
    }, "keys asked for bob");
    ok((await invoked("call_keys")).every(function (e) { return e.body.indexOf("stranger") < 0; }), "never the stranger");
    eq(window.__wexaCalls.state().keyed, ["own", "p1"], "keys held for this device and bob alone");

    var active = { kind: "call", call: { id: "window_connect_keys_tiles_and_leave", conversation: "c1", title: "Trip", video: true,
      group: true, state: "active", reason: null, initiator: "alice@wexa.test/desk",
      participants: [{ pid: "own", device: "alice@wexa.test/desk", account: "alice@wexa.test", rec_notice: true },
                     { pid: "p1", device: "bob@wexa.test/phone", account: "bob@wexa.test", rec_notice: true }],
      ring_until: 0, connected_at: Date.now() - 65000, recording: [{ device: "bob@wexa.test/phone", account: "bob@wexa.test" }] } };
    await post("/__bridge/push", { events: [active] });
    await until(function () { return /^1:0[5-7] · 3 people$/.test($("call-status").textContent); }, "duration");
    // The page state reported with the statistics: the recording fields as the screen shows them.
    await until(function () { return $("call-rec-ind").textContent; }, "the indicator");
    var s = window.__wexaCalls.state();
    eq([s.recording, s.recInd, s.rec], [[{ device: "bob@wexa.test/phone", account: "bob@wexa.test" }],
                                        "● Recording – bob", null], "recording fields");
    eq(s.recBlocked, $("call-rec").classList.contains("blocked") ? $("call-rec").title : null, "why it cannot record");

    $("call-hang").click();
    $("call-hang").click();
    await hungUpOnce("hang up");
    var sessions = await invoked("call_audio_session");
    eq(JSON.parse(sessions[sessions.length - 1].body), { active: false, video: false, speaker: false }, "audio off");
    await until(function () { return closed.length; }, "window closed");
    ok($("call-screen").classList.contains("hidden"), "screen hidden");
    eq(alerts, [], "no alert");
  };

  // Closing or reloading the window sends nothing as the page goes (a reload keeps the call); the polls
  // name the window's call, so the application can tell when its page went.
  cases.window_pagehide_keeps_the_call = async function () {
    await connected();
    var polls = (await log()).filter(function (e) { return e.path === "events"; });
    ok(polls.length && polls.every(function (e) { return e.call === "window_pagehide_keeps_the_call"; }),
       "polls name the call: " + JSON.stringify(polls));
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
    var seen = (await log()).length;
    await post("/__bridge/push", { events: [{ kind: "x" }] });
    await until(async function () {
      return (await log()).slice(seen).some(function (e) { return e.path === "events"; });
    }, "a poll after the page hid");
    eq((await hangups()).length, 0, "still in the call");
  };

  cases.window_full = async function () {
    await failsWith("This call is full (limit 8 people).");
  };
  // Words that speak of "full" without the server's refusal are no full room.
  cases.window_full_words_only = async function () {
    await failsWith("Could not connect: websocket closed: buffer full");
  };
  cases.window_closed_port = async function () {
    await failsWith("Could not connect: no conferencing server answers at calls.test");
  };
  // The library's words say nothing answered, its reason that the server refused: the reason decides.
  cases.window_server_refuses = async function () {
    await failsWith("Could not connect: could not establish signal connection: network refused");
  };
  cases.window_no_e2ee = async function () {
    await failsInWindow(NO_E2EE);
    ok(window.__lk.order.indexOf("setMicrophoneEnabled true") < 0, "no media without encryption");
  };
  cases.window_mic_refused = async function () {
    await failsWith("WEXA may not use your microphone. Allow it in your system settings and call again. (Permission denied)");
  };
  cases.window_no_mic = async function () {
    await connected();
    await until(function () { return $("call-mic").textContent === "No mic"; }, "no mic");
    ok($("call-mic").disabled, "disabled");
    await sleep(1200);
    eq(alerts, [], "no alert");
    eq((await hangups()).length, 0, "the call goes on");
  };
  cases.window_keys_fail = async function () {
    await post("/__bridge/answer", { name: "call_keys", status: 500, body: "the call has ended" });
    await connected();
    await hungUpOnce("keys fail");
    eq(alerts, [], "no alert");
  };
  cases.window_quality_cycle = async function () {
    await connected();
    eq(room().options.publishDefaults.videoCodec, "vp9", "stored codec");
    var labels = [];
    var stored = [];
    for (var i = 0; i < 5; i++) {
      $("call-q").click();
      await sleep(20);
      labels.push($("call-q").textContent);
      stored.push(JSON.parse(localStorage.getItem("wexa.call.video")));
    }
    eq(labels, ["720p", "1080p", "1440p", "4K", "Auto"], "labels");
    eq(stored[0], { name: "720p", width: 1280, height: 720, fps: 30, codec: "vp9" }, "720p stored");
    eq(stored[4], { name: "auto", codec: "vp9" }, "auto stored");
  };

  // The real library in an engine with WebRTC: it loads, encrypts frames, builds the room with our
  // key provider and its worker, and a connect to a closed port fails the call once.
  cases.window_real_library = async function () {
    ok(!window.__lk && window.LivekitClient, "the real library");
    ok(window.LivekitClient.isE2EESupported(), "frame encryption supported");
    await until(async function () { return (await told()).length; }, "the connect failure", 30000);
    var said = (await told())[0];
    ok(/^Could not connect: no conferencing server answers at 127\.0\.0\.1:\d+$/.test(said),
       "connect text: " + said + " (notes " + (await notes()) + ")");
    await hungUpOnce("closed port");
    var support = await invoked("call_report_support");
    eq(JSON.parse(support[0].body).ok, true, "support reported");
    var n = await notes();
    ["worker", "room", "decryption forced", "keys applied", "e2ee enabled"].forEach(function (step) {
      ok(n.indexOf(step) >= 0, step + " in " + n);
    });
    ok(n.indexOf("e2ee worker error") < 0, "the worker loaded: " + n);
  };
})();
