// The task console: one system's task tree as a foldable list beside the selected task's thread,
// driven by the keyboard. What the operator types is an ordinary text in the system's
// conversation; the tree comes only from the native side. Titles, hosts, owners and `last` come
// from the system: they go in as text only.
"use strict";

var CS_GLYPH = { pending: "○", running: "◐", blocked: "⊘", done: "✓", failed: "✗", cancelled: "–", unknown: "?" };
var CS_STATUS_TEXT = { pending: "waiting", running: "running", blocked: "blocked", done: "done", failed: "failed",
                       cancelled: "cancelled", unknown: "unknown" };
var CS_TITLE_CUT = 40;
var CS_AGES_MS = 30000;
var CS_PANE_DELAY_MS = 150;

var cs = { conv: null, tree: null, sel: null, open: null, folded: new Set(), rows: [] };
var csSeq = 0;
var csPaneTimer = null;
var csPickSel = 0;
var csPickItems = [];

function csShown() {
  return !$("console").classList.contains("hidden");
}

function csGlyph(status) {
  return Object.prototype.hasOwnProperty.call(CS_GLYPH, status) ? CS_GLYPH[status] : "?";
}

function csWord(status) {
  return Object.prototype.hasOwnProperty.call(CS_STATUS_TEXT, status) ? CS_STATUS_TEXT[status] : String(status);
}

function csAge(ms) {
  if (!ms) return "";
  var s = Math.max(0, Math.round((Date.now() - Number(ms)) / 1000));
  if (s < 60) return "now";
  if (s < 3600) return Math.floor(s / 60) + "m";
  if (s < 86400) return Math.floor(s / 3600) + "h";
  return Math.floor(s / 86400) + "d";
}

// "updated 4m ago", and "updated now" for a fresh one.
function csUpdated(ms) {
  var a = csAge(ms);
  return a === "now" ? "updated now" : "updated " + a + " ago";
}

function csTasks() {
  return cs.tree && Array.isArray(cs.tree.tasks) ? cs.tree.tasks : [];
}

function csTask(id) {
  var list = csTasks();
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return null;
}

function csRowsOf(tasks) {
  var ids = {};
  tasks.forEach(function (t) {
    ids[t.id] = true;
  });
  var kids = { "": [] };
  tasks.forEach(function (t) {
    var p = t.parent && t.parent !== t.id && ids[t.parent] ? t.parent : "";
    (kids[p] = kids[p] || []).push(t);
  });
  var rows = [];
  var seen = {};
  (function walk(list, depth) {
    list.forEach(function (t) {
      if (seen[t.id]) return;
      seen[t.id] = true;
      var ch = kids[t.id] || [];
      var counted = ch.filter(function (k) {
        return k.status !== "cancelled";
      });
      var done = counted.filter(function (k) {
        return k.status === "done";
      }).length;
      rows.push({ task: t, depth: depth, kids: ch.length > 0, progress: ch.length ? done + "/" + counted.length : "" });
      if (ch.length && !cs.folded.has(t.id)) walk(ch, depth + 1);
    });
  })(kids[""], 0);
  return rows;
}

function csConvTitle(c) {
  if (!c) return "Console";
  var name = c.title || (c.members || []).join(", ");
  return (isChannel(c) ? "#" : "") + name;
}

function csRender() {
  var c = convById(cs.conv);
  $("cs-title").textContent = csConvTitle(c);
  var tasks = csTasks();
  if (cs.tree) {
    var counts = [];
    var by = {};
    tasks.forEach(function (t) {
      if (!(t.status in by)) {
        by[t.status] = 0;
        counts.push(t.status);
      }
      by[t.status]++;
    });
    var sub = (cs.tree.host || "system") + " · " + tasks.length + " " + (tasks.length === 1 ? "task" : "tasks");
    if (tasks.length) sub += " · " + counts.map(function (s) {
      return by[s] + " " + csWord(s);
    }).join(" · ");
    $("cs-sub").textContent = sub + " · " + csUpdated(cs.tree.ts);
  } else {
    $("cs-sub").textContent = "No task list from this system yet.";
  }
  cs.rows = csRowsOf(tasks);
  if (cs.sel && !cs.rows.some(function (r) {
    return r.task.id === cs.sel;
  })) cs.sel = null;
  var items = cs.rows.map(csRowEl);
  $("cs-list").replaceChildren.apply($("cs-list"), items);
  show("cs-empty", !cs.rows.length);
  $("cs-empty").textContent = cs.tree ? "No tasks right now." : "This system has not published a task list yet.";
  var selEl = $("cs-list").querySelector("li.sel");
  if (selEl) selEl.scrollIntoView({ block: "nearest" });
  var t = csTask(cs.sel);
  var cut = t ? "\"" + firstChars(t.title, CS_TITLE_CUT) + "\"" : "";
  $("cs-cmd").placeholder = !t ? "Message the system, or /new <task>, /tasks"
    : t.thread ? "Reply to " + cut + " · /sub <task> · /close" : "Ask about " + cut + " · /new <task>";
}

function csRowEl(r) {
  var t = r.task;
  var li = el("li", "cs-row st-" + t.status);
  li.dataset.id = t.id;
  if (t.id === cs.sel) li.classList.add("sel");
  if (t.id === cs.open) li.classList.add("open");
  li.setAttribute("role", "treeitem");
  li.setAttribute("aria-level", String(r.depth + 1));
  li.setAttribute("aria-selected", t.id === cs.sel ? "true" : "false");
  if (r.kids) li.setAttribute("aria-expanded", cs.folded.has(t.id) ? "false" : "true");
  var pad = "  ".repeat(r.depth);
  var line = el("div", "cs-line");
  line.appendChild(document.createTextNode(pad));
  var fold = el("span", "cs-fold", r.kids ? (cs.folded.has(t.id) ? "▸" : "▾") : " ");
  if (r.kids) {
    fold.addEventListener("click", function (ev) {
      ev.stopPropagation();
      csFold(t.id, !cs.folded.has(t.id));
    });
  }
  line.appendChild(fold);
  line.appendChild(el("span", "cs-glyph", csGlyph(t.status)));
  line.appendChild(el("span", "cs-ttl", t.title));
  if (r.kids) line.appendChild(el("span", "cs-prog", r.progress));
  if (t.thread) line.appendChild(el("span", "cs-th", "⤷"));
  li.appendChild(line);
  var second = [t.host, t.owner, csAge(t.updated || t.created)].filter(function (x) {
    return x;
  }).join(" · ");
  var two = el("div", "cs-line2", pad + "  " + second);
  if (t.last) {
    two.appendChild(document.createTextNode("  "));
    two.appendChild(el("span", "dim", t.last));
  }
  li.appendChild(two);
  li.title = t.title + "\n" + csWord(t.status) + (t.last ? "\n" + t.last : "");
  li.addEventListener("click", function () {
    cs.sel = t.id;
    csPaneOpen();
  });
  return li;
}

function csFold(id, on) {
  if (on) cs.folded.add(id);
  else cs.folded.delete(id);
  csRender();
}

async function csLoad() {
  var conv = cs.conv;
  var tree = null;
  try {
    tree = await invoke("task_tree", { conversation: conv });
  } catch (e) {
    tree = null;
    csHint("Could not read the task list: " + errText(e));
  }
  if (conv !== cs.conv) return;
  cs.tree = tree && typeof tree === "object" ? tree : null;
  csRender();
  if (cs.open) await csPaneRender();
}

function csHint(text) {
  $("cs-hint").textContent = text || "";
  show("cs-hint", !!text);
}

async function csOpen(conversation) {
  if (!conversation) return csPick();
  if (current !== conversation) await openConv(conversation);
  if (conversation !== cs.conv) {
    cs.conv = conversation;
    cs.tree = null;
    cs.sel = null;
    cs.open = null;
    cs.folded = new Set();
  }
  show("console", true);
  csHint("");
  await csLoad();
  if (!isAndroid) {
    if (!cs.sel && cs.rows.length) {
      cs.sel = cs.rows[0].task.id;
      csRender();
    }
    $("cs-list").focus();
  }
}

function csClose() {
  csPaneClose();
  show("console", false);
}

function csPaneOpen() {
  cs.open = cs.sel;
  $("console").classList.add("paneopen");
  csRender();
  csPaneRender();
  if (!isAndroid) $("cs-cmd").focus();
}

function csPaneClose() {
  cs.open = null;
  $("console").classList.remove("paneopen");
  if (csShown()) {
    csRender();
    if (!isAndroid) $("cs-list").focus();
  }
}

async function csPaneRender() {
  var seq = ++csSeq;
  var t = csTask(cs.open);
  var ul = $("cs-msgs");
  if (!t) {
    $("cs-ptitle").textContent = "No task selected";
    $("cs-pmeta").textContent = "";
    ul.replaceChildren(el("li", "msg sys", "Select a task on the left (↑/↓, Enter)."));
    return;
  }
  $("cs-ptitle").textContent = csGlyph(t.status) + " " + t.title;
  $("cs-pmeta").textContent = [csWord(t.status), t.host, t.owner, t.updated ? csUpdated(t.updated) : ""].filter(function (x) {
    return x;
  }).join(" · ");
  var conv = cs.conv;
  var head = [];
  var list = [];
  var root = null;
  if (t.thread) {
    root = t.thread;
    try {
      list = (await invoke("thread_messages", { conversation: conv, root: t.thread })) || [];
    } catch (e) {
      list = [];
    }
    if (!Array.isArray(list)) list = [];
    if (!list.some(function (m) {
      return m && m.id === t.thread;
    })) head.push(el("li", "msg sys", "The first message of this task's thread is not on this device."));
  } else {
    head.push(csDetails(t));
    var all = [];
    try {
      all = (await invoke("messages", { conversation: conv })) || [];
    } catch (e) {
      all = [];
    }
    if (!Array.isArray(all)) all = [];
    var mark = "/re " + t.id + " ";
    var roots = {};
    all.forEach(function (m) {
      if (m && !m.thread && String(m.body || "").indexOf(mark) === 0) roots[m.id] = true;
    });
    list = all.filter(function (m) {
      return m && (roots[m.id] || (m.thread && roots[m.thread]));
    });
  }
  if (seq !== csSeq) return;
  var rows = head.slice();
  wsRenderingThread = true;
  try {
    list.forEach(function (m) {
      if (!m || typeof m !== "object") return;
      var li = renderMessage(m);
      if (root && m.id === root) li.classList.add("root");
      rows.push(li);
    });
  } finally {
    wsRenderingThread = false;
  }
  if (!list.length) rows.push(el("li", "msg sys", "Nothing in this thread yet."));
  ul.replaceChildren.apply(ul, rows);
  ul.scrollTop = ul.scrollHeight;
}

function csDetails(t) {
  var li = el("li", "msg cs-details");
  var dl = el("dl", "kv");
  var parent = t.parent ? csTask(t.parent) : null;
  [["Task", t.id], ["Status", csWord(t.status)], ["Kind", t.kind], ["Host", t.host], ["Owner", t.owner],
   ["Started", t.created ? fmtTime(t.created) : ""], ["Updated", t.updated ? fmtTime(t.updated) : ""], ["Last", t.last],
   ["Part of", parent && parent.id !== t.id ? parent.title : ""]].forEach(function (kv) {
    if (!kv[1]) return;
    dl.appendChild(el("dt", null, kv[0]));
    dl.appendChild(el("dd", null, kv[1]));
  });
  li.appendChild(dl);
  li.appendChild(el("p", "small dim", "This task has no thread in the channel. What you type below is sent as a question about it (/re), and the answer appears here."));
  return li;
}

// Where a line of the command line goes: {text, thread} or {error}.
function csRoute(raw, t) {
  var text = String(raw || "").trim();
  if (!text) return { error: "Type a command or a message." };
  var word = text.charAt(0) === "/" ? text.slice(1).split(/\s/)[0].toLowerCase() : null;
  var inThread = t && t.thread ? t.thread : null;
  if (word === "tasks") return { text: "/tasks", thread: null };
  if (word === "new") {
    if (!text.slice(4).trim()) return { error: "Say what you want done after /new." };
    return { text: raw, thread: inThread };
  }
  if (word === "sub" || word === "close") {
    if (word === "sub" && !text.slice(4).trim()) return { error: "Say what the sub-task is after /sub." };
    if (!t) return { error: "Select the task first: /" + word + " works on the selected task." };
    if (!t.thread) {
      return { error: "\"" + t.title + "\" has no thread in this channel, so /" + word +
                      " cannot reach it. Select a task that has one (shown with ⤷)." };
    }
    return { text: raw, thread: t.thread };
  }
  if (word !== null) return { text: raw, thread: null };
  if (inThread) return { text: raw, thread: inThread };
  if (t) return { text: "/re " + t.id + " " + raw, thread: null };
  return { text: raw, thread: null };
}

async function csSubmit(ev) {
  if (ev) ev.preventDefault();
  var box = $("cs-cmd");
  var t = csTask(cs.sel);
  var r = csRoute(box.value, t);
  csHint(r.error || "");
  if (r.error) return;
  var c = convById(cs.conv);
  if (!c || c.active === false || c.archived === true) {
    csHint("This channel is read-only right now.");
    return;
  }
  var send = $("cs-send");
  if (send.disabled) return;
  send.disabled = true;
  try {
    await invoke("send_rich", { conversation: cs.conv, text: r.text, replyTo: r.thread, thread: r.thread, mentions: [] });
    box.value = "";
    if (t && (r.thread || r.text.indexOf("/re " + t.id + " ") === 0)) {
      if (cs.open === t.id) await csPaneRender();
      else csPaneOpen();
    }
    patchMessages();
  } catch (e) {
    var text = errText(e);
    if (text.indexOf("queued") === 0) {
      box.value = "";
      csHint("Offline: it is sent as soon as the connection is back.");
    } else {
      csHint("Not sent: " + text);
    }
  } finally {
    send.disabled = false;
  }
}

function csDecorateChat(c) {
  show("btn-console", !!c && Number(c.tree_ts) > 0);
}

// ---- System picker ----

function csPick() {
  $("cp-q").value = "";
  csPickSel = 0;
  csPickDraw();
  var dlg = $("dlg-console");
  if (!dlg.open) dlg.showModal();
  $("cp-q").focus();
}

function csPickDraw() {
  var q = $("cp-q").value.trim().toLowerCase().replace(/^#/, "");
  csPickItems = convs.filter(function (c) {
    if (!(Number(c.tree_ts) > 0)) return false;
    if (!q) return true;
    return String(c.title || "").toLowerCase().indexOf(q) >= 0 || (c.members || []).some(function (a) {
      return a.toLowerCase().indexOf(q) >= 0;
    });
  });
  if (csPickSel >= csPickItems.length) csPickSel = 0;
  var rows = csPickItems.map(function (c, i) {
    var li = el("li", "sw-row" + (i === csPickSel ? " sel" : ""));
    li.dataset.id = c.id;
    li.setAttribute("role", "option");
    li.appendChild(el("span", "sw-mark", ">_"));
    li.appendChild(el("span", "sw-name", csConvTitle(c)));
    li.appendChild(el("span", "tiny dim", " " + csUpdated(c.tree_ts)));
    li.addEventListener("click", function () {
      csPickGo(c.id);
    });
    return li;
  });
  if (!rows.length) rows.push(el("li", "dim small", "No system has sent a task list yet. Systems like pelnori-ops publish one in their channel."));
  $("cp-list").replaceChildren.apply($("cp-list"), rows);
}

function csPickGo(id) {
  closeDialog($("dlg-console"));
  csOpen(id);
}

// ---- Keys ----

function csMove(delta, to) {
  if (!cs.rows.length) return;
  var i = cs.rows.findIndex(function (r) {
    return r.task.id === cs.sel;
  });
  if (to !== undefined) i = to < 0 ? cs.rows.length - 1 : to;
  else if (i < 0) i = 0;
  else i = Math.max(0, Math.min(cs.rows.length - 1, i + delta));
  cs.sel = cs.rows[i].task.id;
  csRender();
}

function csKey(e) {
  if (!csShown() || document.querySelector("dialog[open]")) return;
  var k = e.key;
  var handled = true;
  var cmd = $("cs-cmd");
  var inField = e.target && e.target.closest && e.target.closest("input, textarea, select, [contenteditable]");
  if ((e.ctrlKey || e.metaKey) && !e.altKey && String(k).toLowerCase() === "k") {
    csPick();
  } else if (k === "Escape") {
    if (e.target === cmd && cmd.value) cmd.value = "";
    else if (e.target === cmd) $("cs-list").focus();
    else if (cs.open) csPaneClose();
    else if (cs.sel) {
      cs.sel = null;
      csRender();
    } else csClose();
  } else if (inField || e.ctrlKey || e.metaKey || e.altKey) {
    handled = false;
  } else {
    var row = cs.rows.find(function (r) {
      return r.task.id === cs.sel;
    });
    if (k === "ArrowDown" || k === "j") csMove(1);
    else if (k === "ArrowUp" || k === "k") csMove(-1);
    else if (k === "Home" || k === "g") csMove(0, 0);
    else if (k === "End" || k === "G") csMove(0, -1);
    else if (k === "ArrowLeft" || k === "h") {
      if (row && row.kids && !cs.folded.has(row.task.id)) csFold(row.task.id, true);
      else if (row && row.task.parent && csTask(row.task.parent) && row.task.parent !== row.task.id) {
        cs.sel = row.task.parent;
        csRender();
      }
    } else if (k === "ArrowRight" || k === "l") {
      if (row && cs.folded.has(row.task.id)) csFold(row.task.id, false);
      else if (row && row.kids) csMove(1);
    } else if (k === "Enter") {
      if (cs.sel) csPaneOpen();
    } else if (k === "/") {
      cmd.focus();
      cmd.value = "/";
    } else if (k === "r") {
      csLoad();
    } else handled = false;
  }
  if (handled) {
    e.preventDefault();
    e.stopImmediatePropagation();
  }
}

document.addEventListener("keydown", csKey, true);

// ---- Live updates ----

async function csOnEvents(batch) {
  var reload = false;
  var pane = false;
  (batch || []).forEach(function (e) {
    if (!e || typeof e !== "object") return;
    if (e.kind === "task_tree") {
      var c = convById(e.conversation);
      if (c && e.conversation === current) {
        if (!(Number(c.tree_ts) > 0)) c.tree_ts = Date.now();
        csDecorateChat(c);
      }
      if (e.conversation === cs.conv) reload = true;
    }
    if ((e.kind === "message" || e.kind === "answer") && e.conversation === cs.conv) pane = true;
  });
  if (!csShown()) return;
  if (reload) {
    await csLoad();
  } else if (pane && cs.open) {
    clearTimeout(csPaneTimer);
    csPaneTimer = setTimeout(csPaneRender, CS_PANE_DELAY_MS);
  }
}

if (window.__WEXA__ && window.__WEXA__.event) window.__WEXA__.event.listen("wexa://events", function (ev) {
  csOnEvents(ev && ev.payload);
});

setInterval(function () {
  if (csShown() && document.visibilityState === "visible") csRender();
}, CS_AGES_MS);

$("cs-form").addEventListener("submit", csSubmit);
$("cs-back").addEventListener("click", csClose);
$("cs-pback").addEventListener("click", csPaneClose);
$("cs-refresh").addEventListener("click", function () {
  csLoad();
});
$("btn-console").addEventListener("click", function () {
  if (current) csOpen(current);
});
$("cp-q").addEventListener("input", function () {
  csPickSel = 0;
  csPickDraw();
});
$("cp-q").addEventListener("keydown", function (e) {
  var n = csPickItems.length;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (n) csPickSel = (csPickSel + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
    csPickDraw();
  } else if (e.key === "Enter") {
    e.preventDefault();
    if (n) csPickGo(csPickItems[csPickSel].id);
  }
});
$("cp-close").addEventListener("click", function () {
  closeDialog($("dlg-console"));
});
$("me-console").addEventListener("click", function () {
  closeDialog($("dlg-me"));
  csPick();
});
