// Page cases of recording a call: the blocked button and the consent dialog, the indicator, chunks
// one at a time with their token, stopping with nothing recorded, saving's questions, and the native
// withdrawal. A stand-in media recorder hands over the chunks.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, eq = H.eq, ok = H.ok, until = H.until;
  var ME = "alice@wexa.test/laptop", BOB = "bob@wexa.test/phone";
  var TOKEN = "0123456789abcdef0123456789abcdef";

  function $(id) { return document.getElementById(id); }
  function screen() {
    ["call-rec-ind", "call-rec"].forEach(function (id) {
      if ($(id)) return;
      var e = document.createElement(id === "call-rec" ? "button" : "span");
      e.id = id;
      document.body.append(e);
    });
  }
  function call(extra) {
    return Object.assign({
      info: { id: "c".repeat(32), title: "Team sync", state: "active", video: false,
              participants: [{ pid: "p1", device: ME, account: "alice@wexa.test", rec_notice: true },
                             { pid: "p2", device: BOB, account: "bob@wexa.test", rec_notice: true }],
              recording: [] },
      pid: "p1", room: null, rec: null, ended: false,
    }, extra || {});
  }
  // A media recorder that hands over what the case gives it.
  /** @constructor @param {MediaStream} stream @param {MediaRecorderOptions} opts */
  function FakeRecorder(stream, opts) {
    this.state = "inactive";
    this.mimeType = opts.mimeType;
    this.handlers = {};
    /** @type {((e: {data: Blob}) => void) | null} */
    this.ondataavailable = null;
    FakeRecorder.last = this;
  }
  // The recorder the page made last, as this stand-in builds it.
  /** @type {any} */
  FakeRecorder.last = null;
  FakeRecorder.isTypeSupported = function (t) { return t.indexOf("audio/webm") === 0; };
  FakeRecorder.prototype.start = function () { this.state = "recording"; };
  FakeRecorder.prototype.stop = function () {
    this.state = "inactive";
    (this.handlers.stop || []).forEach(function (f) { f(); });
  };
  FakeRecorder.prototype.addEventListener = function (n, f) { (this.handlers[n] = this.handlers[n] || []).push(f); };
  FakeRecorder.prototype.give = function (n) { this.ondataavailable({ data: new Blob([new Uint8Array(n)]) }); };

  // Every native call of the recording section, with its options.
  function spy() {
    var seen = [];
    var real = window.recCall;
    window.recCall = function (name, args, opts) {
      seen.push({ name: name, args: args, opts: opts });
      return real(name, args instanceof ArrayBuffer ? { size: args.byteLength } : args, opts);
    };
    return seen;
  }
  function strip() { return $("rec-note") ? $("rec-note").firstChild.textContent : null; }
  function buttons() {
    return $("rec-note") ? Array.prototype.map.call($("rec-note").querySelectorAll("button"), function (b) {
      return b.textContent;
    }) : [];
  }

  cases.calls_rec_name = async function () {
    F().setWall(new Date(2026, 2, 7, 9, 5, 0).getTime());
    eq(window.recName("Team sync"), "WEXA call Team sync 2026-03-07 09-05-00", "name");
    eq(window.recName('a\\/:*?"<>|b:c'), "WEXA call a b c 2026-03-07 09-05-00", "runs become one space");
    eq(window.recName("x".repeat(200)).length, 120, "cap");
    // The cap counts characters: an emoji pair is never split.
    var capped = window.recName("😀".repeat(200));
    eq([Array.from(capped).length, wellFormed(capped)], [120, true], "cap in characters");
  };

  // Whether a text has no lone surrogate, as the native side's JSON reader demands.
  function wellFormed(s) {
    return !/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/.test(s);
  }

  cases.calls_rec_first_chars = async function () {
    /** @type {[unknown, number, string][]} */
    var table = [["abc", 5, "abc"], ["abcdef", 3, "abc"], ["a😀b", 2, "a😀"], ["😀😀", 1, "😀"], ["a😀", 1, "a"],
                 ["", 3, ""], ["👍🏽x", 2, "👍🏽"], [42, 1, "4"]];
    eq(table.map(function (r) { return window.firstChars(r[0], r[1]); }), table.map(function (r) { return r[2]; }),
       "cuts");
  };

  cases.calls_rec_emoji_title_saves = async function () {
    screen();
    window.MediaRecorder = /** @type {any} */ (FakeRecorder); // what the recording uses of it
    spy();
    F().setWall(new Date(2026, 2, 7, 9, 5, 0).getTime());
    F().on("call_rec_start", { token: TOKEN, mime: "audio/webm", events: [] });
    F().on("call_debug", null);
    F().on("call_rec_chunk", null);
    F().on("call_rec_finish", 10);
    F().on("call_rec_save", function (a) {
      if (!wellFormed(a.name)) throw "Error: invalid UTF-16 in the request";
      return "Saved to /r.weba";
    });
    // 49 letters and 31 emoji: cut at 120 UTF-16 units, the last emoji would lose its second half.
    var title = "a".repeat(49) + "🎉".repeat(31);
    var c = call();
    c.info.title = title;
    await window.startRec(c);
    FakeRecorder.last.give(10);
    window.stopRec(c, null);
    await until(function () { return strip(); }, "note");
    eq(strip(), "Saved to /r.weba", "saved at the first try");
    eq(F().named("call_rec_save").map(function (s) { return s.args.name; }),
       ["WEXA call " + title + " 2026-03-07 09-05-00"], "the whole title");
  };

  cases.calls_rec_blocked_and_consent = async function () {
    screen();
    var c = call();
    c.info.state = "ringing";
    window.renderRec(c);
    ok($("call-rec").classList.contains("blocked"), "blocked");
    eq($("call-rec").title, "Recording can start once someone has joined.", "tooltip");
    await window.toggleRec(c);
    eq(F().dialogs.map(function (d) { return d.text; }), ["Recording can start once someone has joined."], "alert");
    ok(!$("dlg-call-rec") || !$("dlg-call-rec").open, "no dialog");

    // Blockers of two accounts, in participant order, each once.
    c.info.state = "active";
    c.info.participants.push({ pid: "p3", device: "zed@wexa.test/a", account: "zed@wexa.test", rec_notice: false },
                             { pid: "p4", device: "carol@wexa.test/a", account: "carol@wexa.test", rec_notice: false },
                             { pid: "p5", device: "zed@wexa.test/b", account: "zed@wexa.test", rec_notice: false });
    eq(window.recBlocked(c), "zed@wexa.test, carol@wexa.test's WEXA apps are too old to show a recording notice, " +
       "so this call can't be recorded.", "plural");
    c.info.participants.splice(2);

    // Cancel and Escape start nothing.
    var seen = spy();
    var asked = window.toggleRec(c);
    await until(function () { return $("dlg-call-rec") && $("dlg-call-rec").open; }, "dialog");
    eq($("dlg-call-rec").querySelector("h3").textContent, "Record this call?", "title");
    eq([$("call-rec-no").textContent, $("call-rec-go").textContent], ["Cancel", "Start recording"], "buttons");
    $("call-rec-no").click();
    await asked;
    asked = window.toggleRec(c);
    await until(function () { return $("dlg-call-rec").open; }, "dialog again");
    $("dlg-call-rec").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    $("dlg-call-rec").close();
    await asked;
    eq(seen.filter(function (s) { return s.name === "call_rec_start"; }).length, 0, "nothing started");
  };

  cases.calls_rec_indicator = async function () {
    screen();
    var c = call();
    c.info.recording = [{ device: ME, account: "alice@wexa.test" }, { device: BOB, account: "bob@home" }];
    window.renderRec(c);
    eq($("call-rec-ind").textContent, "● Recording – You, bob", "indicator");
    eq($("call-rec-ind").title, "You, bob@home are recording this call", "tooltip");
    eq($("call-rec").textContent, "Record", "another's recording leaves the button");
    c.info.recording = [];
    window.renderRec(c);
    ok($("call-rec-ind").classList.contains("hidden"), "hidden without recorders");
  };

  cases.calls_rec_chunks_in_order_then_save = async function () {
    screen();
    window.MediaRecorder = /** @type {any} */ (FakeRecorder); // what the recording uses of it
    var seen = spy();
    var c = call();
    F().on("call_rec_start", { token: TOKEN, mime: "audio/webm",
                              events: [{ kind: "call", call: Object.assign({}, c.info, {
                                recording: [{ device: ME, account: "alice@wexa.test" }] }) }] });
    F().on("call_debug", null);
    /** @type {(v: unknown) => void} */
    var release = null;
    var first = true, uploads = [];
    F().on("call_rec_chunk", function (a) {
      uploads.push(a.size);
      if (!first) return null;
      first = false;
      return new Promise(function (r) { release = r; });
    });
    await window.startRec(c);
    ok(c.rec && c.rec.token === TOKEN, "recording");
    eq($("call-rec-ind").textContent, "● Recording – You", "shown at once");
    eq($("call-rec").textContent, "Stop recording", "button");
    FakeRecorder.last.give(0);
    FakeRecorder.last.give(10);
    FakeRecorder.last.give(20);
    await until(function () { return uploads.length === 1; }, "first upload");
    await F().settle(5);
    eq(uploads, [10], "the second waits for the first");
    release(null);
    await until(function () { return uploads.length === 2; }, "second upload");
    var chunks = seen.filter(function (s) { return s.name === "call_rec_chunk"; });
    eq(chunks.map(function (s) { return s.opts.headers["x-rec-token"]; }), [TOKEN, TOKEN], "token header");

    F().on("call_rec_finish", 30);
    F().on("call_rec_save", "Saved to /home/alice/call.weba");
    window.stopRec(c, null);
    await until(function () { return strip() === "Saved to /home/alice/call.weba"; }, "saved note");
    ok(!c.rec, "cleared");
    eq(window.lastRecSaved, "Saved to /home/alice/call.weba", "kept");
    eq(seen.filter(function (s) { return s.name === "call_rec_save"; })[0].args.token, TOKEN, "saved by token");
  };

  cases.calls_rec_failed_upload_stops_the_rest = async function () {
    screen();
    window.MediaRecorder = /** @type {any} */ (FakeRecorder); // what the recording uses of it
    spy();
    var c = call();
    F().on("call_rec_start", { token: TOKEN, mime: "audio/webm", events: [] });
    F().on("call_debug", null);
    var uploads = 0;
    F().on("call_rec_chunk", function () {
      uploads++;
      throw "Error: Recording stopped: less than 1 GiB is free on this device";
    });
    F().on("call_rec_finish", 0);
    F().on("call_rec_cancel", null);
    await window.startRec(c);
    FakeRecorder.last.give(5);
    FakeRecorder.last.give(5);
    await until(function () { return strip(); }, "note");
    eq(uploads, 1, "after the first failure none follows");
    eq(strip(), "Recording stopped: less than 1 GiB is free on this device", "the reason, nothing saved");
    eq(F().named("call_rec_cancel").length, 1, "cancelled");
    eq(F().named("call_rec_save").length, 0, "no dialog");
  };

  cases.calls_rec_nothing_recorded_and_save_questions = async function () {
    screen();
    window.MediaRecorder = /** @type {any} */ (FakeRecorder); // what the recording uses of it
    spy();
    F().on("call_rec_start", { token: TOKEN, mime: "audio/webm", events: [] });
    F().on("call_debug", null);
    F().on("call_rec_cancel", null);
    var c = call();
    F().on("call_rec_finish", 0);
    await window.startRec(c);
    window.stopRec(c, null);
    await until(function () { return strip() === "Nothing was recorded."; }, "nothing recorded");
    eq(F().named("call_rec_save").length, 0, "no dialog for nothing");

    F().on("call_rec_finish", 99);
    var answers = [function () { throw "Error: disk full"; }, null, "Saved to /x.weba"];
    F().on("call_rec_save", function () {
      var a = answers.shift();
      return typeof a === "function" ? a() : a;
    });
    await window.startRec(c);
    window.stopRec(c, null);
    await until(function () { return strip() === "The recording could not be saved: disk full"; }, "failed save");
    eq(buttons(), ["Discard", "Try again"], "retry question");
    $("rec-note-yes").click();
    await until(function () { return strip() === "The recording is not saved yet."; }, "closed dialog");
    eq(buttons(), ["Discard", "Save…"], "save question");
    $("rec-note-yes").click();
    await until(function () { return strip() === "Saved to /x.weba"; }, "saved");
  };

  // A recording whose call window went was finished natively: the main window offers its save.
  cases.calls_rec_left_window_offers_the_save = async function () {
    F().setWall(new Date(2026, 2, 7, 9, 5, 0).getTime());
    F().on("call_rec_save", "Saved to /z.weba");
    F().on("call_rec_cancel", null);
    var lead = "The call window closed while recording. ";
    var rows = [["rec-note-yes", lead + "Saved to /z.weba", 1, 0], ["rec-note-no", "Recording discarded.", 1, 1]];
    for (var i = 0; i < rows.length; i++) {
      F().emit("wexa://rec-left", { token: TOKEN, call: { id: "c".repeat(32), conversation: "nowhere", title: "Team sync" } });
      await until(function () { return strip() === lead + "The recording is not saved yet."; }, "offer " + i);
      eq(buttons(), ["Discard", "Save…"], "offer buttons");
      $(rows[i][0]).click();
      await until(function () { return strip() === rows[i][1]; }, rows[i][1]);
      eq([F().named("call_rec_save").length, F().named("call_rec_cancel").length], [rows[i][2], rows[i][3]], "calls " + i);
    }
    eq(F().named("call_rec_save")[0].args, { token: TOKEN, name: "WEXA call Team sync 2026-03-07 09-05-00" }, "saved by token");
    eq(F().named("call_rec_cancel")[0].args, { token: TOKEN }, "discarded by token");
  };

  cases.calls_rec_native_withdrawal = async function () {
    screen();
    window.MediaRecorder = /** @type {any} */ (FakeRecorder); // what the recording uses of it
    spy();
    F().on("call_rec_start", { token: TOKEN, mime: "audio/webm",
                              events: [{ kind: "call", call: { id: "c".repeat(32),
                                                               recording: [{ device: ME, account: "alice@wexa.test" }] } }] });
    F().on("call_debug", null);
    F().on("call_rec_chunk", null);
    F().on("call_rec_finish", 10);
    F().on("call_rec_save", "Saved to /y.weba");
    var c = call();
    await window.startRec(c);
    FakeRecorder.last.give(10);
    c.info.participants.push({ pid: "p3", device: "carol@wexa.test/old", account: "carol@wexa.test",
                               rec_notice: false });
    c.info.recording = [];
    window.renderRec(c);
    await until(function () { return strip(); }, "note");
    eq(strip(), "Recording stopped: carol@wexa.test joined with a WEXA app that can't show a recording notice. " +
       "Saved to /y.weba", "withdrawn, then saved");
  };
})();
