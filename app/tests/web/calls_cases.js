// Cases of the calls page in the main window (this engine has no WebRTC: modes "window" and "none").
"use strict";
(function () {
  var H = window.__caseHelpers;
  var F = H.F, eq = H.eq, ok = H.ok, until = H.until, visible = H.visible, txt = H.txt, click = H.click;
  var cases = window.__cases;
  var NO_WEBRTC = "your distribution's WebKitGTK is built without WebRTC (true of Ubuntu 24.04, Debian 13 and Fedora 45; no package adds it)";
  var INSTALL = [["Debian 13", "sudo apt install chromium"], ["Fedora", "sudo dnf install chromium"]];

  function call(id, extra) {
    return Object.assign({ id: id, conversation: "c1", title: "", video: true, group: false, state: "ringing",
                           reason: null, initiator: "bob@wexa.test/phone",
                           participants: [{ pid: "p1", device: "bob@wexa.test/phone", account: "bob@wexa.test", rec_notice: true }],
                           ring_until: 0, connected_at: 0, recording: [] }, extra || {});
  }
  function emitCall(info) {
    F().emit("wexa://events", [{ kind: "call", call: info }]);
  }
  // Counts the tones played instead of sounding them.
  function stubAudio() {
    // The stand-in's oscillators and gains, of the shape below.
    /** @type {any[] & {gains?: any[]}} */
    var tones = [];
    // A stand-in of the audio context, only what the tones use.
    window.AudioContext = /** @type {any} */ (function () {
      this.currentTime = 0;
      this.destination = {};
      this.resume = function () { return Promise.resolve(); };
      this.createOscillator = function () {
        var o = { frequency: { value: 0 }, connect: function () {}, start: function () { tones.push(o); },
                  stop: function (at) { o.stoppedAt = at; } };
        return o;
      };
      this.createGain = function () {
        var g = { gain: { value: 0 }, connect: function () {} };
        tones.gains = (tones.gains || []).concat([g]);
        return g;
      };
    });
    return tones;
  }
  async function boot(engineAnswer, pendingFails) {
    F().on("call_engine", engineAnswer);
    F().on("calls_vcam", { supported: false, on: false, applied: false, sources: [] });
    F().on("call_report_support", null);
    if (pendingFails) F().fail("call_take_pending", "not signed in");
    else F().on("call_take_pending", null);
    F().on("calls", []);
    await H.signedIn([H.conv("c1", { title: "Trip" })]);
    await H.openFirst();
  }

  cases.calls_window_mode_row_buttons_and_support = async function () {
    await boot({ available: true, browser: "/usr/bin/chromium", install: [] });
    var support = F().named("call_report_support");
    eq(support.length, 1, "support reported once");
    eq([support[0].args.ok, support[0].args.why, support[0].args.agent], [false, NO_WEBRTC, navigator.userAgent], "support");
    var head = Array.prototype.map.call(document.querySelectorAll("#chat-head button"), function (b) { return b.id; });
    var at = head.indexOf("chat-info");
    eq(head.slice(at - 2, at + 1), ["btn-call-voice", "btn-call-video", "chat-info"], "buttons before the details");
    eq(head.filter(function (id) { return id === "btn-call-voice"; }).length, 1, "once");
    eq(document.getElementById("btn-call-video").title, "Video call", "title");
    click("btn-me");
    await until(function () { return document.getElementById("dlg-me").open && visible("me-calls"); }, "row");
    eq(txt("me-calls"), "Calls open in their own window (chromium), because " + NO_WEBRTC + ". End to end encrypted as everywhere.", "window row");
    ok(!visible("me-calls-check") && !visible("me-calls-install"), "no check again");
    eq(window.__wexaCalls.support(), { ok: false, why: NO_WEBRTC }, "inspection");
  };

  cases.calls_none_mode_alert_row_and_ring = async function () {
    var tones = stubAudio();
    await boot({ available: false, browser: null, install: INSTALL });
    click("btn-call-video");
    await until(function () { return F().dialogs.length; }, "alert");
    var text = F().dialogs[0].text;
    ok(text.indexOf("Calls need a WebRTC engine, and " + NO_WEBRTC + ". Install a browser") === 0, "alert start: " + text);
    ok(text.indexOf("Debian 13:\n  sudo apt install chromium\nFedora:\n  sudo dnf install chromium") > 0, "install text");
    ok(/Messaging keeps working\. WEXA calls are always end-to-end encrypted; they are never offered without it\.$/.test(text), "alert end");
    eq(F().named("call_start").length + F().named("call_start_window").length, 0, "nothing started");
    click("btn-me");
    await until(function () { return document.getElementById("dlg-me").open && visible("me-calls"); }, "row");
    ok(txt("me-calls").indexOf("Calls need") === 0, "none row");
    ok(visible("me-calls-check") && visible("me-calls-install"), "check again and install block");
    eq(txt("me-calls-install"), "Debian 13:\n  sudo apt install chromium\nFedora:\n  sudo dnf install chromium", "block");
    document.getElementById("me-close").click();

    emitCall(call("k1"));
    await until(function () { return document.getElementById("call-incoming"); }, "overlay");
    ok(document.querySelector(".call-inc-note").textContent.indexOf("This call can't be answered here: " + NO_WEBRTC) === 0, "note");
    ok(/** @type {HTMLButtonElement} */ (document.getElementById("inc-yes")).disabled, "answer disabled");
    eq(tones.length, 0, "no tone");
  };

  cases.calls_window_ring_answer_banner_hangup = async function () {
    var tones = stubAudio();
    await boot({ available: true, browser: "/usr/bin/chromium", install: [] });
    emitCall(call("k2"));
    await until(function () { return document.getElementById("call-incoming"); }, "overlay");
    eq(document.querySelector(".call-inc-kind").textContent, "Video call", "kind");
    eq(document.querySelector(".call-inc-title").textContent, "Trip", "title");
    eq(document.querySelector(".call-inc-note").textContent, "The call opens in its own window.", "note");
    eq(tones.length, 1, "tone at once");
    eq([tones[0].frequency.value, tones.gains[0].gain.value, tones[0].stoppedAt], [480, 0.05, 1.2], "tone shape");
    // The same ring by event and by tick: one overlay.
    F().on("calls_tick", [{ kind: "call", call: call("k2") }]);
    emitCall(call("k2"));
    await F().tick(3000);
    eq(document.querySelectorAll("#call-incoming").length, 1, "one overlay");
    eq(tones.length, 2, "tone again after 3000 ms");
    F().on("call_accept_window", call("k2", { state: "active" }));
    click("inc-yes");
    await until(function () { return document.getElementById("call-external"); }, "banner");
    eq(F().named("call_accept_window")[0].args, { call: "k2" }, "answered in the window");
    ok(!document.getElementById("call-incoming"), "overlay gone");
    eq(txt("call-external-t"), "Video call with Trip is open in its own window · end-to-end encrypted", "banner");
    // The hang-up's answer carries the ended call: the banner goes with it.
    F().on("call_hangup", [{ kind: "call", call: call("k2", { state: "ended", reason: "hangup" }) }]);
    click("call-external-hang");
    await until(function () { return F().named("call_hangup").length; }, "hang up");
    eq(F().named("call_hangup")[0].args, { call: "k2" }, "hang-up id");
    await until(function () { return !document.getElementById("call-external"); }, "banner gone");
    var tones2 = tones.length;
    await F().tick(6000);
    eq(tones.length, tones2, "tone stopped");
  };

  // A hang-up whose save failed has ended the call all the same: the banner goes.
  cases.calls_window_hangup_save_fails_banner_goes = async function () {
    await boot({ available: true, browser: "/usr/bin/chromium", install: [] });
    F().on("call_start_window", call("k5", { state: "outgoing" }));
    click("btn-call-voice");
    await until(function () { return document.getElementById("call-external"); }, "banner");
    F().fail("call_hangup", "storage: disk full");
    F().on("calls", [call("k5", { state: "ended", reason: "cancelled" })]);
    click("call-external-hang");
    await until(function () { return !document.getElementById("call-external"); }, "banner gone");
    eq(F().dialogs.length, 0, "no alert");
  };

  cases.calls_tick_expiry_recovery_and_errors = async function () {
    stubAudio();
    await boot({ available: true, browser: null, install: [] }, true);
    // Recovery retries every 500 ms until the client answers.
    await F().tick(1000);
    ok(F().named("call_take_pending").length >= 2, "retried");
    F().on("call_take_pending", null);
    F().on("calls", [call("k3")]);
    await F().tick(500);
    await until(function () { return document.getElementById("call-incoming"); }, "recovered ring");
    // The tick runs while the ring is shown; its "ended" removes the overlay.
    var ticks = F().named("calls_tick").length;
    F().on("calls_tick", [{ kind: "call", call: call("k3", { state: "ended", reason: "missed" }) }]);
    await F().tick(1500);
    ok(F().named("calls_tick").length === ticks + 1, "one tick");
    ok(!document.getElementById("call-incoming"), "expired ring gone");
    await F().tick(3000);
    var after = F().named("calls_tick").length;
    await F().tick(3000);
    eq(F().named("calls_tick").length, after, "no tick without a ring");

    F().fail("call_start_window", "you are already in a call");
    click("btn-call-voice");
    await until(function () { return F().dialogs.length; }, "start failure");
    eq(F().dialogs[0].text, "Could not start the call: you are already in a call", "start text");
    eq(F().named("call_start_window")[0].args, { conversation: "c1", video: false }, "voice call");
    F().fail("call_accept_window", "not found");
    emitCall(call("k4"));
    await until(function () { return document.getElementById("inc-yes"); }, "ring");
    click("inc-yes");
    await until(function () { return F().dialogs.length > 1; }, "answer failure");
    eq(F().dialogs[1].text, "Could not answer: not found", "answer text");
    F().on("call_decline", []);
    emitCall(call("k5"));
    await until(function () { return document.getElementById("inc-no"); }, "ring 2");
    click("inc-no");
    await until(function () { return F().named("call_decline").length; }, "declined");
    eq(F().named("call_decline")[0].args, { call: "k5" }, "decline id");
    ok(!document.getElementById("call-incoming"), "declined overlay gone");
    emitCall(call("k6"));
    await until(function () { return document.getElementById("call-incoming"); }, "ring 3");
    F().emit("wexa://resume-ring", null);
    await F().settle(5);
    eq(document.querySelectorAll("#call-incoming").length, 1, "resume shows no second overlay");
  };

  cases.calls_support_reasons_in_order = async function () {
    await boot({ available: true, browser: null, install: [] });
    var real = window.LivekitClient;
    async function row() {
      click("btn-me");
      await until(function () { return document.getElementById("dlg-me").open; }, "dialog");
      await F().settle(5);
      var t = txt("me-calls");
      document.getElementById("me-close").click();
      await F().settle(2);
      return t;
    }
    function because(t) {
      var m = /, because (.*)\. End to end encrypted as everywhere\.$/.exec(t);
      return m ? m[1] : t;
    }
    window.LivekitClient = undefined;
    eq(because(await row()), "the call library did not load", "no library");
    window.LivekitClient = real;
    eq(because(await row()), NO_WEBRTC, "no peer connections");
    window.RTCPeerConnection = /** @type {any} */ (function () {}); // only its presence is read
    Object.defineProperty(navigator, "mediaDevices", { value: undefined, configurable: true });
    eq(because(await row()), "this system's web engine cannot use the microphone or camera here", "no media");
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: function () {} }, configurable: true });
    window.LivekitClient = { isE2EESupported: function () { return false; } };
    eq(because(await row()), "this system's web engine cannot encrypt call frames", "no frame encryption");
    window.LivekitClient = { isE2EESupported: function () { return true; } };
    eq(await row(), "Voice and video calls work on this device, end to end encrypted.", "inline");
    ok(!visible("me-calls-check"), "no check again");
  };
})();
