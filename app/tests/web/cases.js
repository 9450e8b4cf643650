// Cases of the page test: each runs on a freshly loaded page with the fake channel of fake.js and
// rejects with a message on the first failed check.
"use strict";
(function () {
  var F = function () { return window.__fake; };
  var ME = { signed_in: true, account: "alice@wexa.test", device: "alice@wexa.test/desktop", fingerprint: "ab:cd",
             insecure_storage: false, version: "0.14.9", api: "http://127.0.0.1:8787" };
  var OUT = { signed_in: false, account: null, device: null, fingerprint: null, insecure_storage: false,
              version: "0.14.9", api: "http://127.0.0.1:8787" };

  var PUSH = { state: "unsupported", provider: null, mode: "auto", gms: false, gms_detail: null, distributor: null,
               distributors: [], endpoint_host: null, notifications: "unsupported", detail: null };
  var UPD = { state: "idle", current_version: "0.14.9", version: null, notes: null, reason: null, hint: null,
              checked_at: null, later: false, kind: "self_update", channel: "stable" };
  function upd(extra) { return Object.assign({}, UPD, extra || {}); }

  function q(sel) { return document.querySelector(sel); }
  function qa(sel) { return Array.prototype.slice.call(document.querySelectorAll(sel)); }
  function txt(id) { return document.getElementById(id).textContent; }
  function visible(e) {
    if (typeof e === "string") e = document.getElementById(e);
    return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  }
  function eq(got, want, what) {
    F().log.push(what);
    var g = JSON.stringify(got);
    var w = JSON.stringify(want);
    if (g !== w) throw new Error((what || "value") + ": got " + g + ", want " + w);
  }
  function ok(cond, what) {
    F().log.push(what);
    if (!cond) throw new Error(what);
  }
  async function until(fn, what) {
    F().log.push("wait " + what);
    for (var i = 0; i < 200; i++) {
      var v;
      try { v = fn(); } catch (e) { v = null; }
      if (v) return v;
      await F().settle(1);
    }
    throw new Error("never: " + what);
  }
  function conv(id, extra) {
    return Object.assign({ id: id, title: "", members: ["alice@wexa.test", "bob@wexa.test"], created: 1, last_ts: 1,
                           unread: 0, mentions: 0, ttl: null, active: true, kind: "direct", topic: null,
                           archived: false, prefs: { hidden: false, starred: false, people: {}, updated: 0 } }, extra || {});
  }
  function msg(id, body, extra) {
    return Object.assign({ id: id, from: "bob@wexa.test/phone", body: body, ts: Date.now(), mine: false }, extra || {});
  }
  // Boots signed in with the given conversations; every other list command answers empty.
  async function signedIn(list, more) {
    var f = F();
    f.on("contacts", (more && more.contacts) || []);
    f.on("conversations", function () { return typeof list === "function" ? list() : list || []; });
    f.on("messages", (more && more.messages) || []);
    f.on("mark_read", null);
    f.on("outbox_list", (more && more.outbox) || []);
    f.on("status", (more && more.status) || ME);
    f.on("push_status", (more && more.push) || PUSH);
    f.on("update_status", (more && more.update) || UPD);
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    await f.settle(3);
  }
  async function openFirst() {
    q("#convs li.conv[data-id]").click();
    await until(function () { return document.getElementById("chat").classList.contains("has"); }, "chat open");
    await F().settle(3);
  }
  // Workspace mode as the preferences set it.
  function wsMode(on) {
    window.ws = Object.assign({ enabled: false, default_direct: "all", default_group: "all", default_channel: "mentions",
                                people: {}, keywords: [], dnd: null, sections: [], systems: {}, updated: 0 },
                              window.ws || {}, { enabled: on !== false });
    F().on("ws_prefs", JSON.parse(JSON.stringify(window.ws)));
  }
  function click(id) { document.getElementById(id).click(); }
  function key(target, k, mods) {
    target.dispatchEvent(new KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true, cancelable: true }, mods || {})));
  }
  function pointer(target, type, x, y, kind) {
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y,
                                                  pointerId: 7, pointerType: kind || "mouse", button: 0,
                                                  isPrimary: true }));
  }

  var cases = {};

  // ---- Shell ---------------------------------------------------------------------------------

  cases.status_fails_at_boot = async function () {
    F().fail("status", "storage: state file does not decrypt with this device's key");
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    ok(visible("signin") && !visible("main") && !visible("boot"), "sign-in screen only");
    eq(txt("si-err"), "storage: state file does not decrypt with this device's key", "si-err");
    eq(txt("si-ver"), "v0.14.9", "si-ver: the shell's version, no API base, no separator");
    eq(document.getElementById("si-label").value, "desktop", "device name");
    eq(document.getElementById("si-label").maxLength, 24, "device name limit");
    ok(visible("si-erase") && !visible("si-retry"), "erase offered, retry not");
    eq(document.activeElement.id, "si-user", "focus");
    // Erase asks first; cancel calls nothing.
    F().confirmAnswer = false;
    click("si-erase");
    await F().settle(3);
    eq(F().dialogs, [{ kind: "confirm", text: "Erase all WEXA data on this device? This device's state cannot be read: " +
      "its messages, conversations and keys are lost for good. Your other devices and your backup keep theirs. " +
      "The home keeps listing this device: without its data it cannot ask to be removed." }],
       "asked, saying what is lost and that the home keeps it");
    eq(F().named("sign_out").length, 0, "no sign_out on cancel");
    F().confirmAnswer = true;
    F().on("sign_out", null);
    F().on("status", OUT);
    click("si-erase");
    await until(function () { return F().named("status").length === 2; }, "status after erase");
    await F().settle(3);
    eq(F().named("sign_out").length, 1, "sign_out once");
    eq(txt("si-err"), "", "error cleared");
    ok(!visible("si-erase"), "erase gone");
    eq(txt("si-ver"), "v0.14.9 · http://127.0.0.1:8787", "si-ver after");
  };

  // A state a newer WEXA wrote, a file that could not be read, or one that opened with lost saves
  // keeps its data: Retry and a plain text, never erase.
  cases.open_failures_that_keep_the_data_offer_retry = async function () {
    var table = [
      ["storage: state version 3 not supported",
       "This device's data was saved by a newer WEXA (state version 3). Update WEXA, then choose Retry; nothing has been changed."],
      ["storage: Permission denied",
       "WEXA could not read this device's data (Permission denied). Nothing has been changed; check the disk, then choose Retry."],
      ["storage: Input/output error",
       "WEXA could not read this device's data (Input/output error). Nothing has been changed; check the disk, then choose Retry."],
    ];
    F().fail("status", table[0][0]);
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    for (var i = 0; i < table.length; i++) {
      F().fail("status", table[i][0]);
      if (i > 0) click("si-retry");
      await until(function () { return txt("si-err") === table[i][1]; }, table[i][0]);
      ok(visible("si-retry") && !visible("si-erase"), table[i][0] + ": retry offered, erase not");
    }
    // Unreadable as a state at all: erase.
    F().fail("status", "storage: corrupt state");
    click("si-retry");
    await until(function () { return visible("si-erase"); }, "erase for a corrupt state");
    eq(txt("si-err"), "storage: corrupt state", "the error as it is");
    ok(!visible("si-retry"), "no retry");
    eq(F().named("sign_out").length, 0, "nothing erased");
  };

  cases.keystore_unavailable_offers_retry = async function () {
    F().fail("status", "keystore unavailable: the collection is locked");
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    ok(visible("si-retry") && !visible("si-erase"), "retry offered, erase not");
    F().on("contacts", []);
    F().on("conversations", []);
    F().on("status", ME);
    click("si-retry");
    await until(function () { return visible("main"); }, "main after retry");
    ok(!visible("signin"), "sign-in hidden");
    eq(F().named("sign_out").length, 0, "nothing erased");
  };

  cases.sign_in_once_keeps_password_on_failure = async function () {
    F().on("status", OUT);
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    document.getElementById("si-user").value = "alice";
    document.getElementById("si-pass").value = " secret ";
    document.getElementById("si-label").value = "laptop";
    var go = document.getElementById("si-go");
    go.click();
    go.click();
    document.getElementById("signin-form").requestSubmit();
    await F().settle(2);
    ok(go.disabled, "button disabled while signing in");
    eq(go.textContent, "Signing in…", "button text");
    eq(F().named("sign_in"), [{ name: "sign_in", args: { home: "wexa.test", username: "alice", password: " secret ",
                                                          label: "laptop" } }], "one sign_in");
    F().fail("sign_in", "not authorized: Invalid credentials");
    await until(function () { return !go.disabled; }, "button restored");
    eq(go.textContent, "Sign in", "button text after");
    eq(txt("si-err"), "not authorized: Invalid credentials", "error");
    eq(document.getElementById("si-pass").value, " secret ", "password kept");
    ok(!visible("si-retry"), "no retry for a refusal");
    // A second start while another WEXA has this device's data open names that one, and its retry opens
    // the device once it closed.
    F().fail("sign_in", "storage: this data directory is in use by another WEXA process");
    go.click();
    await until(function () { return !go.disabled && txt("si-err") !== "not authorized: Invalid credentials"; }, "answered");
    eq(txt("si-err"), "Another WEXA process is using this device's data. Close that WEXA, then choose Retry.", "in use");
    ok(visible("si-retry"), "retry offered");
    // Success clears the password and enters the main screen.
    F().on("sign_in", null);
    F().on("status", ME);
    F().on("contacts", []);
    F().on("conversations", []);
    go.click();
    await until(function () { return visible("main"); }, "main");
    eq(document.getElementById("si-pass").value, "", "password cleared");
    eq(txt("si-err"), "", "error cleared");
    eq(go.textContent, "Sign in", "button restored");
    ok(!go.disabled, "enabled");
    eq(F().named("sign_in").length, 3, "three submits in all");
    ok(!visible("si-retry"), "retry gone");
  };

  // A home that has forgotten this device: the banner says so in words while the rounds are refused, and
  // its way out signs out, keeps the home and the username, and offers the backup after the next sign-in.
  cases.forgotten_device_banner_and_way_out = async function () {
    await signedIn([conv("c1")]);
    F().on("backup_status", { enabled: true, phrase_on_device: false, last_backup: null, bytes: 0 });
    ok(!visible("forgotten"), "nothing while the home knows it");
    F().emit("wexa://net", "offline: network: connection refused · next try in 4 s");
    ok(!visible("forgotten"), "nor while it is unreachable");
    F().emit("wexa://net", "offline: not authorized: device not enrolled · next try in 8 s");
    ok(visible("forgotten"), "shown");
    eq(txt("forgotten-text"), "alice@wexa.test is not known to wexa.test any more: its home was reset or this device was removed",
       "the words");
    F().emit("wexa://net", "online");
    ok(!visible("forgotten"), "gone when the home answers");
    F().emit("wexa://net", "offline: not authorized: device not enrolled · next try in 16 s");
    ok(visible("forgotten"), "again");

    F().confirmAnswer = false;
    click("forgotten-out");
    await F().settle(3);
    eq(F().dialogs[0].text, "Sign out of this device and sign in again? Its messages on this device are erased; " +
       "your other devices and your backup keep theirs.", "asked");
    eq(F().named("sign_out").length, 0, "cancel erases nothing");
    ok(visible("forgotten"), "still there");
    F().confirmAnswer = true;
    F().on("sign_out", null);
    F().on("status", OUT);
    click("forgotten-out");
    await until(function () { return visible("signin"); }, "sign-in screen");
    eq(F().named("sign_out").length, 1, "signed out");
    eq(F().dialogs.filter(function (d) { return d.kind === "alert"; }).length, 0, "no alert");
    eq([document.getElementById("si-home").value, document.getElementById("si-user").value], ["wexa.test", "alice"],
       "home and username kept");
    F().emit("wexa://net", "offline: not authorized: device not enrolled · next try in 1 s");
    ok(!visible("forgotten"), "not on the sign-in screen");

    document.getElementById("si-pass").value = "pw";
    F().on("sign_in", null);
    F().on("status", ME);
    F().on("conversations", []);
    document.getElementById("si-go").click();
    await until(function () { return document.getElementById("dlg-join").open; }, "the link and restore offer");
    ok(visible("jn-restore"), "restore offered");
    ok(txt("jn-hint").indexOf("Backup was on for this account: choose Restore from backup to get your conversations back.") > 0,
       "and named");
    ok(!visible("forgotten"), "no banner after signing in again");
  };

  cases.insecure_storage_banner = async function () {
    await signedIn([], { status: Object.assign({}, ME, { insecure_storage: true }) });
    ok(visible("storage-warn"), "banner shown");
    eq(txt("storage-warn"), "No OS keystore found: local messages are protected by file permissions only.", "banner text");
  };

  cases.secure_storage_no_banner = async function () {
    await signedIn([]);
    ok(!visible("storage-warn"), "no banner");
  };

  cases.connection_dot = async function () {
    await signedIn([]);
    var net = document.getElementById("net");
    eq(net.title, "connection", "title at load");
    F().emit("wexa://net", "online");
    eq([net.className, net.title], ["dot on", "connected"], "online");
    F().emit("wexa://net", "offline: network: connection refused");
    eq([net.className, net.title], ["dot off", "offline: network: connection refused"], "offline");
    F().emit("wexa://net", "online");
    eq([net.className, net.title], ["dot on", "connected"], "online again");
    // The background loop's back-off, counted down on the tooltip until it tries again.
    F().emit("wexa://net", "offline: network: connection refused · next try in 45 s");
    eq([net.className, net.title], ["dot off", "Offline · next try in 45 s\nnetwork: connection refused"], "next try");
    await F().tick(3000);
    eq(net.title, "Offline · next try in 42 s\nnetwork: connection refused", "counted down");
    await F().tick(42000);
    eq(net.title, "Offline · trying now\nnetwork: connection refused", "due");
    F().emit("wexa://net", "online");
    await F().tick(2000);
    eq(net.title, "connected", "the count stops");
  };

  cases.sign_out_confirm_and_failure = async function () {
    await signedIn([conv("c1", { title: "Team" })]);
    click("btn-me");
    await until(function () { return document.getElementById("dlg-me").open; }, "dialog open");
    eq([txt("me-acct"), txt("me-dev"), txt("me-fp"), txt("me-ver")],
       ["alice@wexa.test", "alice@wexa.test/desktop", "ab:cd", "0.14.9"], "status fields");
    F().confirmAnswer = false;
    click("me-out");
    await F().settle(3);
    eq(F().dialogs.length, 1, "asked once");
    eq(F().dialogs[0].text, "Sign out and erase all WEXA data on this device? Messages cannot be recovered.", "question");
    eq(F().named("sign_out").length, 0, "cancel calls nothing");
    ok(document.getElementById("dlg-me").open, "still open");
    F().confirmAnswer = true;
    F().fail("sign_out", "network: host unreachable");
    F().on("status", OUT);
    click("me-out");
    await until(function () { return visible("signin"); }, "sign-in screen");
    eq(F().dialogs[2], { kind: "alert", text: "network: host unreachable" }, "alert");
    ok(!document.getElementById("dlg-me").open && !visible("main"), "dialog and main gone");
    eq(document.querySelectorAll("#convs li").length, 0, "list cleared");
  };

  // A sign-out whose removal the home did not take: the sign-in screen says it is still to be told, as
  // long as the status says so.
  cases.sign_out_home_told_later = async function () {
    await signedIn([conv("c1")]);
    ok(!visible("si-leaving"), "nothing while signed in");
    click("btn-me");
    await until(function () { return document.getElementById("dlg-me").open; }, "dialog open");
    F().on("sign_out", null);
    F().on("status", Object.assign({}, OUT, { leaving: true }));
    click("me-out");
    await until(function () { return visible("signin"); }, "sign-in screen");
    eq(txt("si-leaving"), "Signed out on this device; the home will be told when it can be reached", "the note");
    ok(visible("si-leaving") && txt("si-err") === "", "shown, no error");
    eq(F().dialogs.filter(function (d) { return d.kind === "alert"; }).length, 0, "no alert");
    window.enterSignIn(null);
    ok(visible("si-leaving"), "still, while the status says so");
    window.me = OUT;
    window.enterSignIn(null);
    ok(!visible("si-leaving"), "gone once told");
  };

  // A start that finds a removal owed while it is on its way: the sign-in screen says so, and asks
  // again until it went.
  cases.leaving_told_at_start = async function () {
    F().on("status", Object.assign({}, OUT, { leaving: true, telling: true }));
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    eq(txt("si-leaving"), "Telling the home this device is gone…", "on its way");
    ok(visible("si-leaving"), "shown");
    await F().tick(999);
    eq(F().named("status").length, 1, "not asked again before a second");
    F().on("status", OUT);
    await F().tick(1);
    await until(function () { return !visible("si-leaving"); }, "gone once told");
    eq(F().named("status").length, 2, "asked again once");
  };

  cases.event_fan_out_order = async function () {
    var log = [];
    var convsCalls = 0;
    await signedIn(function () { convsCalls++; log.push("list"); return [conv("c1")]; });
    log.length = 0;
    window.wsOnEvents = async function (b) {
      log.push("ws " + b.length);
      await F().settle(2);
      log.push("ws done");
    };
    window.teamsOnEvents = async function (b) {
      log.push("teams " + b.length);
      await F().settle(2);
      log.push("teams done");
    };
    F().emit("wexa://events", [{ kind: "conversation", conversation: "c1" }, { kind: "settings", conversation: "c1" }]);
    F().emit("wexa://events", [{ kind: "settings", conversation: "c1" }]);
    await until(function () { return log.filter(function (l) { return l === "list"; }).length === 2; }, "two refreshes");
    await F().settle(3);
    eq(log, ["ws 2", "ws done", "teams 2", "teams done", "list", "ws 1", "ws done", "teams 1", "teams done", "list"],
       "order");
    eq(F().named("contacts").length, 2, "contacts reloaded once for the conversation event");
  };

  cases.message_event_appends_to_open_chat = async function () {
    await signedIn([conv("c1"), conv("c2")], { messages: [msg("m1", "first")] });
    await openFirst();
    var before = F().named("messages").length;
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: msg("m2", "second") },
                               { kind: "message", conversation: "c2", message: msg("m3", "elsewhere") }]);
    await until(function () { return qa("#msgs li").length === 2; }, "appended");
    await F().settle(3);
    eq(qa("#msgs li .body").map(function (e) { return e.textContent; }), ["first", "second"], "bodies");
    eq(F().named("messages").length, before, "list not read again");
    var reads = F().named("mark_read").length;
    await F().tick(799);
    eq(F().named("mark_read").length, reads, "not yet read");
    var lists = F().named("conversations").length;
    await F().tick(1);
    eq(F().named("mark_read").length, reads + 1, "read after 800 ms");
    await until(function () { return F().named("conversations").length === lists + 1; },
                "list drawn again without the unread count");
  };

  // The answer of a read of the open chat made before a message arrived must not take the message's
  // bubble off again; a read made after it says what the chat holds.
  cases.message_event_outlives_an_older_read = async function () {
    var bodies = function () { return qa("#msgs li .body").map(function (e) { return e.textContent; }); };
    await signedIn([conv("c1"), conv("c2")]);
    /** @type {((v: unknown) => void)[]} */
    var answers = [];
    F().on("messages", function () { return new Promise(function (r) { answers.push(r); }); });
    q("#convs li.conv[data-id]").click();
    await until(function () { return answers.length === 1; }, "first read asked");
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: msg("m2", "second") },
                               { kind: "message", conversation: "c2", message: msg("m3", "elsewhere") }]);
    await until(function () { return bodies().length === 1; }, "drawn by its event");
    answers[0]([msg("m1", "first")]);
    await until(function () { return bodies().length === 2; }, "the old answer drawn");
    await F().settle(3);
    eq(bodies(), ["first", "second"], "the event's bubble outlives the older read");
    // A read begun after the event is the chat's list: what it lacks goes.
    openConv("c1");
    await until(function () { return answers.length === 2; }, "second read asked");
    answers[1]([msg("m1", "first")]);
    await until(function () { return bodies().length === 1; }, "the newer answer drawn");
    eq(bodies(), ["first"], "a newer read is followed");
  };

  cases.removed_event_closes_chat = async function () {
    var list = [conv("c1", { title: "Gone soon" })];
    await signedIn(function () { return list; });
    await openFirst();
    list = [];
    F().emit("wexa://events", [{ kind: "removed", conversation: "c1" }]);
    await until(function () { return !document.getElementById("chat").classList.contains("has"); }, "chat closed");
    ok(!document.getElementById("main").classList.contains("chatting"), "list layout");
  };

  // Everything from the native side, peers or the server is text, never markup.
  cases.text_only = async function () {
    var evil = '<img src="x" onerror="window.__pwned=1"><script>window.__pwned=2<\/script><b>bold</b>';
    window.__pwned = undefined;
    await signedIn([conv("c1", { title: evil, alert: evil, members: ["alice@wexa.test", "<i>x</i>@wexa.test"] })],
                   { messages: [msg("m1", evil), msg("s1", "", { system: evil })] });
    await openFirst();
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: msg("m2", evil) }]);
    await until(function () { return qa("#msgs li").length === 3; }, "message event");
    F().fail("send_message", evil);
    document.getElementById("msg").value = "hi";
    click("send");
    await until(function () { return q("#msgs li.failed"); }, "failed bubble");
    F().on("outbox_list", [{ id: "o1", conversation: "c1", created: 1, tries: 1, error: evil, text: evil, name: null,
                             mime: null, size: null },
                           { id: "o2", conversation: "c1", created: 1, tries: 1, error: "", text: null, name: evil,
                             mime: "x", size: 5 }]);
    await window.outboxRefresh();
    await F().settle(3);
    ok(q("#convs .conv-title").textContent === "⚠ " + evil, "title shown literally");
    eq(txt("chat-title"), evil, "chat title");
    eq(txt("chat-alert"), evil, "alert banner");
    ok(qa("#msgs .body").every(function (b) { return b.textContent === evil || b.textContent === "hi"; }), "bodies");
    eq(q("#msgs li.sys").textContent, evil, "system line");
    ok(q("#msgs li.failed .note").textContent === "Not sent: " + evil, "error text");
    ok(qa("#outbox li").length === 2 && q("#outbox li .body").textContent === evil, "outbox text");
    eq(qa("#main img[src=x], #main script, #main b, #main i").length, 0, "no elements made from text");
    await F().settle(5);
    eq(window.__pwned, undefined, "nothing ran");
  };

  cases.narrow_layout = async function () {
    await signedIn([conv("c1", { title: "One" })]);
    ok(visible("list") && !visible("chat"), "list only");
    await openFirst();
    ok(document.getElementById("main").classList.contains("chatting"), "chatting");
    ok(visible("chat") && !visible("list"), "chat only");
    ok(visible("chat-back"), "back button");
    click("chat-back");
    ok(visible("list") && !visible("chat"), "list again");
  };

  cases.wide_layout = async function () {
    await signedIn([conv("c1", { title: "One" })]);
    ok(visible("list") && visible("chat") && visible("chat-empty"), "both panes, placeholder");
    eq(document.getElementById("list").getBoundingClientRect().width, 320, "list width");
    await openFirst();
    ok(visible("list") && visible("chat") && !visible("chat-empty") && !visible("chat-back"), "both panes, chat open");
  };



  cases.status_failure_remedies = async function () {
    var table = [["crypto: bad snapshot", true, false], ["security: invalid identity", true, false],
                 ["keystore unavailable: no service", false, true], ["network: down", false, false],
                 // A plain storage failure keeps the data: Retry, its cause shown as text.
                 ['storage: <img src=x onerror="window.__pwned=1">', false, true]];
    // Another process has the data directory open: nothing to erase, a retry once it has gone.
    var inUse = "storage: this data directory is in use by another WEXA process";
    window.__pwned = undefined;
    F().on("status", OUT);
    await until(function () { return document.body.dataset.ready === "1"; }, "boot");
    for (var i = 0; i < table.length; i++) {
      window.enterSignIn(table[i][0]);
      var cause = String(table[i][0]);
      var shown = table[i][2] && cause.startsWith("storage: ") ?
        "WEXA could not read this device's data (" + cause.slice(9) + "). Nothing has been changed; " +
        "check the disk, then choose Retry." : cause;
      eq([txt("si-err"), visible("si-erase"), visible("si-retry")], [shown, table[i][1], table[i][2]],
         "remedy for " + table[i][0]);
    }
    window.enterSignIn(inUse);
    eq([txt("si-err"), visible("si-erase"), visible("si-retry")],
       ["Another WEXA process is using this device's data. Close that WEXA, then choose Retry.", false, true],
       "remedy for a directory in use");
    eq(document.querySelectorAll("#signin img[src=x]").length, 0, "error text is text");
    await F().settle(3);
    eq(window.__pwned, undefined, "nothing ran");
  };

  // ---- Composer ------------------------------------------------------------------------------

  cases.composer_plain_and_rich_send = async function () {
    await signedIn([conv("c1")]);
    await openFirst();
    var send = document.getElementById("send");
    var box = document.getElementById("msg");
    box.value = "  hello  ";
    click("send");
    await F().settle(2);
    ok(send.disabled, "disabled during the call");
    eq(F().named("send_message")[0].args, { conversation: "c1", text: "  hello  ", replyTo: null }, "untrimmed, no reply");
    F().on("send_message", function (a) { return msg("s1", a.text, { mine: true, from: ME.device }); });
    await until(function () { return !send.disabled; }, "enabled after");
    eq(box.value, "", "composer cleared");
    eq(q("#msgs li.mine .body").textContent, "  hello  ", "drawn at once");
    // A reply sends the quoted id; blanks alone send nothing.
    window.setReply({ id: "m9", body: "quoted" });
    box.value = "re";
    click("send");
    await until(function () { return F().named("send_message").length === 2; }, "reply send");
    eq(F().named("send_message")[1].args.replyTo, "m9", "replyTo");
    await F().settle(3);
    ok(!visible("reply-bar"), "reply cleared");
    box.value = " \n ";
    click("send");
    await F().settle(3);
    eq(F().named("send_message").length, 2, "blank text not sent");
    // Workspace mode and threads use the rich send.
    wsMode(true);
    F().on("send_rich", function (a) { return msg("s3", a.text, { mine: true }); });
    box.value = "to all";
    click("send");
    await until(function () { return F().named("send_rich").length === 1; }, "rich send");
    eq(F().named("send_rich")[0].args, { conversation: "c1", text: "to all", replyTo: null, thread: null, mentions: [] },
       "rich arguments");
    wsMode(false);
    await window.sendText("c1", "in thread", "root1", "root1");
    eq(F().named("send_rich")[1].args.thread, "root1", "thread send");
  };

  cases.composer_queued_refreshes_outbox = async function () {
    await signedIn([conv("c1")]);
    await openFirst();
    var lists = F().named("outbox_list").length;
    window.setReply({ id: "m9", body: "quoted" });
    F().fail("send_message", "queued: network: connection refused");
    document.getElementById("msg").value = "later";
    click("send");
    await until(function () { return F().named("outbox_list").length === lists + 1; }, "outbox refreshed");
    await F().settle(2);
    eq(document.getElementById("msg").value, "", "composer cleared");
    ok(!visible("reply-bar"), "reply cleared");
    eq(qa("#msgs li.failed").length, 0, "no failed bubble");
    ok(!document.getElementById("send").disabled, "enabled");
  };

  cases.composer_error_bubble_and_retry = async function () {
    await signedIn([conv("c1")]);
    await openFirst();
    F().fail("send_message", "bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging");
    document.getElementById("msg").value = "hello";
    click("send");
    var bubble = await until(function () { return q("#msgs li.failed"); }, "bubble");
    eq(bubble.querySelector(".body").textContent, "hello", "text");
    eq(bubble.querySelector(".note").textContent,
       "Not sent: bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging", "note");
    ok(!document.getElementById("send").disabled, "enabled after failure");
    var retry = bubble.querySelector("button");
    eq(retry.textContent, "Retry", "retry button");
    F().fail("send_message", "server error 500: boom");
    retry.click();
    await until(function () { return bubble.querySelector(".note").textContent === "Not sent: server error 500: boom"; }, "new error");
    F().on("send_message", function (a) { return msg("ok1", a.text, { mine: true }); });
    retry.click();
    await until(function () { return !bubble.isConnected; }, "bubble gone");
    eq(qa("#msgs li.mine:not(.failed) .body").map(function (b) { return b.textContent; }), ["hello"], "sent message drawn");
    eq(F().named("send_message").slice(-1)[0].args.text, "hello", "same text again");
  };

  cases.composer_shows_pending_send_and_scrolls_queued_into_view = async function () {
    var items = [];
    var history = [];
    for (var i = 0; i < 60; i++) history.push(msg("h" + i, "line " + i));
    await signedIn([conv("c1")], { messages: history, outbox: function () { return items; } });
    await openFirst();
    var scroller = document.getElementById("chat-scroll");
    ok(scroller.scrollHeight > scroller.clientHeight + 200, "the history overflows");
    document.getElementById("msg").value = "held";
    click("send");
    await F().settle(2);
    var send = document.getElementById("send");
    eq([send.disabled, send.classList.contains("busy"), send.textContent, send.getAttribute("aria-busy")],
       [true, true, "Sending…", "true"], "pending state while the command has no answer");
    document.getElementById("msg").value = "held, and more typed meanwhile";
    scroller.scrollTop = 0;
    items = [item("q1", { text: "held" })];
    F().fail("send_message", "queued: network: timed out");
    var row = await until(function () { return q('#outbox li[data-id="q1"]'); }, "queued bubble");
    await F().settle(2);
    var box = scroller.getBoundingClientRect();
    var r = row.getBoundingClientRect();
    ok(r.top >= box.top && r.bottom <= box.bottom + 1, "queued bubble in view: " + JSON.stringify([r.top, r.bottom, box.top, box.bottom]));
    eq([send.disabled, send.classList.contains("busy"), send.textContent], [false, false, "Send"], "idle again");
    eq(document.getElementById("msg").value, "held, and more typed meanwhile", "text typed during the send kept");
    // A failed bubble scrolls into view too.
    scroller.scrollTop = 0;
    F().fail("send_message", "server error 500: boom");
    document.getElementById("msg").value = "again";
    click("send");
    var failed = await until(function () { return q("#msgs li.failed"); }, "failed bubble");
    r = failed.getBoundingClientRect();
    ok(r.top >= box.top && r.bottom <= box.bottom + 1, "failed bubble in view");
  };

  cases.permanent_refusals_offer_no_retry = async function () {
    await signedIn([conv("c1")]);
    await openFirst();
    F().on("send_message", function (a) { return msg("s" + F().named("send_message").length, a.text, { mine: true }); });
    // The byte limit is the native one, counted in UTF-8 and checked before sending.
    var table = [["a".repeat(16384), true], ["a".repeat(16385), false], ["é".repeat(8192), true],
                 ["é".repeat(8192) + "a", false], ["😀".repeat(5000), false]];
    var input = document.getElementById("msg");
    for (var i = 0; i < table.length; i++) {
      var before = F().named("send_message").length;
      input.value = String(table[i][0]);
      click("send");
      await F().settle(3);
      var sent = F().named("send_message").length > before;
      eq(sent, table[i][1], "sent, case " + i);
      if (!sent) {
        eq(txt("msg-err"), "Not sent: messages are 1..16384 bytes", "refusal note, case " + i);
        ok(visible("msg-err"), "note shown");
        eq(input.value, table[i][0], "composer keeps the text, case " + i);
      } else {
        eq(input.value, "", "composer cleared after a send");
        ok(!visible("msg-err"), "no note after a send");
      }
    }
    input.value = "x";
    input.dispatchEvent(new Event("input"));
    ok(!visible("msg-err"), "editing clears the note");
    // The same refusal from the native side: no bubble, no retry, the text stays.
    F().fail("send_message", "messages are 1..16384 bytes");
    input.value = "counted otherwise";
    click("send");
    await until(function () { return visible("msg-err"); }, "native refusal shown");
    eq(txt("msg-err"), "Not sent: messages are 1..16384 bytes", "native text");
    eq(qa("#msgs li.failed").length, 0, "no bubble with a retry");
    eq(input.value, "counted otherwise", "kept");
    // A refusal on a retry of a failed bubble takes its retry away.
    F().fail("send_message", "network: down");
    input.value = "later";
    click("send");
    var bubble = await until(function () { return q("#msgs li.failed"); }, "failed bubble");
    var retry = bubble.querySelector("button");
    ok(visible(retry), "retry for a failure that may pass");
    F().fail("send_message", "at most 50 mentions");
    retry.click();
    await until(function () { return bubble.querySelector(".note").textContent === "Not sent: at most 50 mentions"; }, "refused");
    ok(!visible(retry), "no retry after a permanent refusal");
    eq(bubble.querySelector(".body").textContent, "later", "text kept in the bubble");
    // Reloading the list keeps the bubble; Delete removes it.
    await window.loadMessages();
    ok(bubble.isConnected, "bubble outlives a reload");
    eq(qa("#msgs li.failed button").filter(visible).map(function (b) { return b.textContent; }), ["Delete"], "delete only");
    qa("#msgs li.failed button")[1].click();
    ok(!bubble.isConnected, "deleted");
  };

  // ---- Outbox view ---------------------------------------------------------------------------

  function item(id, extra) {
    return Object.assign({ id: id, conversation: "c1", created: 1, tries: 1, error: "network", text: null, name: null,
                           mime: null, size: null }, extra || {});
  }

  cases.outbox_cards_and_timer = async function () {
    var items = [item("a", { name: "small.bin", mime: "x", size: 1023 }), item("b", { name: "kilo.bin", mime: "x", size: 1024 }),
                 item("c", { name: "mega.bin", mime: "x", size: 1048576 }), item("d", { text: "typed text" }),
                 item("e", { conversation: "c2", text: "elsewhere" })];
    await signedIn([conv("c1"), conv("c2")], { outbox: function () { return items; } });
    await openFirst();
    await until(function () { return qa("#outbox li").length === 4; }, "four items of this conversation");
    eq(qa("#outbox li .body").map(function (b) { return b.textContent; }),
       ["📎small.bin · 1023 B", "📎kilo.bin · 1.0 KB", "📎mega.bin · 1.0 MB", "typed text"], "cards");
    eq(qa("#outbox li")[0].querySelector(".body").firstChild.textContent, "📎", "clip first");
    ok(qa("#outbox li .note").every(function (n) { return n.textContent === "Waiting to send"; }), "notes");
    eq(qa("#outbox li")[3].querySelectorAll("button")[0].textContent + "|" + qa("#outbox li")[3].querySelectorAll("button")[1].textContent,
       "Retry now|Delete", "buttons");
    var n = F().named("outbox_list").length;
    eq(F().pending().filter(function (t) { return t === 4000; }).length, 1, "one 4000 ms timer");
    await F().tick(3999);
    eq(F().named("outbox_list").length, n, "not before 4000 ms");
    // Only another conversation's item left: the timer still runs.
    items = [item("e", { conversation: "c2", text: "elsewhere" })];
    var msgs = F().named("messages").length;
    await F().tick(1);
    eq(F().named("outbox_list").length, n + 1, "refreshed at 4000 ms");
    await F().settle(3);
    eq(qa("#outbox li").length, 0, "sent items leave the view");
    ok(F().named("messages").length > msgs, "message list refreshed after removal");
    await F().tick(4000);
    eq(F().named("outbox_list").length, n + 2, "keeps refreshing while any item exists");
    items = [];
    await F().tick(4000);
    eq(F().named("outbox_list").length, n + 3, "last refresh");
    await F().tick(12000);
    eq(F().named("outbox_list").length, n + 3, "empty list stops the timer");
    // A failed listing ends the refresh without a new timer.
    items = [item("d", { text: "typed text" })];
    await window.outboxRefresh();
    F().fail("outbox_list", "not signed in");
    await F().tick(4000);
    var after = F().named("outbox_list").length;
    await F().tick(20000);
    eq(F().named("outbox_list").length, after, "no timer after a failed listing");
  };

  cases.outbox_retry_and_delete = async function () {
    var items = [item("d", { text: "typed text" })];
    await signedIn([conv("c1")], { outbox: function () { return items; } });
    await openFirst();
    var row = await until(function () { return q("#outbox li"); }, "item");
    var retry = row.querySelectorAll("button")[0];
    var order = [];
    var mark = F().calls.length;
    F().fail("outbox_retry", "server error 500: gone");
    retry.click();
    await F().settle(1);
    await until(function () { return F().named("conversations").length && F().calls.slice(mark).some(function (c) { return c.name === "conversations"; }); }, "list refreshed");
    eq(F().named("outbox_retry")[0].args, { id: "d" }, "retry id");
    eq(row.querySelector(".note").textContent, "Not sent: server error 500: gone", "note");
    order = F().calls.slice(mark).map(function (c) { return c.name; });
    eq(order, ["outbox_retry", "outbox_list", "messages", "conversations"], "refresh order");
    ok(!retry.disabled, "enabled again");
    // Delete ignores its error and refreshes.
    F().fail("outbox_discard", "storage: disk full");
    items = [];
    row.querySelectorAll("button")[1].click();
    await until(function () { return qa("#outbox li").length === 0; }, "gone after delete");
    eq(F().named("outbox_discard")[0].args, { id: "d" }, "discard id");
  };

  cases.outbox_permanent_failure_keeps_the_row = async function () {
    var items = [item("d", { text: "typed text" })];
    await signedIn([conv("c1")], { outbox: function () { return items; } });
    await openFirst();
    var row = await until(function () { return q('#outbox li[data-id="d"]'); }, "item");
    var retry = row.querySelector("button");
    /** @type {(e: unknown) => void} */
    var answer;
    F().on("outbox_retry", function () { return new Promise(function (res, rej) { answer = rej; }); });
    retry.click();
    await until(function () { return answer; }, "retry pending");
    eq([row.querySelector(".note").textContent, retry.textContent, retry.disabled], ["Sending…", "Sending…", true], "pending");
    // The native side dropped the item: the row stays with its text, the error and Delete only.
    items = [];
    answer("server error 413: too large");
    await until(function () { return row.classList.contains("failed"); }, "failed row");
    await F().tick(4000);
    ok(row.isConnected, "the refresh keeps the row");
    eq(row.querySelector(".note").textContent, "Not sent: server error 413: too large", "note kept");
    eq(row.querySelector(".body").textContent, "typed text", "text kept");
    eq(qa('#outbox li[data-id="d"] button').filter(visible).map(function (b) { return b.textContent; }), ["Delete"], "no retry");
    F().on("outbox_discard", null);
    row.querySelectorAll("button")[1].click();
    await until(function () { return !row.isConnected; }, "deleted");
    // An item the native side keeps marked as failed is drawn so from the start.
    items = [item("f", { text: "refused", failed: true, error: "server error 400: bad" })];
    await window.outboxRefresh();
    row = q('#outbox li[data-id="f"]');
    eq(row.querySelector(".note").textContent, "Not sent: server error 400: bad", "marked item");
    ok(!visible(row.querySelector("button")), "no retry for a marked item");
    // "not found": the item went meanwhile; its row leaves with the next listing.
    items = [item("g", { text: "sent elsewhere" })];
    await window.outboxRefresh();
    F().fail("outbox_retry", "not found");
    items = [item("f", { text: "refused", failed: true, error: "server error 400: bad" })];
    q('#outbox li[data-id="g"] button').click();
    await until(function () { return !q('#outbox li[data-id="g"]'); }, "gone row leaves");
  };


  // ---- Conversation list ---------------------------------------------------------------------

  cases.empty_list_text = async function () {
    await signedIn([]);
    var li = q("#convs li.empty");
    ok(li, "empty row");
    eq(li.textContent, "No conversations yet. Start one with  and a user@wexa.test address.", "text");
    eq(li.querySelector("svg.glyph").dataset.icon, "plus", "the plus drawn in the text");
    eq(li.querySelector(".mono").textContent, "user@wexa.test", "example in monospace");
  };

  cases.list_rows_and_team_filter = async function () {
    await signedIn([conv("c1", { title: "", unread: 3 }), conv("t1", { kind: "team", title: "Workspace" }),
                    conv("c2", { title: "Trip", members: ["alice@wexa.test", "bob@wexa.test", "carol@wexa.test"],
                                 alert: "carol@wexa.test could not be checked" }),
                    conv("c3", { members: ["alice@wexa.test"] })]);
    var rows = qa("#convs li.conv[data-id]");
    eq(rows.map(function (r) { return r.dataset.id; }), ["c1", "c2", "c3"], "team group left out, order kept");
    eq(rows.map(function (r) { return r.querySelector(".conv-title").textContent; }),
       ["bob@wexa.test", "⚠ Trip", "just you"], "titles");
    eq(rows.map(function (r) { return r.querySelector(".conv-sub").textContent; }),
       ["bob@wexa.test", "bob@wexa.test, carol@wexa.test", "just you"], "second lines");
    eq(rows[0].querySelector(".count").textContent, "3", "unread badge");
    ok(!rows[1].querySelector(".count"), "no badge at 0");
    ok(rows[1].querySelector(".conv-title").classList.contains("alerted"), "alert marked");
  };

  cases.rows_for_the_same_people_differ = async function () {
    var day = 24 * 3600 * 1000;
    var older = new Date(2026, 0, 5, 9, 30).getTime();
    await signedIn([conv("c1", { created: older }), conv("c2", { created: older + 40 * day }), conv("c3", { members: ["alice@wexa.test", "carol@wexa.test"] })]);
    var subs = qa("#convs li.conv[data-id]").map(function (r) { return r.querySelector(".conv-sub").textContent; });
    eq(subs[2], "carol@wexa.test", "a single row as before");
    ok(subs[0] !== subs[1], "the two rows for bob differ: " + JSON.stringify(subs));
    eq(subs[0], "started " + window.fmtTime(older) + " · bob@wexa.test", "creation shown first");
  };

  cases.archived_view = async function () {
    var list = [conv("c1", { title: "Live" }),
                conv("a1", { title: "Old one", unread: 2, prefs: { hidden: true } }),
                conv("a2", { title: "Old two", unread: 3, prefs: { hidden: true } })];
    await signedIn(function () { return list; });
    var first = q("#convs li");
    eq(first.querySelector(".conv-title").textContent, "Archived (2)", "archived row");
    eq(first.querySelector(".count").textContent, "5", "summed unread");
    eq(qa("#convs li.conv[data-id]").map(function (r) { return r.dataset.id; }), ["c1"], "chats only");
    key(first, "Enter");
    first = q("#convs li");
    eq(first.querySelector(".conv-title").textContent, "Chats", "back row");
    eq(first.querySelector(".avatar svg.glyph").dataset.icon, "back", "back mark");
    eq(first.querySelector(".conv-sub").textContent,
       "Archived chats stay here until you unarchive them. Messages still arrive; only mentions and keywords notify.", "back hint");
    eq(qa("#convs li.conv[data-id]").map(function (r) { return r.dataset.id; }), ["a1", "a2"], "archived shown");
    // Both unarchived elsewhere: the view leaves by itself.
    list = [conv("c1", { title: "Live" }), conv("a1", { title: "Old one" }), conv("a2", { title: "Old two" })];
    F().emit("wexa://events", [{ kind: "conversation", conversation: "a1" }]);
    await until(function () { return qa("#convs li.conv[data-id]").length === 3; }, "chats again");
    ok(!qa("#convs li").some(function (r) { return /Archived|Chats/.test(r.textContent); }), "no special rows");
  };

  cases.parse_accounts = async function () {
    await signedIn([], { status: Object.assign({}, ME, { account: "alice@example.com" }) });
    eq(window.parseAccounts("bob, carol@x.y; dave"), ["bob@example.com", "carol@x.y", "dave@example.com"], "parsed");
    eq(window.parseAccounts("  Bob\t\n;;,  "), ["bob@example.com"], "lower-cased, blanks dropped");
    eq(window.parseAccounts(" ,; "), [], "nothing");
  };

  cases.chat_header_and_timer_labels = async function () {
    var table = [[300, "5m"], [3600, "1h"], [86400, "1d"], [604800, "1w"], [2419200, "4w"], [90, "90s"]];
    table.forEach(function (r) { eq(window.ttlLabel(r[0]), r[1], "label " + r[0]); });
    await signedIn([conv("c1", { title: "Trip", ttl: 3600, members: ["alice@wexa.test", "bob@wexa.test"] })]);
    await openFirst();
    eq(txt("chat-title"), "Trip", "title");
    eq(txt("chat-sub"), "alice@wexa.test · bob@wexa.test  ·  disappearing 1h", "members and timer");
    ok(!visible("chat-alert"), "no banner");
    ok(!visible("dt-ttl-row"), "timer select stays hidden");
  };

  cases.chat_banners_and_inactive = async function () {
    var contacts = [{ account: "bob@wexa.test", verified: true, devices: { "bob@wexa.test/phone": { mls_key: "a", first_seen: 1, changed_to: "b" } } }];
    await signedIn([conv("c1", { title: "Left", active: false, alert: "something odd" })], { contacts: contacts,
                   messages: [msg("m1", "old")] });
    await openFirst();
    // The conversation's own alert is not hidden behind the key change.
    eq(txt("chat-alert"), "Keys changed for bob@wexa.test. Tap to compare safety numbers. something odd.", "keys banner");
    ok(!visible("composer"), "composer hidden when not active");
    eq(q("#msgs li").textContent, "You are no longer in this conversation.", "first row");
    F().on("safety_code", { words: [], digits: "" });
    click("chat-alert");
    await until(function () { return document.getElementById("dlg-safety").open; }, "safety dialog");
    eq(txt("sf-who"), "bob@wexa.test", "for bob");
  };

  // ---- Row actions ---------------------------------------------------------------------------

  cases.swipe_half_open_and_full_archive = async function () {
    var list = [conv("c1", { title: "Swiped" }), conv("c2", { title: "Other" })];
    await signedIn(function () { return list; });
    F().on("conv_set_prefs", null);
    var row = q('#convs li[data-id="c1"]');
    var fg = row.querySelector(".row-fg");
    var w = row.offsetWidth;
    var x0 = row.getBoundingClientRect().left + w - 20;
    var y0 = row.getBoundingClientRect().top + 10;
    // Within the slop nothing moves.
    pointer(row, "pointerdown", x0, y0);
    pointer(row, "pointermove", x0 - 9, y0);
    eq(fg.style.transform, "", "inside the slop");
    // Vertical movement lets the page scroll.
    pointer(row, "pointermove", x0 - 9, y0 + 30);
    pointer(row, "pointermove", x0 - 100, y0 + 30);
    eq(fg.style.transform, "", "vertical drag is no swipe");
    pointer(row, "pointerup", x0 - 100, y0 + 30);
    // A drag past half the buttons' width leaves the row open.
    pointer(row, "pointerdown", x0, y0);
    pointer(row, "pointermove", x0 - 20, y0);
    pointer(row, "pointermove", x0 - 90, y0);
    eq(fg.style.transform, "translateX(-90px)", "follows the pointer");
    pointer(row, "pointerup", x0 - 90, y0);
    eq(fg.style.transform, "translateX(-168px)", "open with two 84 px buttons");
    row.click();
    eq(F().named("messages").length, 0, "the click ending a swipe does not open");
    // A redrawn list keeps it open.
    F().emit("wexa://events", [{ kind: "settings", conversation: "c2" }]);
    await F().settle(5);
    row = q('#convs li[data-id="c1"]');
    eq(row.querySelector(".row-fg").style.transform, "translateX(-168px)", "reopened after redraw");
    // A tap on an open row closes it.
    row.click();
    eq(row.querySelector(".row-fg").style.transform, "", "closed by a tap");
    eq(F().named("messages").length, 0, "and not opened");
    // Less than half snaps back.
    fg = row.querySelector(".row-fg");
    pointer(row, "pointerdown", x0, y0);
    pointer(row, "pointermove", x0 - 80, y0);
    pointer(row, "pointerup", x0 - 80, y0);
    eq(fg.style.transform, "", "snapped back");
    row.click();
    // Past 60 % archives once the row slid out.
    var far = Math.ceil(w * 0.6) + 2;
    pointer(row, "pointerdown", x0, y0);
    pointer(row, "pointermove", x0 - 20, y0);
    pointer(row, "pointermove", x0 - far, y0);
    ok(row.classList.contains("full"), "marked full");
    pointer(row, "pointerup", x0 - far, y0);
    await F().tick(159);
    eq(F().named("conv_set_prefs").length, 0, "not before 160 ms");
    list = [conv("c1", { title: "Swiped", prefs: { hidden: true } }), conv("c2", { title: "Other" })];
    await F().tick(1);
    await until(function () { return visible("snack"); }, "snackbar");
    var p = F().named("conv_set_prefs")[0].args;
    eq([p.conversation, p.prefs.hidden, p.prefs.starred, p.prefs.section, p.prefs.notify, p.prefs.mute_until, p.prefs.people],
       ["c1", true, false, null, null, null, {}], "prefs sent whole");
    ok(p.prefs.updated > 0, "updated stamped");
    eq(txt("snack-text"), "Archived Swiped", "snackbar text");
    eq(txt("snack-act"), "Undo", "undo offered");
    await F().tick(5999);
    ok(visible("snack"), "still there before 6000 ms");
    await F().tick(1);
    ok(!visible("snack"), "gone at 6000 ms");
  };

  cases.archive_undo_and_failure = async function () {
    var list = [conv("c1", { title: "Keep" })];
    await signedIn(function () { return list; });
    F().on("conv_set_prefs", function (a) { list = [conv("c1", { title: "Keep", prefs: a.prefs })]; return null; });
    window.convArchive(window.convById("c1"), true);
    await until(function () { return txt("snack-text") === "Archived Keep"; }, "archived");
    click("snack-act");
    await until(function () { return txt("snack-text") === "Moved Keep back to chats"; }, "undone");
    eq(F().named("conv_set_prefs").map(function (c) { return c.args.prefs.hidden; }), [true, false], "toggled back");
    ok(!visible("snack-act"), "no further undo");
    await F().tick(2999);
    ok(visible("snack"), "before 3000 ms");
    await F().tick(1);
    ok(!visible("snack"), "3000 ms without an action");
    F().fail("conv_set_prefs", "storage: disk full");
    window.convArchive(window.convById("c1"), true);
    await until(function () { return txt("snack-text") === "Could not archive: storage: disk full"; }, "failure");
  };

  cases.long_press_touch_only_and_menu = async function () {
    await signedIn([conv("c1", { title: "Held" })]);
    var row = q('#convs li[data-id="c1"]');
    var r = row.getBoundingClientRect();
    pointer(row, "pointerdown", r.left + 50, r.top + 10, "mouse");
    await F().tick(1000);
    ok(!document.getElementById("ctx"), "no long press with a mouse");
    pointer(row, "pointerup", r.left + 50, r.top + 10, "mouse");
    row.click();
    await F().settle(3);
    closeChat();
    pointer(row, "pointerdown", r.left + 50, r.top + 10, "touch");
    await F().tick(479);
    ok(!document.getElementById("ctx"), "not before 480 ms");
    await F().tick(1);
    var m = document.getElementById("ctx");
    ok(m, "menu after 480 ms");
    eq(qa("#ctx button").map(function (b) { return b.textContent; }), ["Archive", "Delete"], "actions");
    ok(qa("#ctx button")[1].classList.contains("danger"), "delete dangerous");
    var before = F().named("messages").length;
    pointer(row, "pointerup", r.left + 50, r.top + 10, "touch");
    row.click();
    eq(F().named("messages").length, before, "the click ending a long press does not open");
    key(m, "ArrowDown");
    eq(document.activeElement.textContent, "Delete", "arrow moves");
    key(m, "ArrowDown");
    eq(document.activeElement.textContent, "Archive", "wraps round");
    key(m, "Escape");
    ok(!document.getElementById("ctx"), "escape closes");
  };

  cases.row_keys = async function () {
    await signedIn([conv("c1", { title: "Keys" })]);
    F().on("conv_set_prefs", null);
    var row = q('#convs li[data-id="c1"]');
    row.focus();
    key(row, "e", { ctrlKey: true });
    key(row, "E", { metaKey: true });
    key(row, "e", { altKey: true });
    await F().settle(3);
    eq(F().named("conv_set_prefs").length, 0, "no archive with modifiers");
    key(row, "e");
    await until(function () { return F().named("conv_set_prefs").length === 1; }, "E archives");
    row = q('#convs li[data-id="c1"]');
    key(row, "Delete");
    ok(document.getElementById("dlg-del").open, "Delete asks");
    document.getElementById("dlg-del").close();
    key(row, "Backspace");
    ok(document.getElementById("dlg-del").open, "Backspace asks");
    document.getElementById("dlg-del").close();
    var r = row.getBoundingClientRect();
    key(row, "F10", { shiftKey: true });
    var m = document.getElementById("ctx");
    ok(m, "Shift+F10 opens the menu");
    eq([m.style.left, m.style.top], [Math.round(r.left + 24) + "px", Math.round(r.bottom) + "px"], "at row left + 24");
    key(m, "Escape");
    key(row, "ContextMenu");
    ok(document.getElementById("ctx"), "menu key opens it");
    key(document.getElementById("ctx"), "Escape");
    key(row, " ");
    await until(function () { return F().named("messages").length === 1; }, "Space opens");
    closeChat();
    row = q('#convs li[data-id="c1"]');
    key(row, "Enter");
    await until(function () { return F().named("messages").length === 2; }, "Enter opens");
  };

  cases.delete_dialog = async function () {
    var list = [conv("c1", { title: "Direct" }), conv("c2", { title: "Gone", active: false }),
                conv("c3", { title: "news", kind: "channel", public: true }),
                conv("c4", { title: "secret", kind: "channel", public: false, prefs: { hidden: true } })];
    await signedIn(function () { return list; });
    var texts = [];
    ["c2", "c3", "c4", "c1"].forEach(function (id) {
      window.convDeleteAsk(window.convById(id));
      texts.push([txt("del-head"), txt("del-text"), visible("del-arch")]);
      document.getElementById("dlg-del").close();
    });
    eq(texts[0], ["Delete Gone?", "You are no longer in it. Its messages are deleted from all your devices.", true], "inactive");
    eq(texts[1], ["Delete news?", "You leave the channel and its messages are deleted from all your devices. The other members keep theirs and see that you left. You can join it again from Browse channels.", true], "public channel");
    eq(texts[2], ["Delete secret?", "You leave the channel and its messages are deleted from all your devices. The other members keep theirs and see that you left. Someone in it has to add you to get back in.", false], "private channel, archived");
    eq(texts[3], ["Delete Direct?", "You leave the conversation and its messages are deleted from all your devices. The others keep theirs and see that you left.", true], "other");
    eq([txt("del-cancel"), txt("del-arch"), txt("del-go")], ["Cancel", "Archive instead", "Delete"], "buttons");
    // Failure stays in the dialog; success closes it, closes the chat and says so.
    await openFirst();
    window.convDeleteAsk(window.convById("c1"));
    F().fail("leave", "network: down");
    click("del-go");
    await until(function () { return txt("del-err") === "network: down"; }, "error in dialog");
    ok(document.getElementById("dlg-del").open, "still open");
    F().on("leave", function () { list = list.slice(1); return null; });
    click("del-go");
    await until(function () { return txt("snack-text") === "Deleted"; }, "snackbar");
    ok(!document.getElementById("dlg-del").open, "closed");
    eq(window.current, null, "chat closed");
    eq(F().named("leave").slice(-1)[0].args, { conversation: "c1" }, "leave");
    // The dialog closes by itself when its conversation goes after an event.
    window.convDeleteAsk(window.convById("c3"));
    list = list.filter(function (c) { return c.id !== "c3"; });
    F().emit("wexa://events", [{ kind: "removed", conversation: "c3" }]);
    await until(function () { return !document.getElementById("dlg-del").open; }, "dialog closed by the event");
  };

  cases.settings_dialog = async function () {
    var list = [conv("c1", { title: "general", kind: "channel", members: ["alice@wexa.test", "bob@wexa.test"] })];
    await signedIn(function () { return list; });
    await openFirst();
    window.wsConvOpen(false);
    ok(document.getElementById("dlg-wsconv").open, "open");
    eq(txt("wc-head"), "#general", "channel heading");
    eq(q("#wc-section option").textContent, "Automatic (Channels)", "automatic section");
    ["  ", "#", " # # ", "##"].forEach(function (v) {
      document.getElementById("wc-name").value = v;
      click("wc-rename");
      eq(txt("wc-err"), "A name cannot be empty.", "refused " + JSON.stringify(v));
    });
    eq(F().named("conv_rename").length, 0, "no command for an empty name");
    F().on("conv_rename", null);
    document.getElementById("wc-name").value = "  #news ";
    click("wc-rename");
    await until(function () { return F().named("conv_rename").length === 1; }, "rename");
    eq(F().named("conv_rename")[0].args, { conversation: "c1", title: "news" }, "trimmed, # removed");
    await F().settle(3);
    eq(txt("wc-err"), "", "error cleared");
    F().confirmAnswer = false;
    click("wc-archive");
    await F().settle(3);
    eq(F().dialogs.slice(-1)[0].text, "Archive #general for everyone? It becomes read-only until someone unarchives it.", "archive question");
    eq(F().named("conv_set_archived").length, 0, "cancelled");
    q("#wc-members button").click();
    await F().settle(3);
    eq(F().dialogs.slice(-1)[0].text, "Remove bob@wexa.test from #general? They keep what they already received.", "remove question");
    eq(F().named("remove_members").length, 0, "cancelled");
    F().confirmAnswer = true;
    F().fail("remove_members", "security: only channel or workspace admins remove people from this channel");
    q("#wc-members button").click();
    await until(function () { return txt("wc-err") === "security: only channel or workspace admins remove people from this channel"; }, "failure shown");
    eq(F().named("remove_members")[0].args, { conversation: "c1", accounts: ["bob@wexa.test"] }, "one account");
    // Archived: name, topic and adding are disabled, the hint says why.
    list = [conv("c1", { title: "general", kind: "channel", archived: true })];
    await window.refreshList();
    window.wsConvOpen(false, true);
    ok(document.getElementById("wc-name").disabled && document.getElementById("wc-topic").disabled &&
       document.getElementById("wc-add").disabled, "disabled when archived");
    eq(txt("wc-archive"), "Unarchive", "unarchive button");
    eq(txt("wc-archive-hint"), "Archived: read-only for everyone (no renaming either) until unarchived.", "hint");
    eq(qa("#wc-members button").length, 0, "no removal when archived");
  };

  // ---- Dialogs -------------------------------------------------------------------------------

  cases.new_conversation = async function () {
    var list = [];
    await signedIn(function () { return list; });
    click("btn-new");
    click("pm-msg");
    ok(document.getElementById("dlg-new").open, "open");
    eq(document.getElementById("nc-title").maxLength, 80, "title limit");
    click("nc-go");
    await F().settle(3);
    eq(F().named("start_conversation").length, 0, "nothing typed does nothing");
    document.getElementById("nc-people").value = "Bob carol@other.test";
    document.getElementById("nc-title").value = "Trip";
    F().fail("start_conversation", "not on WEXA yet (or out of keys): carol@other.test");
    click("nc-go");
    await until(function () { return txt("nc-err"); }, "error");
    eq(txt("nc-err"), "not on WEXA yet (or out of keys): carol@other.test", "error text");
    eq(F().named("start_conversation")[0].args, { accounts: ["bob@wexa.test", "carol@other.test"], title: "Trip" }, "arguments");
    F().on("start_conversation", function () { list = [conv("n1", { title: "Trip" })]; return "n1"; });
    click("nc-go");
    await until(function () { return window.current === "n1"; }, "opened");
    ok(!document.getElementById("dlg-new").open, "closed");
    eq(txt("chat-title"), "Trip", "chat shown");
  };

  cases.details_dialog = async function () {
    var contacts = [{ account: "bob@wexa.test", verified: true, devices: {} },
                    { account: "carol@wexa.test", verified: false, devices: { "carol@wexa.test/a": { mls_key: "k", first_seen: 1, changed_to: "n" } } }];
    await signedIn([conv("c1", { title: "", members: ["alice@wexa.test", "bob@wexa.test", "carol@wexa.test", "dave@wexa.test"] })],
                   { contacts: contacts });
    await openFirst();
    click("chat-info");
    eq(txt("dt-head"), "Conversation", "untitled heading");
    eq(qa("#dt-members li").map(function (li) { return li.textContent; }),
       ["Aalice@wexa.test (you)", "Bbob@wexa.testverifiedSafety #", "Ccarol@wexa.testkeys changedSafety #",
        "Ddave@wexa.testnot verifiedSafety #"], "members");
    F().fail("add_members", "nobody new to add (not on WEXA yet, or out of keys)");
    document.getElementById("dt-add").value = "Erin@wexa.test";
    click("dt-add-go");
    await until(function () { return txt("dt-err"); }, "add error");
    eq(F().named("add_members")[0].args, { conversation: "c1", accounts: ["erin@wexa.test"] }, "lower-cased");
    // A bare user name is one on this account's home, as ＋ reads it.
    document.getElementById("dt-add").value = "Frank";
    click("dt-add-go");
    await until(function () { return F().named("add_members").length === 2; }, "second add");
    eq(F().named("add_members")[1].args, { conversation: "c1", accounts: ["frank@wexa.test"] }, "bare name");
    F().on("add_members", null);
    click("dt-add-go");
    await until(function () { return !document.getElementById("dlg-details").open; }, "closed on success");
  };

  // A contact whose device set changed: the banner, the list, Details and the safety dialog all say
  // "keys changed" from one contacts answer, and an alert of the open chat shows in its banner at once.
  cases.keys_changed_everywhere_from_one_answer = async function () {
    /** @type {{account: string, verified: boolean, devices: Record<string, {mls_key: string, first_seen: number, changed_to?: string}>}} */
    var ct = { account: "bob@wexa.test", verified: true, devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1 } } };
    var c1 = conv("c1");
    await signedIn([c1], { contacts: function () { return [ct]; } });
    await openFirst();
    ok(!q("#convs li.conv .conv-keys") && !visible("chat-alert"), "nothing before");
    ct = { account: "bob@wexa.test", verified: false,
           devices: { "bob@wexa.test/new": { mls_key: "", first_seen: 2, changed_to: "n" } } };
    c1.alert = "bob@wexa.test has no device in this conversation any more";
    F().emit("wexa://events", [{ kind: "alert", conversation: "c1", account: "bob@wexa.test", detail: c1.alert }]);
    await until(function () { return visible("chat-alert"); }, "banner");
    eq(txt("chat-alert"), "Keys changed for bob@wexa.test. Tap to compare safety numbers. " +
       "bob@wexa.test has no device in this conversation any more.", "banner names both");
    eq(q("#convs li.conv .conv-keys").textContent, "keys changed", "the list");
    click("chat-info");
    eq(q("#dt-members li:nth-child(2) span.tiny").textContent, "keys changed", "details");
    F().on("safety_code", { words: [], digits: "" });
    await window.openSafety("bob@wexa.test");
    ok(txt("sf-state").indexOf("⚠ This person's keys changed.") === 0 && visible("sf-accept"), "the dialog, with accept");
  };

  // Every alert the native side sends reaches the screen: one of a conversation the page holds in that
  // chat's banner, any other as a toast that stays until dismissed; the same text is not shown twice.
  cases.every_native_alert_is_shown = async function () {
    var reach = "bob@wexa.test has no device in this conversation any more";
    var c1 = conv("c1");
    var c2 = conv("c2", { title: "Other" });
    await signedIn([c1, c2]);
    await openFirst();
    var sources = [
      ["later step", "c1", "A scheduled message was not sent: security: bob@wexa.test is blocked"],
      ["later stand-in", "c1", "A message scheduled on another of your devices could not be sent from this one: not found"],
      ["outbox", "c1", "A queued message could not be sent (server error 403: no): hello th"],
      ["send", "c1", "The message was sent but could not be saved on this device: storage: No space left on device"],
      ["link job, conversation", "c1", "alice@wexa.test/laptop was not added to this conversation: conflict"],
      ["revocation", "c1", "This conversation has not yet been told that your old recovery key is void (server error 503: " +
       "busy); this device keeps telling it every few minutes until it takes it"],
      ["reach", "c1", reach],
      ["link job", null, "alice@wexa.test/laptop could not be linked: server error 413: too big"],
      ["later step, gone", "gone", "A scheduled message was not sent: not found"],
      ["lost saves", null, "The last 3 saves on this device were damaged and are lost. Conversations are brought " +
       "back in step before anything more is sent from them."],
    ];
    for (var i = 0; i < sources.length; i++) {
      var src = sources[i];
      // The reach alert comes with the conversation's own field set, as the native side stores it.
      if (src[0] === "reach") c1.alert = reach;
      F().emit("wexa://events", [{ kind: "alert", conversation: src[1], account: null, detail: src[2] }]);
      await F().settle(10);
      var where = src[1] === "c1" ? txt("chat-alert") :
        qa("#alerts .alert-toast .alert-text").map(function (e) { return e.textContent; }).join("\n");
      ok(where.indexOf(src[2]) >= 0, src[0] + ": shown (" + where + ")");
    }
    ok(visible("chat-alert"), "banner visible");
    eq(txt("chat-alert").split(reach).length, 2, "the reach text once");
    // Another chat's alert marks its row and waits in its banner.
    F().emit("wexa://events", [{ kind: "alert", conversation: "c2", account: null, detail: "A scheduled message was not sent: x" }]);
    await F().settle(10);
    ok(qa("#convs li.conv .conv-title.alerted").length === 2, "both rows marked");
    // Toasts stay, and one text is shown once.
    await F().tick(600000);
    F().emit("wexa://events", [{ kind: "alert", conversation: null, account: null, detail: sources[7][2] },
                               { kind: "alert", conversation: null, account: "carol@wexa.test", detail: sources[7][2] }]);
    await F().settle(10);
    var toasts = qa("#alerts .alert-toast");
    eq(toasts.map(function (t) { return t.querySelector(".alert-text").textContent; }),
       [sources[7][2], sources[8][2], sources[9][2]], "toasts");
    ok(toasts.every(visible), "toasts visible");
    toasts[0].querySelector("button").click();
    eq(qa("#alerts .alert-toast").length, 2, "dismissed");
    // Tapping the banner dismisses what the page held; the conversation's own alert stays.
    click("chat-alert");
    await F().settle(5);
    eq(txt("chat-alert"), reach, "own alert stays");
  };

  // One order that no sender chooses: the stamp held to within a few seconds of the arrival here,
  // then the id; a record kept before arrivals were noted keeps its stamp's place.
  cases.one_order_by_arrival_then_id = async function () {
    var t = 1700000000000, year = 365 * 24 * 3600 * 1000;
    var stored = [msg("old", "kept before arrivals were noted", { ts: t - 1000 }),
                  msg("a1", "first", { ts: t, arrival: t }),
                  msg("b1", "stamped a year back", { ts: t - year, arrival: t + 30000 }),
                  msg("q1", "the question", { ts: t + 40000, arrival: t + 40000, mine: true, from: ME.device }),
                  msg("s1", "the answer, from a clock 5 minutes slow", { ts: t + 60000 - 300000, arrival: t + 60000 })];
    await signedIn([conv("c1")], { messages: function () { return stored; } });
    await openFirst();
    var order = function () { return qa("#msgs li[data-id]").map(function (li) { return li.dataset.id; }); };
    eq(order(), ["old", "a1", "b1", "q1", "s1"], "at their arrival places");
    var ahead = msg("f1", "stamped a year ahead", { ts: t + year, arrival: t + 10000 });
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: ahead }]);
    await F().settle(3);
    var all = ["old", "a1", "f1", "b1", "q1", "s1"];
    eq(order(), all, "a new one placed by its arrival, not below everything to come");
    stored = stored.concat([ahead]);
    await window.renderChat(true);
    eq(order(), all, "the same after a redraw");
    F().emit("wexa://events", [{ kind: "receipt", conversation: "c1", ids: ["q1"] }]);
    await F().settle(3);
    eq(order(), all, "and after a patch");

    // Sent at once from two windows: each side's own text arrives when sent, the other's a moment later.
    stored = [msg("x", "alice's", { ts: t, arrival: t, mine: true, from: ME.device }),
              msg("y", "bob's", { ts: t + 300, arrival: t + 800 })];
    await window.renderChat(true);
    var here = order();
    stored = [msg("x", "alice's", { ts: t, arrival: t + 600 }),
              msg("y", "bob's", { ts: t + 300, arrival: t + 300, mine: true, from: ME.device })];
    await window.renderChat(true);
    eq(here, ["x", "y"], "by the stamps within the window");
    eq(order(), here, "both windows agree");
  };

  // "Not delivered" only where the native side found no device: a contact whose receipts never come
  // (turned off) shows nothing, however long; the check's later answer comes as the message again.
  cases.not_delivered_yet_notes = async function () {
    var now = Date.now();
    var mine = function (id, extra) { return msg(id, "text " + id, Object.assign({ mine: true, from: ME.device, ts: now }, extra)); };
    var list = [mine("m1", { undelivered: ["bob@wexa.test"], ts: now - 10 }), mine("m2", {}),
                mine("m3", { delivered: { "bob@wexa.test": now } })];
    await signedIn([conv("c1")], { messages: function () { return list; } });
    await openFirst();
    var notes = function () {
      return qa("#msgs li.mine").map(function (li) {
        var n = li.querySelector(".note.undelivered");
        return n && visible(n) ? n.textContent : "";
      });
    };
    eq(notes(), ["Not delivered to bob@wexa.test yet", "", ""], "the one found without a device");
    await F().tick(60000);
    eq(notes(), ["Not delivered to bob@wexa.test yet", "", ""], "no receipt for a minute says nothing");
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: mine("m2", { undelivered: ["bob@wexa.test"] }) },
                               { kind: "message", conversation: "c1", message: mine("m1", { ts: now - 10 }) }]);
    await F().settle(3);
    eq(notes(), ["", "Not delivered to bob@wexa.test yet", ""], "the check's answer, and a re-send that reached her");
  };

  // A scheduled message that went late while the home was unreachable says by how much, in minutes.
  cases.late_scheduled_bubble = async function () {
    var now = Date.now();
    var mine = function (id, extra) { return msg(id, "text " + id, Object.assign({ mine: true, from: ME.device, ts: now }, extra)); };
    var list = [mine("m1", { late_s: 62 }), mine("m2", { late_s: 5 }), mine("m3", { late_s: 151 }), mine("m4", {}),
                msg("t1", "theirs", { late_s: 600 })];
    await signedIn([conv("c1")], { messages: function () { return list; } });
    await openFirst();
    var notes = function () {
      return qa("#msgs li.msg").map(function (li) {
        var n = li.querySelector(".note.late");
        return n && visible(n) ? n.textContent : "";
      });
    };
    eq(notes(), ["sent 1 min late: the home was unreachable", "sent 1 min late: the home was unreachable",
                 "sent 3 min late: the home was unreachable", "", ""], "own late ones only");
  };

  // The outbox row says when the background task tries again.
  cases.outbox_row_next_try = async function () {
    var items = [{ id: "o1", conversation: "c1", created: 1, tries: 2, error: "network: x", text: "later", name: null,
                   mime: null, size: null, failed: false, next_in: 45 }];
    await signedIn([conv("c1")], { outbox: function () { return items; } });
    await openFirst();
    await until(function () { return qa("#outbox li").length === 1; }, "the row");
    eq(q("#outbox li .note").textContent, "Waiting to send · next try in 45 s", "waiting");
    F().emit("wexa://net", "offline: network: connection refused · next try in 8 s");
    items = [Object.assign({}, items[0], { next_in: 41 })];
    await F().tick(4000);
    await F().settle(3);
    eq(q("#outbox li .note").textContent, "Offline · next try in 41 s", "offline, counted down");
  };

  cases.me_dialog_focus_off_erase = async function () {
    await signedIn([]);
    click("btn-me");
    await until(function () { return document.getElementById("dlg-me").open; }, "open");
    // "Done" takes the focus; erase is never the one.
    eq(document.activeElement.id, "me-close", "focus on a harmless control");
  };

  cases.details_verified_after_mark = async function () {
    var ct = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1 } } };
    await signedIn([conv("c1")], { contacts: function () { return [ct]; } });
    await openFirst();
    click("chat-info");
    var mark = function () { return q("#dt-members li:nth-child(2) span.tiny").textContent; };
    eq(mark(), "not verified", "before");
    F().on("safety_code", { words: [], digits: "" });
    q("#dt-members li:nth-child(2) button").click();
    await until(function () { return document.getElementById("dlg-safety").open; }, "safety dialog");
    F().on("set_verified", function (a) { ct = Object.assign({}, ct, { verified: a.verified }); return null; });
    click("sf-verify");
    await until(function () { return txt("sf-state") === "Verified."; }, "verified");
    eq(mark(), "verified", "details redrawn");
    click("sf-verify");
    await until(function () { return txt("sf-state") === "Not verified yet."; }, "unmarked");
    eq(mark(), "not verified", "and back");
  };

  // The alert of a held text goes once the key change is accepted and the text shows; others stay.
  cases.held_text_alert_goes_when_shown = async function () {
    var changed = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1, changed_to: "n" } } };
    var ct = changed;
    var list = [];
    await signedIn([conv("c1", { members: ["alice@wexa.test", "bob@wexa.test"] })],
                   { contacts: function () { return [ct]; }, messages: function () { return list; } });
    await openFirst();
    var hidden = "message from bob@wexa.test hidden: their keys changed; compare safety numbers";
    var other = "bob@wexa.test/p's key is not in the public key-transparency log. Compare safety numbers before trusting it.";
    F().emit("wexa://events", [{ kind: "alert", conversation: "c1", account: "bob@wexa.test", detail: hidden },
                               { kind: "alert", conversation: "c1", account: "bob@wexa.test", detail: other }]);
    await F().settle(3);
    ok(txt("chat-alert").indexOf(hidden) >= 0 && txt("chat-alert").indexOf(other) >= 0, "both told");
    F().emit("wexa://events", [{ kind: "conversation", conversation: "c1" }]);
    await F().settle(3);
    ok(txt("chat-alert").indexOf(hidden) >= 0, "still while the change waits");

    F().on("safety_code", { words: ["w"], digits: "1" });
    F().on("accept_key_change", function () {
      ct = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/p": { mls_key: "n", first_seen: 1, changed_to: undefined } } };
      list = [msg("h1", "the held text", { from: "bob@wexa.test/p" })];
      return null;
    });
    await window.openSafety("bob@wexa.test");
    F().confirmAnswer = true;
    click("sf-accept");
    await until(function () { return txt("sf-state") === "Not verified yet."; }, "accepted");
    F().emit("wexa://events", [{ kind: "message", conversation: "c1", message: list[0] }]);
    await F().settle(3);
    ok(qa("#msgs li[data-id='h1']").length === 1, "the text shows");
    ok(txt("chat-alert").indexOf(hidden) < 0, "its alert gone");
    ok(txt("chat-alert").indexOf(other) >= 0, "the other alert stays");
  };

  cases.safety_dialog = async function () {
    var ct = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1, changed_to: "n" } } };
    await signedIn([conv("c1")], { contacts: function () { return [ct]; } });
    var words = [];
    for (var i = 0; i < 18; i++) words.push("w" + i);
    var digits = "11111 22222 33333 44444 55555 66666 77777 88888 99999 00000 12345 67890";
    F().on("safety_code", { words: words, digits: digits });
    F().on("contacts", function () { return [ct]; });
    await window.openSafety("bob@wexa.test");
    eq(F().named("safety_code")[0].args, { account: "bob@wexa.test" }, "asked for bob");
    eq(qa("#sf-words .sf-half").map(function (h) { return h.textContent; }),
       ["alice@wexa.testw0 w1 w2 w3 w4 w5 w6 w7 w8", "bob@wexa.testw9 w10 w11 w12 w13 w14 w15 w16 w17"], "halves by sorted account");
    ok(visible("sf-words") && !visible("sf-digits"), "words first");
    click("sf-toggle");
    ok(!visible("sf-words") && visible("sf-digits"), "numbers");
    eq(txt("sf-digits"), "11111 22222 33333 44444\n55555 66666 77777 88888\n99999 00000 12345 67890", "four to a line");
    eq(txt("sf-toggle"), "Show as words", "toggle label");
    eq(txt("sf-state"), "⚠ This person's keys changed. Messages to and from them are blocked until you accept the new keys — compare first.", "changed");
    ok(visible("sf-accept") && document.getElementById("sf-verify").disabled, "accept shown, verify disabled");
    F().confirmAnswer = false;
    click("sf-accept");
    await F().settle(3);
    eq(F().dialogs.slice(-1)[0].text, "Accept bob@wexa.test's new keys? Only do this after comparing safety numbers.", "question");
    eq(F().named("accept_key_change").length, 0, "cancelled");
    F().confirmAnswer = true;
    F().on("accept_key_change", function () { ct = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/p": { mls_key: "n", first_seen: 1, changed_to: undefined } } }; return null; });
    click("sf-accept");
    await until(function () { return txt("sf-state") === "Not verified yet."; }, "accepted");
    ok(!visible("sf-accept") && !document.getElementById("sf-verify").disabled, "verify enabled");
    eq(txt("sf-verify"), "Mark verified", "mark label");
    F().on("set_verified", function (a) { ct = Object.assign({}, ct, { verified: a.verified }); return null; });
    click("sf-verify");
    await until(function () { return txt("sf-state") === "Verified."; }, "verified");
    eq(F().named("set_verified")[0].args, { account: "bob@wexa.test", verified: true }, "set_verified");
    eq(txt("sf-verify"), "Unmark verified", "unmark label");
    document.getElementById("dlg-safety").close();
    F().fail("safety_code", "not found");
    await window.openSafety("bob@wexa.test");
    eq([txt("sf-words"), txt("sf-digits"), txt("sf-toggle")], ["not found", "not found", "Show as numbers"], "error in both, words again");
  };

  // With changes waiting the dialog names each and shows the number they make; the accept sends back
  // exactly what was shown, and "Verified." never stands beside that number.
  cases.safety_dialog_compare_then_accept = async function () {
    var rows = [
      { name: "a new device and an unlisted one",
        devices: { "bob@wexa.test/new": { mls_key: "", first_seen: 2, changed_to: "n" },
                   "bob@wexa.test/p": { mls_key: "k", first_seen: 1, changed_to: null, unlisted: true } },
        changes: [{ device: "bob@wexa.test/new", change: "new", key: "n" }, { device: "bob@wexa.test/p", change: "not listed" }],
        lines: ["bob@wexa.test/new: new device", "bob@wexa.test/p: not listed by the home"],
        state: "⚠ This person's keys changed. Messages to and from them are blocked until you accept the new keys — compare first." },
      { name: "another key",
        devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1, changed_to: "n" } },
        changes: [{ device: "bob@wexa.test/p", change: "changed", key: "n" }],
        lines: ["bob@wexa.test/p: new key"],
        state: "⚠ This person's keys changed. Messages to and from them are blocked until you accept the new keys — compare first." },
      { name: "only unlisted, verified",
        devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1, changed_to: null, unlisted: true },
                   "bob@wexa.test/q": { mls_key: "j", first_seen: 1, changed_to: null } },
        changes: [{ device: "bob@wexa.test/p", change: "not listed" }],
        lines: ["bob@wexa.test/p: not listed by the home"],
        state: "The safety number above is the one these changes make. Compare it, then accept them." },
    ];
    var ct = null;
    await signedIn([conv("c1")], { contacts: function () { return ct ? [ct] : []; } });
    F().on("contacts", function () { return ct ? [ct] : []; });
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      ct = { account: "bob@wexa.test", verified: true, devices: r.devices };
      F().on("safety_code", { words: [], digits: "1", changes: r.changes });
      await window.openSafety("bob@wexa.test");
      eq(qa("#sf-changes li").map(function (li) { return li.textContent; }), r.lines, r.name + ": lines");
      eq(txt("sf-state"), r.state, r.name + ": state");
      ok(visible("sf-accept") && document.getElementById("sf-verify").disabled, r.name + ": accept, no mark");
      var shown = JSON.parse(JSON.stringify(r.changes));
      // A change that comes after the dialog was drawn is not in what the accept sends.
      F().on("safety_code", { words: [], digits: "2", changes: r.changes.concat([{ device: "bob@wexa.test/z", change: "new", key: "z" }]) });
      F().on("accept_key_change", null);
      click("sf-accept");
      await until(function () { return F().named("accept_key_change").length === i + 1; }, r.name + ": accepted");
      eq(F().named("accept_key_change")[i].args, { account: "bob@wexa.test", changes: shown }, r.name + ": what was shown");
      await F().settle(3);
      document.getElementById("dlg-safety").close();
    }
  };

  // A send that meets a waiting change: the text is queued and the question shows in the chat, with
  // Compare and Accept; dismissed, it comes back with the next send; accepted, the queued text goes.
  cases.chat_question_where_the_user_is = async function () {
    var BOB_QUEUED = "queued: bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging";
    /** @type {{account: string, verified: boolean, devices: Record<string, {mls_key: string, first_seen: number, changed_to?: string}>}} */
    var ct = { account: "bob@wexa.test", verified: true, devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1 } } };
    await signedIn([conv("c1")], { contacts: function () { return [ct]; } });
    F().on("contacts", function () { return [ct]; });
    await openFirst();
    ok(!visible("chat-ask"), "no question before");
    var outbox = [];
    F().on("outbox_list", function () { return outbox; });
    // The send finds her new device: the contacts say so only after it.
    F().on("send_message", function (a) {
      ct = { account: "bob@wexa.test", verified: true,
             devices: { "bob@wexa.test/p": { mls_key: "k", first_seen: 1 }, "bob@wexa.test/n": { mls_key: "", first_seen: 2, changed_to: "n" } } };
      outbox = [{ id: "q1", conversation: "c1", created: 1, tries: 1, error: BOB_QUEUED.slice(8), text: a.text, next_in: 30 }];
      throw BOB_QUEUED;
    });
    document.getElementById("msg").value = "hi";
    click("send");
    await until(function () { return visible("chat-ask"); }, "question");
    eq(txt("chat-ask-text"), "bob@wexa.test has a new device", "new device");
    ok(q('#outbox li[data-id="q1"]'), "the text waits, queued");
    eq(qa("#msgs li.failed").length, 0, "not refused");
    F().on("safety_code", { words: [], digits: "", changes: [{ device: "bob@wexa.test/n", change: "new", key: "n" }] });
    click("chat-ask-compare");
    await until(function () { return document.getElementById("dlg-safety").open; }, "compare opens the dialog");
    eq(F().named("safety_code").slice(-1)[0].args, { account: "bob@wexa.test" }, "for bob");
    document.getElementById("dlg-safety").close();
    click("chat-ask-close");
    ok(!visible("chat-ask"), "dismissed");
    F().on("send_message", function () {
      ct.devices["bob@wexa.test/p"] = { mls_key: "k", first_seen: 1, changed_to: "m" };
      throw BOB_QUEUED;
    });
    document.getElementById("msg").value = "again";
    click("send");
    await until(function () { return visible("chat-ask"); }, "back with the next send");
    eq(txt("chat-ask-text"), "bob@wexa.test's keys changed", "a changed key");
    F().on("accept_key_change", function () {
      ct = { account: "bob@wexa.test", verified: false, devices: { "bob@wexa.test/n": { mls_key: "n", first_seen: 2 } } };
      outbox = [];
      return null;
    });
    var lists = F().named("outbox_list").length;
    click("chat-ask-accept");
    await until(function () { return F().named("accept_key_change").length === 1; }, "accepted");
    eq(F().dialogs.slice(-1)[0].text, "Accept bob@wexa.test's new keys? Only do this after comparing safety numbers.", "asked first");
    eq(F().named("accept_key_change")[0].args,
       { account: "bob@wexa.test", changes: [{ device: "bob@wexa.test/n", change: "new", key: "n" }] }, "what the dialog shows");
    await until(function () { return !visible("chat-ask") && F().named("outbox_list").length > lists; }, "question gone, outbox read");
    await until(function () { return !q('#outbox li[data-id="q1"]'); }, "the text went");
  };

  // ---- Updates and push ------------------------------------------------------------------------

  function updButtons() {
    return ["me-upd-check", "me-upd-later", "me-upd-apply"].filter(visible);
  }
  async function openMe() {
    document.getElementById("btn-me").click();
    await until(function () { return document.getElementById("dlg-me").open; }, "dialog open");
  }

  cases.update_panel_lines = async function () {
    await signedIn([]);
    await openMe();
    eq(txt("me-upd"), "Checks for updates shortly after start and every 6 hours.", "idle");
    eq(updButtons(), ["me-upd-check"], "idle buttons");
    var at = new Date(2026, 0, 2, 9, 5).getTime();
    var hm = new Date(at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    var lines = [
      [upd({ state: "up_to_date" }), "Up to date."],
      [upd({ state: "up_to_date", checked_at: at }), "Up to date (checked " + hm + ")."],
      [upd({ state: "up_to_date", hint: "Extra.", channel: "beta" }), "Up to date. Extra. (channel: beta)"],
      [upd({ state: "disabled", reason: "Updates are off in development builds." }), "Updates are off in development builds."],
      [upd({ state: "disabled", reason: "" }), "Automatic updates are off."],
      [upd({ state: "downloading", version: "1.4.0" }), "Downloading WEXA 1.4.0…"],
      [upd({ state: "installing", version: "1.4.0" }), "Installing WEXA 1.4.0…"],
      [upd({ state: "mystery" }), "mystery"],
      [upd({ state: "failed", reason: "no connection to the update server" }),
       "Last check did not work: no connection to the update server. WEXA tries again in 6 hours."],
      [upd({ state: "failed", reason: null }), "Last check did not work: unknown error. WEXA tries again in 6 hours."],
    ];
    lines.forEach(function (l) {
      F().emit("wexa://update", l[0]);
      eq(txt("me-upd"), l[1], l[0].state);
      eq(document.getElementById("me-upd").classList.contains("warn"), l[0].state === "failed", "warn " + l[0].state);
    });
    F().emit("wexa://update", upd({ state: "disabled", reason: "x" }));
    eq(updButtons(), [], "disabled: no buttons");
    F().emit("wexa://update", upd({ state: "mystery" }));
    eq(updButtons(), ["me-upd-check"], "unknown: check");
    F().emit("wexa://update", upd({ state: "available", version: "1.4.0", kind: "manual" }));
    eq(updButtons(), ["me-upd-check"], "available: check only");
    ok(!visible("upd-badge"), "no badge when available");
    eq(txt("me-upd"), "WEXA 1.4.0 is available. This copy was installed from a .deb package, which cannot update " +
       "itself: install the new .deb from https://wexa.example/beta (or switch to the AppImage, which updates itself).",
       "a package's copy");
    // A copy built from source updates by a build, and nothing links to a download.
    F().emit("wexa://update", upd({ state: "available", version: "1.4.0", kind: "source" }));
    eq(txt("me-upd"), "WEXA 1.4.0 is available. This copy was built from source: it updates when you build the " +
       "new version.", "a copy built from source");
    eq(document.getElementById("me-upd").querySelectorAll("a").length, 0, "no link");
    eq(updButtons(), ["me-upd-check"], "source: check only");
    // Native texts go in as text.
    F().emit("wexa://update", upd({ state: "failed", reason: "<b>x</b>" }));
    eq(document.getElementById("me-upd").children.length, 0, "reason as text");
  };

  cases.update_ready_badge_and_buttons = async function () {
    await signedIn([], { update: upd({ state: "ready", version: "1.4.0" }) });
    await until(function () { return visible("upd-badge"); }, "badge before the dialog opens");
    eq(document.getElementById("btn-me").title, "This device · WEXA 1.4.0 ready", "tooltip");
    await openMe();
    eq(txt("me-upd"), "Update ready: WEXA 1.4.0. Restart to finish, or it installs when you quit WEXA.", "ready");
    eq(updButtons(), ["me-upd-later", "me-upd-apply"], "later and restart");
    F().on("update_later", upd({ state: "ready", version: "1.4.0", later: true }));
    click("me-upd-later");
    await until(function () { return !visible("me-upd-later"); }, "later gone");
    eq(updButtons(), ["me-upd-apply"], "only restart");
    ok(!visible("upd-badge"), "badge gone");
    eq(document.getElementById("btn-me").title, "This device", "plain tooltip");
    // A failing Later changes nothing.
    F().fail("update_later", "boom");
    click("me-upd-later");
    await F().settle(3);
    eq(updButtons(), ["me-upd-apply"], "unchanged after a failing later");
    /** @type {(v: unknown) => void} */
    var release;
    F().on("update_apply", function () {
      return new Promise(function (r) { release = r; });
    });
    click("me-upd-apply");
    await until(function () { return release; }, "apply called");
    ok(document.getElementById("me-upd-apply").disabled, "disabled while it runs");
    release(upd({ state: "installing", version: "1.4.0" }));
    await until(function () { return txt("me-upd") === "Installing WEXA 1.4.0…"; }, "installing");
    ok(!document.getElementById("me-upd-apply").disabled, "enabled again");
  };

  cases.update_check_failure = async function () {
    await signedIn([], { update: upd({ state: "up_to_date" }) });
    await openMe();
    F().fail("update_check", "Error: the update server could not be reached");
    click("me-upd-check");
    await until(function () { return document.getElementById("me-upd").classList.contains("warn"); }, "failed");
    eq(txt("me-upd"), "Last check did not work: the update server could not be reached. WEXA tries again in 6 hours.", "line");
    eq(updButtons(), ["me-upd-check"], "check stays");
    // The dialog shows the last status when update_status fails.
    document.getElementById("dlg-me").close();
    F().fail("update_status", "gone");
    await openMe();
    eq(txt("me-upd"), "Last check did not work: the update server could not be reached. WEXA tries again in 6 hours.", "kept");
  };

  cases.push_panel = async function () {
    await signedIn([]);
    await openMe();
    eq(txt("me-push"), "This computer keeps a live connection while WEXA is open; push wake-ups are for Android.", "unsupported");
    ok(!document.getElementById("me-push").classList.contains("warn"), "normal colour");
    ok(!visible("me-push-switch") && !visible("me-notif-go") && !visible("me-notif"), "no buttons");
    document.getElementById("dlg-me").close();
    F().on("push_status", Object.assign({}, PUSH, { state: "waiting" }));
    await openMe();
    eq(txt("me-push"), "Connecting…", "waiting");
    document.getElementById("dlg-me").close();
    F().fail("push_status", "Error: not signed in");
    await openMe();
    eq(txt("me-push"), "Not working: not signed in. WEXA accepts ntfy.sh endpoints (the ntfy app's default server).", "failed");
    ok(document.getElementById("me-push").classList.contains("warn"), "warn");
  };

  cases.version_line_and_no_prompt = async function () {
    await signedIn([], { status: Object.assign({}, ME, { api: "" }) });
    await until(function () { return F().named("update_status").length > 0; }, "status asked at start");
    eq(txt("si-ver"), "v0.14.9", "no API base");
    F().emit("wexa://update", upd({ current_version: "0.14.9" }));
    await F().tick(1000);
    await F().settle(3);
    var prompt = /** @type {HTMLDialogElement | null} */ (document.getElementById("dlg-notify"));
    ok(!prompt || !prompt.open, "no prompt");
    eq(F().named("push_notifications").length, 0, "nothing asked");
  };

  // ---- Link dialogs -----------------------------------------------------------------------

  var LINK_ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  var QR = "wexa-link:v1:" + LINK_ID + ":alice@wexa.test/desktop:" + "QUJD".repeat(406);
  var WALL = 1790000000000;

  async function linkOpened(poll) {
    await signedIn([]);
    F().setWall(WALL);
    F().on("link_offer", { qr: QR, expires: WALL / 1000 + 600 });
    F().on("link_cancel", null);
    if (poll !== undefined) F().on("link_poll", poll);
    await window.openLink();
    await F().settle(3);
  }

  cases.link_offer_counts_down_and_expires = async function () {
    await linkOpened(null);
    ok(document.getElementById("dlg-link").open, "open");
    eq(document.getElementById("lk-text").value, QR, "text to copy");
    ok(document.getElementById("lk-qr").width > 0, "drawn");
    eq(txt("lk-acct"), "alice@wexa.test", "account in the instruction");
    eq(txt("lk-valid"), "valid 10:00 · single use", "countdown");
    await F().tick(61000);
    eq(txt("lk-valid"), "valid 8:59 · single use", "a minute on");
    eq(F().named("link_poll").length, 30, "polled every 2 s");
    await F().tick(539000);
    eq(txt("lk-expired"), "The code expired.", "expired");
    ok(visible("lk-new") && !visible("lk-offer"), "new code offered");
    var polls = F().named("link_poll").length;
    await F().tick(10000);
    eq(F().named("link_poll").length, polls, "no polls after expiry");
    F().on("link_offer", { qr: QR, expires: Date.now() / 1000 + 600 });
    click("lk-new");
    await F().settle(3);
    eq(F().named("link_offer").length, 2, "new offer");
    ok(visible("lk-offer"), "offer again");
  };

  cases.link_poll_is_never_doubled = async function () {
    await linkOpened();
    await F().tick(2000);
    await F().tick(2000);
    await F().tick(2000);
    eq(F().named("link_poll").length, 1, "one poll while it runs");
    F().on("link_poll", null);
    await F().settle(3);
    await F().tick(2000);
    eq(F().named("link_poll").length, 2, "next tick polls again");
  };

  cases.link_request_confirm_and_progress = async function () {
    await linkOpened({ device: "alice@wexa.test/<b>laptop</b>", code: "123456" });
    await F().tick(2000);
    eq(txt("lk-who"), "alice@wexa.test/<b>laptop</b> wants to join your account. Check that it shows exactly this code:", "who");
    ok(!document.querySelector("#lk-who b"), "as text");
    eq(txt("lk-code"), "123 456", "code in two groups");
    ok(visible("lk-request") && visible("lk-match") && !visible("lk-offer"), "request phase");
    await F().tick(4000);
    eq(F().named("link_poll").length, 1, "polling stopped");
    F().fail("link_confirm", "security: the codes do not match; nothing was linked");
    click("lk-match");
    await F().settle(3);
    eq(txt("lk-err"), "security: the codes do not match; nothing was linked", "error shown");
    ok(visible("lk-match"), "phase stays");
    F().on("link_confirm", null);
    click("lk-match");
    await until(function () { return visible("lk-progress"); }, "progress");
    eq(F().named("link_confirm")[1].args, { device: "alice@wexa.test/<b>laptop</b>", code: "123456" }, "confirm args");
    eq(txt("lk-status"), "Adding <b>laptop</b> to your conversations…", "adding");
    eq(txt("lk-cancel"), "Close", "close label");
    F().emit("wexa://events", [{ kind: "link_progress", device: "alice@wexa.test/<b>laptop</b>", done: 1, total: 3 }]);
    await F().settle(5);
    eq(document.getElementById("lk-bar").style.width, "33%", "bar");
    eq(txt("lk-status"), "Adding <b>laptop</b> to your conversations: 1 of 3…", "progress text");
    F().emit("wexa://events", [{ kind: "link_progress", device: "x/y", done: 0, total: 0 }]);
    await F().settle(5);
    eq(document.getElementById("lk-bar").style.width, "100%", "total 0: full");
    F().emit("wexa://events", [{ kind: "link_done", device: "alice@wexa.test/<b>laptop</b>" }]);
    await F().settle(5);
    eq(txt("lk-status"), "<b>laptop</b> is linked: it is in your conversations and has your recent messages.", "done");
    ok(!visible("lk-cancel") && visible("lk-done"), "done button only");
    click("lk-done");
    ok(!document.getElementById("dlg-link").open, "closed");
    eq(F().named("link_cancel").length, 0, "nothing cancelled");
  };

  cases.link_failing_poll_cancel_escape_and_copy = async function () {
    await linkOpened();
    F().fail("link_poll", "security: link request: drop expired");
    await F().tick(2000);
    eq(txt("lk-err"), "security: link request: drop expired", "poll error");
    ok(visible("lk-new"), "expired phase");
    click("lk-cancel");
    ok(!document.getElementById("dlg-link").open, "closed");
    await F().settle(3);
    eq(F().named("link_cancel").length, 1, "cancelled in expired");

    F().on("link_poll", null);
    await window.openLink();
    await F().settle(3);
    var dlg = document.getElementById("dlg-link");
    dlg.dispatchEvent(new Event("cancel", { cancelable: true }));
    await F().settle(3);
    ok(!dlg.open, "Escape closes");
    eq(F().named("link_cancel").length, 2, "Escape cancels in offer");
    var polls = F().named("link_poll").length;
    await F().tick(6000);
    eq(F().named("link_poll").length, polls, "timers stopped");

    await window.openLink();
    await F().settle(3);
    click("lk-copy");
    await F().settle(3);
    eq(txt("lk-copy"), "Copied", "copied");
    await F().tick(1499);
    eq(txt("lk-copy"), "Copied", "still");
    await F().tick(1);
    eq(txt("lk-copy"), "Copy text", "back");

    // In progress the button closes without cancelling.
    F().on("link_poll", { device: "alice@wexa.test/laptop", code: "654321" });
    F().on("link_confirm", null);
    await F().tick(2000);
    click("lk-match");
    await until(function () { return visible("lk-progress"); }, "progress");
    click("lk-cancel");
    await F().settle(3);
    ok(!document.getElementById("dlg-link").open, "closed in progress");
    eq(F().named("link_cancel").length, 2, "no cancel in progress");
  };

  cases.link_offer_failure = async function () {
    await signedIn([]);
    F().fail("link_offer", "crypto: no randomness");
    await window.openLink();
    await F().settle(3);
    eq(txt("lk-err"), "crypto: no randomness", "error");
    ok(visible("lk-new") && !visible("lk-offer"), "expired phase");
  };

  cases.join_checks_then_waits_and_imports = async function () {
    var lists = 0;
    await signedIn(function () { lists++; return []; });
    window.openJoin(true);
    ok(document.getElementById("dlg-join").open, "open");
    eq(txt("jn-cancel"), "Not now", "after sign-in");
    eq(txt("jn-hint"), "Then copy the text shown under its QR code and paste it here.", "hint");
    ok(!document.getElementById("jn-scan"), "no scan button");
    ok(visible("jn-restore-row"), "restore offered: the backup script is loaded");
    click("jn-go");
    eq(txt("jn-err"), "Paste the link text first.", "empty");
    document.getElementById("jn-text").value = "hello wexa-link:v1:x";
    click("jn-go");
    await F().settle(3);
    eq(txt("jn-err"), "That is not a WEXA link code.", "other prefix");
    eq(F().named("link_accept").length, 0, "never sent");
    F().fail("link_accept", "security: bob@wexa.test/p is not a device of alice@wexa.test");
    document.getElementById("jn-text").value = "  \n" + QR + " ";
    click("jn-go");
    await F().settle(3);
    eq(F().named("link_accept")[0].args, { qr: QR }, "trimmed text");
    eq(txt("jn-err"), "security: bob@wexa.test/p is not a device of alice@wexa.test", "refusal");
    ok(visible("jn-form"), "input stays");
    F().on("link_accept", "012345");
    click("jn-go");
    await until(function () { return visible("jn-wait"); }, "waiting");
    eq(txt("jn-code"), "012 345", "code");
    eq(txt("jn-status"), "Waiting for your other device…", "status");
    ok(!visible("jn-form"), "input hidden");

    await F().tick(2000);
    await F().tick(2000);
    eq(F().named("link_finish").length, 1, "never two at once");
    F().on("link_finish", { state: "waiting" });
    await F().settle(3);
    await F().tick(2000);
    eq(F().named("link_finish").length, 2, "polls on");
    eq(txt("jn-status"), "Waiting for your other device…", "waiting changes nothing");
    F().fail("link_finish", "network: down");
    await F().tick(2000);
    eq(txt("jn-err"), "Still waiting (network: down)", "failure");
    var before = lists;
    var contactCalls = F().named("contacts").length;
    F().on("link_finish", { state: "done", conversations: 1, messages: 2 });
    await F().tick(2000);
    await F().settle(5);
    eq(txt("jn-status"), "Linked. Imported 1 conversation and 2 messages.", "done");
    ok(lists > before && F().named("contacts").length > contactCalls, "list and contacts refreshed");
    var finishes = F().named("link_finish").length;
    await F().tick(6000);
    eq(F().named("link_finish").length, finishes, "stopped");

    window.openJoin(false);
    eq(txt("jn-cancel"), "Cancel", "from the device dialog");
    document.getElementById("jn-text").value = QR;
    F().on("link_finish", { state: "done", conversations: 3, messages: 1 });
    click("jn-go");
    await until(function () { return visible("jn-wait"); }, "waiting again");
    await F().tick(2000);
    await F().settle(5);
    eq(txt("jn-status"), "Linked. Imported 3 conversations and 1 message.", "plural");
    window.openJoin(false);
    document.getElementById("jn-text").value = QR;
    F().on("link_finish", { state: "expired" });
    click("jn-go");
    await until(function () { return visible("jn-wait"); }, "waiting once more");
    await F().tick(2000);
    eq(txt("jn-status"), "The link expired. Start again on your other device.", "expired");
  };

  cases.draw_qr_sizes_and_modules = async function () {
    await signedIn([]);
    eq([window.fmtCode("123456"), window.fmtCode("12345"), window.fmtCode("1234567"), window.fmtCode("12a456")],
       ["123 456", "12345", "1234567", "12a456"], "fmtCode");
    var box = document.createElement("div");
    document.body.appendChild(box);
    var ratio = window.devicePixelRatio || 1;
    [[200, 200], [1000, 480], [0, 320]].forEach(function (row) {
      box.style.width = row[0] + "px";
      var canvas = document.createElement("canvas");
      box.replaceChildren(canvas);
      var got = window.drawQr(canvas, QR);
      var want = qrcode(0, "L");
      want.addData(QR, "Byte");
      want.make();
      var n = want.getModuleCount();
      eq(got.modules, n, "modules");
      eq(canvas.style.width, row[1] + "px", "side for a parent of " + row[0]);
      var cell = Math.max(2, Math.ceil(row[1] * ratio / (n + 8)));
      eq(canvas.width, cell * (n + 8), "canvas pixels");
      var px = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      var dark = function (x, y) { return px[(y * canvas.width + x) * 4] < 128; };
      ok(!dark(Math.floor(cell * 2), Math.floor(cell * 2)), "quiet zone white");
      for (var r = 0; r < n; r++) {
        for (var c = 0; c < n; c++) {
          var x = Math.floor((c + 4.5) * cell), y = Math.floor((r + 4.5) * cell);
          if (dark(x, y) !== want.isDark(r, c)) throw new Error("module " + r + "," + c + " differs");
        }
      }
    });
    // Level L: a version one smaller does not hold the text.
    var n = window.drawQr(document.createElement("canvas"), QR).modules;
    var smaller = qrcode((n - 17) / 4 - 1, "L");
    smaller.addData(QR, "Byte");
    var fits = true;
    try { smaller.make(); } catch (e) { fits = false; }
    ok(!fits, "smallest version");
  };

  cases.this_device_offers_both_links = async function () {
    await signedIn([]);
    F().on("link_offer", { qr: QR, expires: Date.now() / 1000 + 600 });
    var meOpen = function () { return document.getElementById("dlg-me").open; };
    click("btn-me");
    await until(meOpen, "device dialog");
    click("me-link");
    await F().settle(3);
    ok(document.getElementById("dlg-link").open && !document.getElementById("dlg-me").open, "link dialog");
    click("lk-cancel");
    click("btn-me");
    await until(meOpen, "device dialog again");
    click("me-join");
    ok(document.getElementById("dlg-join").open, "join dialog");
    eq(txt("jn-cancel"), "Cancel", "cancel label");
  };

  // The style sheets in their order, which decides between rules of equal weight.
  cases.style_sheets_in_order = async function () {
    eq(qa('link[rel="stylesheet"]').map(function (l) { return l.getAttribute("href"); }),
       ["app.css", "backup.css", "calls.css", "rich.css", "workspace.css", "teams.css", "console.css"], "sheets");
  };

  // Cases in two halves with a reload of the page between them (web_test.py runs them as one).
  var reload = {};
  var ALERT = { kind: "alert", conversation: null, account: null, detail: "could not join a conversation: tree hash" };
  var TOKEN = "0123456789abcdef0123456789abcdef";
  function strip() { return visible("rec-note") ? txt("rec-note").replace(/(Discard|Save…)+$/, "") : ""; }

  // A toast and a recording's offer that the page showed and nobody answered come back after a reload;
  // a dismissed toast does not.
  reload.kept_before_reload = async function () {
    await signedIn([]);
    F().emit("wexa://events", [ALERT, Object.assign({}, ALERT, { detail: "dismissed before the reload" })]);
    await until(function () { return qa("#alerts li").length === 2; }, "two toasts");
    q("#alerts li:last-child button").click();
    F().emit("wexa://rec-left", { token: TOKEN, call: { id: "c".repeat(32), conversation: "nowhere", title: "Team sync" } });
    await until(function () { return strip() !== ""; }, "offer");
  };
  reload.kept_after_reload = async function () {
    F().on("call_rec_cancel", null);
    await signedIn([]);
    await until(function () { return qa("#alerts li").length === 1; }, "the toast again");
    eq(txt("alerts").indexOf(ALERT.detail), 0, "its text");
    await until(function () { return strip().indexOf("The recording is not saved yet.") >= 0; }, "the offer again");
    click("rec-note-no");
    await until(function () { return F().named("call_rec_cancel").length === 1; }, "answered");
    q("#alerts li button").click();
    await until(function () {
      var k = JSON.parse(window.sessionStorage.getItem("wexa.kept") || "{}");
      return k.alerts && k.alerts.length === 0 && k.offers && k.offers.length === 0;
    }, "nothing kept");
  };

  window.__reloadCases = /** @type {Record<string, () => unknown>} */ (/** @type {unknown} */ (reload));
  window.__cases = /** @type {Record<string, () => unknown>} */ (/** @type {unknown} */ (cases));
  window.__caseHelpers = { F: F, ME: ME, OUT: OUT, q: q, qa: qa, txt: txt, visible: visible, eq: eq, ok: ok,
                           until: until, conv: conv, msg: msg, signedIn: signedIn, openFirst: openFirst,
                           click: click, key: key, pointer: pointer, wsMode: wsMode };
})();
