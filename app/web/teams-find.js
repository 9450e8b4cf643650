// The find panel: bookmarks bar and dialog, a conversation's files, the views (activity, threads,
// search, later) and the reminder and schedule dialogs with their time presets. Everything comes
// from native commands; titles, links, bodies, names and notes go in as text only.
"use strict";

var remindFor = null; // {conv, id} of the message whose reminder dialog is open
var bmList = [];
var flItems = [];
var vwTab = "activity";
var vwSearchTimer = null;
var bmSeq = 0;
var fdNoteTimer = null;

var VW_TABS = ["activity", "threads", "search", "later"];
var SEARCH_DELAY_MS = 200;
var HOUR_MS = 3600000;
var PREVIEW_CHARS = 160;
var HIT_CHARS = 140;
var LATER_CHARS = 100;
var TITLE_CHARS = 80;

// ---- Neighbours, with their neutral answers while they are absent ---------------------------

function findWsOn() {
  if (typeof window.wsOn === "function") return !!hook("wsOn");
  return typeof window.workspaceOn === "function" && !!workspaceOn();
}

function fdName(c) {
  return typeof window.convName === "function" ? hook("convName", c) : listName(c);
}

function fdIsChannel(c) {
  return typeof window.isChannel === "function" ? !!hook("isChannel", c) : !!c && c.kind === "channel";
}

function fdCanPost(c) {
  return typeof window.canPostIn === "function" ? !!hook("canPostIn", c) : true;
}

function fdPlural(n, one, many) {
  if (typeof window.plural === "function") return hook("plural", n, one, many);
  return n + " " + (n === 1 ? one : many);
}

// The team script's note banner; until it is there, one of the same id and behaviour.
function fdNote(text, action) {
  if (typeof window.teamNote === "function") {
    var box = hook("teamNote", text);
    if (box && action) {
      box.setAttribute("role", "button");
      box.tabIndex = 0;
      box.onclick = function () {
        show(box, false);
        box.onclick = null;
        action();
      };
      box.onkeydown = function (e) {
        if (e.key === "Enter" && box.onclick) box.onclick();
      };
    }
    return box;
  }
  var n = $("team-note");
  if (!n) {
    n = el("div", "banner team-note hidden");
    n.id = "team-note";
    document.body.appendChild(n);
  }
  n.textContent = text;
  n.onclick = null;
  n.onkeydown = null;
  n.removeAttribute("role");
  n.removeAttribute("tabindex");
  if (action) {
    n.setAttribute("role", "button");
    n.tabIndex = 0;
    n.onclick = function () {
      clearTimeout(fdNoteTimer);
      show(n, false);
      action();
    };
    n.onkeydown = function (e) {
      if (e.key === "Enter") n.click();
    };
  }
  show(n, true);
  clearTimeout(fdNoteTimer);
  fdNoteTimer = setTimeout(function () {
    show(n, false);
  }, action ? 30000 : 8000);
}

function cutChars(text, n) {
  var s = String(text || "");
  var head = firstChars(s, n);
  return head.length < s.length ? head + "…" : head;
}

function fdButton(label, cls) {
  var b = el("button", "ghost small" + (cls ? " " + cls : ""), label);
  b.type = "button";
  return b;
}

// ---- Time presets and the time inputs -------------------------------------------------------

// Days move on the local calendar, so a change of summer time keeps 09:00.
function atPresets(now) {
  var d = new Date(now);
  var ahead = (8 - d.getDay()) % 7 || 7;
  var at9 = function (days) {
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, 9, 0, 0, 0).getTime();
  };
  return [["In 20 minutes", now + 1200000], ["In 1 hour", now + HOUR_MS], ["In 3 hours", now + 10800000],
          ["Tomorrow 9:00", at9(1)], ["Monday 9:00", at9(ahead)]];
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

function localInput(ms) {
  var d = new Date(ms);
  return String(d.getFullYear()).padStart(4, "0") + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + "T" +
    pad2(d.getHours()) + ":" + pad2(d.getMinutes());
}

// Local time; seconds are taken when the input carries them. No time for anything else.
function fromLocalInput(text) {
  var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,3})?)?$/.exec(String(text || "").trim());
  if (!m) return null;
  var v = m.slice(1).map(function (x) {
    return Number(x || 0);
  });
  var d = new Date(v[0], v[1] - 1, v[2], v[3], v[4], v[5], 0);
  if (d.getFullYear() !== v[0] || d.getMonth() !== v[1] - 1 || d.getDate() !== v[2] || isNaN(d.getTime())) return null;
  return d.getTime();
}

function presetRow(box, input) {
  var buttons = atPresets(Date.now()).map(function (p) {
    var b = fdButton(p[0], "preset");
    b.addEventListener("click", function () {
      input.value = localInput(p[1]);
      buttons.forEach(function (o) {
        o.classList.toggle("on", o === b);
      });
    });
    return b;
  });
  box.replaceChildren.apply(box, buttons);
  return buttons;
}

function futureAt(input) {
  var at = fromLocalInput(input.value);
  return at !== null && at > Date.now() ? at : null;
}

// A change that was made and sent but not written to this device's disk answers the save's
// "storage: " error. It is done: asking again would make a second record, so the dialog closes and
// the note tells what is missing.
function notSaved(e) {
  var t = errText(e);
  return t.indexOf("storage: ") === 0 ? "Not saved on this device yet: " + t.slice(9) : null;
}

// ---- Reminder dialog ------------------------------------------------------------------------

function remindOpen(m) {
  remindFor = { conv: current, id: m.id };
  $("rm-note").value = "";
  $("rm-err").textContent = "";
  var first = presetRow($("rm-presets"), $("rm-at"))[0];
  $("rm-at").value = localInput(Date.now() + HOUR_MS);
  openDialog($("dlg-remind"));
  first.focus();
}

async function remindGo() {
  var at = futureAt($("rm-at"));
  if (at === null) {
    $("rm-err").textContent = "Pick a time in the future.";
    return;
  }
  var r = remindFor;
  if (!r) return;
  var unsaved = null;
  try {
    await invoke("remind_me", { conversation: r.conv, message: r.id, at: at, note: $("rm-note").value });
  } catch (e) {
    unsaved = notSaved(e);
    if (!unsaved) {
      $("rm-err").textContent = errText(e);
      return;
    }
  }
  closeDialog($("dlg-remind"));
  fdNote(unsaved || "I'll remind you at " + fmtTime(at) + ".");
}

// ---- Schedule button and dialog -------------------------------------------------------------

function schedBtn() {
  var c = current ? convById(current) : null;
  show("sched-btn", !!c && c.active !== false && c.archived !== true && $("msg").value.trim() !== "");
}

function schedOpen() {
  if (!current) return;
  var text = $("msg").value;
  if (!text.trim()) {
    toast("Write the message first, then schedule it.");
    $("msg").focus();
    return;
  }
  $("sc-preview").textContent = cutChars(text, PREVIEW_CHARS);
  $("sch-err").textContent = "";
  var first = presetRow($("sc-presets"), $("sc-at"))[0];
  $("sc-at").value = localInput(Date.now() + HOUR_MS);
  openDialog($("dlg-sched"));
  first.focus();
}

async function schedGo() {
  var at = futureAt($("sc-at"));
  if (at === null) {
    $("sch-err").textContent = "Pick a time in the future.";
    return;
  }
  if (!current) return;
  var unsaved = null;
  try {
    await invoke("schedule_message", { conversation: current, text: $("msg").value, thread: null, at: at });
  } catch (e) {
    unsaved = notSaved(e);
    if (!unsaved) {
      $("sch-err").textContent = errText(e);
      return;
    }
  }
  closeDialog($("dlg-sched"));
  $("msg").value = "";
  hook("autosize");
  schedBtn();
  fdNote(unsaved || "Scheduled for " + fmtTime(at) + ". See it under ⌕ → Later.");
}

// ---- Bookmarks ------------------------------------------------------------------------------

function copyLink(url) {
  var refused = function () {
    window.prompt("Link", url);
  };
  try {
    navigator.clipboard.writeText(url).then(function () {
      fdNote("Link copied: " + url);
    }, refused);
  } catch (e) {
    refused();
  }
}

async function showMessage(id) {
  if (!bubbleOf(id)) await patchMessages();
  flashTo(id);
}

function bookmarkChip(b) {
  var chip = el("span", "bm-chip");
  var link = typeof b.url === "string" && b.url !== "";
  var open = fdButton((link ? "🔗 " : "📄 ") + String(b.title || ""), "bm-open");
  open.title = link ? b.url + " (copies the link: WEXA does not open web pages itself)" : "Show the file";
  open.addEventListener("click", function () {
    if (link) copyLink(b.url);
    else if (b.message) showMessage(b.message);
  });
  var x = fdButton("×", "bm-x");
  x.title = "Remove bookmark";
  x.setAttribute("aria-label", "Remove bookmark " + String(b.title || ""));
  x.addEventListener("click", async function () {
    var conv = current;
    try {
      await invoke("bookmark_remove", { conversation: conv, id: b.id });
    } catch (e) {
      toast(notSaved(e) || errText(e));
    }
    await bookmarksRender(current);
  });
  chip.appendChild(open);
  chip.appendChild(x);
  return chip;
}

async function bookmarksRender(convId) {
  var id = convId || current;
  var seq = ++bmSeq;
  var list;
  try {
    list = id ? await invoke("bookmarks", { conversation: id }) : [];
  } catch (e) {
    list = [];
  }
  // A newer drawing, or another open conversation, wins.
  if (seq !== bmSeq || id !== current) return;
  bmList = Array.isArray(list) ? list : [];
  var live = bmList.filter(function (b) {
    return b && typeof b === "object" && b.on !== false;
  });
  var bar = $("bm-bar");
  var on = findWsOn() && live.length > 0;
  bar.replaceChildren.apply(bar, on ? live.map(bookmarkChip) : []);
  show(bar, on);
}

function bookmarkOpen() {
  closeDialog($("dlg-wsconv"));
  if (!current) return;
  $("bk-title").value = "";
  $("bk-url").value = "";
  $("bk-err").textContent = "";
  openDialog($("dlg-bookmark"));
  $("bk-title").focus();
}

async function bookmarkGo() {
  var title = $("bk-title").value.trim();
  var url = $("bk-url").value.trim();
  if (!title) {
    $("bk-err").textContent = "Give the bookmark a title.";
    return;
  }
  if (!/^https?:\/\/\S+$/i.test(url)) {
    $("bk-err").textContent = "A link starts with https:// (or http://).";
    return;
  }
  var conv = current;
  if (!conv) return;
  try {
    await invoke("bookmark_add", { conversation: conv, title: title, url: url, message: null });
  } catch (e) {
    var unsaved = notSaved(e);
    if (!unsaved) {
      $("bk-err").textContent = errText(e);
      return;
    }
    toast(unsaved);
  }
  closeDialog($("dlg-bookmark"));
  await bookmarksRender(current);
}

async function bookmarkFile(m) {
  var name = m.att && m.att.name ? firstChars(m.att.name, TITLE_CHARS) : "file";
  try {
    await invoke("bookmark_add", { conversation: current, title: name, url: null, message: m.id });
  } catch (e) {
    var unsaved = notSaved(e);
    if (!unsaved) {
      toast("Not bookmarked: " + errText(e));
      return;
    }
    await bookmarksRender(current);
    toast(unsaved);
    return;
  }
  await bookmarksRender(current);
  toast("Bookmarked");
}

// ---- Conversation files ---------------------------------------------------------------------

function flSize(n) {
  n = Number(n) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " MB";
  if (n >= 1024) return Math.round(n / 1024) + " KB";
  return n + " B";
}

// A row chooses on a click or on Enter while it has the focus itself; its buttons only press.
function choosable(li, fn) {
  li.tabIndex = 0;
  li.addEventListener("click", fn);
  li.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && e.target === li) {
      e.preventDefault();
      fn();
    }
  });
}

async function filesOpen() {
  closeDialog($("dlg-wsconv"));
  if (!current) return;
  var id = current;
  var c = convById(id);
  $("fl-where").textContent = c ? fdName(c) : "";
  $("fl-q").value = "";
  var list;
  try {
    list = await invoke("conversation_files", { conversation: id });
  } catch (e) {
    list = [];
  }
  flItems = Array.isArray(list) ? list : [];
  filesRender();
  if (!$("dlg-files").open) openDialog($("dlg-files"));
  $("fl-q").focus();
}

function fileChosen(m) {
  closeDialog($("dlg-files"));
  if (m.thread && findWsOn()) hook("wsThreadOpen", { id: m.thread });
  else showMessage(m.id);
}

function filesRender() {
  var f = $("fl-q").value.trim().toLowerCase();
  var rows = flItems.filter(function (m) {
    return m && m.att && String(m.att.name || "").toLowerCase().indexOf(f) >= 0;
  }).sort(function (a, b) {
    return (Number(b.ts) || 0) - (Number(a.ts) || 0);
  }).map(function (m) {
    var name = m.att.name || "file";
    var li = el("li", "fl-row");
    var text = el("div", "fl-text");
    text.appendChild(el("div", "fl-name", name));
    text.appendChild(el("div", "tiny faint", flSize(m.att.size) + " · " + shortDev(m.from) + " · " + fmtTime(m.ts)));
    li.appendChild(text);
    var save = fdButton("Save…", "row-btn");
    save.setAttribute("aria-label", "Save " + String(m.att.name || ""));
    save.addEventListener("click", function (ev) {
      ev.stopPropagation();
      saveAttachment(current, m, false);
    });
    li.appendChild(save);
    choosable(li, function () {
      fileChosen(m);
    });
    return li;
  });
  if (!rows.length) {
    rows.push(el("li", "empty dim small", f ? "No file matches." : "No files in this conversation yet."));
  }
  $("fl-list").replaceChildren.apply($("fl-list"), rows);
}

// ---- Views ----------------------------------------------------------------------------------

function convLabel(id) {
  var c = convById(id);
  if (!c) return "a conversation you left";
  var name = fdName(c);
  if (name) return name;
  return fdIsChannel(c) ? "#" + (c.title || "") : c.title || "";
}

function viewsOpen(tab) {
  if (tab) vwTab = tab;
  VW_TABS.forEach(function (t) {
    var b = $("vw-t-" + t);
    var on = t === vwTab;
    b.classList.toggle("on", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
    b.tabIndex = on ? 0 : -1;
  });
  show("vw-search-box", vwTab === "search");
  $("vw-scope").disabled = !current;
  var dlg = $("dlg-views");
  if (!dlg.open) openDialog(dlg);
  var drawn = viewsRender();
  if (vwTab === "search") $("vw-q").focus();
  else $("vw-t-" + vwTab).focus();
  show("ws-views-badge", false);
  return drawn;
}

function vwRow(first, second, action, opts) {
  opts = opts || {};
  var li = el("li", "vw-row" + (opts.bold ? " unread" : ""));
  var text = el("div", "vw-text");
  text.appendChild(el("div", "vw-first", first));
  text.appendChild(el("div", "vw-second tiny faint", second));
  li.appendChild(text);
  if (opts.button) {
    var b = fdButton(opts.button[0], "row-btn");
    b.addEventListener("click", function (ev) {
      ev.stopPropagation();
      opts.button[1]();
    });
    li.appendChild(b);
  }
  choosable(li, action);
  return li;
}

async function listOf(cmd, args) {
  try {
    var r = await invoke(cmd, args);
    return Array.isArray(r) ? r : [];
  } catch (e) {
    return [];
  }
}

function byAt(list) {
  return list.filter(function (x) {
    return x && typeof x === "object" && !x.cancelled;
  }).map(function (x, i) {
    return [x, i];
  }).sort(function (a, b) {
    return (Number(a[0].at) || 0) - (Number(b[0].at) || 0) || a[1] - b[1];
  }).map(function (p) {
    return p[0];
  });
}

async function cancelLater(cmd, id) {
  try {
    await invoke(cmd, { id: id });
  } catch (e) {
    toast(notSaved(e) || errText(e));
  }
  await viewsRender();
}

var VW_BUILD = {
  activity: async function () {
    var items = await listOf("activity");
    return [items.map(function (a) {
      var first = a.kind === "reaction" ? a.by + " reacted " + a.emoji : a.by + " mentioned you";
      return vwRow(first, convLabel(a.conversation) + " · " + fmtTime(a.ts) + (a.unread ? " · unread" : ""),
                   function () {
                     goTo(a.conversation, a.message);
                   }, { bold: !!a.unread });
    }), "No mentions or reactions yet."];
  },
  threads: async function () {
    var items = await listOf("my_threads");
    return [items.map(function (th) {
      var n = Number(th.replies) || 0;
      var u = Number(th.unread) || 0;
      var second = convLabel(th.conversation) + " · " + n + " " + (n === 1 ? "reply" : "replies") +
        (u > 0 ? " · " + u + " unread" : "") + " · " + fmtTime(th.last_ts);
      return vwRow(th.preview || "(thread)", second, function () {
        goTo(th.conversation, th.root, th.root);
      }, { bold: u > 0 });
    }), "You are not in any thread yet."];
  },
  search: async function () {
    var text = $("vw-q").value.trim();
    if (Array.from(text).length < 2) return [[], "Type at least two characters."];
    var here = $("vw-scope").value === "here" && current ? current : null;
    var hits = await listOf("search_messages", { query: text, conversation: here });
    return [hits.map(function (h) {
      var m = h.message || {};
      var shown = m.body || (m.att ? m.att.caption || m.att.name || "" : "");
      return vwRow(cutChars(shown, HIT_CHARS),
                   shortDev(m.from) + " in " + convLabel(h.conversation) + " · " + fmtTime(m.ts), function () {
                     goTo(h.conversation, m.id, m.thread || null);
                   });
    }), "Nothing found on this device."];
  },
  later: async function () {
    var both;
    try {
      both = await invoke("later_list");
    } catch (e) {
      both = null;
    }
    if (!Array.isArray(both)) both = [[], []];
    var rows = byAt(Array.isArray(both[0]) ? both[0] : []).map(function (r) {
      var due = r.done || Number(r.at) <= Date.now();
      return vwRow("⏰ " + (r.note || "Reminder"), (due ? "was due" : "at") + " " + fmtTime(r.at) + " · " +
                   convLabel(r.conversation), function () {
                     goTo(r.conversation, r.message);
                   }, r.done ? {} : { button: ["Cancel", function () {
                     cancelLater("reminder_cancel", r.id);
                   }] });
    });
    byAt(Array.isArray(both[1]) ? both[1] : []).forEach(function (s) {
      var state = s.sent ? "sent" : s.error ? "not sent: " + s.error
        : Number(s.at) <= Date.now() ? "due " + fmtTime(s.at) + ", not sent yet" : "sends " + fmtTime(s.at);
      rows.push(vwRow("🕓 " + cutChars(s.text, LATER_CHARS), state + " · " + convLabel(s.conversation), function () {
        goTo(s.conversation);
      }, s.sent ? {} : { button: ["Cancel", function () {
        cancelLater("scheduled_cancel", s.id);
      }] }));
    });
    return [rows, "No reminders or scheduled messages."];
  },
};

async function viewsRender() {
  var tab = vwTab;
  var built = await VW_BUILD[tab]();
  // The tab changed meanwhile: the newer drawing fills the list.
  if (tab !== vwTab) return;
  var rows = built[0].length ? built[0] : [el("li", "empty dim small", built[1])];
  $("vw-list").replaceChildren.apply($("vw-list"), rows);
}

function viewsKey(e) {
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
  e.preventDefault();
  var i = VW_TABS.indexOf(vwTab) + (e.key === "ArrowRight" ? 1 : -1);
  viewsOpen(VW_TABS[(i + VW_TABS.length) % VW_TABS.length]);
}

async function goTo(convId, msgId, root) {
  closeDialog($("dlg-views"));
  if (!convById(convId)) {
    fdNote("That conversation is not on this device any more.");
    return;
  }
  await openConv(convId);
  if (root && findWsOn()) hook("wsThreadOpen", { id: root });
  else if (msgId) await showMessage(msgId);
}

function shortcutAllowed() {
  if (!me || !me.signed_in || $("main").classList.contains("hidden")) return false;
  return Array.prototype.every.call(document.querySelectorAll("dialog[open]"), function (d) {
    return d.id === "dlg-views";
  });
}

// ---- Hooks for the other scripts ------------------------------------------------------------

function findContextItems(m) {
  var c = convById(current);
  if (!current || (m.system !== undefined && m.system !== null) || m.deleted) return [];
  var items = [{ label: "Remind me…", run: function () {
    remindOpen(m);
  } }];
  if (m.att && findWsOn() && c && c.active !== false && c.archived !== true) {
    items.push({ label: "Bookmark this file", run: function () {
      bookmarkFile(m);
    } });
  }
  return items;
}

function findDecorateChat(c) {
  show("ws-files", findWsOn());
  bookmarksRender(c && c.id ? c.id : current);
  schedBtn();
}

function findOnEvents(batch) {
  var later = false;
  (batch || []).forEach(function (e) {
    if (!e || typeof e !== "object") return;
    if (e.kind === "reminder") {
      var c = convById(e.conversation);
      fdNote("⏰ Reminder" + (c ? " in " + fdName(c) : "") + ". Click to open.", function () {
        goTo(e.conversation, e.message);
      });
      show("ws-views-badge", true);
    }
    if (e.kind === "bookmarks" && e.conversation === current) bookmarksRender(current);
    if (e.kind === "later" || e.kind === "reminder") later = true;
  });
  if (later && $("dlg-views").open && vwTab === "later") return viewsRender();
}

// ---- Wiring ---------------------------------------------------------------------------------

$("rm-go").addEventListener("click", remindGo);
$("rm-cancel").addEventListener("click", function () {
  closeDialog($("dlg-remind"));
});
$("sched-btn").addEventListener("click", schedOpen);
$("sch-go").addEventListener("click", schedGo);
$("sch-cancel").addEventListener("click", function () {
  closeDialog($("dlg-sched"));
});
$("msg").addEventListener("input", schedBtn);
$("cv-bookmark").addEventListener("click", bookmarkOpen);
$("bk-go").addEventListener("click", bookmarkGo);
$("bk-cancel").addEventListener("click", function () {
  closeDialog($("dlg-bookmark"));
});
$("cv-files").addEventListener("click", filesOpen);
$("ws-files").addEventListener("click", filesOpen);
$("fl-q").addEventListener("input", filesRender);
$("fl-close").addEventListener("click", function () {
  closeDialog($("dlg-files"));
});
$("ws-views").addEventListener("click", function () {
  viewsOpen();
});
VW_TABS.forEach(function (t) {
  var b = $("vw-t-" + t);
  b.addEventListener("click", function () {
    viewsOpen(t);
  });
  b.addEventListener("keydown", viewsKey);
});
$("vw-q").addEventListener("input", function () {
  clearTimeout(vwSearchTimer);
  vwSearchTimer = setTimeout(function () {
    vwSearchTimer = null;
    viewsRender();
  }, SEARCH_DELAY_MS);
});
$("vw-scope").addEventListener("change", function () {
  viewsRender();
});
$("vw-close").addEventListener("click", function () {
  closeDialog($("dlg-views"));
});
document.addEventListener("keydown", function (e) {
  if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || (e.key !== "F" && e.key !== "f")) return;
  if (!shortcutAllowed()) return;
  e.preventDefault();
  viewsOpen("search");
});
// The composer's update function comes from a later script: wrap it once all are loaded, so that
// the schedule button follows every run of it, the clearing after a send included.
document.addEventListener("DOMContentLoaded", function () {
  var inner = window.updateComposer;
  window.updateComposer = function () {
    var r = typeof inner === "function" ? inner.apply(null, arguments) : undefined;
    schedBtn();
    return r;
  };
});
