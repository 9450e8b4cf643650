// Page cases of the people side of the workspace page, the ask-to-join dialog and presence.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, txt = H.txt;
  var ALICE = "alice@wexa.test", BOB = "bob@wexa.test", CAROL = "carol@wexa.test";
  var TID = "0123456789abcdef0123456789abcdef";
  var EVIL = "<img src=x onerror=window.__hit=1>";

  function team(extra) {
    return Object.assign({ id: TID, name: "Design", topic: "", members: [ALICE, BOB, CAROL], channels: [], created: 1,
                           unread: 0, enforced: true, role: "owner", roles: { "alice@wexa.test": "owner" },
                           settings: { invite: "everyone", create_public: "everyone", create_private: "everyone",
                                       default_ttl: null, default_channels: [], icon: null },
                           banned: [], groups: {} }, extra || {});
  }
  function profile(extra) {
    return Object.assign({ display_name: "", title: "", pronouns: "", time_zone: "", status_emoji: "", status_text: "",
                           status_until: null }, extra || {});
  }
  function member(account, p, presence, role) {
    return { account: account, role: role || "member", profile: profile(p), presence: presence || "offline" };
  }
  async function boot(t, rows, more) {
    try { window.localStorage.clear(); } catch (e) { /* none */ }
    F().on("teams", [t]);
    F().on("team_members", function (a) { return typeof rows === "function" ? rows(a) : rows; });
    F().on("presence_sharing", true);
    F().on("team_asks", (more && more.asks) || []);
    F().on("team_audit", []);
    await H.signedIn((more && more.convs) || [], more);
    await window.teamPageOpen(TID);
    await F().settle(8);
  }
  function names() {
    return qa("#tp-people li").map(function (li) { return li.querySelector(".pr-name").textContent; });
  }
  function lastArgs(name) {
    var c = F().named(name);
    return c.length ? c[c.length - 1].args : null;
  }
  function noteText() { return H.visible("team-note") ? txt("team-note-text") : ""; }

  cases.people_rows_search_and_status = async function () {
    F().setWall(1700000000000);
    var rows = [member(CAROL, { display_name: "Ann " + EVIL, title: "<b>Ops</b>", time_zone: "Nowhere/Land" }, "dnd"),
                member(BOB, { display_name: "Zed", pronouns: "he", time_zone: "Europe/Berlin", status_emoji: "🌴",
                              status_text: "away " + EVIL, status_until: 1700000000000 + 1000 }, "away"),
                member(ALICE, { display_name: "Me" }, "active", "owner")];
    await boot(team(), function (a) { return a.query || a.role ? [rows[1], rows[0]] : rows; });
    eq(names(), ["Me (you)", "Ann " + EVIL, "Zed"], "own first, then by display name");
    var bob = q('#tp-people li[data-account="' + BOB + '"]');
    eq(bob.querySelector(".pr-dot").className + "|" + bob.querySelector(".pr-dot").title, "pr-dot pr-away|Away", "dot");
    ok(/^bob@wexa\.test · he · \d\d:\d\d( [AP]M)? local$/.test(bob.querySelector(".pr-sub").textContent), "profile line with local time");
    eq(bob.querySelector(".pr-status").textContent, "🌴 away " + EVIL, "status as text");
    eq(q('#tp-people li[data-account="' + CAROL + '"] .pr-sub').textContent, "carol@wexa.test · <b>Ops</b>",
       "unknown zone: no local time");
    ok(!q("#tp-people img, #tp-people b"), "no markup made");
    await F().tick(2000);
    await window.teamPagePeople(window.teamById(TID));
    ok(!q('#tp-people li[data-account="' + BOB + '"] .pr-status'), "passed clear-after time hides the status");
    var box = document.getElementById("tp-pq");
    box.value = "  an ";
    box.dispatchEvent(new Event("input"));
    await F().tick(149);
    eq(F().named("team_members").filter(function (c) { return c.args.query; }).length, 0, "not before 150 ms");
    await F().tick(1);
    await until(function () { return names().length === 2; }, "searched");
    eq(lastArgs("team_members"), { team: TID, query: "an", role: null }, "trimmed query, role null");
    eq(names(), ["Ann " + EVIL, "Zed"], "page order, not the search's");
    box.value = "";
    document.getElementById("tp-prole").value = "admin";
    document.getElementById("tp-prole").dispatchEvent(new Event("change"));
    await F().settle(5);
    eq(lastArgs("team_members"), { team: TID, query: "", role: "admin" }, "role at once");
    ok(!window.__hit, "nothing ran");
  };

  cases.people_own_profile_on_its_way_or_unsent = async function () {
    var rows = [Object.assign(member(ALICE, {}, "active", "owner"), { awaited: true, unsent: false })];
    await boot(team(), function () { return rows; });
    eq(txt("tp-me-state"), "Your profile in this workspace is on its way from your other devices. You can change it once it has arrived.",
       "the page says so");
    ok(H.visible("tp-me-state"), "shown");
    eq(["tp-me-save", "tp-st-set", "tp-st-clear"].map(function (id) { return q("#" + id).disabled; }),
       [true, true, true], "no change may start from the empty profile");
    rows = [Object.assign(member(ALICE, { display_name: "Me" }, "active", "owner"), { awaited: false, unsent: true })];
    await window.peoplePageRender(window.teamById(TID));
    await F().settle(5);
    eq(document.getElementById("tp-me-name").value, "Me", "filled once it arrived");
    eq(txt("tp-me-state"), "Not sent yet: the others still see your previous profile. It is sent again automatically.",
       "an unsent profile is not shown as saved");
    eq(document.getElementById("tp-me-save").disabled, false, "changes allowed");
  };

  cases.people_own_section_profile_status = async function () {
    var rows = [member(ALICE, { display_name: "Me", status_emoji: "🌴", status_text: "off" }, "active", "owner")];
    await boot(team(), rows);
    eq([document.getElementById("tp-me-name").value, document.getElementById("tp-st-text").value], ["Me", "off"], "filled");
    eq(document.getElementById("tp-st-emoji").maxLength, 32, "emoji field takes a 5-emoji sequence");
    F().on("team_set_profile", null);
    document.getElementById("tp-me-title").value = "  Lead ";
    H.click("tp-me-save");
    await until(function () { return noteText(); }, "saved note");
    eq(noteText(), "Profile saved for Design.", "note");
    eq(lastArgs("team_set_profile").profile, profile({ display_name: "Me", title: "Lead",
                                                        time_zone: document.getElementById("tp-me-tz").value,
                                                        status_emoji: "🌴", status_text: "off" }), "whole profile");
    F().on("team_set_status", null);
    document.getElementById("tp-st-until").value = "today";
    H.click("tp-st-set");
    await until(function () { return F().named("team_set_status").length === 1; }, "status set");
    var d = new Date();
    d.setHours(23, 59, 59, 0);
    eq(lastArgs("team_set_status"), { team: TID, emoji: "🌴", text: "off", until: d.getTime() }, "today's 23:59:59.000");
    // Confirmed as a profile save is.
    await until(function () { return noteText() === "Status set for Design."; }, "status note");
    H.click("tp-st-clear");
    await until(function () { return F().named("team_set_status").length === 2; }, "cleared");
    eq(lastArgs("team_set_status"), { team: TID, emoji: "", text: "", until: null }, "clear");
    await until(function () { return noteText() === "Status cleared for Design."; }, "cleared note");
    var copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true,
                                                    value: { writeText: function (t) { copied.push(t); return Promise.resolve(); } } });
    H.click("tp-copyid");
    await until(function () { return noteText() === "Workspace id of Design copied."; }, "copied");
    eq(copied, [TID], "id copied");
    var prompts = [];
    window.prompt = function (a, b) { prompts.push([a, b]); return null; };
    Object.defineProperty(navigator, "clipboard", { configurable: true,
                                                    value: { writeText: function () { return Promise.reject(new Error("no")); } } });
    H.click("tp-copyid");
    await until(function () { return prompts.length; }, "prompt");
    eq(prompts, [["Workspace id", TID]], "prompt for copying by hand");
  };

  cases.people_groups_and_mentions = async function () {
    var rows = [member(ALICE, {}, "active", "owner"), member(BOB, { display_name: "Bob B" })];
    await boot(team(), rows);
    eq(txt("tp-groups"), "No groups yet.", "none");
    H.click("tp-g-save");
    eq(txt("tp-err"), "Give the group a handle, like ops.", "no handle");
    document.getElementById("tp-g-handle").value = " @Ops ";
    H.click("tp-g-save");
    eq(txt("tp-err"), "Add the group's people.", "no people");
    F().on("team_set_group", null);
    document.getElementById("tp-g-who").value = "bob, carol";
    H.click("tp-g-save");
    await until(function () { return F().named("team_set_group").length; }, "saved");
    eq(lastArgs("team_set_group"), { team: TID, handle: "ops", members: [BOB, CAROL] }, "handle cleaned");
    var t = window.teamById(TID);
    t.groups = { ops: [ALICE, BOB, CAROL] };
    var c = conv("ch", { kind: "channel", team: TID, members: [ALICE, BOB, CAROL] });
    window.convs.push(c);
    eq(window.groupCandidates(c, "o"), [{ insert: "ops", label: "@ops: group of 3 people" }], "candidate");
    eq([window.groupMention("OPS", c), window.groupMention("dev", c)], ["@ops", null], "mention");
  };

  cases.people_join_requests_without_log = async function () {
    var asks = [{ account: "zed@other.test", note: EVIL, via: BOB, ts: 1 }];
    await boot(team({ enforced: false, role: "member", roles: {} }), [member(ALICE, {})], { asks: asks });
    ok(H.visible("tp-asks-sect"), "shown whenever the user may invite");
    ok(q("#tp-asks li").textContent.indexOf("zed@other.test via bob@wexa.test: “" + EVIL + "”") >= 0 && !q("#tp-asks img"),
       "row as text");
    F().on("team_ask_decide", null);
    q('#tp-asks button[aria-label="Approve zed@other.test"]').click();
    await until(function () { return F().named("team_ask_decide").length; }, "decided");
    eq(lastArgs("team_ask_decide"), { team: TID, account: "zed@other.test", approve: true }, "approve");
  };

  cases.people_ask_dialog = async function () {
    var group = conv("g", { kind: "group", members: [ALICE, BOB] });
    var direct = conv("d", { kind: "direct", members: [ALICE, CAROL] });
    F().on("team_my_asks", [{ team: TID, name: "", via: "d", state: "pending", ts: 1 },
                            { team: TID, name: "Ops", via: "x", state: "approved", ts: 3 },
                            { team: TID, name: EVIL, via: "d", state: "denied", ts: 2 }]);
    await boot(team(), [], { convs: [group, direct] });
    window.closeDialog(document.getElementById("dlg-team"));
    window.askOpen();
    await F().settle(5);
    eq(qa("#ak-mine li").map(function (li) { return li.textContent.split(" · ").slice(0, 3).join(" · "); }),
       ["Ops · via a 1:1 · approved: you are in", EVIL + " · via carol@wexa.test · denied",
        "01234567… · via carol@wexa.test · waiting"], "newest first");
    H.click("ak-go");
    eq(txt("ak-err"), "Type the address of someone in the workspace.", "no member");
    document.getElementById("ak-who").value = "bob";
    document.getElementById("ak-team").value = TID.slice(1);
    H.click("ak-go");
    eq(txt("ak-err"), "A workspace id is 32 characters, 0-9 and a-f.", "31 characters");
    document.getElementById("ak-team").value = TID.toUpperCase();
    F().on("start_conversation", "newd");
    F().on("team_ask", null);
    H.click("ak-go");
    await until(function () { return noteText(); }, "sent");
    eq(noteText(), "Request sent to bob@wexa.test.", "note");
    eq(lastArgs("start_conversation"), { accounts: [BOB], title: "" }, "a two-person group is no direct conversation");
    eq(lastArgs("team_ask"), { conversation: "newd", team: TID, note: "" }, "ask args");
    document.getElementById("ak-who").value = "carol";
    document.getElementById("ak-team").value = TID;
    H.click("ak-go");
    await until(function () { return F().named("team_ask").length === 2; }, "second ask");
    eq(lastArgs("team_ask").conversation, "d", "existing direct conversation");
    F().on("team_my_asks", []);
    window.askOpen();
    await F().settle(5);
    eq(txt("ak-mine"), "None yet.", "none");
    ok(!window.__hit, "nothing ran");
  };

  cases.people_presence = async function () {
    H.wsMode(true);
    window.ws.dnd = { start_min: 1320, end_min: 420, except: [] };
    F().on("ws_prefs", JSON.parse(JSON.stringify(window.ws)));
    var at = function (h, m) { return new Date(2026, 0, 10, h, m, 0, 0).getTime(); };
    F().setWall(at(23, 30));
    await boot(team(), []);
    var sent = function () { return F().named("presence_set").map(function (c) { return c.args.state; }); };
    F().on("presence_set", null);
    await window.presenceTick(false);
    eq(sent(), ["dnd"], "23:30");
    await window.presenceTick(false);
    eq(sent(), ["dnd"], "unchanged: nothing sent");
    F().setWall(at(6, 59));
    await window.presenceTick(true);
    eq(sent(), ["dnd", "dnd"], "06:59, forced");
    F().setWall(at(7, 0));
    await window.presenceTick(false);
    var out = sent().pop();
    ok(out === "active" || out === "away", "07:00 is no longer dnd");
    window.ws.dnd = { start_min: 600, end_min: 600, except: [] };
    F().setWall(at(10, 0));
    F().fail("presence_set", "network: down");
    await window.presenceTick(true);
    ok(sent().pop() !== "dnd", "equal start and end: never dnd");
    var n = sent().length;
    F().on("presence_set", null);
    await window.presenceTick(false);
    eq(sent().length, n + 1, "after a failure the next tick sends again");
    window.ws.dnd = null;
    // Untouched: away after ten minutes; the next input reports at once.
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift" }));
    await window.presenceTick(true);
    var base = sent().length;
    await F().tick(600000 + 30000);
    eq(sent().slice(base).pop(), "away", "away after the idle limit");
    var before = sent().length;
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift" }));
    await F().settle(3);
    if (document.hasFocus() && document.visibilityState === "visible") {
      eq(sent().slice(before), ["active"], "input after the pause: active at once");
    } else {
      ok(sent().length === before, "not focused here: stays away");
    }
    window.me.signed_in = false;
    var signedOut = sent().length;
    await window.presenceTick(true);
    eq(sent().length, signedOut, "signed out: nothing sent");
  };
})();
