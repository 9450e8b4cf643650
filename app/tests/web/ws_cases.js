// Page cases of workspace mode: the sectioned sidebar, the chat header, the switcher, channels,
// mentions, task request cards and the workspace settings, against the fake command channel.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, msg = H.msg, txt = H.txt;
  var ALICE = "alice@wexa.test", BOB = "bob@wexa.test", CAROL = "carol@wexa.test";
  var EVIL = "<img src=x onerror=window.__hit=1>";

  function byId(id) { return document.getElementById(id); }
  function chan(id, title, extra) {
    return conv(id, Object.assign({ kind: "channel", title: title, members: [ALICE, BOB] }, extra || {}));
  }
  async function boot(list, more, on) {
    try { window.localStorage.clear(); } catch (e) { /* none */ }
    H.wsMode(on !== false);
    await H.signedIn(list, more);
  }
  async function open(id) {
    await window.openConv(id);
    await F().settle(5);
  }
  function bubble(id) { return q('#msgs li[data-id="' + id + '"]'); }
  function toasted(text) {
    return qa("#msgs li.sys").some(function (l) { return l.textContent === text; });
  }
  function sections() {
    return qa("#convs li.ws-sect").map(function (li) {
      var rows = [];
      for (var n = li.nextElementSibling; n && !n.classList.contains("ws-sect"); n = n.nextElementSibling) {
        if (n.dataset.id) rows.push(n.dataset.id);
      }
      return [li.querySelector(".ws-sect-title").textContent, rows];
    });
  }
  function head(key) { return q('#convs li.ws-sect[data-section="' + key + '"] button'); }
  function input(box, text) {
    box.focus();
    box.value = text;
    box.setSelectionRange(text.length, text.length);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function popRows() {
    return qa("#mention-pop li").map(function (li) { return li.textContent; });
  }
  function change(id, value) {
    byId(id).value = value;
    byId(id).dispatchEvent(new Event("change", { bubbles: true }));
  }
  function lastArgs(name) {
    var c = F().named(name);
    return c.length ? c[c.length - 1].args : null;
  }

  // The ＋ of the sidebar's channels makes a channel in the workspace the sidebar shows.
  cases.ws_channels_plus_picks_the_shown_workspace = async function () {
    F().on("teams", [{ id: "t1", name: "Design", topic: "", members: [ALICE, BOB], channels: [], created: 1, unread: 0,
                       enforced: true, role: "owner", roles: { "alice@wexa.test": "owner" },
                       settings: { invite: "everyone", create_public: "everyone", create_private: "everyone",
                                   default_ttl: null, default_channels: [], icon: null },
                       banned: [], groups: {} }]);
    await boot([chan("ch-a", "ops", { team: "t1" })]);
    window.teamSel = "t1";
    window.wsSidebar();
    await until(function () { return q('#convs li.ws-sect[data-section="channels"] .ws-sect-add'); }, "channels plus");
    q('#convs li.ws-sect[data-section="channels"] .ws-sect-add').click();
    ok(byId("dlg-chan").open, "dialog");
    eq(byId("ch-team").value, "t1", "the shown workspace chosen");
  };

  cases.ws_mode_off_flat_list_and_archived_banner = async function () {
    var list = [chan("c1", "ops", { archived: true }), conv("c2")];
    await boot(list, {}, false);
    eq(window.wsSidebar(), false, "no sidebar with the mode off");
    ok(!q("#convs li.ws-sect") && !H.visible("ws-tools"), "flat list");
    await open("c1");
    ok(H.visible("chat-archived") && !H.visible("composer"), "banner, no composer");
    eq(txt("chat-archived-text"), "This channel is archived: it is read-only until someone unarchives it. ", "banner text");
    eq(txt("chat-unarchive"), "Unarchive", "button");
    F().fail("conv_set_archived", "network: offline");
    H.click("chat-unarchive");
    await until(function () { return toasted("Could not unarchive: network: offline"); }, "unarchive failure");
    eq(lastArgs("conv_set_archived"), { conversation: "c1", archived: false }, "unarchive args");
    F().on("send_message", function (a) { return msg("s1", a.text, { mine: true }); });
    await window.wsSendText("c2", "hi @bob", null, null);
    eq(lastArgs("send_message"), { conversation: "c2", text: "hi @bob", replyTo: null }, "plain send without mentions");
  };

  cases.ws_sidebar_sections_and_folding = async function () {
    var prefs = function (p) { return { prefs: Object.assign({ hidden: false, starred: false, people: {}, updated: 0 }, p) }; };
    var list = [
      chan("ch-b", "beta", { last_ts: 9 }), chan("ch-a", "alpha", { last_ts: 1 }),
      conv("d-old", { last_ts: 2, unread: 2 }), conv("d-new", { last_ts: 8, unread: 0 }),
      conv("d-five", Object.assign({ last_ts: 5, unread: 5 }, prefs({ section: "Work" }))),
      conv("d-work", Object.assign({ last_ts: 6, unread: 2 }, prefs({ section: "Work" }))),
      conv("d-zero", Object.assign({ last_ts: 10, unread: 0 }, prefs({ section: "Work" }))),
      conv("d-gone", Object.assign({ last_ts: 7 }, prefs({ section: "Nowhere" }))),
      conv("star", Object.assign({ last_ts: 3 }, prefs({ starred: true }))),
      conv("hid", Object.assign({ last_ts: 4 }, prefs({ hidden: true }))),
      conv("sys", { last_ts: 4, members: [ALICE, "pelnori@wexa.test"] }),
    ];
    H.wsMode(true);
    window.ws.sections = ["Work"];
    window.ws.systems = { "pelnori@wexa.test": { granted: 1, label: "ops-bot", notify: true } };
    await boot(list);
    eq(sections(), [["Starred", ["star"]], ["Work", ["d-zero", "d-work", "d-five"]], ["Channels", ["ch-a", "ch-b"]],
                    ["Direct messages", ["d-new", "d-gone", "d-old"]], ["Systems", ["sys"]], ["Archived", []]],
       "sections in order, Archived collapsed");
    eq(head("u:Work").textContent, "▾Work", "open header without a count");
    head("u:Work").click();
    await F().settle(3);
    eq(head("u:Work").textContent, "▸Work7", "collapsed: 2 + 0 + 5");
    eq(JSON.parse(localStorage.getItem("wexa.ws.collapsed")), { "u:Work": true }, "mark stored");
    head("archived").click();
    await F().settle(3);
    eq(JSON.parse(localStorage.getItem("wexa.ws.collapsed")), { "u:Work": true, "archived-open": true }, "archived-open");
    eq(sections().pop(), ["Archived", ["hid"]], "Archived open");
    await open("d-new");
    list[3].prefs = Object.assign({}, list[3].prefs, { hidden: true });
    await window.refreshList();
    eq(sections()[3], ["Direct messages", ["d-new", "d-gone", "d-old"]], "the open one stays in place");
    await open("d-old");
    eq(sections().pop(), ["Archived", ["d-new", "hid"]], "moved once another opened");
    var row = q('#convs li[data-id="ch-a"]');
    eq(row.title, "#alpha", "channel tooltip");
    ok(q('#convs li[data-id="d-old"]').classList.contains("sel"), "open row marked");
    var av = q('#convs li[data-id="d-new"] .av').getBoundingClientRect();
    eq([av.width, av.height], [24, 24], "a person's row has a small round avatar");
  };

  // The redraw after a change moves only what changed; after every step of a long run of changes
  // (in place and as fresh lists, ties, moves between sections, new, gone and reordered ones) the
  // list must be what a redraw from nothing draws.
  cases.ws_sidebar_step_matches_full_redraw = async function () {
    await stepsAsFullRedraws();
  };
  // The same in blocks of three items, so that rows move between blocks and blocks fill, split and empty.
  cases.ws_sidebar_step_matches_full_redraw_in_small_blocks = async function () {
    window.WS_CHUNK = 3;
    await stepsAsFullRedraws(function (r) {
      var sizes = qa("#convs > li").map(function (b) {
        return b.classList.contains("ws-chunk") ? b.firstElementChild.childElementCount : -1;
      });
      ok(sizes.length > 5 && sizes.every(function (n) { return n >= 1 && n < 6; }), "step " + r + ": blocks " + sizes);
    });
  };
  // New conversations arriving one by one at the head of a section fill one block, which splits; as
  // they go, emptied blocks go with them. Each step draws the rows in their order, and the last as a full
  // redraw does.
  cases.ws_sidebar_blocks_split_and_empty = async function () {
    window.WS_CHUNK = 3;
    var model = [];
    for (var i = 0; i < 8; i++) model.push(conv("d" + i, { last_ts: 10 + i }));
    await boot(function () { return model; });
    function blocks() {
      return qa("#convs > li").map(function (b) {
        return b.classList.contains("ws-chunk") ? b.firstElementChild.childElementCount : -1;
      });
    }
    function items() {
      return qa("#convs > li.ws-chunk > ul > li").map(function (li) { return li.dataset.section || li.dataset.id; });
    }
    var seen = [];
    function step(what) {
      var side = window.wsSide;
      window.convs = model;
      window.wsSidebar();
      ok(window.wsSide === side, what + ": moved rows alone");
      var want = model.slice().sort(function (a, b) { return b.last_ts - a.last_ts; }).map(function (c) { return c.id; });
      eq(qa("#convs > li.ws-chunk > ul > li.ws-row").map(function (li) { return li.dataset.id; }), want,
         what + ": the rows in order");
      seen.push(blocks().join(","));
    }
    for (var n = 0; n < 6; n++) {
      model.push(conv("new" + n, { last_ts: 100 + n }));
      step("arrival " + n);
    }
    for (var k = 0; k < 6; k++) {
      model.splice(model.findIndex(function (c) { return c.id === "new" + k; }), 1);
      step("gone " + k);
    }
    ok(seen.some(function (b) { return /(^|,)3,3(,|$)/.test(b) && b.split(",").length > 3; }), "a block split: " +
       seen.join(" | "));
    ok(seen.every(function (b) {
      return b.split(",").every(function (x) { return Number(x) >= 1 && Number(x) < 6; });
    }), "no block empty or grown to twice its size: " + seen.join(" | "));
    var drawn = items();
    window.wsSide = null;
    window.wsSidebar();
    eq(drawn, items(), "as a full redraw");
  };

  async function stepsAsFullRedraws(check) {
    var seed = 7;
    function rnd(n) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return (seed >> 16) % n;
    }
    function listed() {
      return qa("#convs > li.ws-chunk > ul > li").map(function (li) {
        return [li.dataset.section || li.dataset.id || "", li.className, li.title, li.textContent].join("|");
      });
    }
    var model = [];
    for (var i = 0; i < 40; i++) {
      var extra = { last_ts: 100 + (i % 13), unread: i % 3, title: i % 4 ? "" : "chan " + (i % 7) };
      if (i % 4 === 0) extra.kind = "channel";
      if (i % 9 === 0) extra.members = [ALICE, "pelnori@wexa.test"];
      if (i % 5 === 0) extra.prefs = { hidden: false, starred: false, section: i % 10 ? "Work" : "Play", people: {}, updated: 0 };
      model.push(conv("k" + i, extra));
    }
    H.wsMode(true);
    window.ws.sections = ["Work", "Play"];
    window.ws.systems = { "pelnori@wexa.test": { granted: 1, label: "ops-bot", notify: true } };
    var fresh = true;
    await boot(function () {
      return fresh ? JSON.parse(JSON.stringify(model)) : model;
    });
    var steps = 0, next = 200, made = 40;
    for (var r = 0; r < 120; r++) {
      var c = model[rnd(model.length)];
      var p = c.prefs = Object.assign({ hidden: false, starred: false, people: {}, updated: 0 }, c.prefs);
      var what = rnd(12);
      if (what === 0) p.starred = !p.starred;
      else if (what === 1) p.section = ["Work", "Play", null, "Gone"][rnd(4)];
      else if (what === 2) p.hidden = !p.hidden;
      else if (what === 3) c.archived = !c.archived;
      else if (what === 4) c.title = c.kind === "channel" ? "chan " + rnd(9) : "";
      else if (what === 5) c.last_ts = model[rnd(model.length)].last_ts;
      else if (what === 6) p.mute_until = p.mute_until ? null : Date.now() + 3600000;
      else if (what === 7) model.splice(rnd(model.length + 1), 0, conv("k" + made++, { last_ts: next++ }));
      else if (what === 8 && model.length > 5) model.splice(model.indexOf(c), 1);
      else if (what === 9 && r % 3 === 0) await open(c.id);
      else if (what === 10 && r % 5 === 0) model.push(model.shift());
      else { c.unread = rnd(4); c.last_ts = next++; }
      // Some redraws follow a fresh list from the native side, some a change in place.
      fresh = r % 2 === 0;
      var before = window.wsSide;
      if (fresh) await window.refreshList();
      else { window.convs = model; window.wsSidebar(); }
      if (window.wsSide === before) steps++;
      if (check) check(r);
      var drawn = listed();
      ok(drawn.length > 10, "step " + r + ": items drawn");
      window.wsSide = null;
      window.wsSidebar();
      eq(drawn, listed(), "step " + r + " (change " + what + ") as a full redraw");
    }
    ok(steps > 60, "most redraws moved rows alone: " + steps);
  }

  cases.ws_sidebar_fills_the_column_and_scrolls = async function () {
    var list = [];
    for (var i = 0; i < 120; i++) list.push(i % 2 ? conv("d" + i, { last_ts: i }) : chan("c" + i, "chan " + i));
    await boot(list);
    var side = byId("convs").getBoundingClientRect(), col = byId("list").getBoundingClientRect();
    ok(side.height > 200 && Math.abs(side.bottom - col.bottom) <= 1, "the list reaches the column's foot");
    ok(Math.abs(side.width - col.width) <= 2, "and spans its width");
    var ul = byId("convs");
    ok(ul.scrollHeight > ul.clientHeight + 1000, "it scrolls");
    var last = qa("#convs li.ws-row").pop();
    last.scrollIntoView();
    var r = last.getBoundingClientRect();
    ok(r.height >= 34 && r.bottom <= side.bottom + 1 && r.top >= side.top - 1, "the last row scrolled into view");
  };

  // The switcher is over the page without making it inert, yet behaves as a modal dialog: Escape
  // closes it, and a click outside closes it without reaching what it landed on.
  cases.ws_switcher_escape_and_outside_click = async function () {
    await boot([conv("d1", { title: "chat 1" }), conv("d2", { title: "chat 2" })]);
    H.key(document.body, "k", { ctrlKey: true });
    ok(byId("dlg-switch").open && document.activeElement === byId("sw-q"), "open, typing in its field");
    ok(!document.querySelector("#main").closest("[inert]") && !byId("dlg-switch").matches(":modal"), "nothing inert");
    H.key(byId("sw-q"), "Escape");
    ok(!byId("dlg-switch").open, "Escape closes");
    H.key(document.body, "k", { ctrlKey: true });
    var row = q('#convs li[data-id="d2"]');
    var before = window.current;
    H.pointer(row, "pointerdown", 5, 5);
    row.click();
    ok(!byId("dlg-switch").open, "a click outside closes");
    eq(window.current, before, "and opens nothing");
    H.key(document.body, "k", { ctrlKey: true });
    byId("sw-list").querySelector("li").click();
    ok(!byId("dlg-switch").open, "a click on a match goes there");
  };

  cases.ws_switcher_keys_and_matching = async function () {
    var list = [];
    for (var i = 0; i < 35; i++) list.push(conv("d" + i, { title: "chat " + i, last_ts: i, unread: i % 3, mentions: i === 7 ? 2 : 0 }));
    list.push(chan("ops", "ops", { topic: "deploys", last_ts: 1 }));
    await boot(list);
    var focused = document.activeElement;
    await F().tick(0);
    ok(!byId("dlg-switch").open && !byId("dlg-switch").classList.contains("sw-warm") &&
       document.activeElement === focused, "laid out unseen once drawn: closed, the focus where it was");
    var k = function (mods) {
      H.key(document.body, "k", mods);
    };
    k({ ctrlKey: true });
    ok(byId("dlg-switch").open, "Ctrl+K opens");
    var ids = qa("#sw-list li").map(function (li) { return li.dataset.id; });
    eq(ids.length, 30, "30 listed");
    eq(ids.slice(0, 3), ["d7", "d32", "d29"], "mentions, then unread, then newest");
    var sorted = list.slice().sort(function (a, b) {
      return (b.mentions || 0) - (a.mentions || 0) || (b.unread || 0) - (a.unread || 0) || b.last_ts - a.last_ts;
    });
    eq(ids, sorted.slice(0, 30).map(function (c) { return c.id; }), "the first 30 of the whole list in that order");
    input(byId("sw-q"), "  #OPS ");
    eq(qa("#sw-list li").map(function (li) { return li.textContent; }), ["#ops"], "# dropped, lower-cased");
    input(byId("sw-q"), "zzz");
    eq(txt("sw-list"), "Nothing matches", "no match");
    k({ metaKey: true });
    ok(!byId("dlg-switch").open, "Cmd+K closes");
    k({ ctrlKey: true, altKey: true });
    ok(!byId("dlg-switch").open, "not with Alt");
    window.openDialog(byId("dlg-new"));
    k({ ctrlKey: true });
    ok(!byId("dlg-switch").open, "not over another dialog");
    window.closeDialog(byId("dlg-new"));
    k({ ctrlKey: true });
    input(byId("sw-q"), "ops");
    H.key(byId("sw-q"), "Enter");
    await until(function () { return window.current === "ops"; }, "Enter opens");
    eq(byId("msg").placeholder, "Message #ops", "channel composer");
    await open("d1");
    eq(byId("msg").placeholder, "Message", "other composer");
  };

  cases.ws_new_channel_and_browser = async function () {
    await boot([conv("d1")]);
    window.wsNewChannel(null);
    byId("ch-name").value = " ## ";
    byId("ch-form").requestSubmit();
    await F().settle(3);
    eq(txt("ch-err"), "Give the channel a name.", "no name");
    byId("ch-name").value = "#ops";
    byId("ch-form").requestSubmit();
    await F().settle(3);
    eq(txt("ch-err"), "Add at least one member.", "no members");
    window.closeDialog(byId("dlg-chan"));
    H.click("ws-browse");
    eq(txt("br-list"), "You are not in any channel yet.", "none at all");
    input(byId("br-q"), "x");
    eq(txt("br-list"), "No channel matches.", "none matching");
  };

  cases.ws_browser_rows_and_settings_sections = async function () {
    var hidden = { hidden: true, starred: false, people: {}, updated: 0 };
    var list = [chan("c2", "zeta", { archived: true, members: [ALICE] }), chan("c1", "alpha", { topic: "t", prefs: hidden }),
                conv("sys", { members: [ALICE, "pelnori@wexa.test"], prefs: { hidden: false, starred: false, section: "Gone",
                                                                             people: {}, updated: 0 } })];
    H.wsMode(true);
    window.ws.sections = ["Work"];
    window.ws.systems = { "pelnori@wexa.test": { granted: 1, label: "bot", notify: true } };
    await boot(list);
    H.click("ws-browse");
    eq(qa("#br-list li").map(function (li) { return li.textContent; }),
       ["#alphaarchived by yout · 2 membersUnarchiveOpen", "#zetaarchived · read-onlyNo topic · 1 memberUnarchive for everyoneOpen"],
       "archived for everyone last; tags, topic and counts");
    F().on("conv_set_prefs", null);
    qa("#br-list li")[0].querySelector("button").click();
    await until(function () { return F().named("conv_set_prefs").length; }, "unarchived");
    eq(lastArgs("conv_set_prefs").prefs.hidden, false, "put back");
    window.closeDialog(byId("dlg-browse"));
    await open("sys");
    window.wsConvOpen(false);
    eq(Array.prototype.map.call(byId("wc-section").options, function (o) { return o.textContent; }),
       ["Automatic (Systems)", "Work"], "automatic entry names the section it would get");
    eq(byId("wc-section").value, "", "a section not in the list shows as automatic");
  };

  cases.ws_save_and_notified_records = async function () {
    await boot([]);
    F().setWall(1700000000000);
    await window.wsSave({ sections: ["A"] });
    var sent = lastArgs("ws_set_prefs").prefs;
    eq([sent.updated, sent.sections, sent.enabled], [1700000000000, ["A"], true], "whole prefs with updated = now");
    F().fail("ws_set_prefs", "section names are 1..40 characters");
    var failed = false;
    try { await window.wsSave({ sections: ["B"] }); } catch (e) { failed = true; }
    ok(failed && window.ws.sections[0] === "A", "kept only after success");
    for (var i = 0; i < 120; i++) F().emit("wexa://notified", { conversation: "c" + i, reason: "message" });
    eq(window.__wsNotified.length, 100, "at most 100");
    eq(/** @type {{conversation: string}} */ (window.__wsNotified[0]).conversation, "c20", "oldest dropped");
  };

  cases.ws_mentions_resolve_and_send = async function () {
    var members = [ALICE, BOB, CAROL];
    for (var i = 0; i < 60; i++) members.push("u" + i + "@wexa.test");
    await boot([chan("c1", "ops", { members: members })]);
    await open("c1");
    var c = window.convById("c1");
    eq(window.wsMentionsIn("@channel @here @everyone @Bob a@bob (@carol) @nobody @bob@wexa.test", c),
       ["*", BOB, CAROL], "everyone, case, inside a word, unknown");
    var text = members.slice(3).map(function (a) { return "@" + a.split("@")[0]; }).join(" ");
    eq(window.wsMentionsIn(text, c).length, 50, "first 50 of 60");
    F().on("send_rich", function (a) { return msg("s1", a.text, { mine: true }); });
    byId("msg").value = "@bob deploy?";
    H.click("send");
    await until(function () { return F().named("send_rich").length === 1; }, "rich send");
    eq(lastArgs("send_rich"), { conversation: "c1", text: "@bob deploy?", replyTo: null, thread: null, mentions: [BOB] },
       "mentions sent");
    var body = window.wsBodyEl(msg("m1", "hey @Bob and @alice and @here " + EVIL));
    eq(Array.prototype.map.call(body.querySelectorAll(".mention"), function (s) {
      return [s.textContent, s.title, s.classList.contains("me")];
    }), [["@Bob", BOB, false], ["@alice", ALICE, true], ["@here", "Everyone here", true]], "marked spans");
    ok(!body.querySelector("img") && body.textContent.indexOf(EVIL) > 0, "the rest stays text");
  };

  cases.ws_mention_popup = async function () {
    var members = [ALICE, BOB, "bob@other.test", CAROL];
    for (var i = 0; i < 10; i++) members.push("cx" + i + "@wexa.test");
    await boot([chan("c1", "ops", { members: members })]);
    await open("c1");
    var box = byId("msg");
    input(box, "hi @bo");
    eq(popRows(), ["@bob@wexa.test", "@bob@other.test"], "shared user part: full accounts");
    input(box, "hi @c");
    eq(popRows().length, 8, "at most 8");
    input(box, "hi @he");
    eq(popRows(), ["@here@here: everyone in this conversation"], "here");
    H.key(box, "Enter");
    eq(box.value, "hi @here ", "Enter inserts");
    ok(!H.visible("mention-pop"), "closed after insert");
    input(box, "x@bo");
    ok(!H.visible("mention-pop"), "inside a word: nothing");
    input(box, "(@car");
    H.key(box, "Tab");
    eq(box.value, "(@carol ", "Tab inserts");
    input(box, "@car");
    H.key(box, "Escape");
    ok(!H.visible("mention-pop"), "Escape closes");
    input(box, "@car");
    box.blur();
    await F().tick(149);
    ok(H.visible("mention-pop"), "still open at 149 ms");
    await F().tick(1);
    ok(!H.visible("mention-pop"), "closed 150 ms after leaving");
  };

  function request(extra) {
    return Object.assign({ task: "deploy-7", title: "Deploy " + EVIL + "?", free_text: false, expires: null,
                           options: [{ key: "yes", label: "Ship it", style: "primary" },
                                     { key: "no", label: "Roll back " + EVIL, style: "danger" }] }, extra || {});
  }
  function reqMsg(id, extra) {
    return msg(id, "Deploy?\nOptions: yes, no", Object.assign({ from: "pelnori@wexa.test/bot", request: request() },
                                                               extra || {}));
  }
  async function cardChat(msgs, cextra) {
    var list = msgs;
    await boot([conv("s1", Object.assign({ members: [ALICE, "pelnori@wexa.test"] }, cextra || {}))],
               { messages: function () { return list; } }, false);
    window.ws.systems = { "pelnori@wexa.test": { granted: 1, label: "ops-bot", notify: true } };
    await open("s1");
    return function (next) { list = next; };
  }
  function card(id) { return bubble(id).querySelector(".task-card"); }

  cases.ws_task_card_blocked_and_buttons = async function () {
    var blocked = msg("b1", "Approve? " + EVIL, { request_blocked: "pelnori@wexa.test is not an allowed system" });
    await cardChat([blocked, reqMsg("r1"), reqMsg("r2", { request: request({ free_text: true }) })]);
    var b = card("b1");
    ok(b.classList.contains("plain") && !b.querySelector(".tc-btn"), "plain, no buttons");
    eq(b.querySelector(".tc-warn").textContent,
       "⚠ pelnori@wexa.test is not an allowed system. Shown as plain text, without answer buttons. Safety number…", "warning");
    var c = card("r1");
    eq(c.querySelector(".tc-task").textContent + "|" + c.querySelector(".tc-sys").textContent, "TASK · deploy-7|ops-bot", "header");
    eq(c.querySelector(".tc-title").textContent, "Deploy " + EVIL + "?", "title as text");
    eq(c.querySelector(".tc-body").textContent, "Deploy?", "body without the options line");
    var btns = qa('#msgs li[data-id="r1"] .tc-btn');
    eq(btns.map(function (x) { return x.className; }), ["tc-btn primary", "tc-btn danger"], "styles");
    F().confirmAnswer = false;
    btns[1].click();
    await F().settle(3);
    eq(F().dialogs.pop().text, "Roll back " + EVIL + ": are you sure?", "danger asks");
    eq(F().named("answer_request").length, 0, "declined: nothing sent");
    var free = card("r2");
    free.querySelector(".tc-free").value = "   ";
    qa('#msgs li[data-id="r2"] .tc-btn').pop().click();
    await F().settle(3);
    eq(F().named("answer_request").length, 0, "blank answer: nothing sent");
    eq(free.querySelector(".tc-free").maxLength, 1000, "field limit");
    ok(!document.querySelector("#msgs img"), "no markup made");
  };

  cases.ws_task_card_countdown = async function () {
    F().setWall(1700000000000);
    var set = await cardChat([reqMsg("r1", { request: request({ expires: 1700000000000 + 90000 }) }),
                              reqMsg("r2", { request: request({ expires: 1700000000000 + 3600000 + 120000 }) })]);
    var cd = function (id) { return card(id).querySelector(".tc-count").textContent; };
    eq([cd("r1"), cd("r2")], ["expires in 1:30", "expires in 1 h 2 min"], "first lines");
    await F().tick(1000);
    eq(cd("r1"), "expires in 1:29", "counts down");
    await F().tick(89000);
    await until(function () { return card("r1").classList.contains("expired"); }, "expired without a reload");
    ok(card("r1").querySelector(".tc-outcome").textContent.indexOf("Expired at ") === 0 &&
       / no answer can be sent\.$/.test(card("r1").querySelector(".tc-outcome").textContent), "expired text");
    set([]);
  };

  cases.ws_task_card_outcomes = async function () {
    var answered = reqMsg("a1", { answer: { by: ALICE + "/desktop", key: "yes", note: "go " + EVIL, ts: 1 } });
    var typed = reqMsg("a2", { answer: { by: BOB + "/phone", key: "text", note: null, ts: 1 } });
    var set = await cardChat([answered, typed, reqMsg("r1"), reqMsg("r2")]);
    ok(/^Ship it by you on desktop at /.test(card("a1").querySelector(".tc-outcome").textContent), "answered by you");
    eq(card("a1").querySelector(".tc-note").textContent, "go " + EVIL, "note as text");
    ok(/^Answered by bob@wexa.test on phone at /.test(card("a2").querySelector(".tc-outcome").textContent), "typed answer");
    F().fail("answer_request", "network: connection refused");
    qa('#msgs li[data-id="r1"] .tc-btn')[0].click();
    await until(function () { return card("r1").querySelector(".tc-msg").textContent; }, "not sent");
    eq(card("r1").querySelector(".tc-msg").textContent, "Not sent: network: connection refused", "retry offered");
    ok(!card("r1").querySelector(".tc-btn").disabled, "buttons kept");
    F().fail("answer_request", "already answered");
    qa('#msgs li[data-id="r2"] .tc-btn')[0].click();
    await until(function () { return card("r2").classList.contains("refused"); }, "refused");
    eq(card("r2").querySelector(".tc-outcome").textContent, "Refused: already answered", "refusal");
    eq(lastArgs("answer_request"), { conversation: "s1", request: "r2", key: "yes", note: null }, "answer args");
    set([answered, typed, reqMsg("r1"), reqMsg("r2", { answer: { by: BOB + "/phone", key: "no", ts: 2 } })]);
    F().emit("wexa://events", [{ kind: "answer", conversation: "s1", id: "r2", accepted: true }]);
    await until(function () { return card("r2").classList.contains("answered"); }, "the arriving answer wins");
    window.convById("s1").archived = true;
    window.msgCache.delete("r1");
    await window.patchMessages();
    eq(card("r1").querySelector(".tc-outcome").textContent,
       "This conversation is archived: no answer can be sent until it is unarchived.", "archived");
  };

  cases.ws_conversation_notifications = async function () {
    F().setWall(1700000000000);
    var list = [conv("g2", { title: "pair", kind: "group", members: [ALICE, BOB] }), chan("c1", "ops", { members: [ALICE, BOB, CAROL] })];
    H.wsMode(true);
    window.ws.default_direct = "none";
    await boot(list);
    F().on("conv_set_prefs", null);
    await open("g2");
    window.wsNotifyOpen();
    eq(byId("wn-level").options[0].textContent, "Default (Nothing)", "two members: default_direct");
    await open("c1");
    window.closeDialog(byId("dlg-wsnotify"));
    window.wsNotifyOpen();
    /** @type {[string, number][]} */
    var spans = [["3600000", 3600000], ["28800000", 28800000], ["86400000", 86400000], ["604800000", 604800000]];
    for (var i = 0; i < spans.length; i++) {
      change("wn-mute", spans[i][0]);
      await until(function () { return F().named("conv_set_prefs").length === i + 1; }, "mute " + spans[i][0]);
      eq(lastArgs("conv_set_prefs").prefs.mute_until, 1700000000000 + spans[i][1], "span " + spans[i][0]);
    }
    change("wn-mute", "forever");
    await until(function () { return F().named("conv_set_prefs").length === 5; }, "forever");
    eq(lastArgs("conv_set_prefs").prefs.mute_until, 18446744073709551615, "forever value");
    await F().settle(10);
    eq(txt("wn-muted"), "Muted until you unmute it.", "read back");
    eq(byId("wn-mute").options[0].textContent, "Mute again…", "empty entry while muted");
    eq(byId("ws-bell").textContent, "🔕", "bell muted");
    H.click("wn-unmute");
    await until(function () { return F().named("conv_set_prefs").length === 6; }, "unmute");
    eq(lastArgs("conv_set_prefs").prefs.mute_until, null, "unmute sends null");
    var sel = function () { return q('#wn-people li[data-account="' + BOB + '"] select'); };
    sel().value = "never";
    sel().dispatchEvent(new Event("change"));
    await until(function () { return F().named("conv_set_prefs").length === 7; }, "never");
    eq(lastArgs("conv_set_prefs").prefs.people, { "bob@wexa.test": "never" }, "person rule");
    sel().value = "default";
    sel().dispatchEvent(new Event("change"));
    await until(function () { return F().named("conv_set_prefs").length === 8; }, "default");
    eq(lastArgs("conv_set_prefs").prefs.people, {}, "Default leaves people");
    F().fail("conv_set_prefs", "not a member");
    change("wn-level", "none");
    await until(function () { return txt("wn-err") === "not a member"; }, "error in the dialog");
  };

  cases.ws_account_notifications = async function () {
    H.wsMode(true);
    window.ws.systems = { "bot@wexa.test": { granted: 5, label: "bot", notify: true },
                          "gone@wexa.test": { granted: 6, label: "gone", notify: true } };
    await boot([]);
    F().on("ws_prefs", JSON.parse(JSON.stringify(window.ws)));
    await window.wsGlobalOpen();
    eq([byId("wg-start").value, byId("wg-end").value], ["22:00", "07:00"], "empty form times");
    eq(txt("wg-people"), "No rules: everyone follows the conversation's level.", "no rules");
    var words = [];
    for (var i = 0; i < 60; i++) words.push("w" + i);
    byId("wg-keywords").value = words.slice(0, 30).join(", ") + "\n" + words.slice(30).join("\n");
    byId("wg-dnd").checked = true;
    byId("wg-start").value = "22:00";
    byId("wg-end").value = "07:00";
    byId("wg-except").value = "bob, carol@wexa.test";
    q('#wg-systems li[data-account="bot@wexa.test"] input').click();
    F().on("revoke_system", null);
    var after = JSON.parse(JSON.stringify(window.ws));
    delete after.systems["gone@wexa.test"];
    F().on("ws_prefs", after);
    qa('#wg-systems li[data-account="gone@wexa.test"] button')[0].click();
    await until(function () { return F().named("revoke_system").length === 1; }, "revoked at once");
    eq(F().dialogs.pop().text, "Revoke gone@wexa.test? Its task requests will show as plain text, without buttons.", "asked");
    await F().settle(5);
    H.click("wg-save");
    await until(function () { return !byId("dlg-wsglobal").open; }, "saved and closed");
    var p = lastArgs("ws_set_prefs").prefs;
    eq(p.keywords, words.slice(0, 50), "first 50, split at commas and line breaks");
    eq(p.dnd, { start_min: 1320, end_min: 420, except: [BOB, CAROL] }, "quiet hours");
    eq(p.systems, { "bot@wexa.test": { granted: 5, label: "bot", notify: false } }, "stored grants, only notify taken");
    F().fail("ws_prefs", "not signed in");
    await window.wsGlobalOpen();
    eq(F().dialogs.pop(), { kind: "alert", text: "Not available yet: sign in first." }, "ws unreadable");
  };

  cases.ws_sections_dialog_and_switch = async function () {
    await boot([conv("d1")]);
    window.wsSectionsOpen();
    eq(txt("sx-list"), "No sections yet.", "empty");
    byId("sx-name").value = "Channels";
    H.click("sx-add");
    eq(txt("sx-err"), "That section already exists.", "built-in title");
    byId("sx-name").value = " Work ";
    H.click("sx-add");
    await until(function () { return F().named("ws_set_prefs").length === 1; }, "added");
    eq(lastArgs("ws_set_prefs").prefs.sections, ["Work"], "trimmed");
    window.closeDialog(byId("dlg-sections"));
    await open("d1");
    F().on("thread_messages", []);
    await window.wsThreadOpen({ id: "m1" });
    window.wsMeRender();
    ok(byId("me-ws").checked && !byId("me-ws").disabled, "switch on");
    F().fail("ws_set_prefs", "storage: disk full");
    byId("me-ws").click();
    await until(function () { return F().dialogs.length; }, "alert");
    eq(F().dialogs.pop().text, "storage: disk full", "alert text");
    ok(byId("me-ws").checked && window.wsOn(), "flipped back");
    F().on("ws_set_prefs", null);
    byId("me-ws").click();
    await until(function () { return !window.wsOn(); }, "mode off");
    ok(!H.visible("thread"), "thread pane closed");
    eq(window.wsSidebar(), false, "flat list again");
  };

  cases.ws_safety_system_part = async function () {
    var contacts = [{ account: BOB, verified: false, devices: {} }];
    await boot([], { contacts: contacts });
    F().on("safety_code", { words: [], digits: "" });
    var render = function (verified, changed) {
      window.wsSafetyRender(BOB, { verified: verified }, changed);
      return byId("sf-ws-grant");
    };
    ok(render(false, false).disabled && render(false, false).title === "Verify this contact first", "unverified");
    ok(render(true, true).disabled, "changed keys");
    var go = render(true, false);
    ok(!go.disabled, "verified");
    byId("sf-ws-label").value = "";
    F().on("grant_system", null);
    go.click();
    await until(function () { return F().named("grant_system").length; }, "granted");
    eq(lastArgs("grant_system"), { account: BOB, label: "bob" }, "empty label: user part");
    window.ws.systems = {};
    window.ws.systems[BOB] = { granted: 1, label: EVIL, notify: true };
    window.wsSafetyRender(BOB, { verified: true }, false);
    ok(txt("sf-ws").indexOf('Allowed as the system "' + EVIL + '" since ') >= 0 && !q("#sf-ws img"), "allowed, as text");
    F().on("revoke_system", null);
    byId("sf-ws-revoke").click();
    await until(function () { return F().named("revoke_system").length; }, "revoked");
    eq(F().dialogs.pop().text, "Revoke bob@wexa.test as a system? Its task requests will show as plain text, without buttons.",
       "revoke question");
  };

  cases.ws_names_stay_text = async function () {
    var list = [chan("c1", EVIL, { topic: "<b>t</b>", unread: 1, mentions: 2 }), conv("d1", { title: "<i>x</i>" })];
    await boot(list);
    await open("c1");
    eq(q('#convs li[data-id="c1"] .conv-title').textContent, EVIL, "row name");
    eq(txt("chat-title"), "#" + EVIL, "header");
    ok(txt("chat-sub").indexOf("<b>t</b>") === 0, "topic");
    H.key(document.body, "k", { ctrlKey: true });
    ok(!q("#convs img, #chat-head img, #sw-list img, #chat-head b") && !window.__hit, "nothing ran");
  };
})();
