// Page cases of the find panel (presets, reminders, scheduling, bookmarks, files, views), the
// thread pane and the GIF picker with its bubbles.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, msg = H.msg, txt = H.txt;
  // Markup and script that must show as text wherever a peer's or the native side's text goes.
  var EVIL = '<img src=x onerror="window.__hit=1"><script>window.__hit=1</script>';
  var GIF1 = "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
  var WEBP1 = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";

  function byId(id) { return document.getElementById(id); }
  function vis(id) { return H.visible(id); }
  function wsOn(on) { H.wsMode(on); }
  function bubble(id) { return q('#msgs li[data-id="' + id + '"]'); }
  function rightClick(li) {
    li.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 50, clientY: 50 }));
  }
  function ctxLabels() { return qa("#ctx .ctx-item").map(function (b) { return b.textContent; }); }
  function ctxClick(label) {
    var b = qa("#ctx .ctx-item").filter(function (x) { return x.textContent === label; })[0];
    if (!b) throw new Error("no menu item " + label + " in " + JSON.stringify(ctxLabels()));
    b.click();
  }
  function note() {
    var n = byId("team-note");
    return n && H.visible(n) ? n.textContent : "";
  }
  function toasted(text) {
    return qa("#msgs li.sys").some(function (l) { return l.textContent === text; });
  }
  function typeInto(id, text) {
    var e = byId(id);
    e.value = text;
    e.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function local(y, mo, d, h, mi, s) { return new Date(y, mo - 1, d, h || 0, mi || 0, s || 0, 0).getTime(); }
  function firsts(sel) { return qa(sel + " .vw-first").map(function (e) { return e.textContent; }); }
  function seconds(sel) { return qa(sel + " .vw-second").map(function (e) { return e.textContent; }); }
  function last(name) { var c = F().named(name); return c.length ? c[c.length - 1].args : null; }
  function held() {
    var h = { resolve: null, reject: null };
    h.promise = new Promise(function (res, rej) { h.resolve = res; h.reject = rej; });
    return h;
  }
  async function chat(list, msgs, more) {
    await H.signedIn(list, Object.assign({ messages: msgs }, more || {}));
    await H.openFirst();
  }
  function clean() { ok(!window.__hit && !document.querySelector("img[src='x']"), "markup stayed text"); }
  function b64(s) {
    var bin = atob(s);
    var u = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
    return u;
  }
  async function realWait(fn, what) {
    for (var i = 0; i < 1500; i++) {
      var v;
      try { v = fn(); } catch (e) { v = null; }
      if (v) return v;
      await F().settle(2);
    }
    throw new Error("never: " + what);
  }

  // ---- Presets and time inputs ----------------------------------------------------------------

  cases.find_time_presets = async function () {
    await H.signedIn([]);
    ok(new Date(local(2026, 1, 15, 12)).getTimezoneOffset() !== new Date(local(2026, 7, 15, 12)).getTimezoneOffset(),
       "the zone has summer time");
    function at(now) {
      var o = {};
      window.atPresets(now).forEach(function (p) { o[p[0]] = p[1]; });
      return o;
    }
    var sat = local(2026, 3, 28, 10, 15, 42); // summer time starts the next night
    var p = at(sat);
    eq(Object.keys(p), ["In 20 minutes", "In 1 hour", "In 3 hours", "Tomorrow 9:00", "Monday 9:00"], "labels");
    eq([p["In 20 minutes"] - sat, p["In 1 hour"] - sat, p["In 3 hours"] - sat], [1200000, 3600000, 10800000], "offsets");
    eq(p["Tomorrow 9:00"] - local(2026, 3, 28, 9), 23 * 3600000, "09:00 to 09:00 across the change is 23 h");
    eq(p["Monday 9:00"], local(2026, 3, 30, 9), "Saturday: two days later");
    eq(at(local(2026, 3, 29, 12))["Monday 9:00"], local(2026, 3, 30, 9), "Sunday: the next day");
    eq(at(local(2026, 3, 30, 8))["Monday 9:00"], local(2026, 4, 6, 9), "Monday 08:00: seven days later");
    eq(at(local(2026, 3, 30, 10))["Monday 9:00"], local(2026, 4, 6, 9), "Monday: seven days later");
    eq(at(local(2026, 4, 30, 22))["Tomorrow 9:00"], local(2026, 5, 1, 9), "a month's last day");
    eq(at(local(2026, 12, 31, 22))["Tomorrow 9:00"], local(2027, 1, 1, 9), "the year's last day");
    var eve = at(local(2024, 3, 31, 0, 30))["Tomorrow 9:00"]; // the change falls on the month's last day
    eq([new Date(eve).getDate(), new Date(eve).getHours(), new Date(eve).getMinutes()], [1, 9, 0], "1st at 09:00");
    eq(eve - local(2024, 3, 31, 0, 30), 31.5 * 3600000, "one hour short across the change");
    eq(window.localInput(local(2026, 3, 8, 7, 5, 42)), "2026-03-08T07:05", "shown to the minute");
    eq([window.fromLocalInput("2026-03-28T10:35"), window.fromLocalInput("2026-03-28T10:35:15"),
        window.fromLocalInput(""), window.fromLocalInput("2026-02-30T10:00"), window.fromLocalInput("soon")],
       [local(2026, 3, 28, 10, 35), local(2026, 3, 28, 10, 35, 15), null, null, null], "read as local time");
  };

  // ---- Reminder dialog ------------------------------------------------------------------------

  cases.find_reminder_dialog = async function () {
    var t0 = local(2026, 6, 10, 10, 15, 42);
    F().setWall(t0);
    await chat([conv("c1", { title: "Trip" })], [msg("m1", "hello", { ts: t0 }), msg("s1", "", { system: "joined" }),
                                                 msg("d1", "", { deleted: true })]);
    rightClick(bubble("d1"));
    ok(ctxLabels().indexOf("Remind me…") < 0, "not for a deleted message");
    document.body.click();
    rightClick(bubble("m1"));
    ctxClick("Remind me…");
    ok(byId("dlg-remind").open, "dialog open");
    eq(byId("rm-at").value, "2026-06-10T11:15", "now + 1 hour, to the minute");
    eq(qa("#rm-presets button").map(function (b) { return b.textContent; }),
       ["In 20 minutes", "In 1 hour", "In 3 hours", "Tomorrow 9:00", "Monday 9:00"], "presets");
    ok(document.activeElement === qa("#rm-presets button")[0], "first preset focused");
    byId("rm-at").value = "";
    H.click("rm-go");
    await F().settle(3);
    eq(txt("rm-err"), "Pick a time in the future.", "empty time");
    byId("rm-at").value = "2026-06-10T10:15"; // the minute already begun
    byId("rm-err").textContent = "";
    H.click("rm-go");
    await F().settle(3);
    eq(txt("rm-err"), "Pick a time in the future.", "past time");
    eq(F().named("remind_me").length, 0, "nothing sent");
    qa("#rm-presets button")[0].click();
    eq(byId("rm-at").value, "2026-06-10T10:35", "In 20 minutes at 10:15:42");
    eq(qa("#rm-presets button.on").map(function (b) { return b.textContent; }), ["In 20 minutes"], "chosen preset");
    byId("rm-note").value = "  " + EVIL + "  ";
    F().fail("remind_me", "Error: no such message");
    H.click("rm-go");
    await until(function () { return txt("rm-err") === "no such message"; }, "refusal in the dialog");
    ok(byId("dlg-remind").open, "stays open");
    F().on("remind_me", {});
    H.click("rm-go");
    await until(function () { return !byId("dlg-remind").open; }, "closed");
    var at = local(2026, 6, 10, 10, 35, 0);
    eq(last("remind_me"), { conversation: "c1", message: "m1", at: at, note: "  " + EVIL + "  " }, "arguments");
    eq(note(), "I'll remind you at " + window.fmtTime(at) + ".", "note");
    clean();
  };

  // ---- Schedule button and dialog -------------------------------------------------------------

  cases.find_schedule_button_and_dialog = async function () {
    var t0 = local(2026, 6, 10, 10, 15, 42);
    F().setWall(t0);
    await chat([conv("c1", { title: "Trip" }), conv("c2", { title: "Old", archived: true }),
                conv("c3", { title: "Left", active: false })], []);
    ok(!vis("sched-btn"), "hidden at first");
    typeInto("msg", "   ");
    ok(!vis("sched-btn"), "hidden for spaces");
    typeInto("msg", "   x");
    ok(vis("sched-btn"), "shown with the first non-blank character");
    var box = byId("sched-btn").getBoundingClientRect();
    ok(box.left > byId("emoji-btn").getBoundingClientRect().left && box.right <= byId("msg").getBoundingClientRect().left,
       "after the emoji button, before the text field");
    byId("msg").value = "  ";
    window.schedOpen();
    ok(toasted("Write the message first, then schedule it."), "blank composer toast");
    ok(!byId("dlg-sched").open && document.activeElement === byId("msg"), "no dialog, composer focused");
    var text = "<b>" + "x".repeat(157) + "y"; // 161 characters
    typeInto("msg", text);
    H.click("sched-btn");
    ok(byId("dlg-sched").open, "dialog open");
    eq(txt("sc-preview"), text.slice(0, 160) + "…", "preview cut to 160");
    ok(!q("#sc-preview b"), "preview as text");
    eq(byId("sc-at").value, "2026-06-10T11:15", "now + 1 hour");
    ok(document.activeElement === qa("#sc-presets button")[0], "first preset focused");
    byId("sc-at").value = "2026-06-10T09:00";
    H.click("sch-go");
    await F().settle(3);
    eq([txt("sch-err"), F().named("schedule_message").length], ["Pick a time in the future.", 0], "past time");
    byId("sc-at").value = "2026-06-10T12:00";
    F().fail("schedule_message", "a scheduled message is sent within 366 days");
    H.click("sch-go");
    await until(function () { return txt("sch-err") === "a scheduled message is sent within 366 days"; }, "refusal");
    ok(byId("dlg-sched").open, "stays open");
    F().on("schedule_message", {});
    H.click("sch-go");
    await until(function () { return !byId("dlg-sched").open; }, "closed");
    var at = local(2026, 6, 10, 12, 0);
    eq(last("schedule_message"), { conversation: "c1", text: text, thread: null, at: at }, "the whole text, no thread");
    eq(byId("msg").value, "", "composer emptied");
    eq(note(), "Scheduled for " + window.fmtTime(at) + ". See it under ⌕ → Later.", "note");
    ok(!vis("sched-btn"), "hidden once emptied");
    // Hidden where nothing may be scheduled.
    await window.openConv("c2");
    typeInto("msg", "hi");
    ok(!vis("sched-btn"), "archived conversation");
    await window.openConv("c3");
    window.schedBtn();
    ok(!vis("sched-btn"), "left conversation");
    // A send clears the composer and hides the button.
    await window.openConv("c1");
    typeInto("msg", "hello");
    ok(vis("sched-btn"), "shown again");
    F().on("send_message", msg("n1", "hello", { mine: true }));
    H.click("send");
    await until(function () { return bubble("n1"); }, "sent");
    ok(!vis("sched-btn"), "hidden after the send");
  };

  // ---- Bookmarks ------------------------------------------------------------------------------

  var BMS = {
    c1: [{ id: "b1", title: EVIL, url: "https://x.example/a", message: null, on: true, by: "bob@wexa.test", ts: 1 },
         { id: "b2", title: "spec.pdf", url: null, message: "m1", on: true, by: "bob@wexa.test", ts: 2 },
         { id: "b3", title: "removed", url: "https://r.example", message: null, on: false, by: "", ts: 3 }],
    c2: [{ id: "b4", title: "only removed", url: "https://o.example", message: null, on: false, by: "", ts: 4 }],
  };

  function clipboard(fn) {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: fn } });
  }

  cases.find_bookmarks_bar = async function () {
    wsOn();
    F().on("bookmarks", function (a) { return BMS[a.conversation] || []; });
    await chat([conv("c1", { title: "Trip" }), conv("c2"), conv("c3")], [msg("m1", "the file")]);
    await until(function () { return vis("bm-bar"); }, "bar shown");
    eq(byId("bm-bar").getAttribute("role") + " " + byId("bm-bar").getAttribute("aria-label"), "toolbar Bookmarks", "toolbar");
    var chips = qa("#bm-bar .bm-open");
    eq(chips.map(function (b) { return b.textContent; }), ["🔗 " + EVIL, "📄 spec.pdf"], "live chips only");
    eq(chips.map(function (b) { return b.title; }),
       ["https://x.example/a (copies the link: WEXA does not open web pages itself)", "Show the file"], "tooltips");
    eq(qa("#bm-bar .bm-x").map(function (b) { return [b.textContent, b.title, b.getAttribute("aria-label")]; }),
       [["×", "Remove bookmark", "Remove bookmark " + EVIL], ["×", "Remove bookmark", "Remove bookmark spec.pdf"]],
       "remove buttons");
    clean();
    var copied = [];
    clipboard(function (t) { copied.push(t); return Promise.resolve(); });
    chips[0].click();
    await until(function () { return note() === "Link copied: https://x.example/a"; }, "copied note");
    eq(copied, ["https://x.example/a"], "copied, not opened");
    var prompts = [];
    window.prompt = function (title, value) { prompts.push([title, value]); return null; };
    clipboard(function () { return Promise.reject(new Error("denied")); });
    chips[0].click();
    await until(function () { return prompts.length; }, "prompt");
    eq(prompts, [["Link", "https://x.example/a"]], "manual copy");
    chips[1].click();
    await until(function () { return bubble("m1").classList.contains("flash"); }, "file flashed");
    var before = F().named("bookmarks").length;
    F().fail("bookmark_remove", "you are no longer in this conversation");
    q("#bm-bar .bm-x").click();
    await until(function () { return toasted("you are no longer in this conversation"); }, "remove failure toast");
    await until(function () { return F().named("bookmarks").length > before; }, "drawn again");
    eq(last("bookmark_remove"), { conversation: "c1", id: "b1" }, "remove arguments");
    await window.openConv("c2");
    await F().settle(5);
    ok(!vis("bm-bar") && !qa("#bm-bar *").length, "only removed bookmarks: no bar");
    // A late answer for a conversation no longer open is never drawn.
    var late = held();
    F().on("bookmarks", function (a) { return a.conversation === "c1" ? late.promise : []; });
    window.openConv("c1");
    await until(function () { return last("bookmarks").conversation === "c1"; }, "c1 asked");
    await window.openConv("c3");
    late.resolve(BMS.c1);
    await F().settle(5);
    ok(!vis("bm-bar") && !qa("#bm-bar .bm-chip").length, "old bookmarks not drawn");
    wsOn(false);
    F().on("bookmarks", function (a) { return BMS[a.conversation] || []; });
    await window.openConv("c1");
    await F().settle(5);
    ok(!vis("bm-bar"), "no bar outside workspace mode");
  };

  cases.find_bookmark_dialog_and_file = async function () {
    wsOn();
    F().on("bookmarks", []);
    var name = "n".repeat(90) + ".pdf";
    await chat([conv("c1", { title: "Trip" }), conv("c2", { archived: true })],
               [msg("m1", "", { att: { id: "a1", name: name, mime: "application/pdf", size: 5 } }),
                msg("m2", "", { att: { id: "a2", name: "", mime: "application/pdf", size: 5 } })]);
    window.wsConvOpen(false);
    ok(byId("dlg-wsconv").open, "settings open");
    ok(byId("dlg-wsconv").querySelector(".sect").contains(byId("cv-bookmark")), "in the shared section");
    H.click("cv-bookmark");
    ok(!byId("dlg-wsconv").open && byId("dlg-bookmark").open, "bookmark dialog instead");
    eq(document.activeElement.id, "bk-title", "title focused");
    H.click("bk-go");
    await F().settle(2);
    eq(txt("bk-err"), "Give the bookmark a title.", "empty title");
    byId("bk-title").value = "  Docs  ";
    var bad = ["ftp://x", "https://", "https://a b", "example.org"];
    for (var i = 0; i < bad.length; i++) {
      byId("bk-err").textContent = "";
      byId("bk-url").value = bad[i];
      H.click("bk-go");
      await F().settle(2);
      eq(txt("bk-err"), "A link starts with https:// (or http://).", "link " + bad[i]);
    }
    eq(F().named("bookmark_add").length, 0, "nothing sent");
    byId("bk-url").value = " HTTPS://x ";
    F().fail("bookmark_add", "a bookmark needs a title (≤ 80 characters) and an http(s) link or a file");
    H.click("bk-go");
    await until(function () {
      return txt("bk-err") === "a bookmark needs a title (≤ 80 characters) and an http(s) link or a file";
    }, "native refusal");
    ok(byId("dlg-bookmark").open, "stays open");
    eq(last("bookmark_add"), { conversation: "c1", title: "Docs", url: "HTTPS://x", message: null }, "trimmed");
    F().on("bookmark_add", null);
    var before = F().named("bookmarks").length;
    H.click("bk-go");
    await until(function () { return !byId("dlg-bookmark").open; }, "closed");
    await until(function () { return F().named("bookmarks").length > before; }, "bar drawn again");
    rightClick(bubble("m1"));
    ctxClick("Bookmark this file");
    await until(function () { return toasted("Bookmarked"); }, "bookmarked toast");
    eq(last("bookmark_add"), { conversation: "c1", title: "n".repeat(80), url: null, message: "m1" }, "name cut to 80");
    F().fail("bookmark_add", "no");
    rightClick(bubble("m2"));
    ctxClick("Bookmark this file");
    await until(function () { return toasted("Not bookmarked: no"); }, "failure toast");
    eq(last("bookmark_add").title, "file", "unnamed file");
    rightClick(bubble("m1"));
    ok(ctxLabels().indexOf("Remind me…") >= 0, "reminders offered");
    wsOn(false);
    rightClick(bubble("m1"));
    ok(ctxLabels().indexOf("Bookmark this file") < 0, "not outside workspace mode");
    wsOn();
    await window.openConv("c2");
    rightClick(bubble("m1"));
    eq([ctxLabels().indexOf("Bookmark this file"), ctxLabels().indexOf("Remind me…") >= 0], [-1, true],
       "archived: reminders only");
  };

  // Made and sent, but not written to disk: done with a note, never asked again (a second record).
  cases.find_not_saved_is_done = async function () {
    var t0 = local(2026, 6, 10, 10, 15, 42);
    F().setWall(t0);
    wsOn();
    F().on("bookmarks", []);
    await chat([conv("c1", { title: "Trip" })],
               [msg("m1", "hello", { ts: t0, att: { id: "a1", name: "f.pdf", mime: "application/pdf", size: 5 } })]);
    var unsaved = "Not saved on this device yet: No space left on device";
    ["remind_me", "schedule_message", "bookmark_add"].forEach(function (c) {
      F().fail(c, "storage: No space left on device");
    });
    rightClick(bubble("m1"));
    ctxClick("Remind me…");
    H.click("rm-go");
    await until(function () { return !byId("dlg-remind").open; }, "reminder dialog closed");
    eq([note(), txt("rm-err"), F().named("remind_me").length], [unsaved, "", 1], "reminder");
    typeInto("msg", "later text");
    H.click("sched-btn");
    H.click("sch-go");
    await until(function () { return !byId("dlg-sched").open; }, "schedule dialog closed");
    eq([note(), byId("msg").value, F().named("schedule_message").length], [unsaved, "", 1], "scheduled");
    window.bookmarkOpen();
    byId("bk-title").value = "Docs";
    byId("bk-url").value = "https://example.org";
    var drawn = F().named("bookmarks").length;
    H.click("bk-go");
    await until(function () { return !byId("dlg-bookmark").open; }, "bookmark dialog closed");
    await until(function () { return F().named("bookmarks").length > drawn; }, "bar drawn again");
    ok(toasted(unsaved), "bookmark note");
    eq(F().named("bookmark_add").length, 1, "asked once");
  };

  // ---- Conversation files ---------------------------------------------------------------------

  cases.find_files_dialog = async function () {
    wsOn();
    var t = Date.now();
    var files = [msg("f1", "", { ts: t - 3000, att: { id: "a1", name: "Report.PDF", size: 1023 } }),
                 msg("f2", "", { ts: t - 1000, att: { id: "a2", name: EVIL, size: 1048575 }, from: "carol@wexa.test/x" }),
                 msg("f3", "", { ts: t - 2000, att: { id: "a3", name: "big.bin", size: 1048576 }, thread: "r1" }),
                 msg("f4", "", { ts: t, att: { id: "a4", size: 3 } })];
    F().on("conversation_files", files);
    F().on("thread_messages", []);
    await chat([conv("c1", { title: "Trip" })], [msg("r1", "root")]);
    ok(vis("ws-files"), "header button in workspace mode");
    eq([byId("ws-files").title, byId("ws-files").getAttribute("aria-label")],
       ["Files in this conversation", "Files in this conversation"], "named");
    H.click("ws-files");
    await until(function () { return byId("dlg-files").open; }, "open");
    eq(q("#dlg-files h2").textContent, "Files in Trip", "heading");
    eq(last("conversation_files"), { conversation: "c1" }, "asked");
    eq(document.activeElement.id, "fl-q", "filter focused");
    eq(qa("#fl-list .fl-name").map(function (e) { return e.textContent; }), ["file", EVIL, "big.bin", "Report.PDF"],
       "newest first");
    eq(qa("#fl-list .fl-text .tiny").map(function (e) { return e.textContent.split(" · ").slice(0, 2).join(" · "); }),
       ["3 B · bob@wexa.test", "1024 KB · carol@wexa.test", "1.0 MB · bob@wexa.test", "1023 B · bob@wexa.test"],
       "sizes and senders");
    clean();
    typeInto("fl-q", "  rEPORT ");
    eq(qa("#fl-list .fl-name").map(function (e) { return e.textContent; }), ["Report.PDF"], "filtered by lower case");
    typeInto("fl-q", "zzz");
    eq(txt("fl-list"), "No file matches.", "no match");
    typeInto("fl-q", "");
    var saved = [];
    window.saveAttachment = async function (c, m, s) { saved.push([c, m.id, s]); };
    var row = qa("#fl-list .fl-row")[2];
    var save = row.querySelector("button");
    eq([save.textContent, save.getAttribute("aria-label")], ["Save…", "Save big.bin"], "save button");
    H.key(save, "Enter");
    save.click();
    await F().settle(2);
    eq(saved, [["c1", "f3", false]], "saved without choosing");
    ok(byId("dlg-files").open, "still open");
    H.key(row, "Enter");
    await until(function () { return !byId("dlg-files").open; }, "row chosen");
    await until(function () { return last("thread_messages"); }, "thread asked");
    eq(last("thread_messages"), { conversation: "c1", root: "r1" }, "a file in a thread opens its pane");
    F().fail("conversation_files", "offline");
    H.click("ws-files");
    await until(function () { return byId("dlg-files").open; }, "open again");
    eq(txt("fl-list"), "No files in this conversation yet.", "failure counts as none");
    eq(["1023 B", "1024 KB", "1.0 MB"], [1023, 1048575, 1048576].map(window.flSize), "flSize");
  };

  // ---- Views ----------------------------------------------------------------------------------

  cases.find_views_activity_threads_search = async function () {
    var t = Date.now();
    F().on("activity", [
      { conversation: "c1", message: "m1", kind: "reaction", by: "bob@wexa.test", emoji: "👍", ts: t, unread: true },
      { conversation: "gone", message: "m9", kind: "mention", by: EVIL, emoji: "", ts: t, unread: false }]);
    F().on("my_threads", [
      { conversation: "c1", root: "m1", preview: "", replies: 1, unread: 0, last_ts: t },
      { conversation: "c1", root: "m2", preview: "Plan", replies: 2, unread: 2, last_ts: t }]);
    await chat([conv("c1", { title: "Trip" })], [msg("m1", "hello"), msg("m3", "found")]);
    H.click("ws-views");
    await until(function () { return qa("#vw-list .vw-row").length === 2; }, "activity rows");
    eq(firsts("#vw-list"), ["bob@wexa.test reacted 👍", EVIL + " mentioned you"], "activity first lines");
    eq(seconds("#vw-list"), ["Trip · " + window.fmtTime(t) + " · unread", "a conversation you left · " + window.fmtTime(t)],
       "activity second lines");
    eq(qa("#vw-list .vw-row").map(function (r) { return r.classList.contains("unread"); }), [true, false], "bold unread");
    eq(getComputedStyle(q("#vw-list .unread .vw-first")).fontWeight, "600", "weight");
    clean();
    eq(qa(".vw-tab").map(function (b) { return [b.getAttribute("aria-selected"), b.tabIndex]; }),
       [["true", 0], ["false", -1], ["false", -1], ["false", -1]], "selected tab reachable");
    ok(!vis("vw-search-box") && document.activeElement === byId("vw-t-activity"), "tab focused, no search box");
    F().on("later_list", [[], []]);
    H.key(byId("vw-t-activity"), "ArrowLeft");
    eq(document.activeElement.id, "vw-t-later", "Left wraps to the last tab");
    H.key(byId("vw-t-later"), "ArrowRight");
    eq(document.activeElement.id, "vw-t-activity", "Right wraps to the first");
    H.key(byId("vw-t-activity"), "ArrowRight");
    await until(function () { return firsts("#vw-list").length === 2 && firsts("#vw-list")[1] === "Plan"; }, "threads");
    eq(firsts("#vw-list"), ["(thread)", "Plan"], "thread previews");
    eq(seconds("#vw-list"), ["Trip · 1 reply · " + window.fmtTime(t), "Trip · 2 replies · 2 unread · " + window.fmtTime(t)],
       "thread lines");
    // Search
    H.click("vw-t-search");
    ok(vis("vw-search-box") && document.activeElement === byId("vw-q") && !byId("vw-scope").disabled, "search box");
    typeInto("vw-q", " a ");
    await F().tick(200);
    eq([txt("vw-list"), F().named("search_messages").length], ["Type at least two characters.", 0], "one character");
    var hits = [{ conversation: "c1", message: msg("m3", "x".repeat(150)) },
                { conversation: "c1", message: msg("m4", "", { att: { id: "a", name: "n.pdf", caption: EVIL } }) },
                { conversation: "c1", message: msg("m5", "", { att: { id: "b", name: "only.pdf" }, from: "carol@wexa.test/x" }) }];
    F().on("search_messages", hits);
    typeInto("vw-q", "fo");
    await F().tick(150);
    typeInto("vw-q", " fou ");
    await F().tick(199);
    eq(F().named("search_messages").length, 0, "not before 200 ms of quiet");
    await F().tick(1);
    await until(function () { return firsts("#vw-list").length === 3; }, "hits");
    eq(F().named("search_messages").map(function (c) { return c.args; }), [{ query: "fou", conversation: null }],
       "one search, everywhere");
    eq(firsts("#vw-list"), ["x".repeat(140) + "…", EVIL, "only.pdf"], "hit lines");
    eq(seconds("#vw-list")[2], "carol@wexa.test in Trip · " + window.fmtTime(hits[2].message.ts), "hit second line");
    clean();
    byId("vw-scope").value = "here";
    byId("vw-scope").dispatchEvent(new Event("change"));
    await until(function () { return F().named("search_messages").length === 2; }, "scope at once");
    eq(last("search_messages"), { query: "fou", conversation: "c1" }, "this conversation");
    F().on("search_messages", []);
    typeInto("vw-q", "zz");
    await F().tick(200);
    await until(function () { return txt("vw-list") === "Nothing found on this device."; }, "no hit");
    // Enter chooses only on the row itself.
    F().on("search_messages", hits);
    typeInto("vw-q", "fou");
    await F().tick(200);
    await until(function () { return qa("#vw-list .vw-row").length === 3; }, "hits again");
    H.key(byId("vw-q"), "Enter");
    await F().settle(2);
    ok(byId("dlg-views").open, "Enter in the input chooses nothing");
    H.key(qa("#vw-list .vw-row")[0], "Enter");
    await until(function () { return !byId("dlg-views").open; }, "closed by choosing");
    await until(function () { return bubble("m3") && bubble("m3").classList.contains("flash"); }, "message flashed");
    // The header button reopens the last tab; a late answer of another tab is dropped.
    var slow = held();
    F().on("my_threads", function () { return slow.promise; });
    H.click("ws-views");
    ok(vis("vw-search-box"), "last tab again");
    H.click("vw-t-threads");
    H.click("vw-t-activity");
    await until(function () { return qa("#vw-list .vw-row").length === 2; }, "activity drawn");
    slow.resolve([{ conversation: "c1", root: "m1", preview: "late", replies: 1, unread: 0, last_ts: t }]);
    await F().settle(5);
    ok(firsts("#vw-list").indexOf("late") < 0, "stale threads not drawn");
    // Empty states, failures included.
    F().fail("activity", "x");
    H.click("vw-t-activity");
    await until(function () { return txt("vw-list") === "No mentions or reactions yet."; }, "no activity");
    F().on("my_threads", []);
    H.click("vw-t-threads");
    await until(function () { return txt("vw-list") === "You are not in any thread yet."; }, "no threads");
    // Without an open conversation "This conversation" searches everywhere.
    H.click("vw-close");
    window.closeChat();
    F().on("search_messages", []);
    window.viewsOpen("search");
    ok(byId("vw-scope").disabled, "scope disabled");
    byId("vw-scope").value = "here";
    typeInto("vw-q", "hello");
    await F().tick(200);
    await until(function () { return txt("vw-list") === "Nothing found on this device."; }, "searched");
    eq(last("search_messages"), { query: "hello", conversation: null }, "everywhere");
  };

  cases.find_views_later_tab = async function () {
    var t = Date.now();
    var rem = [{ id: "r1", conversation: "c1", message: "m1", at: t + 5000, note: "", done: false, cancelled: false, updated: 1 },
               { id: "r0", conversation: "c1", message: "m1", at: t + 1000, note: EVIL, done: true, cancelled: false, updated: 1 },
               { id: "rx", conversation: "c1", message: "m1", at: t, note: "cancelled", done: false, cancelled: true, updated: 1 },
               { id: "r2", conversation: "c9", message: "m1", at: t - 1000, note: "past", done: false, cancelled: false, updated: 1 }];
    var sch = [{ id: "s1", conversation: "c1", text: "y".repeat(120), thread: null, at: t + 9000, device: "d", sent: false,
                 cancelled: false, error: null, updated: 1 },
               { id: "s2", conversation: "c1", text: "sent one", thread: null, at: t + 2000, device: "d", sent: true,
                 cancelled: false, error: null, updated: 1 },
               { id: "s3", conversation: "c1", text: "failed one", thread: null, at: t + 2000, device: "d", sent: false,
                 cancelled: false, error: "you are no longer in this conversation", updated: 1 },
               { id: "s4", conversation: "c1", text: "gone", thread: null, at: t, device: "d", sent: false,
                 cancelled: true, error: null, updated: 1 },
               { id: "s5", conversation: "c1", text: "late one", thread: null, at: t - 5000, device: "d", sent: false,
                 cancelled: false, error: null, updated: 1 }];
    F().on("later_list", [rem, sch]);
    await chat([conv("c1", { title: "Trip" })], [msg("m1", "hello")]);
    window.viewsOpen("later");
    await until(function () { return qa("#vw-list .vw-row").length === 7; }, "later rows");
    eq(firsts("#vw-list"), ["⏰ past", "⏰ " + EVIL, "⏰ Reminder", "🕓 late one", "🕓 sent one", "🕓 failed one",
                            "🕓 " + "y".repeat(100) + "…"], "first lines: no cancelled entry, by time, equal times in order");
    eq(seconds("#vw-list"), ["was due " + window.fmtTime(t - 1000) + " · a conversation you left",
                             "was due " + window.fmtTime(t + 1000) + " · Trip",
                             "at " + window.fmtTime(t + 5000) + " · Trip",
                             "due " + window.fmtTime(t - 5000) + ", not sent yet · Trip", "sent · Trip",
                             "not sent: you are no longer in this conversation · Trip",
                             "sends " + window.fmtTime(t + 9000) + " · Trip"], "second lines");
    eq(qa("#vw-list .vw-row").map(function (r) { return r.querySelector("button") ? r.querySelector("button").textContent : ""; }),
       ["Cancel", "", "Cancel", "Cancel", "", "Cancel", "Cancel"], "cancel buttons");
    clean();
    var calls = F().named("later_list").length;
    F().fail("reminder_cancel", "no such reminder");
    qa("#vw-list .vw-row")[2].querySelector("button").click();
    await until(function () { return toasted("no such reminder"); }, "failure toast");
    await until(function () { return F().named("later_list").length === calls + 1; }, "drawn again");
    ok(byId("dlg-views").open, "cancel chose nothing");
    eq(last("reminder_cancel"), { id: "r1" }, "reminder id");
    F().on("scheduled_cancel", null);
    qa("#vw-list .vw-row")[6].querySelector("button").click();
    await until(function () { return last("scheduled_cancel"); }, "scheduled cancel");
    eq(last("scheduled_cancel"), { id: "s1" }, "scheduled id");
    // "later" and "reminder" events redraw the tab only while it is open.
    await F().settle(5);
    calls = F().named("later_list").length;
    F().emit("wexa://events", [{ kind: "later" }]);
    await until(function () { return F().named("later_list").length === calls + 1; }, "redrawn on later");
    H.click("vw-close");
    F().emit("wexa://events", [{ kind: "later" }]);
    await F().settle(8);
    eq(F().named("later_list").length, calls + 1, "not while closed");
    F().fail("later_list", "x");
    window.viewsOpen("later");
    await until(function () { return txt("vw-list") === "No reminders or scheduled messages."; }, "empty");
  };

  cases.find_shortcut_and_reminder_events = async function () {
    F().on("later_list", [[], []]);
    F().on("activity", []);
    await chat([conv("c1", { title: "Trip" })], [msg("m1", "hello")]);
    var shortcut = function (mods, k) { H.key(document.body, k || "F", Object.assign({ shiftKey: true }, mods)); };
    shortcut({ ctrlKey: true });
    ok(byId("dlg-views").open && vis("vw-search-box"), "Ctrl+Shift+F opens Search");
    H.click("vw-close");
    shortcut({ metaKey: true }, "f");
    ok(byId("dlg-views").open, "Meta+Shift+f too");
    H.click("vw-close");
    shortcut({ ctrlKey: false });
    ok(!byId("dlg-views").open, "Shift+F alone does nothing");
    window.openDialog(byId("dlg-new"));
    shortcut({ ctrlKey: true });
    ok(!byId("dlg-views").open, "not over another dialog");
    window.closeDialog(byId("dlg-new"));
    F().emit("wexa://events", [{ kind: "reminder", conversation: "c1", message: "m1", id: "r1" }]);
    await until(function () { return note() === "⏰ Reminder in Trip. Click to open."; }, "reminder note");
    ok(vis("ws-views-badge"), "badge shown");
    window.closeChat();
    byId("team-note").click();
    await until(function () { return bubble("m1") && bubble("m1").classList.contains("flash"); }, "reminder opened");
    eq(window.current, "c1", "its conversation open");
    F().emit("wexa://events", [{ kind: "reminder", conversation: "gone", message: "m1", id: "r2" }]);
    await until(function () { return note() === "⏰ Reminder. Click to open."; }, "note without a name");
    byId("team-note").click();
    await until(function () { return note() === "That conversation is not on this device any more."; }, "gone");
    ok(vis("ws-views-badge"), "badge kept");
    H.click("ws-views");
    ok(!vis("ws-views-badge"), "badge hidden once the views open");
    H.click("vw-close");
    // Signed out: the shortcut does nothing.
    F().on("sign_out", null);
    F().on("status", H.OUT);
    window.signOut();
    await until(function () { return vis("signin"); }, "signed out");
    shortcut({ ctrlKey: true });
    ok(!byId("dlg-views").open, "not signed in");
  };

  cases.find_names_and_errors_stay_text = async function () {
    wsOn();
    F().on("bookmarks", []);
    F().on("thread_messages", []);
    F().on("conversation_files", []);
    F().on("later_list", [[{ id: "r1", conversation: "c1", message: "m1", at: Date.now() + 9000, note: EVIL, done: false,
                             cancelled: false, updated: 1 }], []]);
    await chat([conv("c1", { title: EVIL })], [msg("m1", "hello")]);
    F().emit("wexa://events", [{ kind: "reminder", conversation: "c1", message: "m1", id: "r1" }]);
    await until(function () { return note() === "⏰ Reminder in " + EVIL + ". Click to open."; }, "note with the name");
    window.viewsOpen("later");
    await until(function () { return seconds("#vw-list")[0] === "at " + window.fmtTime(Date.now() + 9000) + " · " + EVIL; },
                "label in a row");
    H.click("vw-close");
    H.click("ws-files");
    await until(function () { return byId("dlg-files").open; }, "files");
    eq(txt("fl-where"), EVIL, "files heading");
    H.click("fl-close");
    await window.wsThreadOpen({ id: "m1" });
    eq(txt("th-where"), EVIL, "pane heading");
    rightClick(bubble("m1"));
    ctxClick("Remind me…");
    F().fail("remind_me", EVIL);
    H.click("rm-go");
    await until(function () { return txt("rm-err") === EVIL; }, "error in the dialog");
    H.click("rm-cancel");
    F().fail("bookmark_remove", EVIL);
    F().on("bookmarks", [{ id: "b1", title: "t", url: "https://x", message: null, on: true, by: "", ts: 1 }]);
    await window.bookmarksRender("c1");
    q("#bm-bar .bm-x").click();
    await until(function () { return toasted(EVIL); }, "error as a toast");
    clean();
  };

  // ---- Thread pane ----------------------------------------------------------------------------

  cases.thread_pane_replies_and_sending = async function () {
    wsOn();
    var root = msg("r1", EVIL, { replies: 1 });
    var reply = msg("t1", "first reply", { thread: "r1", reply: { id: "r1", from: "bob@wexa.test/phone", preview: "x" } });
    var plain = msg("p1", "no replies");
    var msgs = [root, reply, plain];
    var threads = { r1: [root, reply], p1: [plain] };
    F().on("thread_messages", function (a) { return threads[a.root] || []; });
    await chat([conv("c1", { title: "Trip" }), conv("c2", { title: "Other" })], function () { return msgs; });
    ok(bubble("t1").classList.contains("hidden") && bubble("t1").classList.contains("in-thread"), "reply hidden in main list");
    var btn = bubble("r1").querySelector(".ws-replies");
    eq(btn.textContent, "1 reply", "count button");
    ok(!bubble("p1").querySelector(".ws-replies"), "no button without replies");
    var clicks = 0;
    bubble("r1").addEventListener("click", function () { clicks++; });
    btn.click();
    await until(function () { return q("#th-msgs li.root"); }, "pane drawn");
    eq(clicks, 0, "not a click on the message");
    ok(vis("thread") && byId("main").classList.contains("threading"), "pane open");
    eq(last("thread_messages"), { conversation: "c1", root: "r1" }, "thread asked");
    eq(txt("th-where"), "Trip", "where");
    eq(qa("#th-msgs > li").map(function (l) { return l.dataset.id || l.textContent; }), ["r1", "1 reply", "t1"], "pane rows");
    ok(q("#th-msgs li.th-count").textContent === "1 reply", "count line");
    var inPane = q('#th-msgs li[data-id="t1"]');
    ok(inPane.classList.contains("th-reply") && !inPane.classList.contains("hidden"), "reply shown in the pane");
    eq(getComputedStyle(inPane.querySelector(".quote")).display, "none", "its quote hidden");
    eq(q('#th-msgs li[data-id="r1"] .body').textContent, EVIL, "root as text");
    clean();
    eq(document.activeElement.id, "th-text", "reply box focused");
    // "Reply in thread": in the main list only, never for a reply or a system line.
    rightClick(bubble("p1"));
    ok(ctxLabels().indexOf("Reply in thread") >= 0, "offered on a message");
    rightClick(q('#th-msgs li[data-id="r1"]'));
    ok(ctxLabels().indexOf("Reply in thread") < 0, "not in the pane");
    rightClick(inPane);
    ok(ctxLabels().indexOf("Reply in thread") < 0, "not for a reply");
    eq(window.wsContextItems(msg("s1", "", { system: "joined" })).map(function (i) { return i.label; }).indexOf("Reply in thread"),
       -1, "not for a system line");
    document.body.click();
    // Replying.
    F().on("send_rich", msg("t2", "two", { thread: "r1", mine: true }));
    byId("th-text").value = "two";
    H.key(byId("th-text"), "Enter", { shiftKey: true });
    await F().settle(3);
    eq(F().named("send_rich").length, 0, "Shift+Enter does not send");
    H.key(byId("th-text"), "Enter");
    await until(function () { return byId("th-text").value === ""; }, "sent and emptied");
    eq(last("send_rich"), { conversation: "c1", text: "two", replyTo: "r1", thread: "r1", mentions: [] }, "send_rich");
    F().fail("send_rich", "queued: offline");
    byId("th-text").value = "three";
    H.click("th-send");
    await until(function () { return byId("th-text").value === ""; }, "queued empties");
    ok(!qa("#msgs li.toast").length, "no toast when queued");
    F().fail("send_rich", "you may not post here");
    byId("th-text").value = "four";
    H.click("th-send");
    await until(function () { return toasted("Not sent: you may not post here"); }, "failure toast");
    eq(byId("th-text").value, "four", "text stays");
    // Events: a reply in the open thread redraws it; another thread's does not.
    var n = F().named("thread_messages").length;
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: msg("t9", "x", { thread: "other" }) }]);
    await F().settle(8);
    eq(F().named("thread_messages").length, n, "other thread: pane left alone");
    reply = msg("t3", "second", { thread: "r1" });
    root = Object.assign({}, root, { replies: 2 });
    threads.r1 = [root, msgs[1], reply];
    msgs = [root, msgs[1], reply, plain];
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: reply }]);
    await until(function () { return q("#th-msgs li.th-count").textContent === "2 replies"; }, "pane redrawn");
    await until(function () { return bubble("r1").querySelector(".ws-replies").textContent === "2 replies"; },
                "root count patched");
    ok(bubble("t3").classList.contains("hidden"), "new reply hidden in the main list");
    // Escape: the mention popup first.
    var pop = document.createElement("div");
    pop.className = "mention-pop";
    pop.textContent = "@bob";
    document.body.appendChild(pop);
    H.key(byId("th-text"), "Escape");
    ok(vis("thread"), "Escape with the popup open keeps the pane");
    pop.remove();
    H.key(byId("th-text"), "Escape");
    ok(!vis("thread") && !byId("main").classList.contains("threading") && !qa("#th-msgs li").length, "closed");
    // A root without replies opens an empty thread that takes a first reply.
    rightClick(bubble("p1"));
    ctxClick("Reply in thread");
    await until(function () { return q("#th-msgs li.th-count"); }, "empty thread");
    eq(q("#th-msgs li.th-count").textContent, "0 replies", "0 replies");
    ok(vis("th-composer"), "reply form");
    F().on("send_rich", msg("t4", "first", { thread: "p1" }));
    byId("th-text").value = "first";
    H.click("th-send");
    await until(function () { return last("send_rich").thread === "p1"; }, "first reply");
    // Opened on c1, then c2 opened: the reply still goes to c1 and the pane keeps its name.
    await window.openConv("c2");
    F().on("send_rich", msg("t5", "late", { thread: "p1" }));
    byId("th-text").value = "late";
    H.click("th-send");
    await until(function () { return last("send_rich").text === "late"; }, "reply after switching");
    eq([last("send_rich").conversation, txt("th-where")], ["c1", "Trip"], "goes to the pane's conversation");
    H.click("th-close");
    ok(!vis("thread"), "✕ closes");
  };

  cases.thread_pane_missing_root_and_rights = async function () {
    wsOn();
    var list = [conv("c1", { title: "Trip" }), conv("c2", { title: "Arch", archived: true }), conv("c3", { title: "Ro" })];
    F().on("thread_messages", [msg("t1", "orphan", { thread: "r1" })]);
    await chat(list, [msg("r1", "root", { replies: 1 })]);
    await window.wsThreadOpen({ id: "r1" });
    eq(qa("#th-msgs > li").map(function (l) { return l.textContent; }).slice(0, 2),
       ["The first message of this thread is no longer here.", "1 reply"], "root missing");
    F().fail("thread_messages", "not found");
    await window.wsThreadRender();
    eq(qa("#th-msgs > li").map(function (l) { return l.textContent; }),
       ["The first message of this thread is no longer here.", "0 replies"], "failure: empty pane");
    ok(vis("th-composer"), "may post here");
    window.canPostIn = function (c) { return c.id !== "c3"; };
    await window.openConv("c3");
    F().on("thread_messages", []);
    await window.wsThreadOpen({ id: "r1" });
    ok(!vis("th-composer"), "no reply form where posting is not allowed");
    await window.openConv("c2");
    await window.wsThreadOpen({ id: "r1" });
    ok(!vis("th-composer"), "none in an archived conversation");
    rightClick(bubble("r1"));
    ok(ctxLabels().indexOf("Reply in thread") < 0, "not offered when archived");
    window.closeChat();
    ok(!vis("thread"), "leaving the chat closes the pane");
    wsOn(false);
    F().on("messages", [msg("r1", "root", { replies: 1 }), msg("t1", "reply", { thread: "r1" })]);
    await window.openConv("c1");
    ok(!bubble("t1").classList.contains("hidden") && !bubble("r1").querySelector(".ws-replies"),
       "workspace mode off: replies in the main list");
  };

  cases.thread_layout = async function () {
    wsOn();
    F().on("thread_messages", []);
    await chat([conv("c1")], [msg("r1", "root")]);
    await window.wsThreadOpen({ id: "r1" });
    var w = window.innerWidth;
    var pane = byId("thread").getBoundingClientRect();
    var list = byId("list").getBoundingClientRect();
    if (w > 1100) {
      eq(list.width, 320, "list at " + w);
      ok(pane.width >= 300 && pane.width <= 380, "pane width " + pane.width + " at " + w);
    } else if (w > 720) {
      eq(list.width, 260, "list at " + w);
      ok(pane.width >= 280 && pane.width <= 340, "pane width " + pane.width + " at " + w);
    } else {
      eq([pane.left, pane.top, pane.width, pane.height], [0, 0, w, window.innerHeight], "pane covers the window");
      eq(getComputedStyle(byId("thread")).zIndex, "40", "stacking level");
      ok(vis("th-back") && !vis("th-close"), "‹ instead of ✕");
      return;
    }
    ok(byId("chat").getBoundingClientRect().width > 0 && vis("th-close") && !vis("th-back"), "chat beside, ✕ only");
  };

  // ---- GIF picker and bubbles -----------------------------------------------------------------

  function item(i, extra) {
    return Object.assign({ id: "g" + i, w: 200, h: 100, preview: "/v1/gifs/media/p" + i + ".a1", mp4: null, gif: null,
                           title: "T" + i }, extra || {});
  }
  function page(n, next, from) {
    var r = [];
    for (var i = 0; i < n; i++) r.push(item((from || 0) + i));
    return { results: r, next: next === undefined ? null : next };
  }
  function picker() {
    if (byId("emoji-pop")) window.closeEmoji();
    H.click("emoji-btn");
  }
  async function gifTab() {
    picker();
    await until(function () { return vis("tab-gif"); }, "GIF tab");
    byId("tab-gif").click();
  }
  function cells() { return qa("#gif-grid .gif-cell"); }

  cases.gif_tab_visibility = async function () {
    await H.signedIn([conv("c1")], { messages: [msg("m1", "x")] });
    picker();
    await F().settle(5);
    ok(!vis("tab-gif") && F().named("gif_service").length === 0, "no conversation selected: no tab, no question");
    eq(byId("emoji-btn").title, "Emoji and GIFs", "button title");
    await H.openFirst();
    F().fail("gif_service", "offline");
    picker();
    await F().settle(5);
    ok(!vis("tab-gif"), "failure: no tab");
    F().on("gif_service", { enabled: true, provider: null });
    picker();
    await until(function () { return vis("tab-gif"); }, "asked again after a failure");
    eq(F().named("gif_service").length, 2, "two questions");
    picker();
    await until(function () { return vis("tab-gif"); }, "tab again");
    eq(F().named("gif_service").length, 2, "answer kept");
    window.closeEmoji();
    rightClick(bubble("m1"));
    q("#ctx .quick button[title='More']").click();
    ok(byId("emoji-pop") && !byId("tab-gif"), "no GIF tab for reactions");
    window.closeEmoji();
    window.gifReset();
    F().on("gif_service", { enabled: false, provider: null });
    picker();
    await F().settle(5);
    ok(!vis("tab-gif") && F().named("gif_service").length === 3, "asked again after sign-out; off: no tab");
  };

  cases.gif_search_status_and_paging = async function () {
    F().on("gif_service", { enabled: true, provider: null });
    await chat([conv("c1")], [msg("m1", "x")]);
    var first = held();
    F().on("gif_search", function () { return first.promise; });
    await gifTab();
    ok(vis("gif-panel") && !vis("emoji-grid") && byId("tab-gif").classList.contains("on"), "GIF panel shown");
    eq(document.activeElement.id, "gif-q", "query focused");
    eq([byId("gif-q").placeholder, byId("gif-q").maxLength, byId("gif-q").spellcheck], ["Search GIFs", 100, false], "input");
    eq(F().named("gif_search").map(function (c) { return c.args; }), [{ q: "", pos: null }], "trending asked");
    eq(txt("gif-foot"), "Loading…", "loading");
    first.resolve(page(30, "30"));
    await until(function () { return cells().length === 30; }, "cells");
    eq(txt("gif-foot"), "", "status cleared");
    eq([cells()[0].title, cells()[0].dataset.id, cells()[0].style.aspectRatio], ["T0", "g0", "200 / 100"], "cell");
    var grid = byId("gif-grid");
    var cols = getComputedStyle(grid).gridTemplateColumns.split(" ");
    eq([cols.length, cols[0] === cols[1] && cols[1] === cols[2], getComputedStyle(grid).columnGap,
        getComputedStyle(grid).rowGap], [3, true, "4px", "4px"], "three equal columns, 4 px gaps");
    // Paging near the end.
    var more = [];
    F().on("gif_search", function (a) { more.push(a); return a.pos === "30" ? page(3, "") : page(0); });
    grid.scrollTop = 0;
    grid.dispatchEvent(new Event("scroll"));
    await F().settle(3);
    eq(more.length, 0, "far from the end");
    grid.scrollTop = grid.scrollHeight;
    grid.dispatchEvent(new Event("scroll"));
    await until(function () { return cells().length === 33; }, "next page");
    eq(more, [{ q: "", pos: "30" }], "pos = next");
    grid.scrollTop = grid.scrollHeight;
    grid.dispatchEvent(new Event("scroll"));
    await F().settle(5);
    eq(more.length, 1, "empty next stops paging");
    // Reopening keeps everything and loads nothing.
    byId("gif-q").value = "kept";
    window.closeEmoji();
    picker();
    await until(function () { return vis("tab-gif"); }, "tab");
    ok(!vis("gif-panel") && byId("tab-emoji").classList.contains("on"), "emoji tab first");
    byId("tab-gif").click();
    eq([cells().length, byId("gif-q").value, more.length], [33, "kept", 1], "grid and input kept, nothing loaded");
    // Typing: one search 350 ms after the last key.
    F().on("gif_search", function (a) { more.push(a); return page(0); });
    typeInto("gif-q", "ca");
    await F().tick(300);
    typeInto("gif-q", " cat ");
    await F().tick(349);
    eq(more.length, 1, "not yet");
    await F().tick(1);
    await until(function () { return txt("gif-foot") === "No GIFs found"; }, "no results");
    eq(more.slice(1), [{ q: "cat", pos: null }], "one search, trimmed");
    typeInto("gif-q", "");
    await F().tick(350);
    await until(function () { return txt("gif-foot") === "Nothing trending right now"; }, "nothing trending");
    F().on("gif_search", page(2, "2"));
    typeInto("gif-q", "dog");
    await F().tick(350);
    await until(function () { return cells().length === 2; }, "dogs");
    F().fail("gif_search", "Error: gif search is off on this server");
    grid.scrollTop = grid.scrollHeight;
    grid.dispatchEvent(new Event("scroll"));
    await until(function () { return txt("gif-foot") === "GIF search failed: gif search is off on this server"; }, "failure");
    eq(cells().length, 2, "grid kept");
    byId("tab-emoji").click();
    ok(vis("emoji-grid") && !vis("gif-panel") && document.activeElement.id === "emoji-q", "back to emoji");
  };

  cases.gif_previews_lazy_and_typed = async function () {
    F().on("gif_service", { enabled: true, provider: null });
    var waiting = [];
    F().on("gif_media", function (a) { var h = held(); waiting.push([a.path, h]); return h.promise; });
    await chat([conv("c1")], [msg("m1", "x")]);
    F().on("gif_search", Object.assign(page(60, null), {}));
    await gifTab();
    await until(function () { return cells().length === 60; }, "cells");
    await realWait(function () { return waiting.length === 6; }, "first previews");
    await F().settle(20);
    eq(waiting.length, 6, "at most 6 in flight");
    // Answer every request as it comes; only cells near the view are fetched.
    var answered = 0;
    async function drain(bytesFor) {
      while (answered < waiting.length) {
        var w = waiting[answered++];
        var b = bytesFor(w[0]);
        if (b) w[1].resolve(b.buffer || b);
        else w[1].reject("Error: not found");
        await F().settle(2);
      }
    }
    var mp4 = new Uint8Array(await (await fetch("/__test/tiny.mp4")).arrayBuffer());
    await drain(function (path) {
      var n = Number(/p(\d+)/.exec(path)[1]);
      return [b64(GIF1), b64(WEBP1), mp4, null][n % 4];
    });
    await F().settle(10);
    var fetched = waiting.length;
    ok(fetched > 6 && fetched < 60, "only cells near the view: " + fetched);
    var c = cells();
    eq([c[0].firstChild.tagName, c[1].firstChild.tagName, c[2].firstChild.tagName], ["IMG", "IMG", "VIDEO"], "typed by first byte");
    eq([c[0].firstChild.alt, c[0].firstChild.src.indexOf("blob:")], ["T0", 0], "object URL, titled");
    var v = c[2].firstChild;
    ok(v.muted && v.loop && v.autoplay && v.playsInline, "muted looping inline video");
    ok(c[3].classList.contains("failed") && getComputedStyle(c[3]).opacity === "0.3" && !c[3].firstChild, "failed preview");
    // Near the view: the rows of the last fetched cell lie within 200 px of the grid's bottom.
    var grid = byId("gif-grid");
    var lastCell = c[fetched - 1].getBoundingClientRect();
    ok(lastCell.top <= grid.getBoundingClientRect().bottom + 200, "fetched cells within 200 px");
    ok(c[fetched + 3] && c[fetched + 3].getBoundingClientRect().top > grid.getBoundingClientRect().bottom + 200 - 60,
       "unfetched cells farther away");
    grid.scrollTop = grid.scrollHeight;
    await realWait(function () { return waiting.length > fetched; }, "scrolling fetches more");
    // A fresh search: late previews of the old one are not drawn.
    var old = cells()[fetched];
    F().on("gif_search", page(1, null, 100));
    typeInto("gif-q", "new");
    await F().tick(350);
    await until(function () { return cells().length === 1 && cells()[0].dataset.id === "g100"; }, "new results");
    var urls = window.gifState.urls.length;
    await drain(function () { return b64(GIF1); });
    await F().settle(10);
    ok(!old.firstChild, "old cell left empty");
    ok(window.gifState.urls.length <= urls + 1, "no object URLs for the old results");
    await drain(function () { return b64(GIF1); });
    await realWait(function () { return cells()[0].firstChild; }, "new preview drawn");
    // A failed preview stays clickable.
    ok(!cells()[0].disabled, "clickable");
  };

  cases.gif_previews_without_observer = async function () {
    window.IntersectionObserver = undefined;
    F().on("gif_service", { enabled: true, provider: null });
    var waiting = [];
    F().on("gif_media", function (a) { var h = held(); waiting.push(h); return h.promise; });
    await chat([conv("c1")], [msg("m1", "x")]);
    F().on("gif_search", page(20, null));
    await gifTab();
    await until(function () { return cells().length === 20 && waiting.length === 6; }, "queued at once");
    for (var i = 0; i < waiting.length; i++) {
      waiting[i].resolve(b64(GIF1).buffer);
      await F().settle(2);
      ok(waiting.length - (i + 1) <= 6, "never more than 6 in flight");
    }
    eq(waiting.length, 20, "every cell fetched");
  };

  cases.gif_send_pending_and_results = async function () {
    F().on("gif_service", { enabled: true, provider: null });
    F().on("gif_media", function () { return new Promise(function () {}); });
    var g = item(1, { title: EVIL, mp4: "/v1/gifs/media/m.1", gif: "/v1/gifs/media/g.1" });
    F().on("gif_search", { results: [g], next: null });
    await chat([conv("c1"), conv("c2")], [msg("m1", "hello")]);
    rightClick(bubble("m1"));
    ctxClick("Reply");
    ok(vis("reply-bar"), "replying");
    await gifTab();
    await until(function () { return cells().length === 1; }, "cell");
    eq(cells()[0].title, EVIL, "title as an attribute");
    clean();
    var send = held();
    F().on("gif_send", function () { return send.promise; });
    var wall = Date.now();
    cells()[0].click();
    ok(!byId("emoji-pop"), "picker closed");
    ok(!vis("reply-bar"), "reply bar cleared at once");
    var li = q("#msgs li[data-pending]");
    eq([li.dataset.pending, li.querySelector(".att-ico").textContent, li.querySelector(".att-name").textContent],
       ["up-gif-" + wall, "⏫", "GIF"], "pending bubble");
    await until(function () { return last("gif_send"); }, "sent");
    eq(last("gif_send"), { conversation: "c1", item: g, tag: "up-gif-" + wall, replyTo: "m1" }, "gif_send arguments");
    F().emit("wexa://transfer", { tag: "up-gif-" + wall, dir: "up", done: 50, total: 100 });
    eq(li.querySelector(".att-bar i").style.width, "50%", "bar fed by transfer events");
    send.resolve(msg("g1", "[GIF]", { mine: true }));
    await until(function () { return bubble("g1") && !li.isConnected; }, "bubble replaced by the message");
    // Another conversation shown when the send completes: nothing appended there.
    var send2 = held();
    F().on("gif_send", function () { return send2.promise; });
    await gifTab();
    cells()[0].click();
    await F().settle(3);
    await window.openConv("c2");
    send2.resolve(msg("g2", "[GIF]", { mine: true }));
    await F().settle(8);
    ok(!bubble("g2") && !q("#msgs li[data-pending]"), "not appended to the other conversation");
    // Queued: removed, outbox refreshed.
    var outbox = F().named("outbox_list").length;
    F().fail("gif_send", "queued: offline");
    await gifTab();
    cells()[0].click();
    await until(function () { return !q("#msgs li[data-pending]") && F().named("outbox_list").length > outbox; }, "queued");
    // Any other failure: a retry with the same tag.
    F().fail("gif_send", "Error: gif too large");
    await F().tick(5);
    await gifTab();
    cells()[0].click();
    await until(function () { return q("#msgs li[data-pending] .fail"); }, "failure line");
    var fail = q("#msgs li[data-pending] .fail");
    eq(fail.firstChild.textContent, "Not sent: gif too large", "error shown");
    var tag = q("#msgs li[data-pending]").dataset.pending;
    F().on("gif_send", msg("g3", "[GIF]", { mine: true }));
    fail.querySelector("button").click();
    await until(function () { return bubble("g3"); }, "retried");
    var sends = F().named("gif_send");
    eq([sends[sends.length - 1].args.tag, sends[sends.length - 2].args.tag], [tag, tag], "same tag");
  };

  cases.gif_bubbles = async function () {
    var mp4 = new Uint8Array(await (await fetch("/__test/tiny.mp4")).arrayBuffer());
    var bytes = { a1: mp4, a2: b64(GIF1), a3: b64(WEBP1) };
    var list = [msg("m1", "[GIF]", { att: { id: "a1", name: "g.mp4", mime: "video/mp4", size: mp4.length, w: 400, h: 200, note: "gif" } }),
                msg("m2", "[GIF]", { att: { id: "a2", name: "g.gif", mime: "image/gif", size: bytes.a2.length, w: 300, note: "gif" } }),
                msg("m3", "[GIF]", { att: { id: "a3", name: "g.webp", mime: "image/webp", size: bytes.a3.length, w: 1, h: 1,
                                            note: "gif" } })];
    F().on("attachment_fetch", null);
    F().on("attachment_read", function (a) {
      return bytes[list.filter(function (m) { return m.id === a.id; })[0].att.id].slice(a.offset, a.offset + a.len).buffer;
    });
    await chat([conv("c1")], list);
    var frames = ["m1", "m2", "m3"].map(function (id) { return bubble(id).querySelector(".att-frame.gif"); });
    ok(frames.every(Boolean), "GIF frames");
    eq(frames.map(function (f) { return f.firstChild.tagName; }), ["VIDEO", "IMG", "IMG"], "video for MP4, image otherwise");
    eq(frames.map(function (f) { return f.style.aspectRatio; }), ["400 / 200", "", "1 / 1"], "aspect ratio only with w and h");
    eq(frames.map(function (f) { return f.querySelector(".gif-badge").textContent; }), ["GIF", "GIF", "GIF"], "badges");
    ok(frames.every(function (f) { return f.getBoundingClientRect().width <= 280; }), "at most 280 px wide");
    eq(frames[1].firstChild.alt, "GIF", "alt");
    var v = frames[0].firstChild;
    ok(v.muted && v.loop && v.autoplay && v.playsInline, "muted looping inline");
    await realWait(function () { return v.readyState >= 2 && v.videoWidth === 16; }, "the MP4 decodes and plays");
    await realWait(function () { return frames[1].firstChild.naturalWidth === 1 && frames[2].firstChild.naturalWidth === 1; },
                   "GIF and WebP images decode");
    eq(F().named("attachment_read").map(function (c) { return c.args.len; }).filter(function (n) { return n !== 2097152; }),
       [], "reads of 2 MiB");
    frames[1].click();
    await until(function () { return byId("lightbox"); }, "viewer opened");
  };
})();
