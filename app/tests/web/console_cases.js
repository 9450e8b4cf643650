// Page cases of the task console: the tree, routing of the command line, keys, the picker and
// live updates, against the fake command channel.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, conv = H.conv, msg = H.msg, txt = H.txt;
  var ALICE = "alice@wexa.test", BOT = "pelnori@wexa.test";
  var NOW = 1700000000000;
  var EVIL = "<img src=x onerror=window.__hit=1>";

  function task(id, status, extra) {
    return Object.assign({ id: id, title: "Task " + id, status: status, created: NOW - 60000, updated: 0 }, extra || {});
  }
  function tree(tasks, extra) {
    return Object.assign({ ts: NOW, host: "ops-1", from: BOT + "/bot", tasks: tasks }, extra || {});
  }
  async function boot(t, cextra) {
    F().setWall(NOW);
    var c = conv("ops", Object.assign({ kind: "channel", title: "ops", members: [ALICE, BOT], tree_ts: NOW }, cextra || {}));
    F().on("task_tree", function () { return typeof t === "function" ? t() : t; });
    F().on("thread_messages", []);
    await H.signedIn([c, conv("d1")]);
    await window.openConv("ops");
    await F().settle(3);
    return c;
  }
  async function consoleOn() {
    await window.csOpen("ops");
    await F().settle(5);
  }
  function rows() {
    return qa("#cs-list li").map(function (li) { return li.querySelector(".cs-line").textContent; });
  }
  function cmd(text) {
    var box = document.getElementById("cs-cmd");
    box.value = text;
    document.getElementById("cs-form").requestSubmit();
  }
  function hint() { return H.visible("cs-hint") ? txt("cs-hint") : ""; }
  function sent() { return F().named("send_rich").map(function (c) { return [c.args.text, c.args.thread]; }); }
  function key(k, target) { H.key(target || document.getElementById("cs-list"), k); }

  cases.console_tree_glyphs_and_ages = async function () {
    var tasks = [task("a", "running", { updated: NOW - 4 * 60000, host: "h1", owner: "me", last: "step " + EVIL }),
                 task("a1", "done", { parent: "a" }), task("a2", "cancelled", { parent: "a" }),
                 task("a3", "pending", { parent: "a", thread: "th1" }),
                 task("b", "blocked", { parent: "b", created: NOW - 3 * 3600000 }),
                 task("c", "failed", { parent: "missing", created: NOW - 2 * 86400000 }),
                 task("d", "cancelled"), task("e", "unknown"), task("f", "weird"),
                 task("g", "done"), task("g1", "cancelled", { parent: "g" }), task("g2", "cancelled", { parent: "g" })];
    await boot(tree(tasks));
    await consoleOn();
    var lines = rows();
    eq(lines, ["▾◐Task a1/2", "   ✓Task a1", "   –Task a2", "   ○Task a3⤷", " ⊘Task b", " ✗Task c", " –Task d",
               " ?Task e", " ?Task f", "▾✓Task g0/0", "   –Task g1", "   –Task g2"],
       "glyphs, progress over counted children, thread marker");
    ok(lines.indexOf(" ⊘Task b") > 0 && lines.indexOf(" ✗Task c") > 0, "self and missing parents are roots");
    ok(lines.indexOf(" ?Task f") > 0 && lines.indexOf(" ?Task e") > 0, "unknown statuses");
    ok(lines.indexOf("▾✓Task g0/0") > 0, "all children cancelled: 0/0");
    var second = qa("#cs-list li .cs-line2").map(function (l) { return l.textContent; });
    eq(second[0], "  h1 · me · 4m  step " + EVIL, "second line, last as text");
    ok(second.some(function (s) { return / 3h$/.test(s); }) && second.some(function (s) { return / 2d$/.test(s); }), "ages");
    ok(/^ops-1 · 12 tasks · 1 running · 2 done · 4 cancelled · 1 waiting · 1 blocked · 1 failed · 1 unknown · 1 weird · updated now$/
       .test(txt("cs-sub")), "subtitle: " + txt("cs-sub"));
    eq(txt("cs-title"), "#ops", "title");
    ok(!q("#console img") && !window.__hit, "nothing ran");
  };

  cases.console_subtitle_and_empty = async function () {
    var t = tree([task("a", "done")], { ts: NOW - 5 * 60000 });
    await boot(function () { return t; });
    await consoleOn();
    eq(txt("cs-sub"), "ops-1 · 1 task · 1 done · updated 5m ago", "one task");
    t = tree([], { host: "" });
    await window.csLoad();
    eq(txt("cs-sub"), "system · 0 tasks · updated now", "fresh: updated now");
    eq(txt("cs-empty"), "No tasks right now.", "empty tree");
    t = null;
    await window.csLoad();
    eq([txt("cs-sub"), txt("cs-empty")], ["No task list from this system yet.", "This system has not published a task list yet."],
       "tree_ts without a stored tree");
    F().fail("task_tree", "storage: unreadable");
    await window.csLoad();
    eq(hint(), "Could not read the task list: storage: unreadable", "failed read");
  };

  cases.console_routing = async function () {
    var tasks = [task("a", "running", { thread: "th1" }), task("b", "pending")];
    await boot(tree(tasks));
    await consoleOn();
    F().on("send_rich", function (a) { return msg("s", a.text, { mine: true }); });
    var table = [
      [null, "", "Type a command or a message."], [null, "/new", "Say what you want done after /new."],
      [null, "/sub", "Say what the sub-task is after /sub."],
      [null, "/close", "Select the task first: /close works on the selected task."],
      ["b", "/close now", "\"Task b\" has no thread in this channel, so /close cannot reach it. Select a task that has one (shown with ⤷)."],
    ];
    for (var i = 0; i < table.length; i++) {
      window.cs.sel = table[i][0];
      cmd(table[i][1]);
      await F().settle(2);
      eq(hint(), table[i][2], "error for " + JSON.stringify(table[i][1]));
    }
    eq(sent(), [], "no errors sent");
    var go = [[null, "/TASKS anything", ["/tasks", null]], [null, "hello", ["hello", null]],
              ["b", "why?", ["/re b why?", null]], ["a", "ok", ["ok", "th1"]], ["a", "/sub more", ["/sub more", "th1"]],
              ["b", "/status", ["/status", null]], ["b", "/new thing", ["/new thing", null]]];
    for (var j = 0; j < go.length; j++) {
      window.cs.sel = go[j][0];
      cmd(go[j][1]);
      await until(function () { return sent().length === j + 1 && !document.getElementById("cs-send").disabled; },
                  "sent " + go[j][1]);
      eq(sent()[j], go[j][2], "route of " + go[j][1]);
    }
    eq(F().named("send_rich")[0].args, { conversation: "ops", text: "/tasks", replyTo: null, thread: null, mentions: [] }, "args");
    F().fail("send_rich", "queued: offline");
    cmd("later");
    await until(function () { return hint(); }, "queued");
    eq([hint(), document.getElementById("cs-cmd").value], ["Offline: it is sent as soon as the connection is back.", ""], "queued");
    F().fail("send_rich", "not a member");
    cmd("keep me");
    await until(function () { return hint(); }, "failed");
    eq([hint(), document.getElementById("cs-cmd").value], ["Not sent: not a member", "keep me"], "kept");
    var c = window.convById("ops");
    c.archived = true;
    var n = F().named("send_rich").length;
    cmd("x");
    await F().settle(2);
    eq([hint(), F().named("send_rich").length], ["This channel is read-only right now.", n], "archived: nothing sent");
  };

  cases.console_keys_and_folding = async function () {
    var tasks = [task("a", "running"), task("a1", "done", { parent: "a" }), task("b", "pending")];
    await boot(tree(tasks));
    await consoleOn();
    eq(window.cs.sel, "a", "first row selected on the desktop");
    key("j");
    eq(window.cs.sel, "a1", "j");
    key("ArrowLeft");
    eq(window.cs.sel, "a", "left from a child: its parent");
    key("ArrowDown");
    window.csFold("a", true);
    eq([window.cs.sel, rows()], [null, ["▸◐Task a1/1", " ○Task b"]], "folding over the selection clears it");
    key("g");
    key("ArrowRight");
    eq(rows().length, 3, "right unfolds");
    key("End");
    eq(window.cs.sel, "b", "End");
    key("Enter");
    await F().settle(3);
    ok(document.getElementById("console").classList.contains("paneopen"), "pane open");
    var box = document.getElementById("cs-cmd");
    box.value = "typed";
    key("Escape", box);
    eq(box.value, "", "1: clears the line");
    key("Escape", box);
    eq(document.activeElement.id, "cs-list", "2: leaves the line");
    key("Escape");
    ok(!document.getElementById("console").classList.contains("paneopen"), "3: pane closed");
    key("Escape");
    eq(window.cs.sel, null, "4: selection cleared");
    key("Escape");
    ok(!H.visible("console"), "5: closed");
  };

  cases.console_button_picker_and_events = async function () {
    F().setWall(NOW);
    var list = [conv("ops", { kind: "channel", title: "ops", members: [ALICE, BOT], tree_ts: 0 }),
                conv("sys2", { title: "Bot two", members: [ALICE, BOT], tree_ts: 0 })];
    F().on("task_tree", null);
    await H.signedIn(list);
    await window.openConv("ops");
    await F().settle(3);
    ok(!H.visible("btn-console"), "no button without a tree");
    window.csPick();
    eq(txt("cp-list"), "No system has sent a task list yet. Systems like pelnori-ops publish one in their channel.", "empty picker");
    window.closeDialog(document.getElementById("dlg-console"));
    F().emit("wexa://events", [{ kind: "task_tree", conversation: "ops" }]);
    await F().settle(5);
    ok(H.visible("btn-console"), "shown at once on the first tree event");
    var b = document.getElementById("btn-console");
    eq([b.textContent, b.title, b.getAttribute("aria-label")], [">_", "Console: every task of this system", "Console"], "button");
    list[1].tree_ts = NOW - 120000;
    window.csPick();
    eq(qa("#cp-list li").map(function (li) { return li.textContent; }),
       [">_#ops updated now", ">_Bot two updated 2m ago"], "picker items");
    var qbox = document.getElementById("cp-q");
    qbox.value = "#PELNORI";
    qbox.dispatchEvent(new Event("input"));
    eq(qa("#cp-list li").length, 2, "member accounts match too");
    qbox.value = "two";
    qbox.dispatchEvent(new Event("input"));
    H.key(qbox, "Enter");
    await until(function () { return H.visible("console") && window.cs.conv === "sys2"; }, "opened from the picker");
    eq(window.current, "sys2", "chat follows");
  };
})();
