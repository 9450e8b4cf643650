// Page cases of message bubbles, their decorations and the context menu, attachments shown and
// staged, and pictures.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, msg = H.msg;
  var THREE = ["alice@wexa.test", "bob@wexa.test", "carol@wexa.test", "dave@wexa.test"];

  function bubble(id) { return q('#msgs li[data-id="' + id + '"]'); }
  function ctxLabels() {
    return qa("#ctx .ctx-item").map(function (b) { return b.textContent; });
  }
  function ctxClick(label) {
    qa("#ctx .ctx-item").filter(function (b) { return b.textContent === label; })[0].click();
  }
  function toasted(text) {
    return qa("#msgs li.sys").some(function (l) { return l.textContent === text; });
  }
  async function chatWith(list, c) {
    var msgs = list;
    await H.signedIn([c || conv("c1", { members: THREE })], { messages: function () { return msgs; } });
    await H.openFirst();
    return function (next) { msgs = next; };
  }
  function noisyPng(w, h) {
    var c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    var g = c.getContext("2d");
    var img = g.createImageData(w, h);
    for (var i = 0; i < img.data.length; i++) img.data[i] = (i * 2654435761 >>> 13) & 255;
    g.putImageData(img, 0, 0);
    return new Promise(function (r) { c.toBlob(r, "image/png"); });
  }
  function rightClick(li) {
    li.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5000, clientY: 5000 }));
  }

  cases.rich_ticks_reactions_and_marks = async function () {
    var t = Date.now();
    var mine = function (id, extra) {
      return msg(id, "hi " + id, Object.assign({ mine: true, from: "alice@wexa.test/desktop" }, extra));
    };
    await chatWith([
      mine("m1", { delivered: { "bob@wexa.test": t, "carol@wexa.test": t } }),
      mine("m2", { delivered: { "bob@wexa.test": t, "carol@wexa.test": t, "dave@wexa.test": t } }),
      mine("m3", { delivered: { "bob@wexa.test": t },
                   read_by: { "bob@wexa.test": t, "carol@wexa.test": t, "dave@wexa.test": t } }),
      msg("m4", "x", { reactions: { "bob@wexa.test": { emoji: "👍" }, "alice@wexa.test": { emoji: "❤️" },
                                    "carol@wexa.test": { emoji: "👍" } } }),
      msg("m5", "gone", { deleted: true }),
      msg("m6", "gone", { deleted: true, deleted_by: "mod@wexa.test" }),
      msg("m7", "new text", { edited: t, reply: { id: "m1", from: "alice@wexa.test/desktop", preview: "" } }),
      msg("m8", "<b>x</b><script>window.__hit=1</script>"),
    ]);
    var ticks = ["m1", "m2", "m3"].map(function (id) {
      var k = bubble(id).querySelector(".ticks");
      return [k.textContent, k.title, k.classList.contains("read")];
    });
    eq(ticks, [["✓", "Sent", false], ["✓✓", "Delivered", false], ["✓✓", "Read", true]], "ticks");
    eq(getComputedStyle(bubble("m3").querySelector(".ticks")).color, "rgb(138, 180, 248)", "read colour");
    var rs = qa('#msgs li[data-id="m4"] .reacts button').map(function (b) { return [b.textContent, b.className]; });
    eq(rs, [["👍 2", ""], ["❤️ 1", "mine"]], "grouped in first-occurrence order");
    eq(bubble("m5").querySelector(".body").textContent, "This message was deleted.", "deleted");
    ok(bubble("m5").classList.contains("deleted"), "deleted class");
    eq(bubble("m6").querySelector(".body").textContent, "This message was deleted by mod@wexa.test.", "moderated");
    var ed = bubble("m7").querySelector(".edited");
    eq(ed.textContent, " (edited)", "edited mark");
    ok(ed.title.indexOf("Edited ") === 0, "edited title");
    eq(bubble("m7").querySelector(".quote i").textContent, "Message expired", "quote without preview");
    eq(bubble("m8").querySelector(".body").textContent, "<b>x</b><script>window.__hit=1</script>", "body as text");
    ok(!window.__hit && !bubble("m8").querySelector("b"), "no markup");
  };

  cases.rich_reaction_click_patch_and_failure = async function () {
    var list = [msg("m1", "a", { reactions: { "alice@wexa.test": { emoji: "👍" }, "bob@wexa.test": { emoji: "😂" } } }),
                msg("m2", "b")];
    var set = await chatWith(list);
    F().on("react", null);
    var untouched = bubble("m2");
    var btns = qa('#msgs li[data-id="m1"] .reacts button');
    btns[0].click();
    await F().settle(5);
    btns[1].click();
    await F().settle(5);
    eq(F().named("react").map(function (c) { return c.args.emoji; }), [null, "😂"], "withdraw, then switch");
    // A reaction event rebuilds only the changed bubble.
    set([Object.assign({}, list[0], { reactions: { "bob@wexa.test": { emoji: "😂" } } }), list[1]]);
    F().emit("wexa://events", [{ kind: "reaction", conversation: "c1" }]);
    await until(function () { return bubble("m1").querySelector(".reacts button").textContent === "😂 1"; }, "patched");
    ok(bubble("m2") === untouched, "other bubble kept");
    F().fail("react", "offline");
    bubble("m1").querySelector(".reacts button").click();
    await until(function () { return toasted("Could not react: offline"); }, "toast");
  };

  cases.rich_context_menu_items = async function () {
    var list = [msg("m1", "mine", { mine: true, from: "alice@wexa.test/desktop" }),
                msg("m2", "theirs"),
                msg("m3", "", { mine: true, deleted: true }),
                msg("s1", "", { system: "joined" }),
                msg("m4", "", { mine: true, att: { id: "a4", name: "x.pdf", mime: "application/pdf", size: 9 } })];
    await chatWith(list);
    rightClick(bubble("m1"));
    eq(ctxLabels(), ["Reply", "Pin", "Edit", "Delete for everyone", "Remind me…", "Forward…", "Copy text", "Save in WEXA",
                     "Message info", "Delete for me"], "own text");
    eq(qa("#ctx .quick button").length, 7, "quick row");
    var box = q("#ctx").getBoundingClientRect();
    ok(box.right <= window.innerWidth - 6 && box.bottom <= window.innerHeight - 6, "kept 6 px inside");
    rightClick(bubble("m2"));
    eq(qa("#ctx").length, 1, "one menu");
    eq(ctxLabels(), ["Reply", "Pin", "Remind me…", "Forward…", "Copy text", "Save in WEXA", "Delete for me"], "theirs");
    rightClick(bubble("m3"));
    eq(ctxLabels(), ["Reply", "Pin", "Copy text", "Save in WEXA", "Message info", "Delete for me"], "deleted: no forward");
    rightClick(bubble("m4"));
    eq(ctxLabels(), ["Reply", "Pin", "Delete for everyone", "Remind me…", "Forward…", "Save to device", "Share…",
                     "Save in WEXA", "Message info", "Delete for me"], "attachment: no edit");
    // Pin in a plain chat, as its Details promise.
    F().on("pin", null);
    F().on("pinned_messages", []);
    rightClick(bubble("m2"));
    ctxClick("Pin");
    await until(function () { return F().named("pin").length; }, "pinned");
    eq(F().named("pin")[0].args, { conversation: "c1", message: "m2", on: true }, "pin command");
    document.body.click();
    rightClick(bubble("s1"));
    ok(!q("#ctx"), "no menu on system lines");
    // Long press: 480 ms opens, 13 px of travel cancels.
    H.pointer(bubble("m2"), "pointerdown", 50, 50, "touch");
    await F().tick(479);
    ok(!q("#ctx"), "not yet");
    await F().tick(1);
    ok(!!q("#ctx"), "long press");
    document.body.click();
    ok(!q("#ctx"), "closed by a click outside");
    H.pointer(bubble("m2"), "pointerdown", 50, 50, "touch");
    H.pointer(bubble("m2"), "pointermove", 57, 56, "touch");
    await F().tick(600);
    ok(!q("#ctx"), "moved 13 px");
  };

  cases.rich_archived_menu = async function () {
    var list = [msg("m1", "mine", { mine: true, from: "alice@wexa.test/desktop" })];
    await chatWith(list, conv("c1", { archived: true, pins: ["m1"] }));
    // Set after opening: in workspace mode an archived conversation sits in the folded Archived section.
    H.wsMode(true);
    rightClick(bubble("m1"));
    ok(!q("#ctx .quick"), "no quick row");
    eq(ctxLabels(), ["Remind me…", "Forward…", "Copy text", "Save in WEXA", "Message info", "Delete for me"],
       "archived");
  };

  cases.rich_delete_for_everyone_and_forward = async function () {
    var list = [msg("m1", "mine", { mine: true, from: "alice@wexa.test/desktop" })];
    await chatWith(list, conv("c1"));
    F().fail("message_delete", "nope");
    rightClick(bubble("m1"));
    ctxClick("Delete for everyone");
    await until(function () { return toasted("Not deleted: nope"); }, "delete failure toast");
    eq(F().dialogs.map(function (d) { return d.text; }),
       ["Delete this message for everyone? Apps older than 0.13 keep showing it."], "confirmation");
    F().fail("forward", "not a member");
    rightClick(bubble("m1"));
    ctxClick("Forward…");
    ok(document.getElementById("dlg-pick").open, "chooser");
    eq(H.txt("pick-title"), "Forward to", "title");
    q("#pick-list li").click();
    H.click("pick-go");
    await until(function () { return H.txt("pick-err") === "not a member"; }, "error in the chooser");
    ok(document.getElementById("dlg-pick").open, "stays open");
    F().on("forward", null);
    H.click("pick-go");
    await until(function () { return !document.getElementById("dlg-pick").open; }, "chooser closed");
    eq(F().named("forward")[1].args, { conversation: "c1", id: "m1", targets: ["c1"] }, "forward args");
    ok(toasted("Forwarded to 1 conversation"), "toast");
  };

  // The chooser serves one conversation at a time: a queued send is served, a failure names the
  // conversation, and the second press offers and sends only the ones not served.
  cases.rich_forward_one_target_at_a_time = async function () {
    var list = [msg("m1", "mine", { mine: true, from: "alice@wexa.test/desktop" })];
    var c = conv("c1", { title: "Trip" });
    await H.signedIn([c, conv("c2", { title: "Work" }), conv("c3", { title: "Home" })],
                     { messages: function () { return list; } });
    await H.openFirst();
    /** @type {Record<string, number | string>} */
    var answers = { c1: 1, c2: "queued: the server is not reachable", c3: "not a member" };
    F().on("forward", function (a) {
      var got = answers[a.targets[0]];
      if (typeof got === "string") throw got;
      return got;
    });
    rightClick(bubble("m1"));
    ctxClick("Forward…");
    qa("#pick-list li").forEach(function (li) { li.click(); });
    H.click("pick-go");
    await until(function () { return H.txt("pick-err"); }, "error in the chooser");
    eq(H.txt("pick-err"), "Not sent to Home (not a member)", "the one not served");
    eq(F().named("forward").map(function (f) { return f.args.targets; }), [["c1"], ["c2"], ["c3"]], "one at a time");
    eq(qa("#pick-list li").map(function (li) { return [li.dataset.id, li.classList.contains("sel")]; }), [["c3", true]],
       "only the one left is offered");
    answers.c3 = 1;
    H.click("pick-go");
    await until(function () { return !document.getElementById("dlg-pick").open; }, "chooser closed");
    eq(F().named("forward").map(function (f) { return f.args.targets; }), [["c1"], ["c2"], ["c3"], ["c3"]],
       "no copy twice");
    ok(toasted("Forwarded to 3 conversations"), "toast");
  };

  cases.rich_share_in_goes_on_after_a_failure = async function () {
    var list = [conv("c1"), conv("c2", { members: ["alice@wexa.test", "carol@wexa.test"] }),
                conv("c3", { members: ["alice@wexa.test", "dave@wexa.test"] })];
    F().on("share_pending", null);
    await H.signedIn(list);
    await H.openFirst();
    F().calls.length = 0;
    F().on("share_pending", { text: "look", items: [info("tb", "b.pdf", "application/pdf", 4)], source: "share" });
    F().on("send_message", null);
    var refuse = true;
    F().on("attachment_send", function (a) {
      if (a.conversation === "c2" && refuse) throw "the file is too large for carol's server";
      if (a.conversation === "c1") throw "queued: the server is not reachable";
      return null;
    });
    F().emit("wexa://share", null);
    await until(function () { return document.getElementById("dlg-pick").open; }, "chooser");
    qa("#pick-list li").forEach(function (li) { li.click(); });
    H.click("pick-go");
    await until(function () { return H.txt("pick-err"); }, "error in the chooser");
    eq(H.txt("pick-err"), "Not sent to alice@wexa.test, carol@wexa.test (the file is too large for carol's server)",
       "the one not served");
    refuse = false;
    H.click("pick-go");
    await until(function () { return !document.getElementById("dlg-pick").open; }, "closed");
    eq(F().named("send_message").map(function (c) { return c.args.conversation; }), ["c1", "c2", "c3"], "the text once each");
    eq(F().named("attachment_send").map(function (c) { return [c.args.conversation, !!c.args.keep]; }),
       [["c1", true], ["c2", true], ["c3", true], ["c2", false]], "the file kept until the last one served");
  };

  // A share-in whose last conversation answers "queued" lets the staged file go: the outbox has its own copy.
  cases.rich_share_in_queued_releases_the_file = async function () {
    F().on("share_pending", null);
    await H.signedIn([conv("c1"), conv("c2", { members: ["alice@wexa.test", "carol@wexa.test"] })]);
    await H.openFirst();
    F().on("share_pending", { text: null, items: [info("tq", "q.pdf", "application/pdf", 4)], source: "share" });
    F().on("attachment_send", function () { throw "queued: the server is not reachable"; });
    F().on("attachment_unstage", null);
    F().emit("wexa://share", null);
    await until(function () { return document.getElementById("dlg-pick").open; }, "chooser");
    qa("#pick-list li").forEach(function (li) { li.click(); });
    H.click("pick-go");
    await until(function () { return !document.getElementById("dlg-pick").open; }, "closed");
    eq(F().named("attachment_send").map(function (c) { return [c.args.conversation, !!c.args.keep]; }),
       [["c1", true], ["c2", false]], "kept for all but the last");
    eq(F().named("attachment_unstage").map(function (c) { return c.args.token; }), ["tq"], "released once, after the last");
  };

  cases.rich_pins_in_workspace_mode = async function () {
    H.wsMode(true);
    var list = [msg("m1", "hello")];
    await chatWith(list, conv("c1", { pins: ["m1", "gone"] }));
    eq(bubble("m1").firstChild.textContent, "📌 Pinned", "pin mark");
    var pb = document.getElementById("ws-pins");
    ok(H.visible(pb) && pb.classList.contains("on") && pb.title === "Pinned messages (2)", "pins button");
    rightClick(bubble("m1"));
    ok(ctxLabels().indexOf("Unpin") >= 0, "unpin offered");
    F().on("pinned_messages", [list[0]]);
    window.wsPinsOpen();
    await until(function () { return document.getElementById("dlg-pins").open; }, "pins dialog");
    await F().settle(3);
    eq(qa("#pins-list li").map(function (l) { return l.firstChild.textContent; })[1], "Message not on this device",
       "missing pin");
  };

  cases.rich_pin_mark_in_a_plain_chat = async function () {
    H.wsMode(false);
    await chatWith([msg("m1", "hello"), msg("m2", "there", { mentions_me: true })], conv("c1", { pins: ["m1"] }));
    eq(bubble("m1").firstChild.textContent, "📌 Pinned", "pin mark");
    ok(bubble("m1").classList.contains("pinned"), "pinned bubble");
    ok(!bubble("m2").querySelector(".pin-mark") && !bubble("m2").classList.contains("mentions-me"),
       "no mark on the other, mentions stay workspace mode's");
  };

  cases.rich_expiry_timer_waits_at_most_30_minutes = async function () {
    var list = [msg("m1", "a", { expires_ms: Date.now() + 2 * 3600 * 1000 })];
    await chatWith(list);
    var before = F().named("messages").length;
    await F().tick(30 * 60 * 1000 - 1);
    eq(F().named("messages").length, before, "not yet");
    await F().tick(1);
    await F().settle(3);
    eq(F().named("messages").length, before + 1, "read again after 30 minutes");
  };

  cases.rich_sizes_kinds_and_preview = async function () {
    await H.signedIn([]);
    eq([1023, 1024, 1048575, 1048576].map(window.fmtSize), ["1023 B", "1 KB", "1024 KB", "1.0 MB"], "fmtSize");
    var oct = "application/octet-stream";
    eq([["x.YML", oct], ["y.Rs", oct], ["z.bin", oct], ["n", "text/csv"]].map(function (r) {
      return window.isTextFile({ name: r[0], mime: r[1] });
    }), [true, true, false, true], "text kinds");
    ok(window.previewText(new Uint8Array([104, 0, 105]), false) === null, "zero byte");
    eq(window.previewText(new Uint8Array([104, 105, 0xE2, 0x82]), true), "hi", "cut character dropped");
    eq(window.previewText(new Uint8Array([0xEF, 0xBB, 0xBF, 104]), false), "h", "BOM dropped");
  };

  cases.rich_attachment_blocks_and_reads = async function () {
    var big = 12582912;
    var list = [msg("i1", "", { att: { id: "a1", name: "p.png", mime: "image/png", size: big } }),
                msg("i2", "[photo]", { att: { id: "a2", name: "q.png", mime: "image/png", size: big + 1 } }),
                msg("i3", "[photo] <b>sea</b>", { att: { id: "a3", name: "r.png", mime: "image/png", size: big + 1,
                                                         thumb: "AAAA", caption: "<b>sea</b>" } })];
    F().on("attachment_fetch", null);
    F().on("attachment_read", function (a) { return Array.from(new Uint8Array(Math.min(a.len, big - a.offset))); });
    await chatWith(list);
    await until(function () { return bubble("i1").querySelector(".att-img").src.indexOf("blob:") === 0; }, "loaded");
    eq(bubble("i2").querySelector(".att-ico").textContent, "🖼", "file card");
    ok(!bubble("i2").querySelector(".att-cap"), "the fallback body is no caption");
    eq(bubble("i3").querySelector(".att-cap").textContent, "<b>sea</b>", "the caption, as text");
    var play = bubble("i3").querySelector(".play");
    eq([play.textContent, play.title], ["⤓", "Load 12.0 MB"], "load overlay");
    ok(F().named("attachment_read").every(function (c) { return c.args.len === 2097152; }), "2 MiB reads");
    F().on("attachment_read", []);
    play.click();
    await until(function () { return bubble("i3").querySelector(".att-err"); }, "load error");
    eq(bubble("i3").querySelector(".att-err").firstChild.textContent, "Not downloaded. ", "error row");
  };

  cases.rich_text_viewer_and_escape = async function () {
    var body = new TextEncoder().encode("<script>window.__ran=1</script>");
    var list = [msg("t1", "", { att: { id: "a1", name: "x.html", mime: "text/html", size: body.length } })];
    F().on("attachment_fetch", null);
    F().on("attachment_read", function () { return Array.from(body); });
    await chatWith(list);
    var seen = 0;
    document.addEventListener("keydown", function (e) { if (e.key === "Escape") seen++; });
    bubble("t1").querySelector(".att-open").click();
    await until(function () { return q("#lightbox .att-text"); }, "text shown");
    eq(q("#lightbox .att-text").textContent, "<script>window.__ran=1</script>", "literal");
    ok(!window.__ran, "nothing ran");
    H.key(document.body, "Escape");
    ok(!q("#lightbox") && seen === 0, "only the viewer closed");
    H.key(document.body, "Escape");
    eq(seen, 1, "then others get it");
  };

  cases.rich_transfer_bars_and_share = async function () {
    var list = [msg("f1", "", { att: { id: "a1", name: "x.pdf", mime: "application/pdf", size: 10 } })];
    await chatWith(list);
    F().emit("wexa://transfer", { tag: "nobody", dir: "down", done: 1, total: 2 });
    var bar = bubble("f1").querySelector(".att-bar");
    F().emit("wexa://transfer", { tag: "dl-f1", dir: "down", done: 0, total: 0 });
    ok(H.visible(bar) && bar.firstChild.style.width === "0%", "shown at 0 %");
    await F().tick(400);
    ok(!H.visible(bar), "hidden 400 ms later");
    F().on("attachment_share", "file-manager");
    window.shareAttachment("c1", list[0], false);
    await until(function () {
      return toasted("Opened in your file manager: send it from there. The copy is deleted in 15 minutes.");
    }, "share toast");
  };

  cases.rich_emoji_picker_search = async function () {
    await H.signedIn([]);
    eq(EMOJI.map(function (c) { return [c[0], c[1].length]; }),
       [["Smileys", 107], ["Gestures", 31], ["Hearts & signs", 35], ["Animals", 110], ["Food", 87], ["Things", 128],
        ["Nature", 57]], "categories");
    var picked = [];
    window.openEmojiPicker(function (e) { picked.push(e); }, false);
    var search = /** @type {HTMLInputElement} */ (document.getElementById("emoji-q"));
    search.value = " Heart ";
    search.dispatchEvent(new Event("input"));
    var btns = qa("#emoji-grid .emo");
    ok(btns.length > 0 && btns.every(function (b) { return b.title.indexOf("heart") >= 0; }), "only matches");
    ok(qa("#emoji-grid h4").length >= 2, "under headings");
    btns[0].click();
    ok(picked.length === 1 && !document.getElementById("emoji-pop"), "picked once and closed");
    window.openEmojiPicker(function () {}, false);
    search = /** @type {HTMLInputElement} */ (document.getElementById("emoji-q"));
    search.value = "zzzz";
    search.dispatchEvent(new Event("input"));
    eq(document.getElementById("emoji-grid").children.length, 0, "empty grid");
  };

  function pasteFile(file) {
    var dt = new DataTransfer();
    dt.items.add(file);
    var ev = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    return ev;
  }
  function info(token, name, mime, size) { return { token: token, name: name, mime: mime, size: size }; }

  cases.rich_paste_limit_and_unnamed_image = async function () {
    await chatWith([]);
    F().on("attachment_stage_bytes", function (a) { return info("t1", a.name, a.mime, 3); });
    pasteFile(new File([new Uint8Array(31457281)], "big.bin"));
    await until(function () { return toasted("Use the attach button for files over 30 MB."); }, "limit toast");
    eq(F().named("attachment_stage_bytes").length, 0, "no command");
    var ev = pasteFile(new File([new Uint8Array([1, 2, 3])], "", { type: "image/png" }));
    ok(ev.defaultPrevented, "default prevented");
    await until(function () { return F().named("attachment_stage_bytes").length === 1; }, "staged");
    eq(F().named("attachment_stage_bytes")[0].args.name, "pasted-image.png", "unnamed image");
    await until(function () { return H.visible("stagebar"); }, "stage bar");
    eq(H.txt("stage-name"), "pasted-image.png · 3 B", "label");
  };

  function pasteText(target, text) {
    var dt = new DataTransfer();
    dt.setData("text/plain", text);
    var ev = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(ev);
    return ev;
  }

  cases.rich_long_paste_is_offered_as_a_file = async function () {
    await chatWith([]);
    F().on("attachment_stage_bytes", function (a) { return info("t3", a.name, a.mime, 20000); });
    var box = /** @type {HTMLTextAreaElement} */ (document.getElementById("msg"));
    box.value = "";
    var ask = "Pasted text is too long for a message. Attach it as a file?";
    // One byte short of the limit with what the box holds goes in as text.
    box.value = "ab";
    box.setSelectionRange(2, 2);
    ok(!pasteText(box, "x".repeat(16382)).defaultPrevented, "a paste that fits is the box's");
    eq(F().dialogs.length, 0, "nothing asked");
    // Over it by a byte (a three-byte character): asked, and declined leaves everything as it was.
    F().confirmAnswer = false;
    ok(pasteText(box, "x".repeat(16380) + "€").defaultPrevented, "too long for the box");
    await until(function () { return F().dialogs.length === 1; }, "asked");
    eq(F().dialogs[0], { kind: "confirm", text: ask }, "question");
    eq(box.value, "ab", "the box unchanged");
    eq(F().named("attachment_stage_bytes").length, 0, "declined: nothing staged");
    // Megabytes, accepted: staged as a text file, never put in the box.
    F().confirmAnswer = true;
    var big = "y".repeat(3 << 20);
    ok(pasteText(box, big).defaultPrevented, "megabytes kept out of the box");
    await until(function () { return F().named("attachment_stage_bytes").length === 1; }, "staged");
    var staged = F().named("attachment_stage_bytes")[0].args;
    eq([staged.name, staged.mime, staged.data.length], ["pasted-text.txt", "text/plain", (3 << 20) / 3 * 4],
       "a text file of the pasted bytes");
    eq(box.value, "ab", "the box still unchanged");
    eq(box.maxLength, 16384, "typed or dropped text is bounded too");
  };

  cases.rich_toasts_leave_the_composer_free = async function () {
    await chatWith([]);
    window.stickyToast("keys changed for bob@wexa.test");
    window.snack("Archived");
    var snack = document.getElementById("snack");
    var composer = document.getElementById("composer").getBoundingClientRect();
    [document.getElementById("alerts"), snack].forEach(function (e) {
      var r = e.getBoundingClientRect();
      ok(r.height > 0 && !e.classList.contains("hidden"), e.id + " shown");
      ok(r.bottom <= composer.top || r.top >= composer.bottom || r.right <= composer.left || r.left >= composer.right,
         e.id + " clear of the composer");
    });
    snack.classList.add("hidden");
    document.getElementById("alerts").replaceChildren();
  };

  cases.rich_drop_on_chat_stages_the_first_file = async function () {
    await chatWith([]);
    F().on("attachment_stage_bytes", function (a) { return info("t2", a.name, a.mime, 2); });
    var dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array([1, 2])], "one.txt", { type: "text/plain" }));
    dt.items.add(new File([new Uint8Array([3])], "two.txt", { type: "text/plain" }));
    var chat = document.getElementById("chat");
    var over = new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true });
    chat.dispatchEvent(over);
    ok(over.defaultPrevented, "drag accepted");
    var drop = new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true });
    chat.dispatchEvent(drop);
    ok(drop.defaultPrevented, "drop taken");
    await until(function () { return H.txt("stage-name") === "one.txt · 2 B"; }, "first file staged");
    eq(F().named("attachment_stage_bytes").map(function (c) { return [c.args.name, c.args.data]; }),
       [["one.txt", "AQI="]], "only the first, as base64");
  };

  cases.rich_send_staged_tags_and_failures = async function () {
    await chatWith([]);
    F().on("attachment_pick", info("t1", "a.pdf", "application/pdf", 5));
    H.click("attach");
    await until(function () { return H.visible("stagebar"); }, "staged");
    F().fail("attachment_send", "network down");
    H.click("send");
    await until(function () { return q("#msgs li[data-pending] .fail"); }, "failure line");
    var li = q("#msgs li[data-pending]");
    eq(li.dataset.pending, "up-1", "tag");
    ok(!H.visible("stagebar"), "bar hidden");
    var args = F().named("attachment_send")[0].args;
    eq([args.caption, args.thumb, args.w, args.dur, args.replyTo, args.token], [null, null, null, null, null, "t1"],
       "nulls");
    eq(li.querySelector(".fail").firstChild.textContent, "Not sent: network down", "failure");
    F().fail("attachment_send", "queued: offline");
    F().on("outbox_list", []);
    li.querySelector(".fail button").click();
    await until(function () { return !q("#msgs li[data-pending]"); }, "queued removes the bubble");
    eq(F().named("attachment_send").map(function (c) { return [c.args.token, c.args.tag]; }),
       [["t1", "up-1"], ["t1", "up-1"]], "retry reuses the token");
  };

  cases.rich_image_thumbnail_bounds = async function () {
    await chatWith([]);
    var png = new Uint8Array(await (await noisyPng(900, 300)).arrayBuffer());
    F().on("attachment_staged_read", function (a) { return Array.from(png.subarray(a.offset, a.offset + a.len)); });
    F().on("attachment_pick", info("t9", "wide.png", "image/png", png.length));
    H.click("attach");
    await until(function () { return H.visible("stage-img"); }, "thumbnail shown");
    ok(F().named("attachment_staged_read").every(function (c) { return c.args.len === 2097152; }), "2 MiB reads");
    var b64 = document.getElementById("stage-img").src.split(",")[1];
    ok(atob(b64).length <= 20480, "at most 20480 bytes");
    var img = document.getElementById("stage-img");
    await img.decode();
    eq([img.naturalWidth, img.naturalHeight], [240, 80], "240 px on the long side");
    F().on("attachment_send", null);
    H.click("send");
    await until(function () { return F().named("attachment_send").length === 1; }, "sent");
    var a = F().named("attachment_send")[0].args;
    eq([a.w, a.h, a.thumb === b64], [900, 300, true], "size and thumbnail sent");
  };

  cases.rich_video_thumbnail_and_duration = async function () {
    // 320 x 180, 2 s of VP8, decoded by the engine's own media stack.
    await chatWith([]);
    var webm = new Uint8Array(await (await fetch("/__test/clip.webm")).arrayBuffer());
    F().on("attachment_staged_read", function (a) { return Array.from(webm.subarray(a.offset, a.offset + a.len)); });
    F().on("attachment_pick", info("tv", "clip.webm", "video/webm", webm.length));
    H.click("attach");
    // Decoding runs on real time, beyond the few rounds `until` allows.
    for (var end = performance.now() + 20000; !H.visible("stage-img") && performance.now() < end;) await F().settle(5);
    ok(H.visible("stage-img"), "video thumbnail shown");
    var img = document.getElementById("stage-img");
    ok(atob(img.src.split(",")[1]).length <= 20480, "at most 20480 bytes");
    await img.decode();
    eq([img.naturalWidth, img.naturalHeight], [240, 135], "240 px on the long side");
    F().on("attachment_send", null);
    H.click("send");
    await until(function () { return F().named("attachment_send").length === 1; }, "sent");
    var a = F().named("attachment_send")[0].args;
    eq([a.w, a.h, a.dur, !!a.thumb], [320, 180, 2000, true], "size, duration and thumbnail sent");
  };

  cases.rich_share_in_drop_and_chooser = async function () {
    var list = [conv("c1"), conv("c2", { members: ["alice@wexa.test", "carol@wexa.test"] }),
                conv("c3", { members: ["alice@wexa.test", "dave@wexa.test"] })];
    F().on("share_pending", null);
    await H.signedIn(list);
    await H.openFirst();
    var items = [info("ta", "a.png", "image/png", 4), info("tb", "b.pdf", "application/pdf", 4)];
    var r = document.getElementById("chat").getBoundingClientRect();
    F().on("share_pending", { text: null, items: items, source: "drop", at: [r.left + 2, r.top + 2] });
    F().on("attachment_send", null);
    F().emit("wexa://share", null);
    await until(function () { return H.txt("stage-name") === "a.png · 4 B"; }, "first staged");
    await until(function () { return F().named("attachment_send").length === 1; }, "second sent");
    eq(F().named("attachment_send")[0].args.token, "tb", "b.pdf sent");
    F().calls.length = 0;
    F().on("share_pending", { text: null, items: [items[1]], source: "drop", at: [-5, -5] });
    F().emit("wexa://share", null);
    await until(function () { return document.getElementById("dlg-pick").open; }, "chooser");
    eq(H.txt("pick-title"), "Send b.pdf to", "title");
    qa("#pick-list li").forEach(function (li) { li.click(); });
    H.click("pick-go");
    await until(function () { return !document.getElementById("dlg-pick").open; }, "closed");
    eq(F().named("attachment_send").map(function (c) { return [c.args.conversation, c.args.tag, !!c.args.keep]; }),
       [["c1", "up-share", true], ["c2", "up-share", true], ["c3", "up-share", false]], "all three receive it");
  };

  cases.rich_pictures_resize_adopt_and_remove = async function () {
    F().on("avatar_set", null);
    F().on("avatar_home", null);
    await H.signedIn([]);
    var out = await window.resizeJpeg(await noisyPng(400, 300), 128, 45056);
    ok(out && out.size <= 45056 && out.type === "image/jpeg", "under 45056 bytes");
    var bmp = await createImageBitmap(out);
    eq([bmp.width, bmp.height], [128, 128], "square");
    ok((await window.resizeJpeg(await noisyPng(400, 300), 128, 10)) === null, "none fits");
    eq(F().named("avatar_home").length, 1, "home picture asked at start");
    H.click("btn-me");
    await F().settle(3);
    ok(!H.visible("me-pic-remove"), "no remove without a picture");
    F().on("avatars", { "alice@wexa.test": "data:image/png;base64,AAAA" });
    await window.loadAvatars();
    ok(H.visible("me-pic-remove"), "remove shown");
    F().fail("avatars", "offline");
    await window.loadAvatars();
    ok(!!window.avatarMap["alice@wexa.test"], "a failed reload keeps the map");
    H.click("me-pic-remove");
    await until(function () { return F().named("avatar_set").length === 1; }, "removed");
    eq(F().named("avatar_set")[0].args, { data: null }, "null");
  };

  cases.rich_saved_info_and_receipts = async function () {
    var t = Date.now();
    var m = msg("m1", "hi", { mine: true, from: "alice@wexa.test/desktop", delivered: { "bob@wexa.test": t },
                              read_by: { "carol@wexa.test": t } });
    F().on("receipts_get", { delivered: true, read: false, conversations: { c1: { read: false } } });
    F().on("receipts_set", null);
    F().on("saved_list", []);
    await chatWith([m]);
    rightClick(bubble("m1"));
    ctxClick("Message info");
    eq(qa("#mi-list li").map(function (l) { return l.lastChild.textContent.split(" ")[0]; }), ["Delivered", "Read", "Sent"],
       "one row per other member");
    H.click("mi-close");
    H.click("btn-me");
    await until(function () { return document.getElementById("me-rc-del").checked; }, "receipts filled");
    ok(!document.getElementById("me-rc-read").checked, "read off");
    H.click("me-rc-read");
    eq(F().named("receipts_set")[0].args, { delivered: true, read: true }, "both sent");
    H.click("me-saved");
    await until(function () { return document.getElementById("dlg-saved").open; }, "saved view");
    ok(H.visible("saved-empty"), "empty note");
    eq(H.txt("saved-empty"), "Nothing saved yet. Long-press a message and choose Save in WEXA.", "empty text");
    F().on("saved_list", [{ title: "bob", message: msg("s1", "kept") }]);
    F().emit("wexa://events", [{ kind: "saved" }]);
    await until(function () { return qa("#saved-list li").length === 1; }, "refreshed by the event");
    window.openDetails();
    await until(function () { return document.getElementById("info-rc-read").value === "off"; }, "override shown");
    eq(document.getElementById("info-rc-del").value, "", "same as my account");
  };

  cases.rich_edit_dialog_and_timer = async function () {
    var list = [msg("m1", "old", { mine: true, from: "alice@wexa.test/desktop" })];
    var setMsgs = await chatWith(list, conv("c1"));
    rightClick(bubble("m1"));
    ctxClick("Edit");
    ok(document.getElementById("dlg-edit").open, "edit dialog");
    eq(document.getElementById("ed-text").value, "old", "prefilled");
    document.getElementById("ed-text").value = "   ";
    H.click("ed-save");
    await F().settle(3);
    eq(F().named("message_edit").length, 0, "blank not saved");
    F().fail("message_edit", "too late");
    document.getElementById("ed-text").value = "new";
    H.click("ed-save");
    await until(function () { return H.txt("ed-err") === "too late"; }, "error in the dialog");
    ok(document.getElementById("dlg-edit").open, "stays open");
    F().on("message_edit", null);
    H.click("ed-save");
    await until(function () { return !document.getElementById("dlg-edit").open; }, "closed");
    eq(F().named("message_edit")[1].args, { conversation: "c1", message: "m1", text: "new" }, "edit args");
    window.openDetails();
    ok(H.visible("dt-ttl-row"), "timer select shown");
    eq(qa("#dt-ttl option").map(function (o) { return [o.value, o.textContent]; }),
       [["", "Off"], ["300", "5 minutes"], ["3600", "1 hour"], ["86400", "1 day"], ["604800", "1 week"],
        ["2419200", "4 weeks"]], "timer choices");
    F().on("set_disappearing", null);
    var sel = document.getElementById("dt-ttl");
    var line = "You set disappearing messages to 5 minutes";
    setMsgs(list.concat([{ id: "s1", ts: Date.now(), system: line, body: "" }]));
    sel.value = "300";
    sel.dispatchEvent(new Event("change"));
    await until(function () { return F().named("set_disappearing").length === 1; }, "timer set");
    eq(F().named("set_disappearing")[0].args, { conversation: "c1", ttl: 300 }, "seconds");
    await until(function () { return qa("#msgs li.sys").some(function (l) { return l.textContent === line; }); },
                "the chat read again shows the timer line");
    var theirs = "bob@wexa.test set disappearing messages to 1 hour";
    setMsgs(list.concat([{ id: "s2", ts: Date.now(), system: theirs, body: "" }]));
    F().emit("wexa://events", [{ kind: "settings", conversation: "c1" }]);
    await until(function () { return qa("#msgs li.sys").some(function (l) { return l.textContent === theirs; }); },
                "a peer's timer line shows with its event");
  };

  cases.rich_truncated_text_and_expired_row = async function () {
    var size = 1048577;
    var text = new Uint8Array(size).fill(97);
    var list = [msg("t1", "", { att: { id: "a1", name: "big.log", mime: "application/octet-stream", size: size } }),
                msg("i1", "", { att: { id: "a2", name: "p.png", mime: "image/png", size: 5, expires: 1 } })];
    F().on("attachment_fetch", null);
    F().on("attachment_read", function (a) {
      if (a.id === "i1") throw "gone";
      return Array.from(text.subarray(a.offset, a.offset + a.len));
    });
    await chatWith(list);
    await until(function () { return bubble("i1").querySelector(".att-err"); }, "load error");
    eq(bubble("i1").querySelector(".att-err").firstChild.textContent, "Expired on the server. ", "expired");
    ok(bubble("i1").querySelector(".att-err button").textContent === "Retry", "retry");
    bubble("t1").querySelector(".att-open").click();
    await until(function () { return q("#lightbox .att-text-more"); }, "note");
    eq(q("#lightbox .att-text").textContent.length, 1048576, "first 1 MiB");
    eq(q("#lightbox .att-text-more").textContent, "Showing the first 1.0 MB of 1.0 MB. Save it to see the rest.", "note");
  };

  cases.rich_initials_and_hue = async function () {
    await H.signedIn([]);
    eq(["bob@h.example", "ann.lee@h.example", "__@h.example"].map(window.initials), ["B", "AL", "?"], "initials");
    var h = 0;
    var s = "bob@h.example";
    for (var i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 4294967296;
    eq(window.hashHue(s), h % 360, "hue");
    var a = window.avatarEl(s, "av sm");
    document.body.appendChild(a);
    eq(getComputedStyle(a).width, "24px", "small");
    eq(a.style.background.indexOf("hsl") === 0 || a.style.background.indexOf("rgb") === 0, true, "coloured");
  };
})();
