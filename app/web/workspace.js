// Workspace mode, conversation-settings part: this account's preferences of a conversation and
// the settings dialog (shared name, topic, archiving; starred, archived, sidebar section; members).
"use strict";

var wcConv = null;

var PREF_DEFAULTS = { hidden: false, starred: false, section: null, notify: null, mute_until: null, people: {},
                      updated: 0 };

// Sends this account's preferences of the conversation whole, the patch applied, then keeps them.
async function wsConvSave(c, patch) {
  var prefs = Object.assign({}, PREF_DEFAULTS, c.prefs || {}, patch, { updated: Date.now() });
  await invoke("conv_set_prefs", { conversation: c.id, prefs: prefs });
  c.prefs = prefs;
  return prefs;
}

function wcName(c) {
  if (c.kind === "channel") return "#" + (c.title || "channel");
  return listName(c);
}

function wsConvOpen(members, refresh) {
  var dlg = $("dlg-wsconv");
  if (refresh && !dlg.open) return;
  var c = convById(current);
  if (!c) return;
  wcConv = c.id;
  var locked = c.archived === true || c.active === false;
  $("wc-head").textContent = wcName(c);
  if (!refresh) {
    $("wc-err").textContent = "";
    $("wc-add").value = "";
  }
  $("wc-name").value = c.title || "";
  $("wc-topic").value = c.topic || "";
  $("wc-name").disabled = locked;
  $("wc-rename").disabled = locked;
  $("wc-topic").disabled = locked;
  $("wc-topic-go").disabled = locked;
  $("wc-add").disabled = locked;
  $("wc-add-go").disabled = locked;
  $("wc-archive").textContent = c.archived ? "Unarchive" : "Archive";
  $("wc-archive").disabled = c.active === false;
  $("wc-archive-hint").textContent = c.archived
    ? "Archived: read-only for everyone (no renaming either) until unarchived."
    : "Archiving makes it read-only for everyone.";
  var prefs = c.prefs || {};
  $("wc-star").checked = !!prefs.starred;
  $("wc-hidden").checked = !!prefs.hidden;
  var sel = $("wc-section");
  var auto = typeof window.systemOf === "function" && hook("systemOf", c) ? "Automatic (Systems)"
    : c.kind === "channel" ? "Automatic (Channels)" : "Automatic (Direct messages)";
  var sections = window.ws && Array.isArray(window.ws.sections) ? window.ws.sections : [];
  var opts = [el("option", null, auto)];
  opts[0].value = "";
  sections.forEach(function (s) {
    var o = el("option", null, s);
    o.value = s;
    opts.push(o);
  });
  sel.replaceChildren.apply(sel, opts);
  sel.value = prefs.section && sections.indexOf(prefs.section) >= 0 ? prefs.section : "";
  var ul = $("wc-members");
  var rows = (c.members || []).map(function (a) {
    var li = memberRow(a);
    if (a !== myAccount() && c.active !== false && !c.archived) {
      li.appendChild(el("span", "spacer"));
      var b = el("button", "ghost small", "Remove");
      b.type = "button";
      b.addEventListener("click", function () {
        wcRemove(a);
      });
      li.appendChild(b);
    }
    return li;
  });
  ul.replaceChildren.apply(ul, rows);
  hook("rolesConvSettings", c);
  openDialog(dlg);
  if (members && !refresh) $("wc-members-sect").scrollIntoView();
}

// Runs one action of the dialog: clears the error, then redraws the list, the chat and the dialog.
async function wcRun(fn) {
  $("wc-err").textContent = "";
  try {
    await fn();
  } catch (e) {
    $("wc-err").textContent = errText(e);
  }
  await refreshList();
  renderChat(false);
  wsConvOpen(false, true);
}

function wcCurrent() {
  return convById(wcConv);
}

function wcRename() {
  var c = wcCurrent();
  if (!c) return;
  var name = $("wc-name").value.replace(/^[\s#]+/, "").trim();
  if (!name) {
    $("wc-err").textContent = "A name cannot be empty.";
    return;
  }
  return wcRun(function () {
    return invoke("conv_rename", { conversation: c.id, title: name });
  });
}

function wcTopic() {
  var c = wcCurrent();
  if (!c) return;
  return wcRun(function () {
    return invoke("conv_set_topic", { conversation: c.id, topic: $("wc-topic").value });
  });
}

async function wcArchive() {
  var c = wcCurrent();
  if (!c) return;
  var on = !c.archived;
  if (on && !(await confirm("Archive " + wcName(c) + " for everyone? It becomes read-only until someone unarchives it."))) return;
  return wcRun(function () {
    return invoke("conv_set_archived", { conversation: c.id, archived: on });
  });
}

function wcPref(patch) {
  var c = wcCurrent();
  if (!c) return;
  return wcRun(function () {
    return wsConvSave(c, patch);
  });
}

async function wcRemove(account) {
  var c = wcCurrent();
  if (!c) return;
  if (!(await confirm("Remove " + account + " from " + wcName(c) + "? They keep what they already received."))) return;
  return wcRun(function () {
    return invoke("remove_members", { conversation: c.id, accounts: [account] });
  });
}

function wcAdd() {
  var c = wcCurrent();
  if (!c) return;
  var accounts = parseAccounts($("wc-add").value);
  if (!accounts.length) return;
  return wcRun(async function () {
    await invoke("add_members", { conversation: c.id, accounts: accounts });
    $("wc-add").value = "";
  });
}

// The archived banner over a channel's chat.
function wsChatBanner(c) {
  var on = c.kind === "channel" && c.archived === true;
  show("chat-archived", on);
  if (on) $("chat-archived-text").textContent = "This channel is archived: read-only for everyone. ";
  wsPinsButton(c);
}

function wsPinsButton(c) {
  var n = Array.isArray(c.pins) ? c.pins.length : 0;
  var b = $("ws-pins");
  show(b, workspaceOn());
  b.title = "Pinned messages (" + n + ")";
  b.classList.toggle("on", n > 0);
}

async function wsUnarchiveBanner() {
  var c = convById(current);
  if (!c) return;
  try {
    await invoke("conv_set_archived", { conversation: c.id, archived: false });
  } catch (e) {
    snack("Could not unarchive: " + errText(e));
  }
  await refreshList();
  renderChat(false);
}

$("wc-rename").addEventListener("click", wcRename);
$("wc-topic-go").addEventListener("click", wcTopic);
$("wc-archive").addEventListener("click", wcArchive);
$("wc-star").addEventListener("change", function () {
  wcPref({ starred: $("wc-star").checked });
});
$("wc-hidden").addEventListener("change", function () {
  wcPref({ hidden: $("wc-hidden").checked });
});
$("wc-section").addEventListener("change", function () {
  wcPref({ section: $("wc-section").value || null });
});
$("wc-add-go").addEventListener("click", wcAdd);
$("wc-close").addEventListener("click", function () {
  closeDialog($("dlg-wsconv"));
});
$("chat-gear").addEventListener("click", function () {
  wsConvOpen(false);
});
$("chat-members").addEventListener("click", function () {
  wsConvOpen(true);
});
$("chat-unarchive").addEventListener("click", wsUnarchiveBanner);

// ---- Pins ------------------------------------------------------------------------------------

function wsDecorateMessage(li, m) {
  if (!workspaceOn() || (m.system !== undefined && m.system !== null)) return;
  if (wsThreadDecorate(li, m)) return;
  var c = convById(current);
  if (c && Array.isArray(c.pins) && c.pins.indexOf(m.id) >= 0) {
    li.classList.add("pinned");
    li.insertBefore(el("div", "pin-mark", "📌 Pinned"), li.firstChild);
  }
}

function wsContextItems(m) {
  var c = convById(current);
  if (!workspaceOn() || !c || c.archived === true) return [];
  var pinned = Array.isArray(c.pins) && c.pins.indexOf(m.id) >= 0;
  return wsThreadItems(m).concat([{ label: pinned ? "Unpin" : "Pin", run: function () {
    wsPin(m.id, !pinned);
  } }]);
}

async function wsPin(id, on) {
  try {
    await invoke("pin", { conversation: current, message: id, on: on });
  } catch (e) {
    toast((on ? "Could not pin: " : "Could not unpin: ") + errText(e));
    return;
  }
  await refreshList();
  await patchMessages();
  await wsPinsOpen(true);
}

function pinText(m) {
  if (m.att) return m.body || m.att.name || "";
  return m.body || "";
}

// With `refresh` only an open dialog is drawn again.
async function wsPinsOpen(refresh) {
  var dlg = $("dlg-pins");
  if (refresh && !dlg.open) return;
  var c = convById(current);
  if (!c) return;
  var pins = Array.isArray(c.pins) ? c.pins : [];
  var stored = [];
  try {
    stored = (await invoke("pinned_messages", { conversation: c.id })) || [];
  } catch (e) {
    stored = [];
  }
  var byId = {};
  stored.forEach(function (m) {
    if (m && m.id) byId[m.id] = m;
  });
  var rows = pins.map(function (id) {
    var li = el("li", "pin-row");
    var m = byId[id];
    if (!m) {
      li.appendChild(el("div", "dim", "Message not on this device"));
    } else {
      li.appendChild(el("div", "tiny dim", shortDev(m.from) + " · " + fmtTime(m.ts)));
      li.appendChild(el("div", "body", pinText(m)));
      var showB = el("button", "ghost small", "Show");
      showB.type = "button";
      showB.addEventListener("click", function () {
        closeDialog(dlg);
        if (m.thread && typeof window.wsThreadOpen === "function") hook("wsThreadOpen", m.thread);
        else flashTo(id);
      });
      li.appendChild(showB);
    }
    var un = el("button", "ghost small", "Unpin");
    un.type = "button";
    un.addEventListener("click", function () {
      wsPin(id, false);
    });
    li.appendChild(un);
    return li;
  });
  $("pins-list").replaceChildren.apply($("pins-list"), rows);
  show("pins-empty", !pins.length);
  if (!dlg.open) openDialog(dlg);
}

$("ws-pins").addEventListener("click", function () {
  wsPinsOpen();
});
$("pins-close").addEventListener("click", function () {
  closeDialog($("dlg-pins"));
});

// ---- New channel -----------------------------------------------------------------------------

function wsNewChannel(team) {
  $("ch-name").value = "";
  $("ch-topic").value = "";
  $("ch-members").value = "";
  $("ch-err").textContent = "";
  hook("teamNewChannelPrepare", team || null);
  openDialog($("dlg-chan"));
  $("ch-name").focus();
}

async function wsNewChannelCreate(ev) {
  if (ev) ev.preventDefault();
  var go = $("ch-go");
  if (go.disabled) return;
  var name = $("ch-name").value.trim().replace(/^#+/, "").trim();
  var err = $("ch-err");
  err.textContent = "";
  if (!name) {
    err.textContent = "Give the channel a name.";
    return;
  }
  var accounts = parseAccounts($("ch-members").value);
  var team = $("ch-team").value;
  if (!team && !accounts.length) {
    err.textContent = "Add at least one member.";
    return;
  }
  go.disabled = true;
  try {
    var topic = $("ch-topic").value;
    var id = team ? await teamNewChannelCreate(name, topic, accounts)
                  : await invoke("channel_create", { accounts: accounts, name: name, topic: topic });
    closeDialog($("dlg-chan"));
    await loadContacts();
    await refreshList();
    if (id) await openConv(id);
  } catch (e) {
    err.textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

$("ch-form").addEventListener("submit", wsNewChannelCreate);
$("ch-cancel").addEventListener("click", function () {
  closeDialog($("dlg-chan"));
});
// ---- Thread pane -----------------------------------------------------------------------------

var wsThreadRoot = null;
var wsThreadConv = null; // the conversation whose thread the pane shows; replies go only there
var wsRenderingThread = false;
var wsThreadSeq = 0;
var wsMenuInPane = false;
var TH_TEXT_MAX_PX = 140;

function threadPlural(n) {
  return n + " " + (n === 1 ? "reply" : "replies");
}

// Marks a message for the pane or the main list; true when nothing more is to be drawn on it.
function wsThreadDecorate(li, m) {
  if (wsRenderingThread) {
    if (m.thread) li.classList.add("th-reply");
    return false;
  }
  if (m.thread) {
    li.classList.add("hidden", "in-thread");
    return true;
  }
  var n = Number(m.replies) || 0;
  if (n > 0) {
    var b = el("button", "ws-replies ghost small", threadPlural(n));
    b.type = "button";
    b.addEventListener("click", function (ev) {
      ev.stopPropagation();
      wsThreadOpen({ id: m.id });
    });
    li.insertBefore(b, li.querySelector(".when"));
  }
  return false;
}

function wsThreadItems(m) {
  if ((m.system !== undefined && m.system !== null) || m.thread || wsMenuInPane) return [];
  return [{ label: "Reply in thread", run: function () {
    wsThreadOpen({ id: m.id });
  } }];
}

function wsThreadOpen(root) {
  var id = typeof root === "string" ? root : root && root.id;
  if (!id || !current) return Promise.resolve();
  wsThreadRoot = id;
  wsThreadConv = current;
  $("main").classList.add("threading");
  show("thread", true);
  var c = convById(current);
  $("th-where").textContent = c ? listName(c) : "";
  var drawn = wsThreadRender();
  if (!isAndroid) $("th-text").focus();
  return drawn;
}

function wsThreadClose() {
  wsThreadRoot = null;
  wsThreadConv = null;
  $("main").classList.remove("threading");
  show("thread", false);
  $("th-msgs").replaceChildren();
}

function threadCanPost(c) {
  if (!c || c.active === false || c.archived === true) return false;
  return typeof window.canPostIn === "function" ? !!hook("canPostIn", c) : true;
}

async function wsThreadRender() {
  if (!wsThreadRoot || !wsThreadConv) return;
  var conv = wsThreadConv;
  var root = wsThreadRoot;
  var seq = ++wsThreadSeq;
  var list;
  try {
    list = await invoke("thread_messages", { conversation: conv, root: root });
  } catch (e) {
    list = [];
  }
  if (seq !== wsThreadSeq || root !== wsThreadRoot || conv !== wsThreadConv) return;
  list = Array.isArray(list) ? list : [];
  var first = null;
  var replies = [];
  list.forEach(function (m) {
    if (!m || typeof m !== "object") return;
    if (m.id === root) first = m;
    else replies.push(m);
  });
  // The pane's drawings must not stand for the main list's in the bubble cache.
  var kept = new Map();
  list.forEach(function (m) {
    if (m && m.id && !kept.has(m.id)) kept.set(m.id, msgCache.get(m.id));
  });
  var rows = [];
  wsRenderingThread = true;
  try {
    if (first) {
      var li = renderMessage(first);
      li.classList.add("root");
      rows.push(li);
    } else {
      rows.push(el("li", "msg sys", "The first message of this thread is no longer here."));
    }
    rows.push(el("li", "msg sys th-count", threadPlural(replies.length)));
    replies.forEach(function (m) {
      rows.push(renderMessage(m));
    });
  } finally {
    wsRenderingThread = false;
    kept.forEach(function (v, k) {
      if (v === undefined) msgCache.delete(k);
      else msgCache.set(k, v);
    });
  }
  var ul = $("th-msgs");
  ul.replaceChildren.apply(ul, rows);
  ul.scrollTop = ul.scrollHeight;
  show("th-composer", threadCanPost(convById(conv)));
}

function threadMentions(text, conv) {
  if (typeof window.wsMentionsIn === "function") return hook("wsMentionsIn", text, convById(conv)) || [];
  if (typeof window.wsMentions === "function") return hook("wsMentions", text, conv) || [];
  return [];
}

function thSize() {
  var box = $("th-text");
  box.style.height = "auto";
  box.style.height = Math.min(box.scrollHeight, TH_TEXT_MAX_PX) + "px";
}

async function wsThreadSubmit(ev) {
  if (ev) ev.preventDefault();
  var box = $("th-text");
  var text = box.value;
  var conv = wsThreadConv;
  var root = wsThreadRoot;
  if (!text.trim() || !current || !conv || !root) return;
  var btn = $("th-send");
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await invoke("send_rich", { conversation: conv, text: text, replyTo: root, thread: root,
                                mentions: threadMentions(text, conv) });
    if (box.value === text) box.value = "";
    thSize();
    await wsThreadRender();
    await patchMessages();
    refreshList();
  } catch (e) {
    var t = errText(e);
    if (t.indexOf("queued") === 0) {
      if (box.value === text) box.value = "";
      thSize();
    } else {
      toast("Not sent: " + t);
    }
  } finally {
    btn.disabled = false;
  }
}

function mentionPopupOpen() {
  return Array.prototype.some.call(document.querySelectorAll(".mention-pop, #mention-pop"), function (p) {
    return !p.classList.contains("hidden") && p.getClientRects().length > 0;
  });
}

// A reply in the open thread redraws the pane; any reply in the open chat changes a root's count.
async function wsThreadOnEvents(batch) {
  var redraw = false;
  var patch = false;
  (batch || []).forEach(function (e) {
    if (!e || typeof e !== "object") return;
    var m = e.message && typeof e.message === "object" ? e.message : null;
    var thread = (m && m.thread) || e.thread || null;
    if (e.kind === "message" && thread) {
      if (wsThreadRoot && e.conversation === wsThreadConv && thread === wsThreadRoot) redraw = true;
      if (e.conversation === current) patch = true;
    }
    if (e.kind === "answer" && wsThreadRoot && e.conversation === wsThreadConv) redraw = true;
  });
  if (redraw) await wsThreadRender();
  if (patch) {
    await patchMessages();
    await refreshList();
  }
}

["contextmenu", "pointerdown"].forEach(function (type) {
  document.addEventListener(type, function (ev) {
    wsMenuInPane = !!(ev.target && ev.target.closest && ev.target.closest("#th-msgs"));
  }, true);
});
$("th-composer").addEventListener("submit", wsThreadSubmit);
$("th-text").addEventListener("input", thSize);
$("th-text").addEventListener("keydown", function (e) {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing && !isAndroid) {
    e.preventDefault();
    wsThreadSubmit();
  } else if (e.key === "Escape" && !e.defaultPrevented && !mentionPopupOpen()) {
    wsThreadClose();
  }
});
$("th-close").addEventListener("click", wsThreadClose);
$("th-back").addEventListener("click", wsThreadClose);
