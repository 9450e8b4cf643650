// Page cases of the workspace screens and their administration, against TeamInfo fixtures.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, txt = H.txt;
  var ALICE = "alice@wexa.test", BOB = "bob@wexa.test", CAROL = "carol@wexa.test";
  var KNOWN = "wexa.team.known:" + ALICE;

  function team(id, extra) {
    return Object.assign({ id: id, name: "Design", topic: "", members: [ALICE, BOB], channels: [], created: 1, unread: 0,
                           enforced: true, role: "owner", roles: { "alice@wexa.test": "owner" },
                           settings: { invite: "everyone", create_public: "everyone", create_private: "everyone",
                                       default_ttl: null, default_channels: [], icon: null },
                           banned: [], groups: {} }, extra || {});
  }
  function chan(id, name, extra) {
    return Object.assign({ id: id, name: name, topic: "", public: true, archived: false, default: false, members: 2,
                           joined: false, pending: false, posting: "everyone", admin: false }, extra || {});
  }
  function channelConv(id, teamId, extra) {
    return conv(id, Object.assign({ kind: "channel", title: id, team: teamId, public: true,
                                    members: [ALICE, BOB] }, extra || {}));
  }
  // Boots signed in with the workspaces (a list, or a function giving it) and conversations.
  async function boot(list, convList, more) {
    try { window.localStorage.clear(); } catch (e) { /* none */ }
    if (more && more.known) window.localStorage.setItem(KNOWN, JSON.stringify(more.known));
    F().on("teams", function () { return typeof list === "function" ? list() : list; });
    await H.signedIn(convList || [], more);
  }
  function noteText() { return H.visible("team-note") ? txt("team-note-text") : ""; }
  async function page(id) {
    await window.teamPageOpen(id);
    await F().settle(5);
  }
  function chanRows() {
    return qa("#tp-chans li.tchan").map(function (li) {
      var b = li.querySelector("button");
      return [li.querySelector(".tchan-name").textContent, b.textContent, b.disabled, b.title];
    });
  }
  // A drawn glyph reads as its label, then a space.
  function itemLabel(b) {
    var g = b.querySelector("svg[aria-label]");
    return (g ? g.getAttribute("aria-label") + " " : "") + b.textContent;
  }
  function menuLabels() {
    return qa(".tmenu [role=menuitem]").map(itemLabel);
  }
  function person(a) { return q('#tp-people li[data-account="' + a + '"]'); }
  function roleOptions(a) {
    var s = person(a).querySelector("select");
    return s ? Array.prototype.map.call(s.options, function (o) { return o.value; }) : null;
  }

  cases.teams_markup_is_text = async function () {
    var evil = "<img src=x onerror=window.__hit=1>";
    var t = team("t1", { name: evil, topic: "<b>bold</b>", channels: [chan("c1", "<i>x</i>", { topic: "<script>window.__hit=2</script>" })] });
    F().on("team_audit", [{ ts: 1, by: "<u>bob</u>", action: "member_added", detail: "<img src=y onerror=window.__hit=3>", conversation: "t1" }]);
    await boot([t], [], { messages: [{ id: "s1", from: "", body: "", ts: 1, mine: false, system: "<em>Invited by bob</em>" }] });
    window.teamSel = "t1";
    window.teamChrome();
    eq(q("#team-name-btn .team-name").textContent, evil, "switcher name");
    await page("t1");
    eq(txt("tp-title"), evil, "page title");
    eq(txt("tp-desc"), "<b>bold</b>", "description");
    eq(q("#tp-chans .tchan-name").textContent, "#<i>x</i>", "channel");
    eq(q("#ta-list .audit-row span:last-child").textContent, "<img src=y onerror=window.__hit=3>", "audit detail");
    eq(q("#tp-activity li span:last-child").textContent, "<em>Invited by bob</em>", "system line");
    eq(q("#tp-badge .tbadge").textContent, "<S", "initials");
    ok(!q("#tp-desc b, #dlg-team i, #dlg-team em, #dlg-team u, #dlg-team script") &&
       !q("#dlg-team img") && !q("#team-bar img"), "no markup made");
    F().emit("wexa://events", [{ kind: "alert", conversation: "t1", detail: "<img src=z onerror=window.__hit=4> tried an unauthorised change" }]);
    await until(function () { return noteText(); }, "alert note");
    ok(!q("#team-note img") && !q("#tp-alert img"), "alert as text");
    await F().settle(5);
    ok(!window.__hit, "nothing ran");
  };

  cases.teams_rules_table = async function () {
    var table = await (await fetch("/__test/team_rules.json")).json();
    await boot([], []);
    var bad = [];
    table.cases.forEach(function (k) {
      var base = team("t1", { members: [ALICE, BOB, CAROL] });
      var t = Object.assign({}, base, k.team);
      t.settings = Object.assign({}, base.settings, k.team.settings || {});
      var got;
      if (k.action === "invite") got = window.canInvite(t);
      else if (k.action === "create_public") got = window.canCreate(t, true);
      else if (k.action === "create_private") got = window.canCreate(t, false);
      else if (k.action === "remove") got = window.canRemove(t, k.target);
      else if (k.action === "ban") got = window.canBan(t, k.target);
      else if (k.action === "roles") got = window.rolesFor(t, k.target);
      else if (k.action === "post") {
        t.channels = [chan("c1", "news", k.channel)];
        window.teams = [t];
        got = window.canPostIn(channelConv("c1", "t1"));
      }
      if (JSON.stringify(got) !== JSON.stringify(k.expect)) bad.push(k.name + ": " + JSON.stringify(got));
    });
    eq(bad, [], "mirrored rules");
    ok(table.cases.length >= 20, "table read");
  };

  cases.teams_new_workspace = async function () {
    var list = [];
    await boot(function () { return list; }, [], { known: [] });
    H.click("btn-new");
    eq(menuLabels(), ["New message", "New group", "New channel", "New workspace", "Ask to join a workspace"], "menu without a workspace");
    H.click("pm-team");
    ok(document.getElementById("dlg-team-new").open, "dialog");
    eq(txt("tn-line"), "#general will be created with everyone (just you for now).", "nobody typed");
    var p = document.getElementById("tn-people");
    p.value = "alice, bob carol@wexa.test;bob";
    p.dispatchEvent(new Event("input"));
    eq(txt("tn-line"), "#general will be created with you and 2 other people.", "own account not counted");
    document.getElementById("tn-name").value = "   ";
    H.click("tn-go");
    await F().settle(3);
    eq(txt("tn-err"), "Give the workspace a name.", "empty name");
    eq(F().named("team_create").length, 0, "nothing called");
    document.getElementById("tn-name").value = " Design ";
    document.getElementById("tn-topic").value = " Pixels ";
    var created = team("t1", { channels: [chan("g1", "general", { default: true, joined: true })] });
    H.click("tn-go");
    await F().settle(3);
    ok(document.getElementById("tn-go").disabled && txt("tn-go") === "Creating…", "busy");
    eq(F().named("team_create")[0].args, { name: "Design", topic: "Pixels", accounts: [BOB, CAROL] }, "arguments");
    // The workspace arrives by a sync round while the command runs: not announced.
    list = [created];
    F().emit("wexa://events", [{ kind: "team", conversation: "t1" }]);
    await F().settle(10);
    eq(noteText(), "", "not announced");
    var convList = [channelConv("g1", "t1", { title: "general" })];
    F().on("conversations", convList);
    F().on("team_create", created);
    await until(function () { return window.current === "g1"; }, "general opened");
    eq(window.teamSel, "t1", "selected");
    ok(!document.getElementById("dlg-team-new").open, "closed");
    eq(noteText(), "", "still not announced");
    // An error stays in the dialog.
    H.click("btn-new");
    H.click("pm-team");
    document.getElementById("tn-name").value = "Other";
    F().fail("team_create", "Error: not on WEXA yet (or out of keys): zed@wexa.test");
    H.click("tn-go");
    await until(function () { return txt("tn-err"); }, "error");
    eq(txt("tn-err"), "not on WEXA yet (or out of keys): zed@wexa.test", "error text");
    ok(!document.getElementById("tn-go").disabled && txt("tn-go") === "Create", "button back");
  };

  cases.teams_loading_and_announce = async function () {
    var list = [team("t1")];
    await boot(function () { return list; }, []);
    eq(JSON.parse(localStorage.getItem(KNOWN)), ["t1"], "ids stored");
    eq(noteText(), "", "first load announces nothing");
    ok(window.workspaceOn(), "workspace view turned on");
    window.teamSel = "t1";
    localStorage.setItem("wexa.team.sel:" + ALICE, "t1");
    var lines = [];
    F().on("messages", function (a) { return a.conversation === "t2" ? lines : []; });
    list = [team("t1"), team("t2", { name: "Ops" })];
    F().emit("wexa://events", [{ kind: "conversation", conversation: "t2" }]);
    await until(function () { return noteText(); }, "announced");
    eq(noteText(), "You were added to the workspace “Ops”.", "note");
    var reads = function () {
      return F().named("messages").filter(function (c) { return c.args.conversation === "t2"; }).length;
    };
    eq(reads(), 1, "read at once");
    await F().tick(2000);
    eq(reads(), 2, "again 2 s later");
    lines = [{ id: "s1", from: "", body: "", ts: 1, mine: false, system: "Invited by bob@wexa.test" }];
    await F().tick(2000);
    eq(noteText(), "You were added to the workspace “Ops”. Invited by bob@wexa.test", "line appended");
    await F().tick(4000);
    eq(reads(), 3, "stops once found");
    await F().tick(1000);
    ok(!H.visible("team-note"), "gone after 8 s");
    // Never found: 15 reads, then none.
    list = [team("t1"), team("t2", { name: "Ops" }), team("t3", { name: "Ads" })];
    F().emit("wexa://events", [{ kind: "team", conversation: "t3" }]);
    await until(function () { return noteText(); }, "announced again");
    await F().tick(60000);
    eq(F().named("messages").filter(function (c) { return c.args.conversation === "t3"; }).length, 15, "15 reads");
    // The selected workspace vanishes: back to All.
    list = [team("t2", { name: "Ops" })];
    F().emit("wexa://events", [{ kind: "removed", conversation: "t1" }]);
    await until(function () { return window.teamSel === null; }, "fell back");
    eq(localStorage.getItem("wexa.team.sel:" + ALICE), null, "stored selection cleared");
    eq(q("#team-name-btn .team-name").textContent, "All workspaces", "switcher");
  };

  cases.teams_storage_missing = async function () {
    var real = Storage.prototype.getItem;
    var realSet = Storage.prototype.setItem;
    Storage.prototype.getItem = function () { throw new Error("denied"); };
    Storage.prototype.setItem = function () { throw new Error("denied"); };
    try {
      F().on("teams", [team("t1")]);
      await H.signedIn([]);
      eq(window.teams.length, 1, "loaded");
      ok(H.visible("team-bar"), "switcher drawn");
    } finally {
      Storage.prototype.getItem = real;
      Storage.prototype.setItem = realSet;
    }
  };

  cases.teams_sidebar_and_menus = async function () {
    await boot([], []);
    ok(!H.visible("team-bar"), "no switcher without a workspace");
    ok(H.visible("team-card"), "first-run card");
    H.click("team-card-x");
    ok(!H.visible("team-card"), "card dismissed");
    eq(localStorage.getItem("wexa.team.firstx:" + ALICE), "1", "stored");
    var t = team("t1", { name: "Design", members: [ALICE, BOB, CAROL], settings: { invite: "admins" }, role: "member",
                         roles: { "bob@wexa.test": "owner" },
                         channels: [chan("c1", "general", { joined: true, default: true }), chan("c2", "random"),
                                    chan("c3", "old", { archived: true }), chan("c4", "secret", { public: false })] });
    var list = [t, team("t2", { name: "Alpha", unread: 3 })];
    F().on("teams", function () { return list; });
    F().emit("wexa://events", [{ kind: "team", conversation: "t1" }]);
    await until(function () { return H.visible("team-bar"); }, "switcher");
    eq(q("#team-name-btn .team-name").textContent, "All workspaces", "All");
    eq(q("#team-name-btn .tiny").textContent, "2 workspaces", "count");
    ok(H.visible("team-switch-dot"), "unread elsewhere");
    H.click("team-switch");
    eq(menuLabels(), ["≡All", "AAlpha", "DDesign", "＋ Create workspace"], "switcher menu");
    eq(document.activeElement.textContent, "≡All", "first item focused");
    H.key(document.activeElement, "End");
    eq(itemLabel(document.activeElement), "＋ Create workspace", "End");
    H.key(document.activeElement, "ArrowDown");
    eq(document.activeElement.textContent, "≡All", "wraps");
    H.key(document.activeElement, "ArrowUp");
    H.key(document.activeElement, "Home");
    H.key(document.activeElement, "ArrowDown");
    eq(document.activeElement.textContent, "AAlpha", "Home, then down");
    H.key(document.activeElement, "Escape");
    ok(!q(".tmenu"), "Escape closes");
    eq(document.activeElement.id, "team-switch", "focus returned");
    H.click("team-switch");
    document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    ok(!q(".tmenu"), "click outside closes");
    H.click("team-switch");
    window.dispatchEvent(new Event("resize"));
    ok(!q(".tmenu"), "resize closes");
    H.click("team-switch");
    qa(".tmenu [role=menuitem]")[2].click();
    await F().settle(5);
    eq(window.teamSel, "t1", "Design selected");
    eq(q("#team-name-btn .tiny").textContent, "3 people · 1 channel", "people and joined channels");
    // "＋" menu with a workspace where a member may not invite.
    H.click("btn-new");
    eq(menuLabels(), ["New message", "New group", "New channelin Design", "New workspace", "Ask to join a workspace"], "no invite");
    H.key(document.activeElement, "Escape");
    eq(document.activeElement.id, "btn-new", "focus back on ＋");
    list[0] = Object.assign({}, t, { settings: { invite: "everyone" } });
    await window.teamsLoad();
    H.click("btn-new");
    eq(menuLabels()[5], "Invite people", "invite offered");
    // The sidebar row and tags for workspace mode's sidebar.
    var ul = document.createElement("ul");
    window.teamSidebarExtra(ul);
    eq(ul.textContent, "#Browse 1 to join", "browse count");
    var c1 = channelConv("c1", "t1");
    var dm = conv("d1", { members: [ALICE, CAROL] });
    var far = conv("d2", { members: [ALICE, "zed@wexa.test"] });
    eq([window.teamShows(c1), window.teamShows(dm), window.teamShows(far), window.teamShows(channelConv("x", "t2"))],
       [true, true, false, false], "teamShows");
    eq(window.teamTag(c1), null, "no tag with a workspace selected");
    window.teamSel = null;
    eq(window.teamTag(c1).textContent, "Design", "tag under All");
    window.teamSel = "t2";
    var ul2 = document.createElement("ul");
    window.teamSidebarExtra(ul2);
    eq(ul2.textContent, "#Browse channels", "none to join");
  };

  cases.teams_channel_list = async function () {
    var t = team("t1", { channels: [
      chan("c1", "zeta", { joined: true }), chan("c2", "general", { default: true, joined: true, topic: "Hello" }),
      chan("c3", "alpha", { pending: true }), chan("c4", "beta", { topic: "About #Design" }),
      chan("c5", "old", { archived: true }), chan("c6", "hidden", { public: false }),
      chan("c7", "news", { posting: "admins", members: 1 }) ] });
    var list = [t];
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    eq(chanRows(), [["#general", "Joined", false, ""], ["#alpha", "Requested", true, "A member's device adds you when it is online"],
                    ["#beta", "Join", false, ""], ["#hidden", "Members only", true, ""], ["#news", "Join", false, ""],
                    ["#zeta", "Joined", false, ""]], "rows");
    eq(qa('#tp-chans li[data-id="c7"] .ttag').map(function (e) { return e.textContent; }), ["public", "announcements"], "tags");
    eq(q('#tp-chans li[data-id="c7"] .tiny').textContent, "No topic · 1 member", "topic line");
    var f = document.getElementById("tp-filter");
    f.value = "#DESIGN";
    f.dispatchEvent(new Event("input"));
    eq(chanRows().map(function (r) { return r[0]; }), ["#beta"], "filter on topic, # dropped");
    f.value = "";
    f.dispatchEvent(new Event("input"));
    H.click("tp-show-archived");
    eq(chanRows().map(function (r) { return r[0] + r[1]; })[6], "#oldArchived", "archived last");
    // Join.
    F().on("team_channel_join", function () {
      list = [Object.assign({}, t, { channels: t.channels.map(function (c) {
        return c.id === "c4" ? Object.assign({}, c, { pending: true }) : c;
      }) })];
      return null;
    });
    var b = q('#tp-chans li[data-id="c4"] button');
    b.click();
    ok(b.disabled && b.textContent === "Requested", "disabled at once");
    await until(function () { return F().named("team_channel_join").length === 1; }, "joined");
    eq(F().named("team_channel_join")[0].args, { team: "t1", channel: "c4" }, "arguments");
    await F().settle(5);
    eq(q('#tp-chans li[data-id="c4"] button').textContent, "Requested", "re-rendered");
    F().fail("team_channel_join", "Error: that channel is archived");
    q('#tp-chans li[data-id="c7"] button').click();
    await until(function () { return txt("tp-err"); }, "error");
    eq(txt("tp-err"), "that channel is archived", "error on the page");
    // Guests, and the empty texts.
    list = [team("t1", { role: "guest", roles: { "alice@wexa.test": "guest" }, channels: [chan("c4", "beta")] })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq(chanRows(), [["#beta", "Members only", true, "Guests are added to channels by admins"]], "guest");
    var empties = [];
    list = [team("t1", { role: "guest", roles: { "alice@wexa.test": "guest" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    empties.push(txt("tp-chans"));
    list = [team("t1", { channels: [chan("c5", "old", { archived: true })] })];
    await window.teamsLoad();
    document.getElementById("tp-show-archived").checked = false;
    await window.teamPageRender();
    empties.push(txt("tp-chans"));
    document.getElementById("tp-show-archived").checked = true;
    f.value = "zzz";
    f.dispatchEvent(new Event("input"));
    empties.push(txt("tp-chans"));
    list = [team("t1")];
    await window.teamsLoad();
    f.value = "";
    f.dispatchEvent(new Event("input"));
    empties.push(txt("tp-chans"));
    eq(empties, ["Guests see only the channels they were added to.", "No open channels. Create one, or show archived ones.",
                 "No channel matches.", "No channels yet."], "empty texts");
  };

  cases.teams_new_channel_dialog = async function () {
    var list = [team("t1", { name: "Design" }),
                team("t2", { name: "Ops", role: "member", roles: {}, settings: { create_public: "admins" } }),
                team("t3", { name: "Shut", role: "guest", roles: { "alice@wexa.test": "guest" } })];
    await boot(list, [], { known: ["t1", "t2", "t3"] });
    window.teamSel = "t2";
    H.click("btn-new");
    H.click("pm-chan");
    ok(document.getElementById("dlg-chan").open, "dialog");
    eq(qa("#ch-team option").map(function (o) { return o.textContent; }),
       ["None (a channel outside any workspace)", "Design", "Ops"], "workspaces where one may create");
    eq(document.getElementById("ch-team").value, "t2", "selected workspace chosen");

    ok(document.getElementById("ch-public").disabled && document.getElementById("ch-private").checked, "public not allowed");
    eq(txt("ch-members-label"), "Members", "private label");
    eq(txt("ch-hint"), "Only the people you add see it; nobody else in Ops can find or join it.", "private hint");
    var sel = document.getElementById("ch-team");
    sel.value = "t1";
    sel.dispatchEvent(new Event("change"));
    H.click("ch-public");
    document.getElementById("ch-public").dispatchEvent(new Event("change"));
    eq(txt("ch-members-label"), "Members (optional: anyone in the workspace can join)", "public label");
    H.click("ch-go");
    await F().settle(3);
    eq(txt("ch-err"), "Give the channel a name.", "no name");
    document.getElementById("ch-name").value = "##design";
    H.click("ch-private");
    document.getElementById("ch-private").dispatchEvent(new Event("change"));
    document.getElementById("ch-members").value = "alice";
    H.click("ch-go");
    await until(function () { return txt("ch-err") !== "Give the channel a name."; }, "private refusal");
    eq(txt("ch-err"), "A private channel needs at least one other member.", "private without others");
    eq(F().named("team_channel_create").length, 0, "nothing sent");
    document.getElementById("ch-members").value = "alice bob";
    F().on("team_channel_create", "n1");
    F().on("conversations", [channelConv("n1", "t1")]);
    H.click("ch-go");
    await until(function () { return window.current === "n1"; }, "opened");
    eq(F().named("team_channel_create")[0].args, { team: "t1", name: "design", topic: "", public: false, accounts: [BOB] }, "arguments");
  };

  cases.teams_invite_rename_leave = async function () {
    var t = team("t1", { members: [ALICE, BOB], topic: "Old", channels: [chan("c1", "general", { joined: true })] });
    var list = [t];
    await boot(function () { return list; }, [channelConv("c1", "t1")], { known: ["t1"] });
    await page("t1");
    ok(H.visible("tp-invite-as-row"), "admins choose the role");
    var inv = document.getElementById("tp-invite");
    inv.value = "alice bob";
    H.click("tp-invite-go");
    await F().settle(3);
    eq(txt("tp-err"), "Type the address of someone who is not in the workspace yet.", "nobody new");
    eq(F().named("team_invite").length + F().named("team_invite_as").length, 0, "no call");
    F().on("team_invite", null);
    F().on("team_invite_as", null);
    inv.value = "carol bob";
    H.click("tp-invite-go");
    await until(function () { return F().named("team_invite").length; }, "invite");
    eq(F().named("team_invite")[0].args, { team: "t1", accounts: [CAROL] }, "member invite");
    inv.value = "dave";
    document.getElementById("tp-invite-as").value = "guest";
    H.click("tp-invite-go");
    await until(function () { return F().named("team_invite_as").length; }, "guest invite");
    eq(F().named("team_invite_as")[0].args, { team: "t1", accounts: ["dave@wexa.test"], role: "guest" }, "as guest");
    // A member: no choice, always member.
    list = [Object.assign({}, t, { role: "member", roles: { "bob@wexa.test": "owner" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    ok(!H.visible("tp-invite-as-row"), "no choice for members");
    eq(document.getElementById("tp-invite-as").value, "member", "reset to member");
    ok(!H.visible("tp-edit") && H.visible("tp-rename-note"), "no rename for members");
    eq(txt("tp-rename-note"), "Only admins rename the workspace.", "note");
    list = [t];
    await window.teamsLoad();
    await window.teamPageRender();
    F().on("team_rename", null);
    document.getElementById("tp-name").value = "  ";
    H.click("tp-save");
    await F().settle(3);
    eq(txt("tp-err"), "A workspace needs a name.", "empty name");
    document.getElementById("tp-name").value = " Design 2 ";
    H.click("tp-save");
    await until(function () { return F().named("team_rename").length; }, "rename");
    eq(F().named("team_rename")[0].args, { team: "t1", name: "Design 2", topic: null }, "unchanged description is null");
    document.getElementById("tp-topic").value = "New";
    H.click("tp-save");
    await until(function () { return F().named("team_rename").length === 2; }, "rename 2");
    eq(F().named("team_rename")[1].args.topic, "New", "changed description");
    // Leave as the only owner: choose a new owner among those who may own.
    list = [Object.assign({}, t, { members: [ALICE, BOB, CAROL, "dave@wexa.test", "eve@wexa.test"],
                                   roles: { "alice@wexa.test": "owner", "carol@wexa.test": "admin",
                                            "dave@wexa.test": "guest" }, banned: ["eve@wexa.test"] })];
    await window.teamsLoad();
    await window.teamPageRender();
    H.click("tp-leave");
    ok(document.getElementById("dlg-team-leave").open, "leave dialog");
    ok(document.getElementById("tl-chans").checked, "channels ticked");
    eq(txt("tl-chans-label"), "Also leave its channels (1 channel)", "count");
    eq(qa("#tl-owner option").map(function (o) { return o.value; }), ["", CAROL, BOB], "by rank then name, no guest or banned");
    H.click("tl-go");
    await F().settle(3);
    eq(txt("tl-err"), "Choose a new owner first (guests cannot own a workspace).", "none chosen");
    document.getElementById("tl-owner").value = CAROL;
    F().on("team_transfer", null);
    F().on("team_leave", function () { list = []; return null; });
    window.current = "c1";
    H.click("tl-go");
    await until(function () { return noteText(); }, "left");
    eq(F().calls.filter(function (c) { return c.name === "team_transfer" || c.name === "team_leave"; }).map(function (c) {
      return [c.name, c.args];
    }), [["team_transfer", { team: "t1", account: CAROL }], ["team_leave", { team: "t1", leaveChannels: true }]], "transfer, then leave");
    eq(noteText(), "You left the workspace “Design” and its channels.", "note");
    eq(window.current, null, "its channel closed");
  };

  cases.teams_leave_keeping_channels = async function () {
    var t = team("t1", { role: "member", roles: { "bob@wexa.test": "owner" } });
    var list = [t];
    await boot(function () { return list; }, [], { known: ["t1"] });
    window.teamSel = "t1";
    await page("t1");
    H.click("tp-leave");
    ok(!H.visible("tl-owner-row"), "no owner choice for a member");
    H.click("tl-chans");
    F().fail("team_leave", "Error: offline");
    H.click("tl-go");
    await until(function () { return txt("tl-err"); }, "error");
    eq(txt("tl-err"), "offline", "error in the dialog");
    F().on("team_leave", function () { list = []; return null; });
    H.click("tl-go");
    await until(function () { return noteText(); }, "left");
    eq(noteText(), "You left the workspace “Design”.", "note without channels");
    eq(F().named("team_leave")[1].args.leaveChannels, false, "channels kept");
    eq(window.teamSel, null, "selection cleared");
  };

  cases.teams_events_reload_in_order = async function () {
    var list = [team("t1")];
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    var order = [];
    window.findOnEvents = async function () { order.push("find"); };
    var roles = window.rolesOnEvents;
    window.rolesOnEvents = function (b) { order.push("roles"); return roles(b); };
    F().on("teams", function () { order.push("teams"); return list; });
    F().emit("wexa://events", [{ kind: "message", conversation: "x", message: {} }]);
    await F().settle(10);
    eq(order, ["roles", "find"], "no reload for a message");
    order = [];
    list = [team("t1", { name: "Renamed", topic: "" })];
    F().emit("wexa://events", [{ kind: "team", conversation: "t1" }]);
    await until(function () { return txt("tp-title") === "Renamed"; }, "re-rendered");
    eq(order.slice(0, 3), ["roles", "find", "teams"], "roles and find first");
    eq(txt("tp-desc"), "No description", "no description");
  };

  cases.teams_note_timing_and_completion = async function () {
    await boot([team("t1", { members: [ALICE, BOB, CAROL] })], [], { known: ["t1"], contacts: [{ account: "cathy@wexa.test", devices: {}, verified: false }] });
    window.teamNote("plain");
    await F().tick(7999);
    ok(H.visible("team-note"), "shown for 8 s");
    await F().tick(1);
    ok(!H.visible("team-note"), "gone at 8 s");
    var ran = 0;
    window.teamNote("with action", "Open", function () { ran++; });
    await F().tick(29999);
    ok(H.visible("team-note") && txt("team-note-act") === "Open", "shown for 30 s");
    await F().tick(1);
    ok(!H.visible("team-note"), "gone at 30 s");
    var inv = document.getElementById("tp-invite");
    inv.value = "dave, CA";
    inv.dispatchEvent(new Event("input"));
    eq(qa("#tp-invite-ac option").map(function (o) { return o.value; }), ["dave, cathy@wexa.test", "dave, carol@wexa.test"].sort(),
       "completes the last piece from contacts and members");
  };

  cases.teams_activity_lines = async function () {
    var lines = [];
    for (var i = 0; i < 30; i++) lines.push({ id: "s" + i, from: "", body: "line " + i, ts: i, mine: false, system: "" });
    lines.push({ id: "m", from: "bob@wexa.test/phone", body: "chat", ts: 99, mine: false });
    await boot([team("t1")], [], { known: ["t1"], messages: lines });
    await page("t1");
    var shown = qa("#tp-activity li span:last-child").map(function (s) { return s.textContent; });
    eq(shown.length, 20, "20 lines");
    eq([shown[0], shown[19]], ["line 29", "line 10"], "newest first");
    eq(F().named("mark_read").some(function (c) { return c.args.conversation === "t1"; }), true, "marked read");
  };

  // ---- Administration ------------------------------------------------------------------------

  cases.roles_selects_and_questions = async function () {
    var t = team("t1", { members: [ALICE, BOB, CAROL], roles: { "alice@wexa.test": "owner", "carol@wexa.test": "admin" } });
    var list = [t];
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    eq(txt("tp-role"), "You: Owner", "own role");
    eq(roleOptions(BOB), ["owner", "admin", "member", "guest", "transfer"], "owner's choices");
    eq(person(CAROL).querySelector(".ttag").textContent, "Admin", "role tag");
    ok(!person(BOB).querySelector(".ttag"), "no tag for a member");
    ok(!person(ALICE).querySelector("select"), "none for me");
    var sel = person(BOB).querySelector("select");
    F().confirmAnswer = false;
    sel.value = "transfer";
    sel.dispatchEvent(new Event("change"));
    await F().settle(3);
    eq(F().dialogs.pop().text, "Make bob@wexa.test the owner of Design? You become an admin.", "transfer question");
    eq(sel.value, "member", "declined: put back");
    sel.value = "owner";
    sel.dispatchEvent(new Event("change"));
    await F().settle(3);
    eq(F().dialogs.pop().text, "Make bob@wexa.test an owner of Design? Owners can do everything, including removing you.", "owner question");
    eq(F().named("team_transfer").length + F().named("team_set_role").length, 0, "nothing called");
    F().confirmAnswer = true;
    F().fail("team_set_role", "Error: security: not allowed: a role change (owners only)");
    sel = person(BOB).querySelector("select");
    sel.value = "guest";
    sel.dispatchEvent(new Event("change"));
    await until(function () { return txt("tp-err"); }, "refusal");
    eq(F().dialogs.length, 0, "no question for guest");
    eq(txt("tp-err"), "security: not allowed: a role change (owners only)", "refusal text");
    eq(person(BOB).querySelector("select").value, "member", "failed: put back");
    F().on("team_transfer", null);
    sel = person(BOB).querySelector("select");
    sel.value = "transfer";
    sel.dispatchEvent(new Event("change"));
    await until(function () { return F().named("team_transfer").length; }, "transfer");
    eq(F().named("team_transfer")[0].args, { team: "t1", account: BOB }, "transfer arguments");
    // An admin: no select for another admin or an owner.
    list = [team("t1", { members: [ALICE, BOB, CAROL, "dave@wexa.test"], role: "admin",
                         roles: { "alice@wexa.test": "admin", "bob@wexa.test": "owner", "carol@wexa.test": "admin" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq([roleOptions(BOB), roleOptions(CAROL), roleOptions("dave@wexa.test")], [null, null, ["member", "guest"]], "admin's choices");
    eq([!!person(BOB).querySelector("button.danger"), Array.from(person("dave@wexa.test").querySelectorAll("button")).map(function (b) {
      return b.textContent;
    })], [false, ["Message", "Safety number", "Remove", "Ban"]], "remove and ban by rank");
  };

  cases.teams_guest_adds_nobody_and_lost_rights_are_named = async function () {
    var list = [team("t1", { role: "guest", roles: { "alice@wexa.test": "guest", "bob@wexa.test": "owner" } })];
    var said = [{ id: "s1", from: "", body: "", ts: 1, mine: false, system: "You are no longer an admin of Design" },
                { id: "s2", from: "", body: "", ts: 2, mine: false, system: "Your change was not applied: a ban (admins only)" }];
    await boot(function () { return list; }, [channelConv("c1", "t1")], { known: ["t1"], messages: said });
    await H.openFirst();
    window.openDetails();
    ok(!H.visible("dt-add-sect"), "no Add people in the details for a guest");
    window.wsConvOpen(false);
    ok(!H.visible("wc-add-box"), "nor in the channel's settings");
    list = [team("t1", { role: "member", roles: { "bob@wexa.test": "owner" } })];
    await window.teamsLoad();
    window.openDetails();
    window.wsConvOpen(false);
    ok(H.visible("dt-add-sect") && H.visible("wc-add-box"), "a member adds people");
    await page("t1");
    eq(qa("#tp-activity li span:last-child").map(function (s) { return s.textContent; }),
       ["Your change was not applied: a ban (admins only)", "You are no longer an admin of Design"], "lost rights named");
  };

  cases.teams_removal_pending_until_done = async function () {
    var list = [team("t1", { members: [ALICE, BOB, CAROL] })];
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    ok(!H.visible("tp-removing"), "nothing pending");
    F().on("team_ban", function () {
      list = [team("t1", { removing: ["general", "side"] })];
      return "removed from the workspace; removal from 2 channels is pending: general, side";
    });
    Array.from(person(CAROL).querySelectorAll("button")).filter(function (b) { return b.textContent === "Ban"; })[0].click();
    await until(function () { return H.visible("tp-removing"); }, "pending shown");
    eq([txt("tp-removing"), txt("tp-err")], ["Removal from 2 channels is pending: general, side", ""], "pending line");
    list = [team("t1", { removing: ["side"] })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq(txt("tp-removing"), "Removal from 1 channel is pending: side", "one left");
    list = [team("t1")];
    await window.teamsLoad();
    await window.teamPageRender();
    ok(!H.visible("tp-removing"), "gone when the last channel is done");
    list = [team("t1", { removing_workspace: true })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq(txt("tp-removing"), "Removal from the workspace is pending", "the workspace's own group");
    list = [team("t1", { removing_workspace: true, removing: ["side"] })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq(txt("tp-removing"), "Removal from the workspace and from 1 channel is pending: side", "both");
  };

  cases.roles_rules_lines_and_bans = async function () {
    var list = [team("t1", { enforced: false, role: "member", roles: {}, members: [ALICE, BOB] })];
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    var lines = [txt("tp-rules")];
    ok(!H.visible("tp-role") && !H.visible("tp-admin") && !H.visible("tp-banned-sect"), "no role, settings, bans or audit");
    ok(H.visible("tp-edit") && H.visible("tp-invite-sect"), "everyone renames and invites");
    eq(Array.from(person(BOB).querySelectorAll("button")).map(function (b) { return b.textContent; }), ["Message", "Safety number", "Remove"], "everyone removes");
    eq(F().named("team_audit").length, 0, "no audit");
    list = [team("t1", { role: "guest", roles: { "alice@wexa.test": "guest", "bob@wexa.test": "owner" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    lines.push(txt("tp-rules"));
    ok(!H.visible("tp-invite-sect"), "guests do not invite");
    list = [team("t1", { role: "member", roles: { "bob@wexa.test": "owner" }, settings: { invite: "admins" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    lines.push(txt("tp-rules"));
    eq(txt("tp-role"), "You: Member", "member tag");
    list = [team("t1", { banned: ["eve@wexa.test"] })];
    await window.teamsLoad();
    await window.teamPageRender();
    lines.push(txt("tp-rules"));
    eq(lines, ["Made before roles: everyone here can invite and remove people, rename the workspace and create channels. Every change shows who made it.",
               "You are a guest: you see only the channels you were added to.",
               "Owners and admins manage people, roles and settings. Only admins invite people.",
               "Owners and admins manage people, roles and settings. Everyone except guests can invite people."], "rules lines");
    ok(H.visible("tp-banned-sect"), "banned shown to admins");
    F().on("team_ban", null);
    q("#tp-banned button").click();
    await until(function () { return F().named("team_ban").length; }, "unban");
    eq(F().named("team_ban")[0].args, { team: "t1", account: "eve@wexa.test", on: false }, "unban arguments");
    // An admin lifts only the bans she could have made: not an owner's or another admin's.
    list = [team("t1", { role: "admin", banned: ["eve@wexa.test", "olga@wexa.test", "adam@wexa.test"],
                         roles: { "alice@wexa.test": "admin", "olga@wexa.test": "owner", "adam@wexa.test": "admin" } })];
    await window.teamsLoad();
    await window.teamPageRender();
    eq(Array.prototype.map.call(document.querySelectorAll("#tp-banned li"), function (li) {
      return li.textContent;
    }), ["eve@wexa.test" + "Unban", "olga@wexa.test", "adam@wexa.test"], "unban only below her own role");
  };

  cases.roles_settings = async function () {
    var t = team("t1", { settings: { invite: "admins", create_public: "everyone", create_private: "admins", default_ttl: 86400,
                                     default_channels: [], icon: "iVBORw0KGgo=" },
                         channels: [chan("c2", "zeta", { default: true }), chan("c1", "alpha"), chan("c3", "old", { archived: true, default: true }),
                                    chan("c4", "priv", { public: false })] });
    var list = [t];
    F().on("team_audit", []);
    await boot(function () { return list; }, [], { known: ["t1"] });
    await page("t1");
    eq(["ts-invite", "ts-public", "ts-private", "ts-ttl"].map(function (id) { return /** @type {HTMLInputElement} */ (document.getElementById(id)).value; }),
       ["admins", "everyone", "admins", "86400"], "fields");
    eq(qa("#ts-invite option").map(function (o) { return o.textContent; }), ["Everyone except guests", "Admins only"], "choices");
    eq(qa("#ts-ttl option").map(function (o) { return [o.value, o.textContent]; }),
       [["", "Off"], ["3600", "1 hour"], ["86400", "1 day"], ["604800", "1 week"], ["2419200", "4 weeks"]], "timers");
    eq(qa("#ts-defaults input").map(function (b) { return [b.value, b.checked]; }), [["c1", false], ["c2", true]], "directory marks");
    // Edits survive a re-render; once saved the fields follow the workspace again.
    document.getElementById("ts-ttl").value = "";
    document.getElementById("ts-ttl").dispatchEvent(new Event("change"));
    q('#ts-defaults input[value="c1"]').click();
    await window.teamPageRender();
    eq(document.getElementById("ts-ttl").value, "", "edit kept");
    F().on("team_set_settings", function () {
      list = [Object.assign({}, t, { settings: Object.assign({}, t.settings, { default_ttl: null, default_channels: ["c1"] }) })];
      return null;
    });
    H.click("ts-save");
    await until(function () { return txt("ts-note"); }, "saved");
    eq(txt("ts-note"), "Workspace settings saved.", "note");
    eq(F().named("team_set_settings")[0].args, { team: "t1", settings: { invite: "admins", create_public: "everyone",
        create_private: "admins", default_ttl: null, default_channels: ["c1", "c2"] } }, "sent without the icon");
    eq(qa("#ts-defaults input").map(function (b) { return b.checked; }), [true, false], "the list counts once set");
  };

  cases.roles_icon = async function () {
    var t = team("t1", { name: "Design team" });
    var list = [t];
    F().on("team_audit", []);
    await boot(function () { return list; }, [], { known: ["t1"] });
    var badge = function (icon, name) {
      var b = window.teamBadge(icon === undefined ? null : team("x", { name: name || "Design team", settings: { icon: icon } }));
      var img = b.querySelector("img");
      return img ? img.src.split(",")[0] : b.textContent;
    };
    eq([badge("/9j/4AAQ"), badge("iVBORw0K"), badge("UklGRiQA"), badge("R0lGODlh"), badge(null, "ops"), badge(undefined)],
       ["data:image/jpeg;base64", "data:image/png;base64", "data:image/webp;base64", "DT", "O", "≡"], "badges");
    await page("t1");
    ok(!H.visible("ti-remove"), "no Remove without an icon");
    // A wide picture: its centre square at 96 px, JPEG within 40 KiB.
    var c = document.createElement("canvas");
    c.width = 300;
    c.height = 100;
    var g = c.getContext("2d");
    g.fillStyle = "#f00";
    g.fillRect(0, 0, 300, 100);
    g.fillStyle = "#00f";
    g.fillRect(100, 0, 100, 100);
    var png = new Uint8Array(await (await new Promise(function (r) { c.toBlob(r, "image/png"); })).arrayBuffer());
    F().on("attachment_pick", { token: "k1", name: "a.png", mime: "image/png", size: png.length });
    F().on("attachment_staged_read", function (a) { return Array.from(png.subarray(a.offset, a.offset + a.len)); });
    F().on("attachment_unstage", null);
    F().on("team_set_icon", function (a) {
      list = [Object.assign({}, t, { settings: Object.assign({}, t.settings, { icon: a.data }) })];
      return null;
    });
    H.click("ti-change");
    await until(function () { return F().named("team_set_icon").length; }, "icon set");
    ok(F().named("attachment_staged_read").every(function (k) { return k.args.len === 2097152; }), "2 MiB windows");
    eq(F().named("attachment_unstage")[0].args, { token: "k1" }, "unstaged");
    var data = F().named("team_set_icon")[0].args.data;
    ok(data.indexOf("/9j/") === 0 && atob(data).length <= 40960, "JPEG within 40 KiB");
    var img = new Image();
    img.src = "data:image/jpeg;base64," + data;
    await img.decode();
    eq([img.naturalWidth, img.naturalHeight], [96, 96], "96 by 96");
    var px = document.createElement("canvas");
    px.width = 96;
    px.height = 96;
    px.getContext("2d").drawImage(img, 0, 0);
    var d = px.getContext("2d").getImageData(48, 48, 1, 1).data;
    ok(d[2] > 200 && d[0] < 60, "centre square kept");
    await until(function () { return H.visible("ti-remove"); }, "Remove shown");
    F().on("attachment_staged_read", function (a) { return a.offset ? [] : [1, 2, 3, 4]; });
    H.click("ti-change");
    await until(function () { return txt("tp-err"); }, "refused picture");
    eq(txt("tp-err"), "could not process that picture", "bad picture");
    eq(F().named("team_set_icon").length, 1, "nothing sent");
    H.click("ti-remove");
    await until(function () { return F().named("team_set_icon").length === 2; }, "removed");
    eq(F().named("team_set_icon")[1].args, { team: "t1", data: null }, "remove");
  };

  cases.roles_audit = async function () {
    var rows = [];
    for (var i = 0; i < 300; i++) {
      rows.push({ ts: i, by: "bob@wexa.test", action: i === 299 ? "unauthorised" : "member_added", detail: "row " + i, conversation: "t1" });
    }
    F().on("team_audit", rows);
    await boot([team("t1")], [], { known: ["t1"] });
    await page("t1");
    var shown = qa("#ta-list li");
    eq(shown.length, 200, "200 rows");
    eq([shown[0].lastChild.textContent, shown[199].lastChild.textContent], ["row 299", "row 100"], "newest first");
    ok(shown[0].classList.contains("warn") && shown[0].classList.contains("a-unauthorised"), "warning");
    ok(!shown[1].classList.contains("warn") && shown[1].classList.contains("a-member_added"), "action as style");
    F().on("team_audit", []);
    H.click("ta-refresh");
    await until(function () { return txt("ta-list") === "Nothing yet."; }, "none");
    F().fail("team_audit", "Error: security: the audit log is for admins");
    H.click("ta-refresh");
    await until(function () { return qa("#ta-list li").length === 1 && txt("ta-list").indexOf("security") === 0; }, "failure");
    eq(txt("ta-list"), "security: the audit log is for admins", "one row with the text");
    var before = F().named("team_audit").length;
    await window.teamPageRender();
    eq(F().named("team_audit").length, before + 1, "loaded on every render");
  };

  cases.teams_invite_banned_asks_first = async function () {
    var t = team("t1", { banned: ["dave@wexa.test"] });
    await boot([t], [], { known: ["t1"] });
    await page("t1");
    F().on("team_invite", null);
    var inv = document.getElementById("tp-invite");
    F().confirmAnswer = false;
    inv.value = "carol dave";
    H.click("tp-invite-go");
    await F().settle(3);
    eq(F().dialogs, [{ kind: "confirm", text: "dave@wexa.test is banned from Design. Unban and invite?" }], "asked");
    eq(F().named("team_invite").length, 0, "no sends nothing");
    eq(inv.value, "carol dave", "kept");
    F().confirmAnswer = true;
    H.click("tp-invite-go");
    await until(function () { return F().named("team_invite").length; }, "invite");
    eq(F().named("team_invite")[0].args, { team: "t1", accounts: [CAROL, "dave@wexa.test"] }, "yes invites");
    eq(F().dialogs.length, 2, "asked again");
  };

  // An admin inviting someone an owner banned is told so, not asked to lift a ban she may not lift.
  cases.teams_invite_banned_only_where_one_outranks = async function () {
    var t = team("t1", { role: "admin", roles: { "bob@wexa.test": "owner", "alice@wexa.test": "admin",
                                                 "dave@wexa.test": "admin" },
                         banned: ["dave@wexa.test"] });
    await boot([t], [], { known: ["t1"] });
    await page("t1");
    F().on("team_invite", null);
    document.getElementById("tp-invite").value = "dave";
    H.click("tp-invite-go");
    await F().settle(3);
    eq(F().dialogs, [], "not asked");
    eq(F().named("team_invite").length, 0, "nothing sent");
    eq(txt("tp-err"), "dave@wexa.test is banned from Design; only someone above their role may lift it.", "told why");
  };

  cases.roles_no_add_people_for_a_guest = async function () {
    var t = team("t1", { role: "guest", roles: { "bob@wexa.test": "owner", "alice@wexa.test": "guest" },
                         channels: [chan("c1", "plans", { joined: true })] });
    var list = [t];
    var c1 = channelConv("c1", "t1", { title: "plans", members: [ALICE, BOB] });
    await boot(function () { return list; }, [c1]);
    await H.openFirst();
    window.wsConvOpen(false);
    ok(!H.visible("wc-add-box") && H.visible("wc-members-sect"), "members shown, no adding");
    list = [Object.assign({}, t, { role: "member", roles: { "bob@wexa.test": "owner" } })];
    await window.teamsLoad();
    window.wsConvOpen(false, true);
    ok(H.visible("wc-add-box"), "a member adds");
  };

  cases.roles_channel_settings_and_announcements = async function () {
    var t = team("t1", { role: "member", roles: { "bob@wexa.test": "owner" },
                         channels: [chan("c1", "news", { posting: "admins", joined: true, topic: "Big news" })] });
    var list = [t];
    var c1 = channelConv("c1", "t1", { title: "news", topic: "Big news", members: [ALICE, BOB, CAROL] });
    await boot(function () { return list; }, [c1]);
    await H.openFirst();
    ok(H.visible("chat-announce") && !H.visible("composer"), "banner, no composer");
    eq(txt("chat-announce"), "📣 Announcement channel: only its admins post here.", "banner text");
    eq(txt("chat-sub"), "📣 Announcements · Big news", "header in workspace mode");
    window.wsConvOpen(false);
    ok(H.visible("wc-roles"), "workspace channel settings");
    eq(["wc-vis", "wc-posting", "wc-admin", "wc-admin-go"].map(function (id) { return /** @type {HTMLInputElement} */ (document.getElementById(id)).disabled; }),
       [true, true, true, true], "disabled for others");
    eq(txt("wc-roles-note"), "Only this channel's admins and the workspace's admins change these.", "note");
    ok(document.getElementById("wc-archive").disabled && !qa("#wc-members button").length, "no archive or removal");
    eq(document.getElementById("wc-posting").value, "admins", "posting shown");
    // A channel admin.
    list = [Object.assign({}, t, { channels: [chan("c1", "news", { posting: "admins", joined: true, admin: true })] })];
    await window.teamsLoad();
    await window.renderChat(false);
    ok(!H.visible("chat-announce") && H.visible("composer"), "admins post");
    window.wsConvOpen(false, true);
    eq(["wc-vis", "wc-posting", "wc-admin"].map(function (id) { return /** @type {HTMLInputElement} */ (document.getElementById(id)).disabled; }),
       [false, false, false], "enabled for its admin");
    eq(txt("wc-roles-note"), "You are an admin of this channel.", "admin note");
    eq(qa("#wc-members button").length, 2, "removal offered");
    F().on("channel_set_posting", null);
    F().on("channel_set_public", null);
    F().on("channel_set_admin", null);
    var p = document.getElementById("wc-posting");
    p.value = "everyone";
    p.dispatchEvent(new Event("change"));
    await until(function () { return F().named("channel_set_posting").length; }, "posting");
    var v = document.getElementById("wc-vis");
    v.value = "private";
    v.dispatchEvent(new Event("change"));
    await until(function () { return F().named("channel_set_public").length; }, "visibility");
    document.getElementById("wc-admin").value = "Carol, dave";
    H.click("wc-admin-go");
    await until(function () { return F().named("channel_set_admin").length; }, "admin");
    eq([F().named("channel_set_posting")[0].args, F().named("channel_set_public")[0].args, F().named("channel_set_admin")[0].args],
       [{ channel: "c1", posting: "everyone" }, { channel: "c1", public: false }, { channel: "c1", account: CAROL, on: true }], "commands");
    F().fail("channel_set_posting", "Error: security: not allowed: posting rules (channel admins only)");
    p.value = "admins";
    p.dispatchEvent(new Event("change"));
    await until(function () { return txt("wc-err"); }, "refusal");
    eq(txt("wc-err"), "security: not allowed: posting rules (channel admins only)", "refusal in the dialog");
  };

  cases.roles_refusal_alerts = async function () {
    var list = [team("t1", { channels: [chan("c1", "general", { joined: true })] })];
    await boot(function () { return list; }, [channelConv("c1", "t1")], { known: ["t1"] });
    var d1 = "bob@wexa.test tried an unauthorised change: adding carol@wexa.test (only admins may invite)";
    F().emit("wexa://events", [{ kind: "alert", conversation: "t1", detail: d1 }]);
    await until(function () { return noteText(); }, "note");
    eq(noteText(), "⚠ " + d1 + " It was refused (ignored or undone).", "note text");
    await page("t1");
    eq(txt("tp-alert"), "⚠ " + d1 + " It was refused (ignored or undone).", "banner");
    var d2 = "bob@wexa.test tried an unauthorized change: removing alice@wexa.test";
    F().emit("wexa://events", [{ kind: "alert", conversation: "c1", detail: d2 }]);
    await until(function () { return noteText().indexOf("unauthorized") > 0; }, "channel alert");
    await until(function () { return txt("tp-alert").indexOf("unauthorized") > 0; }, "banner follows");
    F().emit("wexa://events", [{ kind: "alert", conversation: "t1", detail: "keys changed for bob@wexa.test" }]);
    await F().settle(10);
    ok(noteText().indexOf("unauthorized") > 0, "other alerts are not refusals");
    F().emit("wexa://events", [{ kind: "alert", conversation: "zz", detail: d1 + " elsewhere" }]);
    await F().settle(10);
    ok(noteText().indexOf("elsewhere") < 0, "outside any workspace: no note");
  };

  cases.roles_banner_from_the_group_alert = async function () {
    var group = conv("t1", { kind: "team", title: "Design", alert: "Keys of bob@wexa.test changed" });
    await boot([team("t1")], [group, conv("d1")], { known: ["t1"] });
    eq(window.convs.map(function (c) { return c.id; }), ["d1"], "the group is not a chat");
    await page("t1");
    eq(txt("tp-alert"), "⚠ Keys of bob@wexa.test changed", "the group's alert");
  };
})();
