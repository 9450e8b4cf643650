// The composer of the open chat and the outbox view (messages kept for later delivery).
// Its last statement starts the boot, once every earlier script has defined its handlers.
"use strict";

var replyTo = null; // {id, body} of the quoted message, or null
var OUTBOX_REFRESH_MS = 4000;
var obTimer = null;
var obGen = 0;
var obShown = new Map(); // outbox item id -> its row

var MAX_BODY_BYTES = 16384;
var BODY_LIMIT = "messages are 1.." + MAX_BODY_BYTES + " bytes";
// Refusals of the text itself: the same text sent again can never pass.
var PERMANENT = [/^messages are 1\.\.\d+ bytes$/, /^at most \d+ mentions$/, / is not user@home or \*$/,
                 /^there is no user group @/, /^you are no longer in this conversation$/];

// The reply bar quotes the sender and the caption or body.
function setReply(m) {
  replyTo = m ? { id: m.id, body: m.body } : null;
  $("reply-text").textContent = m ? "Replying to " + shortDev(m.from || "") + ": " + (m.body || "") : "";
  show("reply-bar", !!replyTo);
}

// Clears what was sent; anything typed or quoted while the send was pending stays.
function clearSent(text, reply) {
  if ($("msg").value === text) $("msg").value = "";
  if (replyTo && replyTo.id === reply) setReply(null);
  hook("updateComposer");
}

function composerNote(error) {
  $("msg-err").textContent = error ? "Not sent: " + error : "";
  show("msg-err", !!error);
}

function workspaceOn() {
  return typeof window.wsOn === "function" && !!hook("wsOn");
}

// One send of a typed text: the plain send, or the rich send in workspace mode and inside a thread.
function sendText(conversation, text, reply, thread) {
  if (typeof window.wsSendText === "function") return window.wsSendText(conversation, text, reply, thread);
  return invoke("send_message", { conversation: conversation, text: text, replyTo: reply || null });
}

function isQueued(text) {
  return text.indexOf("queued") === 0;
}

function permanentRefusal(text) {
  return PERMANENT.some(function (r) {
    return r.test(text);
  });
}

function tooLong(text) {
  return new TextEncoder().encode(text).length > MAX_BODY_BYTES;
}

// Puts a button into its pending state (disabled, with a spinner) or out of it, with the label for that state.
function setBusy(btn, on, label) {
  btn.disabled = on;
  btn.classList.toggle("busy", on);
  btn.setAttribute("aria-busy", on ? "true" : "false");
  btn.textContent = label;
}

function smallButton(label, cls) {
  var b = el("button", "ghost small" + (cls ? " " + cls : ""), label);
  b.type = "button";
  return b;
}

async function composerSubmit(ev) {
  if (ev) ev.preventDefault();
  var text = $("msg").value;
  var conv = current;
  if (staged && conv) {
    var obj = staged;
    staged = null;
    show("stagebar", false);
    sendStaged(obj, text.trim() ? text : "", replyTo);
    $("msg").value = "";
    hook("updateComposer");
    setReply(null);
    return;
  }
  if (!text.trim() || !conv) return;
  var btn = $("send");
  if (btn.disabled) return;
  if (tooLong(text)) {
    composerNote(BODY_LIMIT);
    return;
  }
  composerNote(null);
  setBusy(btn, true, "Sending…");
  var reply = replyTo ? replyTo.id : null;
  try {
    var m = await sendText(conv, text, reply, null);
    clearSent(text, reply);
    if (m && conv === current) appendMessage(m);
    refreshList();
    askAfterSend(conv, null);
  } catch (e) {
    var t = errText(e);
    if (isQueued(t)) {
      clearSent(text, reply);
      outboxRefresh();
      askAfterSend(conv, t);
    } else if (permanentRefusal(t)) {
      composerNote(t);
    } else {
      failedBubble(conv, text, reply, t);
    }
  } finally {
    setBusy(btn, false, "Send");
  }
}

// A text that could not be sent stays as a bubble with the error, a retry unless the refusal is
// permanent, and a delete.
function failedBubble(conv, text, reply, error) {
  var li = el("li", "msg mine failed");
  li.dataset.conv = conv;
  li.appendChild(el("div", "body", text));
  var note = el("div", "note small err", "Not sent: " + error);
  li.appendChild(note);
  var row = el("div", "row tight");
  var retry = smallButton("Retry");
  var del = smallButton("Delete");
  show(retry, !permanentRefusal(error));
  retry.addEventListener("click", async function () {
    setBusy(retry, true, "Sending…");
    try {
      var m = await sendText(conv, text, reply, null);
      li.remove();
      if (m && conv === current) appendMessage(m);
      refreshList();
    } catch (e) {
      var t = errText(e);
      if (isQueued(t)) {
        li.remove();
        outboxRefresh();
      } else {
        note.textContent = "Not sent: " + t;
        show(retry, !permanentRefusal(t));
      }
    } finally {
      setBusy(retry, false, "Retry");
    }
  });
  del.addEventListener("click", function () {
    li.remove();
  });
  row.appendChild(retry);
  row.appendChild(del);
  li.appendChild(row);
  $("msgs").appendChild(li);
  scrollChat();
  return li;
}

// ---- Outbox view -----------------------------------------------------------------------------

// Ids of rows whose last attempt failed for good: they stay, with their text and the error, until
// deleted, also when the outbox no longer lists the item.
var obKept = new Set();

// The outbox card's size, always with one decimal.
function obSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

function outboxReset() {
  obGen++;
  clearTimeout(obTimer);
  obTimer = null;
  obShown.clear();
  obKept.clear();
  $("outbox").replaceChildren();
}

function outboxFailed(li, error) {
  obKept.add(li.dataset.id);
  li.classList.remove("pending");
  li.classList.add("failed");
  var note = li.querySelector(".note");
  note.textContent = "Not sent: " + error;
  note.className = "note small err";
  show(li.querySelector(".ob-retry"), false);
}

// "Waiting to send", with when the background task tries again; "Offline" while the dot says so.
function obNoteText(item) {
  var offline = $("net").classList.contains("off");
  var head = offline ? "Offline" : "Waiting to send";
  var n = Number(item.next_in);
  if (item.next_in === undefined || item.next_in === null || !isFinite(n)) return head;
  return head + " · " + (n > 0 ? "next try in " + n + " s" : "trying now");
}

function outboxRow(item) {
  var li = el("li", "msg mine pending");
  li.dataset.id = item.id;
  if (item.name !== null && item.name !== undefined) {
    var card = el("div", "body att-card");
    card.appendChild(el("span", null, "📎"));
    card.appendChild(el("span", null, item.name));
    card.appendChild(el("span", "dim", " · "));
    card.appendChild(el("span", "dim", obSize(item.size)));
    li.appendChild(card);
  } else {
    li.appendChild(el("div", "body", item.text || ""));
  }
  var note = el("div", "note small dim", obNoteText(item));
  li.appendChild(note);
  var row = el("div", "row tight");
  var retry = smallButton("Retry now", "ob-retry");
  var del = smallButton("Delete");
  retry.addEventListener("click", async function () {
    setBusy(retry, true, "Sending…");
    note.textContent = "Sending…";
    try {
      await invoke("outbox_retry", { id: item.id });
      note.textContent = "Waiting to send";
    } catch (e) {
      var t = errText(e);
      // "not found": the item went meanwhile (sent by the background task, or deleted).
      if (t === "not found") note.textContent = "Not sent: " + t;
      else outboxFailed(li, t);
    } finally {
      setBusy(retry, false, "Retry now");
    }
    await outboxRefresh();
    await loadMessages();
    await refreshList();
  });
  del.addEventListener("click", async function () {
    try {
      await invoke("outbox_discard", { id: item.id });
    } catch (e) {
      // The next listing shows what is left.
    }
    obKept.delete(item.id);
    await outboxRefresh();
  });
  row.appendChild(retry);
  row.appendChild(del);
  li.appendChild(row);
  if (item.failed === true) outboxFailed(li, item.error || "failed");
  return li;
}

// Lists the outbox, shows the items of the open conversation, and comes back while anything waits.
async function outboxRefresh() {
  var gen = ++obGen;
  clearTimeout(obTimer);
  obTimer = null;
  var items;
  try {
    items = await invoke("outbox_list");
  } catch (e) {
    return;
  }
  if (gen !== obGen) return;
  items = Array.isArray(items) ? items : [];
  var here = items.filter(function (i) {
    return i.conversation === current;
  });
  var ids = new Set(here.map(function (i) {
    return i.id;
  }));
  var removed = false;
  obShown.forEach(function (li, id) {
    if (!ids.has(id) && !obKept.has(id)) {
      li.remove();
      obShown.delete(id);
      removed = true;
    }
  });
  var ul = $("outbox");
  var added = false;
  here.forEach(function (item) {
    var li = obShown.get(item.id);
    if (!li) {
      li = outboxRow(item);
      obShown.set(item.id, li);
      ul.appendChild(li);
      added = true;
    } else if (item.failed === true && !obKept.has(item.id)) {
      outboxFailed(li, item.error || "failed");
    } else if (!obKept.has(item.id) && !li.querySelector(".ob-retry[disabled]")) {
      li.querySelector(".note").textContent = obNoteText(item);
    }
  });
  // A new bubble of one's own shows, as a sent one does.
  if (added) scrollChat();
  if (items.length) obTimer = setTimeout(outboxRefresh, OUTBOX_REFRESH_MS);
  if (removed) {
    await loadMessages();
    await refreshList();
  }
}

// ---- Message bubbles and their decorations ---------------------------------------------------

var QUICK = ["👍", "❤️", "😂", "😮", "😢", "🙏"];
var LONG_PRESS_SLOP = 12;
var CTX_MARGIN = 6;
var TOAST_MS = 4000;
var FLASH_MS = 900;
var BOTTOM_SLACK = 80;
var EXPIRY_MAX_MS = 30 * 60 * 1000;

var avatarMap = {};
var msgCache = new Map(); // message id -> JSON as last rendered
var expiryTimer = null;
var openCtx = null;

function isSystem(m) {
  return m.system !== undefined && m.system !== null;
}

function convArchived(c) {
  if (c && c.id === current && typeof window.wsReadOnly === "function") return !!hook("wsReadOnly");
  return !!(c && c.archived === true);
}

function myAcct() {
  return me && me.account ? me.account : "";
}

function richReset() {
  msgCache.clear();
  clearTimeout(expiryTimer);
  expiryTimer = null;
}

function toast(text) {
  var li = el("li", "msg sys toast", text);
  $("msgs").appendChild(li);
  li.scrollIntoView({ block: "end" });
  setTimeout(function () {
    li.remove();
  }, TOAST_MS);
  return li;
}

function bubbleOf(id) {
  return $("msgs").querySelector('li[data-id="' + CSS.escape(id) + '"]');
}

function flashTo(id) {
  var li = bubbleOf(id);
  if (!li) return;
  li.scrollIntoView({ block: "center" });
  li.classList.add("flash");
  setTimeout(function () {
    li.classList.remove("flash");
  }, FLASH_MS);
}

function ticksEl(m, c) {
  var others = ((c && c.members) || []).filter(function (a) {
    return a !== myAcct();
  });
  var d = Object.keys(m.delivered || {}).length;
  var r = Object.keys(m.read_by || {}).length;
  var allRead = others.length > 0 && r >= others.length;
  var allDelivered = d >= others.length && d > 0;
  var t = el("span", "ticks" + (allRead ? " read" : ""), allRead || allDelivered ? "✓✓" : "✓");
  t.title = allRead ? "Read" : allDelivered ? "Delivered" : "Sent";
  return t;
}

// The other members a message of one's own has not reached: only those the native side found
// without a device in the group. A missing receipt says nothing: a member may send none.
function deliveryNoteEl(m) {
  var who = m.undelivered || [];
  var note = el("div", "note small warn undelivered", who.length ? "Not delivered to " + who.join(", ") + " yet" : "");
  show(note, who.length > 0);
  return note;
}

// A scheduled message that went out late while the home was unreachable: minutes rounded, at least one.
function lateText(seconds) {
  return "sent " + Math.max(1, Math.round(seconds / 60)) + " min late: the home was unreachable";
}

function reactionsEl(m, c) {
  var groups = [];
  var byEmoji = {};
  Object.keys(m.reactions || {}).forEach(function (acct) {
    var r = m.reactions[acct];
    var e = r && typeof r.emoji === "string" ? r.emoji : "";
    if (!e) return;
    if (!byEmoji[e]) {
      byEmoji[e] = [];
      groups.push(e);
    }
    byEmoji[e].push(acct);
  });
  if (!groups.length) return null;
  var row = el("div", "reacts");
  groups.forEach(function (e) {
    var accts = byEmoji[e];
    var mine = accts.indexOf(myAcct()) >= 0;
    var b = el("button", mine ? "mine" : "", e + " " + accts.length);
    b.type = "button";
    b.title = accts.join(", ");
    b.addEventListener("click", function (ev) {
      ev.stopPropagation();
      if (convArchived(c)) return;
      react(m, mine ? null : e);
    });
    row.appendChild(b);
  });
  return row;
}

async function react(m, emoji) {
  try {
    await invoke("react", { conversation: current, id: m.id, emoji: emoji });
  } catch (e) {
    toast("Could not react: " + errText(e));
    return;
  }
  await patchMessages();
}

function quoteEl(m) {
  var q = el("div", "quote");
  q.appendChild(el("b", null, String(m.reply.from || "").split("/")[0]));
  var preview = m.reply.preview;
  if (preview) q.appendChild(el("div", null, preview));
  else q.appendChild(el("i", null, "Message expired"));
  q.addEventListener("click", function (ev) {
    ev.stopPropagation();
    if (m.reply.id) flashTo(m.reply.id);
  });
  return q;
}

function renderMessage(m) {
  var li;
  var c = convById(current);
  if (isSystem(m)) {
    li = el("li", "msg sys", typeof m.system === "string" && m.system ? m.system : m.body);
    li.dataset.id = m.id || "";
    li.dataset.order = String(orderKey(m));
    return li;
  }
  li = el("li", "msg " + (m.mine ? "mine" : "theirs"));
  li.dataset.id = m.id || "";
  li.dataset.order = String(orderKey(m));
  if (m.att) li.dataset.att = m.att.id || "";
  if (!m.mine) {
    var who = el("div", "who tiny dim");
    var av = hook("avatarEl", shortDev(m.from), "av sm");
    if (av) who.appendChild(av);
    who.appendChild(el("span", null, shortDev(m.from)));
    li.appendChild(who);
  } else if (me && m.from && m.from !== me.device && m.from.indexOf("/") >= 0) {
    li.appendChild(el("div", "who self tiny dim", "sent by you on " + devName(m.from)));
  }
  if (m.forwarded) li.appendChild(el("div", "fwd", "↪ Forwarded"));
  if (m.reply) li.appendChild(quoteEl(m));
  if (m.att && typeof window.attachmentEl === "function") li.appendChild(attachmentEl(m));
  else if ((m.request || m.request_blocked) && typeof window.wsTaskCard === "function") {
    var card = hook("wsTaskCard", m);
    li.appendChild(card || el("div", "body", m.body));
  } else {
    var body = typeof window.wsBodyEl === "function" ? hook("wsBodyEl", m) : null;
    li.appendChild(body || el("div", "body", m.body));
  }
  if (m.att && m.att.caption) li.appendChild(el("div", "att-cap", m.att.caption));
  var reacts = reactionsEl(m, c);
  if (reacts) li.appendChild(reacts);
  var when = el("div", "when time tiny faint", fmtTime(m.ts) + (m.ttl || m.expires_ms ? " · ⏱" : ""));
  if (m.mine) when.appendChild(ticksEl(m, c));
  li.appendChild(when);
  if (m.mine) li.appendChild(deliveryNoteEl(m));
  if (m.mine && m.late_s > 0) li.appendChild(el("div", "note small dim late", lateText(m.late_s)));
  hook("wsDecorateMessage", li, m);
  hook("teamDecorateMessage", li, m);
  li.addEventListener("contextmenu", function (ev) {
    ev.preventDefault();
    showContext(m, ev.clientX, ev.clientY);
  });
  longPress(li, function (x, y) {
    showContext(m, x, y);
  });
  if (m.id) msgCache.set(m.id, JSON.stringify(m));
  return li;
}

// A non-mouse pointer held still opens the menu.
function longPress(target, fire) {
  var timer = null;
  var x0 = 0;
  var y0 = 0;
  function stop() {
    clearTimeout(timer);
    timer = null;
  }
  target.addEventListener("pointerdown", function (ev) {
    if (ev.pointerType === "mouse") return;
    x0 = ev.clientX;
    y0 = ev.clientY;
    stop();
    timer = setTimeout(function () {
      timer = null;
      fire(x0, y0);
    }, LONG_PRESS_MS);
  });
  target.addEventListener("pointermove", function (ev) {
    if (timer && Math.abs(ev.clientX - x0) + Math.abs(ev.clientY - y0) > LONG_PRESS_SLOP) stop();
  });
  target.addEventListener("pointerup", stop);
  target.addEventListener("pointercancel", stop);
}

function atBottom() {
  var s = $("chat-scroll");
  return s.scrollHeight - s.scrollTop - s.clientHeight < BOTTOM_SLACK;
}

function forgetMedia(li) {
  var att = li.dataset.att;
  if (att && typeof blobUrls !== "undefined" && blobUrls.has(att)) {
    URL.revokeObjectURL(blobUrls.get(att));
    blobUrls.delete(att);
  }
}

async function patchMessages() {
  var id = current;
  if (!id) return;
  var read = listReadBegins();
  var list;
  try {
    list = await invoke("messages", { conversation: id });
  } catch (e) {
    return listReadEnds(read);
  }
  if (id !== current || !Array.isArray(list)) return listReadEnds(read);
  var ul = $("msgs");
  var present = new Set(list.map(function (m) {
    return m.id;
  }));
  // What an event drew after this read began stays: the read could not hold it yet.
  drawnSince(id, read, list).forEach(function (m) {
    present.add(m.id);
  });
  ul.querySelectorAll("li[data-id]").forEach(/** @param {HTMLLIElement} li */ function (li) {
    var mid = li.dataset.id;
    if (mid && !present.has(mid) && !li.classList.contains("toast")) {
      msgCache.delete(mid);
      forgetMedia(li);
      li.remove();
    }
  });
  var bottom = atBottom();
  var s = $("chat-scroll");
  var top = s.scrollTop;
  displayOrder(list).forEach(function (m) {
    var json = JSON.stringify(m);
    if (msgCache.get(m.id) === json) return;
    var old = m.id ? bubbleOf(m.id) : null;
    var li = renderMessage(m);
    if (old) old.replaceWith(li);
    else placeMessage(ul, li, m);
  });
  if (bottom) scrollChat();
  else s.scrollTop = top;
  scheduleExpiry(list);
}

function scheduleExpiry(msgs) {
  clearTimeout(expiryTimer);
  expiryTimer = null;
  /** @type {number | null} */
  var next = null;
  (msgs || []).forEach(function (m) {
    if (typeof m.expires_ms === "number" && m.expires_ms > 0 && (next === null || m.expires_ms < next))
      next = m.expires_ms;
  });
  if (next === null) return;
  var wait = Math.min(EXPIRY_MAX_MS, Math.max(50, next - Date.now() + 50));
  expiryTimer = setTimeout(async function () {
    expiryTimer = null;
    await patchMessages();
    await refreshList();
  }, wait);
}

// Events of the open chat that change bubbles in place.
async function richOnEvents(batch) {
  var patch = false;
  var pins = false;
  var avatars = false;
  var saved = false;
  batch.forEach(function (e) {
    if (!e || typeof e !== "object") return;
    var here = e.conversation === current;
    if (here && (e.kind === "reaction" || e.kind === "receipt" || e.kind === "expired")) patch = true;
    if (here && e.kind === "edited") {
      if (e.id) msgCache.delete(e.id);
      if (e.message) msgCache.delete(e.message);
      patch = true;
    }
    if (here && e.kind === "pins") pins = true;
    if (e.kind === "profile") avatars = true;
    if (e.kind === "saved") saved = true;
  });
  if (avatars) await loadAvatars();
  if (pins) {
    await refreshList();
    hook("wsPinsOpen", true);
  }
  if (patch || pins) await patchMessages();
  if (saved && $("dlg-saved") && $("dlg-saved").open) await openSaved();
}

// ---- Context menu ----------------------------------------------------------------------------

// Also closes the conversation list's menu, which shares the element id.
function closeContext() {
  var m = $("ctx");
  if (m) m.remove();
  openCtx = null;
}

function ctxItem(menu, label, fn) {
  var b = el("button", "ctx-item", label);
  b.type = "button";
  b.addEventListener("click", function (ev) {
    ev.stopPropagation();
    closeContext();
    fn();
  });
  menu.appendChild(b);
  return b;
}

function addItems(menu, items) {
  (items || []).forEach(function (it) {
    if (it && it.label) ctxItem(menu, it.label, it.run);
  });
}

function isNoteLike(m) {
  return !!(typeof window.noteKind === "function" && hook("noteKind", m));
}

function showContext(m, x, y) {
  closeContext();
  if (typeof window.closeEmoji === "function") closeEmoji();
  var c = convById(current);
  var archived = convArchived(c);
  var menu = el("div", "ctx");
  menu.id = "ctx";
  if (!archived) {
    var quick = el("div", "quick");
    QUICK.forEach(function (e) {
      var b = el("button", null, e);
      b.type = "button";
      b.addEventListener("click", function (ev) {
        ev.stopPropagation();
        closeContext();
        react(m, e);
      });
      quick.appendChild(b);
    });
    var more = el("button");
    more.appendChild(icon("plus", "inline", "＋"));
    more.type = "button";
    more.title = "More";
    more.addEventListener("click", function (ev) {
      ev.stopPropagation();
      closeContext();
      hook("openEmojiPicker", function (e) {
        react(m, e);
      }, false);
    });
    quick.appendChild(more);
    menu.appendChild(quick);
    ctxItem(menu, "Reply", function () {
      setReply(m);
      $("msg").focus();
    });
  }
  if (!isSystem(m)) addItems(menu, hook("wsContextItems", m));
  addItems(menu, hook("teamContextItems", m));
  addItems(menu, hook("findContextItems", m));
  if (!m.deleted) {
    ctxItem(menu, "Forward…", function () {
      openForward(m);
    });
  }
  if (m.att) {
    if (typeof window.canPreview === "function" && canPreview(m.att) && !isNoteLike(m))
      ctxItem(menu, "Open", function () {
        openMedia(current, m, false);
      });
    ctxItem(menu, "Save to device", function () {
      saveAttachment(current, m, false);
    });
    ctxItem(menu, "Share…", function () {
      shareAttachment(current, m, false);
    });
  } else {
    ctxItem(menu, "Copy text", function () {
      try {
        navigator.clipboard.writeText(m.body || "").catch(function () {});
      } catch (e) {
        // No clipboard here.
      }
    });
  }
  ctxItem(menu, "Save in WEXA", async function () {
    try {
      await invoke("message_save", { conversation: current, id: m.id });
      toast("Saved");
    } catch (e) {
      toast(errText(e));
    }
  });
  if (m.mine) {
    ctxItem(menu, "Message info", function () {
      hook("openMsgInfo", m);
    });
  }
  ctxItem(menu, "Delete for me", async function () {
    try {
      await invoke("delete_local", { conversation: current, id: m.id });
    } catch (e) {
      // The next read shows what is left.
    }
    await patchMessages();
  });
  document.body.appendChild(menu);
  openCtx = menu;
  var w = menu.offsetWidth;
  var h = menu.offsetHeight;
  var left = Math.max(CTX_MARGIN, Math.min(x, window.innerWidth - w - CTX_MARGIN));
  var top = Math.max(CTX_MARGIN, Math.min(y, window.innerHeight - h - CTX_MARGIN));
  menu.style.left = left + "px";
  menu.style.top = top + "px";
}

document.addEventListener("click", function (ev) {
  if (openCtx && !openCtx.contains(ev.target)) closeContext();
});

// ---- Attachments shown -----------------------------------------------------------------------

var READ_WINDOW = 2 << 20;
var AUTO_LOAD_IMAGE = 12 << 20;
var TEXT_PREVIEW_MAX = 1 << 20;
var BAR_HIDE_MS = 400;
var blobUrls = new Map(); // attachment id -> object URL
var transferBars = new Map(); // transfer tag -> bar element

var IMAGE_TYPES = ["image/jpeg", "image/png", "image/webp", "image/gif"];
var VIDEO_TYPES = ["video/mp4", "video/webm"];
var TEXT_TYPES = ["application/json", "application/xml", "application/x-yaml", "application/yaml", "application/toml",
                  "application/javascript", "application/x-javascript", "application/x-sh",
                  "application/x-shellscript", "application/sql", "application/x-subrip", "application/ld+json"];
var TEXT_EXT = new RegExp("\\.(txt|text|md|markdown|csv|tsv|log|json|xml|yml|yaml|toml|ini|cfg|conf|env|sh|bash|zsh|" +
                          "ps1|bat|py|rs|go|js|mjs|ts|tsx|jsx|java|kt|kts|swift|c|h|cc|cpp|hpp|cs|rb|php|pl|lua|sql|" +
                          "htm|html|css|scss|svg|srt|vtt|diff|patch|ics|vcf|tex|rst|org|gradle|properties)$", "i");

function isImage(a) {
  return IMAGE_TYPES.indexOf(a.mime) >= 0;
}
function isVideo(a) {
  return VIDEO_TYPES.indexOf(a.mime) >= 0;
}
function isTextFile(a) {
  var mime = String(a.mime || "");
  return mime.indexOf("text/") === 0 || TEXT_TYPES.indexOf(mime) >= 0 || TEXT_EXT.test(String(a.name || ""));
}
function canPreview(a) {
  return isImage(a) || isVideo(a) || isTextFile(a);
}

function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return Math.round(n / 1024) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

function thumbSrc(a) {
  return "data:image/jpeg;base64," + a.thumb;
}

// The card's buttons keep their clicks from the bubble.
function cardButton(card, label, cls, fn) {
  var b = smallButton(label, cls);
  b.addEventListener("click", function (ev) {
    ev.stopPropagation();
    fn();
  });
  card.appendChild(b);
}

function barEl(tag, visible) {
  var bar = el("div", "att-bar" + (visible ? "" : " hidden"));
  bar.appendChild(el("i"));
  transferBars.set(tag, bar);
  return bar;
}

function onTransfer(ev) {
  var t = ev && ev.payload;
  if (!t || typeof t.tag !== "string") return;
  var bar = transferBars.get(t.tag);
  if (!bar) return;
  var done = Number(t.done) || 0;
  var total = Number(t.total) || 0;
  bar.classList.remove("hidden");
  bar.firstChild.style.width = Math.round(100 * done / Math.max(1, total)) + "%";
  if (done >= total) {
    setTimeout(function () {
      bar.classList.add("hidden");
    }, BAR_HIDE_MS);
  }
}

function addLoadError(block, m, saved) {
  var old = block.querySelector(".att-err");
  if (old) old.remove();
  var a = m.att;
  var expired = a.expires && a.expires * 1000 < Date.now();
  var row = el("div", "att-err", expired ? "Expired on the server. " : "Not downloaded. ");
  var b = el("button", "ghost small", "Retry");
  b.type = "button";
  b.addEventListener("click", function (ev) {
    ev.stopPropagation();
    blobUrls.delete(a.id);
    row.remove();
    block.replaceWith(attachmentEl(m, saved));
  });
  row.appendChild(b);
  block.appendChild(row);
}

function loadInto(img, block, m, saved) {
  var conv = saved ? null : current;
  loadMedia(conv, m, saved).then(function (url) {
    img.src = url;
  }, function () {
    addLoadError(block, m, saved);
  });
}

function attachmentEl(m, saved) {
  saved = !!saved;
  var a = m.att;
  var conv = saved ? null : current;
  var block = el("div", "att");
  var note = hook("noteEl", m, saved);
  if (note) {
    block.appendChild(note);
  } else if (isImage(a) && (a.thumb || a.size <= AUTO_LOAD_IMAGE)) {
    var frame = el("div", "att-frame");
    var img = el("img", "att-img");
    img.alt = a.name || "";
    if (a.thumb) img.src = thumbSrc(a);
    img.addEventListener("click", function (ev) {
      ev.stopPropagation();
      openMedia(conv, m, saved);
    });
    frame.appendChild(img);
    if (a.size <= AUTO_LOAD_IMAGE) {
      loadInto(img, block, m, saved);
    } else {
      var load = el("div", "play", "⤓");
      load.title = "Load " + fmtSize(a.size);
      load.addEventListener("click", function (ev) {
        ev.stopPropagation();
        load.remove();
        loadInto(img, block, m, saved);
      });
      frame.appendChild(load);
    }
    block.appendChild(frame);
  } else if (isVideo(a)) {
    var vf = el("div", "att-frame");
    if (a.thumb) {
      var vi = el("img", "att-vid");
      vi.alt = a.name || "";
      vi.src = thumbSrc(a);
      vf.appendChild(vi);
    } else {
      var vc = el("div", "att-card");
      vc.appendChild(el("span", "att-ico", "🎞"));
      vc.appendChild(el("span", "att-name", a.name || ""));
      vf.appendChild(vc);
    }
    vf.appendChild(el("span", "sz", fmtSize(a.size)));
    var play = el("div", "play", "▶");
    play.addEventListener("click", function (ev) {
      ev.stopPropagation();
      openMedia(conv, m, saved);
    });
    vf.appendChild(play);
    block.appendChild(vf);
  } else {
    var card = el("div", "att-card");
    var icon = isImage(a) ? "🖼" : String(a.mime || "").indexOf("audio/") === 0 ? "🎵" : "📄";
    card.appendChild(el("span", "att-ico", icon));
    card.appendChild(el("span", "att-name", a.name || ""));
    card.appendChild(el("span", "sz", fmtSize(a.size)));
    if (canPreview(a)) {
      cardButton(card, "Open", "att-open", function () {
        openMedia(conv, m, saved);
      });
    }
    cardButton(card, "Save", "att-save", function () {
      saveAttachment(conv, m, saved);
    });
    block.appendChild(card);
  }
  block.appendChild(barEl("dl-" + m.id, false));
  return block;
}

function fetchAttachment(conv, m, saved) {
  if (saved) return invoke("attachment_fetch", { conversation: "", id: m.id, saved: true });
  return invoke("attachment_fetch", { conversation: conv, id: m.id });
}

function readAt(conv, m, saved, offset, len) {
  if (saved) return invoke("saved_attachment_read", { id: m.id, offset: offset, len: len });
  return invoke("attachment_read", { conversation: conv, id: m.id, offset: offset, len: len });
}

// The answer of a read: bytes as a list of numbers or as base64 text.
function readBytes(r) {
  if (r instanceof Uint8Array) return r;
  if (r instanceof ArrayBuffer) return new Uint8Array(r);
  if (Array.isArray(r)) return Uint8Array.from(r);
  if (typeof r === "string") {
    var bin = atob(r);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  if (r && typeof r === "object" && typeof r.data === "string") return readBytes(r.data);
  return new Uint8Array(0);
}

function blobType(a) {
  var mime = String(a.mime || "");
  return isImage(a) || isVideo(a) || mime.indexOf("audio/") === 0 ? mime : "application/octet-stream";
}

async function readWhole(conv, m, saved) {
  var parts = [];
  var offset = 0;
  var size = Number(m.att.size) || 0;
  while (offset < size) {
    var b = readBytes(await readAt(conv, m, saved, offset, READ_WINDOW));
    if (!b.length) throw new Error("read failed");
    parts.push(b);
    offset += b.length;
  }
  return new Blob(/** @type {BlobPart[]} */ (parts), { type: blobType(m.att) });
}

async function loadMedia(conv, m, saved) {
  var id = m.att.id;
  if (blobUrls.has(id)) return blobUrls.get(id);
  await fetchAttachment(conv, m, saved);
  var url = URL.createObjectURL(await readWhole(conv, m, saved));
  blobUrls.set(id, url);
  return url;
}

async function readHead(conv, m, saved, max) {
  await fetchAttachment(conv, m, saved);
  var want = Math.min(Number(m.att.size) || 0, max);
  var out = new Uint8Array(want);
  var offset = 0;
  while (offset < want) {
    var b = readBytes(await readAt(conv, m, saved, offset, READ_WINDOW));
    if (!b.length) throw new Error("read failed");
    b = b.subarray(0, want - offset);
    out.set(b, offset);
    offset += b.length;
  }
  return out;
}

function previewText(bytes, truncated) {
  if (bytes.indexOf(0) >= 0) return null;
  var text = new TextDecoder("utf-8").decode(bytes);
  if (truncated) text = text.replace(/\uFFFD+$/, "");
  var bad = (text.match(/\uFFFD/g) || []).length;
  if (bad > 16 && bad * 100 > text.length) return null;
  return text.charAt(0) === "\uFEFF" ? text.slice(1) : text;
}

function closeLightbox() {
  var lb = $("lightbox");
  if (!lb) return false;
  lb.querySelectorAll("video").forEach(function (v) {
    v.pause();
  });
  lb.remove();
  return true;
}

async function openMedia(conv, m, saved) {
  closeLightbox();
  var a = m.att;
  var lb = el("div");
  lb.id = "lightbox";
  var top = el("div", "row-top");
  var name = el("span", "lb-name", a.name || "");
  name.title = (a.name || "") + " · " + fmtSize(a.size);
  top.appendChild(name);
  /** @type {[string, () => void][]} */ ([["Share", function () {
    shareAttachment(conv, m, saved);
  }], ["Save", function () {
    saveAttachment(conv, m, saved);
  }], ["Close", closeLightbox]]).forEach(function (row) {
    var b = el("button", "ghost small", row[0]);
    b.type = "button";
    b.addEventListener("click", row[1]);
    top.appendChild(b);
  });
  var stage = el("div", "stage", "Decrypting…");
  lb.appendChild(top);
  lb.appendChild(stage);
  document.body.appendChild(lb);
  try {
    if (isImage(a) || isVideo(a)) {
      var url = await loadMedia(conv, m, saved);
      var media;
      if (isVideo(a)) {
        media = el("video");
        media.controls = true;
        media.autoplay = true;
      } else {
        media = el("img");
        media.alt = a.name || "";
      }
      media.src = url;
      stage.replaceChildren(media);
    } else if (isTextFile(a)) {
      var truncated = a.size > TEXT_PREVIEW_MAX;
      var text = previewText(await readHead(conv, m, saved, TEXT_PREVIEW_MAX), truncated);
      if (text === null) {
        stage.textContent = "This file is not text. Save or share it to open it in another app.";
      } else {
        stage.classList.add("text");
        stage.replaceChildren(el("pre", "att-text", text));
        if (truncated)
          stage.appendChild(el("div", "att-text-more", "Showing the first " + fmtSize(TEXT_PREVIEW_MAX) + " of " +
                                                         fmtSize(a.size) + ". Save it to see the rest."));
      }
    } else {
      stage.textContent = "WEXA cannot show this kind of file. Save or share it to open it in another app.";
    }
  } catch (e) {
    stage.textContent = "Could not open: " + errText(e);
  }
}

function attArgs(conv, m, saved) {
  return { conversation: conv || "", id: m.id, saved: !!saved, name: m.att.name, mime: m.att.mime };
}

async function saveAttachment(conv, m, saved) {
  try {
    await fetchAttachment(conv, m, saved);
    var r = await invoke("attachment_save", attArgs(conv, m, saved));
    if (r !== null && r !== undefined) toast(String(r));
  } catch (e) {
    toast("Save failed: " + errText(e));
  }
}

async function shareAttachment(conv, m, saved) {
  try {
    var r = await invoke("attachment_share", attArgs(conv, m, saved));
    if (r === "file-manager")
      toast("Opened in your file manager: send it from there. The copy is deleted in 15 minutes.");
  } catch (e) {
    toast("Share failed: " + errText(e));
  }
}

window.addEventListener("keydown", function (ev) {
  if (ev.key === "Escape" && closeLightbox()) {
    ev.stopImmediatePropagation();
    ev.preventDefault();
  }
}, true);

// ---- Conversation chooser, forwarding --------------------------------------------------------

var pickSel = [];
var pickGo = null;
var pickDone = null;
var pickServed = [];

function pickRowName(c) {
  return c.title || (c.members || []).join(", ");
}

// go(target, last) sends to one conversation, `last` when no other is left to serve after it;
// done(served) runs once every picked conversation is served.
/**
 * @param {string} title
 * @param {(target: string, last: boolean) => Promise<void>} go
 * @param {(served: string[]) => unknown} [done]
 */
function openChooser(title, go, done) {
  pickSel = [];
  pickGo = go;
  pickDone = done || null;
  pickServed = [];
  $("pick-title").textContent = title;
  $("pick-err").textContent = "";
  $("pick-go").disabled = false;
  var open = (convs || []).filter(function (c) {
    return c.active !== false;
  });
  // Chats with the same people read alike: each of those also says when it began.
  /** @type {Record<string, number>} */
  var named = {};
  open.forEach(function (c) {
    named[pickRowName(c)] = (named[pickRowName(c)] || 0) + 1;
  });
  var rows = open.map(function (c) {
    var li = el("li");
    li.dataset.id = c.id;
    var other = (c.members || []).filter(function (a) {
      return a !== myAcct();
    })[0];
    var av = other ? hook("avatarEl", other, "av sm") : null;
    if (av) li.appendChild(av);
    li.appendChild(el("span", null, pickRowName(c)));
    if (named[pickRowName(c)] > 1)
      li.appendChild(el("span", "tiny dim", Number(c.created) > 0 ? " · started " + fmtTime(c.created) : " · new chat"));
    li.addEventListener("click", function () {
      var i = pickSel.indexOf(c.id);
      if (i >= 0) pickSel.splice(i, 1);
      else pickSel.push(c.id);
      li.classList.toggle("sel", i < 0);
    });
    return li;
  });
  $("pick-list").replaceChildren.apply($("pick-list"), rows);
  openDialog($("dlg-pick"));
}

// One conversation at a time, so that a failure names the ones not served and a second press
// offers only those: nothing goes twice. A send queued for the outbox is served.
async function pickSend() {
  if (!pickSel.length || !pickGo || $("pick-go").disabled) return;
  var go = pickGo;
  $("pick-go").disabled = true;
  $("pick-err").textContent = "";
  var todo = pickSel.slice();
  var failed = [];
  for (var i = 0; i < todo.length; i++) {
    try {
      await go(todo[i], i === todo.length - 1 && !failed.length);
    } catch (e) {
      if (!isQueued(errText(e))) {
        failed.push({ id: todo[i], why: errText(e) });
        continue;
      }
    }
    pickServed.push(todo[i]);
  }
  if (go !== pickGo) return;
  $("pick-go").disabled = false;
  if (!failed.length) {
    closeDialog($("dlg-pick"));
    if (pickDone) pickDone(pickServed.slice());
    return;
  }
  pickSel = failed.map(function (f) { return f.id; });
  $("pick-list").querySelectorAll("li").forEach(/** @param {HTMLLIElement} li */ function (li) {
    if (pickServed.indexOf(li.dataset.id) >= 0) li.remove();
  });
  $("pick-err").textContent = todo.length === 1 ? failed[0].why : "Not sent to " + failed.map(function (f) {
    var c = convById(f.id);
    return (c ? pickRowName(c) : f.id) + " (" + f.why + ")";
  }).join(", ");
}

function openForward(m) {
  var conv = current;
  openChooser("Forward to", async function (target) {
    await invoke("forward", { conversation: conv, id: m.id, targets: [target] });
  }, function (served) {
    var n = served.length;
    toast("Forwarded to " + n + " " + (n === 1 ? "conversation" : "conversations"));
    refreshList();
  });
}

$("pick-go").addEventListener("click", pickSend);
$("pick-cancel").addEventListener("click", function () {
  closeDialog($("dlg-pick"));
});
$("cv-pins").addEventListener("click", function () {
  closeDialog($("dlg-details"));
  hook("wsPinsOpen");
});

// ---- Pictures --------------------------------------------------------------------------------

function initials(account) {
  var local = String(account || "").split("@")[0].replace(/[^A-Za-z0-9 ]/g, " ");
  var words = local.split(" ").filter(function (w) {
    return w;
  });
  var s = words.slice(0, 2).map(function (w) {
    return w.charAt(0);
  }).join("").toUpperCase();
  return s || "?";
}

function hashHue(account) {
  var h = 0;
  var s = String(account || "");
  for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return h % 360;
}

function avatarEl(account, cls) {
  var url = avatarMap[account];
  var e;
  if (url) {
    e = el("img", cls || "av");
    e.src = url;
    e.alt = "";
  } else {
    e = el("span", cls || "av", initials(account));
    e.style.background = "hsl(" + hashHue(account) + " 25% 60%)";
  }
  return e;
}

async function loadAvatars() {
  try {
    var m = await invoke("avatars");
    if (m && typeof m === "object") avatarMap = m;
  } catch (e) {
    return;
  }
  hook("drawList");
  renderMeAvatar();
}

// ---- Emoji picker ----------------------------------------------------------------------------

var emojiPick = null;
var emojiKeep = false;

function emojiGrid(query) {
  var q = String(query || "").trim().toLowerCase();
  var grid = $("emoji-grid");
  var parts = [];
  EMOJI.forEach(function (cat) {
    var rows = cat[1].filter(function (r) {
      return !q || r[1].indexOf(q) >= 0;
    });
    if (!rows.length) return;
    parts.push(el("h4", null, cat[0]));
    rows.forEach(function (r) {
      var b = el("button", "emo", r[0]);
      b.type = "button";
      b.title = r[1];
      b.addEventListener("click", function (ev) {
        ev.stopPropagation();
        var fn = emojiPick;
        if (!emojiKeep) closeEmoji();
        if (fn) fn(r[0]);
      });
      parts.push(b);
    });
  });
  grid.replaceChildren.apply(grid, parts);
}

function closeEmoji() {
  var pop = $("emoji-pop");
  if (pop) pop.remove();
  emojiPick = null;
}

function openEmojiPicker(onPick, keep) {
  closeEmoji();
  emojiPick = onPick;
  emojiKeep = !!keep;
  var pop = el("div");
  pop.id = "emoji-pop";
  var tabs = el("div", "row tight");
  var emojiTab = el("button", "ghost small on", "Emoji");
  emojiTab.id = "tab-emoji";
  emojiTab.type = "button";
  tabs.appendChild(emojiTab);
  pop.appendChild(tabs);
  var gifTab = keep ? hook("gifTabFor", pop) : null;
  if (gifTab) tabs.appendChild(gifTab);
  var search = el("input");
  search.id = "emoji-q";
  search.placeholder = "Search emoji";
  pop.appendChild(search);
  var grid = el("div");
  grid.id = "emoji-grid";
  pop.appendChild(grid);
  document.body.appendChild(pop);
  search.addEventListener("input", function () {
    emojiGrid(search.value);
  });
  emojiGrid("");
  return pop;
}

// Puts the picked emoji at the cursor of the text box, over any selection.
function insertAtCursor(box, text) {
  var a = box.selectionStart;
  var b = box.selectionEnd;
  box.value = box.value.slice(0, a) + text + box.value.slice(b);
  box.selectionStart = box.selectionEnd = a + text.length;
  box.focus();
}

document.addEventListener("click", function (ev) {
  var pop = $("emoji-pop");
  var t = /** @type {Element} */ (ev.target);
  if (!pop || pop.contains(t)) return;
  if (t.closest && (t.closest("#emoji-btn") || t.closest("#ctx"))) return;
  closeEmoji();
});
$("emoji-btn").addEventListener("click", function () {
  if ($("emoji-pop")) closeEmoji();
  else openEmojiPicker(function (e) {
    insertAtCursor($("msg"), e);
  }, true);
});

// ---- Staging and sending files ---------------------------------------------------------------

var PASTE_LIMIT = 30 * 1048576;
var THUMB_EDGE = 240;
var THUMB_MAX = 20480;
var THUMB_QUALITIES = [0.6, 0.45, 0.3];
var THUMB_READ_VIDEO = 24 << 20;
var THUMB_READ_IMAGE = 40 << 20;
var staged = null;
var tagSeq = 0;

function blobBase64(blob) {
  return new Promise(function (resolve, reject) {
    var r = new FileReader();
    r.onload = function () {
      var s = String(r.result);
      resolve(s.slice(s.indexOf(",") + 1));
    };
    r.onerror = function () {
      reject(new Error("could not read the file"));
    };
    r.readAsDataURL(blob);
  });
}

async function stageBlob(file) {
  if (file.size > PASTE_LIMIT) {
    toast("Use the attach button for files over 30 MB.");
    return;
  }
  var data = await blobBase64(file);
  var info = await invoke("attachment_stage_bytes", { name: file.name || "pasted-image.png", mime: file.type || "",
                                                      data: data });
  stageFile(info);
}

function stageFile(info) {
  staged = Object.assign({}, info);
  $("stage-name").textContent = info.name + " · " + fmtSize(info.size);
  $("stage-img").removeAttribute("src");
  show("stage-img", false);
  show("stagebar", true);
  hook("updateComposer");
  var mine = staged;
  makeThumb(mine).then(function () {
    if (staged === mine && mine.thumb) {
      $("stage-img").src = "data:image/jpeg;base64," + mine.thumb;
      show("stage-img", true);
    }
  }, function () {});
  $("msg").focus();
}

function unstage() {
  if (staged) invoke("attachment_unstage", { token: staged.token }).catch(function () {});
  staged = null;
  show("stagebar", false);
  hook("updateComposer");
}

async function readStaged(info, limit) {
  var parts = [];
  var offset = 0;
  var end = Math.min(Number(info.size) || 0, limit);
  while (offset < end) {
    var b = readBytes(await invoke("attachment_staged_read", { token: info.token, offset: offset, len: READ_WINDOW }));
    if (!b.length) break;
    parts.push(b);
    offset += b.length;
  }
  return new Blob(/** @type {BlobPart[]} */ (parts), { type: info.mime });
}

function waitEvent(target, name, ms) {
  return new Promise(function (resolve, reject) {
    var t = setTimeout(function () {
      reject(new Error("timed out"));
    }, ms);
    target.addEventListener(name, function () {
      clearTimeout(t);
      resolve();
    }, { once: true });
    target.addEventListener("error", function () {
      clearTimeout(t);
      reject(new Error("media error"));
    }, { once: true });
  });
}

function canvasJpeg(canvas, q) {
  return new Promise(function (resolve) {
    canvas.toBlob(resolve, "image/jpeg", q);
  });
}

// Encodes at falling qualities until one fits; null when none does.
async function encodeWithin(canvas, qualities, max) {
  for (var i = 0; i < qualities.length; i++) {
    var b = await canvasJpeg(canvas, qualities[i]);
    if (b && b.size <= max) return b;
  }
  return null;
}

async function makeThumb(info) {
  var image = isImage(info);
  if (!image && !isVideo(info)) return;
  var blob = await readStaged(info, image ? THUMB_READ_IMAGE : THUMB_READ_VIDEO);
  var src;
  var w;
  var h;
  if (image) {
    src = await createImageBitmap(blob);
    w = src.width;
    h = src.height;
  } else {
    src = document.createElement("video");
    src.muted = true;
    src.preload = "auto";
    var url = URL.createObjectURL(blob);
    try {
      src.src = url;
      await waitEvent(src, "loadeddata", 8000);
      src.currentTime = Math.min(1, src.duration * 0.1);
      await waitEvent(src, "seeked", 2000).catch(function () {});
      w = src.videoWidth;
      h = src.videoHeight;
      info.dur = Math.round(src.duration * 1000);
    } finally {
      setTimeout(function () {
        URL.revokeObjectURL(url);
      }, 0);
    }
  }
  if (!w || !h) return;
  info.w = w;
  info.h = h;
  var k = Math.min(1, THUMB_EDGE / Math.max(w, h));
  var canvas = document.createElement("canvas");
  canvas.width = Math.round(w * k);
  canvas.height = Math.round(h * k);
  canvas.getContext("2d").drawImage(src, 0, 0, canvas.width, canvas.height);
  var jpeg = await encodeWithin(canvas, THUMB_QUALITIES, THUMB_MAX);
  if (jpeg) info.thumb = await blobBase64(jpeg);
}

function orNull(v) {
  return v === undefined || v === null || v === "" || v === 0 ? null : v;
}

function mmss(ms) {
  var s = Math.round((Number(ms) || 0) / 1000);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function sendStaged(obj, caption, reply) {
  var conv = current;
  var tag = "up-" + ++tagSeq;
  // What the thumbnail had made by now goes; a later one does not.
  var args = { conversation: conv, token: obj.token, tag: tag, caption: orNull(caption), thumb: orNull(obj.thumb),
               w: orNull(obj.w), h: orNull(obj.h), dur: orNull(obj.dur), replyTo: orNull(reply ? reply.id : null),
               note: orNull(obj.note), wave: orNull(obj.wave) };
  var label = obj.note === "voice" ? "Voice message · " + mmss(obj.dur)
    : obj.note === "video" ? "Video message · " + mmss(obj.dur) : obj.name + " · " + fmtSize(obj.size);
  return pendingSend(tag, label, conv, function () {
    return invoke("attachment_send", args);
  });
}

// The pending bubble of an upload, with its bar under the tag. It gives way to the sent message (added
// when its conversation is still shown), goes when the send is queued for the outbox, and otherwise
// stays with the error and a retry of the same send.
function pendingSend(tag, label, conv, send) {
  var li = el("li", "msg mine");
  li.dataset.pending = tag;
  var card = el("div", "att-card");
  card.appendChild(el("span", "att-ico", "⏫"));
  card.appendChild(el("span", "att-name", label));
  li.appendChild(card);
  li.appendChild(barEl(tag, true));
  $("msgs").appendChild(li);
  scrollChat();
  async function attempt() {
    try {
      var m = await send();
      transferBars.delete(tag);
      li.remove();
      if (m && conv === current) appendMessage(m);
      refreshList();
    } catch (e) {
      var t = errText(e);
      if (isQueued(t)) {
        transferBars.delete(tag);
        li.remove();
        outboxRefresh();
        return;
      }
      var fail = el("div", "fail", "Not sent: " + t);
      var retry = el("button", "ghost small", "Retry");
      retry.type = "button";
      retry.addEventListener("click", function () {
        fail.remove();
        attempt();
      });
      fail.appendChild(retry);
      li.appendChild(fail);
    }
  }
  attempt();
  return li;
}

async function attachPick() {
  try {
    var info = await invoke("attachment_pick");
    if (info) stageFile(info);
  } catch (e) {
    toast(errText(e));
  }
}

var PASTE_TOO_LONG = "Pasted text is too long for a message. Attach it as a file?";

// Whether `text` pasted over the composer's selection would make a message over the limit. A UTF-16
// unit is at least one byte of UTF-8, so a long paste is judged without encoding it.
function pasteTooLong(box, text) {
  var kept = box.value.length - Math.abs((box.selectionEnd || 0) - (box.selectionStart || 0));
  if (text.length + kept > MAX_BODY_BYTES) return true;
  var v = box.value;
  var lo = Math.min(box.selectionStart || 0, box.selectionEnd || 0);
  var hi = Math.max(box.selectionStart || 0, box.selectionEnd || 0);
  return tooLong(v.slice(0, lo) + text + v.slice(hi));
}

// A paste the composer cannot send goes nowhere near the text box (a text of megabytes there freezes
// the window): it is offered as a file instead.
async function offerPasteAsFile(text) {
  if (!(await confirm(PASTE_TOO_LONG))) return;
  await stageBlob(new File([text], "pasted-text.txt", { type: "text/plain" }));
}

function onPaste(ev) {
  var files = ev.clipboardData ? Array.prototype.slice.call(ev.clipboardData.files || []) : [];
  if (files.length && current) {
    ev.preventDefault();
    stageBlob(files[0]).catch(function (e) {
      toast(errText(e));
    });
    return;
  }
  var text = ev.clipboardData ? ev.clipboardData.getData("text/plain") : "";
  var box = /** @type {HTMLTextAreaElement} */ ($("msg"));
  if (text && current && ev.target === box && pasteTooLong(box, text)) {
    ev.preventDefault();
    offerPasteAsFile(text).catch(function (e) {
      toast(errText(e));
    });
    return;
  }
  if (!text && !/Android/.test(navigator.userAgent)) invoke("clipboard_files").catch(function () {});
}

function onDrop(ev) {
  ev.preventDefault();
  var files = ev.dataTransfer ? Array.prototype.slice.call(ev.dataTransfer.files || []) : [];
  if (current && files.length) {
    stageBlob(files[0]).catch(function (e) {
      toast(errText(e));
    });
  }
}

function insideChat(at) {
  var r = $("chat").getBoundingClientRect();
  return at[0] >= r.left && at[0] <= r.right && at[1] >= r.top && at[1] <= r.bottom;
}

async function checkShareIn() {
  var s;
  try {
    s = await invoke("share_pending");
  } catch (e) {
    return;
  }
  if (!s || !me || !me.signed_in) return;
  var items = Array.isArray(s.items) ? s.items : [];
  if (s.source === "drop" && current && Array.isArray(s.at) && s.at.length === 2 && insideChat(s.at) && items.length) {
    stageFile(items[0]);
    items.slice(1).forEach(function (it) {
      sendStaged(it, "", null);
    });
    return;
  }
  var what = items.length ? items.map(function (i) {
    return i.name;
  }).join(", ") : firstChars(s.text || "", 60);
  // How far each conversation got (the text, then the items), so that a second press goes on from there.
  /** @type {Record<string, number>} */
  var sent = {};
  var parts = (s.text ? 1 : 0) + items.length;
  openChooser(s.source === "drop" ? "Send " + what + " to" : "Share: " + what, async function (target, last) {
    for (var k = sent[target] || 0; k < parts; k++) {
      var it = null;
      try {
        if (s.text && k === 0) {
          await invoke("send_message", { conversation: target, text: s.text, replyTo: null });
        } else {
          it = items[k - (s.text ? 1 : 0)];
          var a = { conversation: target, token: it.token, tag: "up-share", caption: null, thumb: null,
                    w: null, h: null, dur: null, replyTo: null, note: null, wave: null };
          // A send takes the staged file away: every conversation but the last to serve keeps it.
          if (!last) a.keep = true;
          await invoke("attachment_send", a);
        }
      } catch (e) {
        if (!isQueued(errText(e))) throw e;
        // The outbox holds its own copy; a queued send leaves the staged file behind for a retry
        // that the last conversation no longer needs.
        if (it && last) invoke("attachment_unstage", { token: it.token }).catch(function () {});
      }
      sent[target] = k + 1;
    }
  }, async function (served) {
    await refreshList();
    hook("openConv", served[0]);
  });
}

$("attach").addEventListener("click", attachPick);
$("stage-x").addEventListener("click", unstage);
document.addEventListener("paste", onPaste);
$("chat").addEventListener("dragover", function (ev) {
  ev.preventDefault();
});
$("chat").addEventListener("drop", onDrop);
if (window.__WEXA__) window.__WEXA__.event.listen("wexa://share", checkShareIn);

var AVATAR_EDGE = 128;
var AVATAR_MAX = 44 * 1024;
var AVATAR_QUALITIES = [0.82, 0.7, 0.55, 0.4];

function renderMeAvatar() {
  var box = $("me-pic");
  if (!box) return;
  var acct = myAcct();
  box.replaceChildren(avatarEl(acct, "av lg"));
  show("me-pic-remove", !!avatarMap[acct]);
}

// The largest centred square, scaled to size × size, as JPEG under the limit; null when none fits.
async function resizeJpeg(blob, size, limit) {
  var bmp = await createImageBitmap(blob);
  var side = Math.min(bmp.width, bmp.height);
  var canvas = document.createElement("canvas");
  canvas.width = size;
  canvas.height = size;
  canvas.getContext("2d").drawImage(bmp, (bmp.width - side) / 2, (bmp.height - side) / 2, side, side, 0, 0, size,
                                    size);
  return encodeWithin(canvas, AVATAR_QUALITIES, limit);
}

async function setAvatarFromBlob(blob) {
  var jpeg = await resizeJpeg(blob, AVATAR_EDGE, AVATAR_MAX);
  if (!jpeg) throw new Error("could not process that picture");
  await invoke("avatar_set", { data: await blobBase64(jpeg) });
  await loadAvatars();
  renderMeAvatar();
}

async function pickAvatar() {
  var info = null;
  try {
    info = await invoke("attachment_pick");
    if (!info) return;
    var blob = await readStaged(info, Infinity);
    await setAvatarFromBlob(blob);
  } catch (e) {
    window.alert(errText(e));
  } finally {
    if (info) invoke("attachment_unstage", { token: info.token }).catch(function () {});
  }
}

async function removeAvatar() {
  try {
    await invoke("avatar_set", { data: null });
  } catch (e) {
    window.alert(errText(e));
    return;
  }
  await loadAvatars();
  renderMeAvatar();
}

async function adoptHomeAvatar() {
  try {
    var b64 = await invoke("avatar_home");
    if (!b64) return;
    var bin = atob(b64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    await setAvatarFromBlob(new Blob([bytes]));
  } catch (e) {
    // The offer is used once; a picture that does not work is left.
  }
}

$("me-pic-change").addEventListener("click", pickAvatar);
$("me-pic-remove").addEventListener("click", removeAvatar);
$("btn-me").addEventListener("click", renderMeAvatar);

// ---- Message info, saved messages, receipt settings ------------------------------------------

function detailRow(label, value) {
  var li = el("li", "detail");
  li.appendChild(el("span", null, label));
  li.appendChild(el("span", null, value));
  return li;
}

function openMsgInfo(m) {
  var c = convById(current);
  var rows = ((c && c.members) || []).filter(function (a) {
    return a !== myAcct();
  }).map(function (a) {
    var read = m.read_by && m.read_by[a];
    var got = m.delivered && m.delivered[a];
    return detailRow(a, read ? "Read " + fmtTime(read) : got ? "Delivered " + fmtTime(got) : "Sent");
  });
  $("mi-list").replaceChildren.apply($("mi-list"), rows);
  openDialog($("dlg-msginfo"));
}

async function openSaved() {
  var list = [];
  try {
    list = (await invoke("saved_list")) || [];
  } catch (e) {
    list = [];
  }
  var rows = list.map(function (it) {
    var m = it.message || it;
    var li = el("li", "saved-item");
    var head = el("div", "head");
    head.appendChild(el("span", null, it.title || ""));
    head.appendChild(el("span", null, fmtTime(m.ts)));
    var rm = smallButton("Remove");
    rm.addEventListener("click", async function () {
      try {
        await invoke("message_unsave", { id: m.id });
      } catch (e) {
        // The list read next shows what is left.
      }
      await openSaved();
    });
    head.appendChild(rm);
    li.appendChild(head);
    if (m.att) {
      li.appendChild(attachmentEl(m, true));
      if (m.att.caption) li.appendChild(el("div", "att-cap", m.att.caption));
    } else {
      li.appendChild(el("div", "body", m.body || ""));
    }
    return li;
  });
  $("saved-list").replaceChildren.apply($("saved-list"), rows);
  show("saved-empty", !list.length);
  if (!$("dlg-saved").open) openDialog($("dlg-saved"));
}

var rcState = null;

async function loadReceipts() {
  try {
    rcState = await invoke("receipts_get");
  } catch (e) {
    return;
  }
  if (!rcState) return;
  $("me-rc-del").checked = !!rcState.delivered;
  $("me-rc-read").checked = !!rcState.read;
}

function rcValue(v) {
  return v === true ? "on" : v === false ? "off" : "";
}

function rcParse(v) {
  return v === "on" ? true : v === "off" ? false : null;
}

async function convRcRender(c) {
  await loadReceipts();
  var o = (rcState && rcState.conversations && rcState.conversations[c.id]) || {};
  $("info-rc-del").value = rcValue(o.delivered);
  $("info-rc-read").value = rcValue(o.read);
}

$("me-rc-del").addEventListener("change", rcSend);
$("me-rc-read").addEventListener("change", rcSend);
function rcSend() {
  invoke("receipts_set", { delivered: $("me-rc-del").checked, read: $("me-rc-read").checked }).catch(function () {});
}
function convRcSend() {
  if (!current) return;
  invoke("conv_receipts_set", { conversation: current, delivered: rcParse($("info-rc-del").value),
                                read: rcParse($("info-rc-read").value) }).catch(function () {});
}
$("info-rc-del").addEventListener("change", convRcSend);
$("info-rc-read").addEventListener("change", convRcSend);
$("me-saved").addEventListener("click", function () {
  closeDialog($("dlg-me"));
  openSaved();
});
$("btn-me").addEventListener("click", loadReceipts);
$("saved-close").addEventListener("click", function () {
  closeDialog($("dlg-saved"));
});
$("mi-close").addEventListener("click", function () {
  closeDialog($("dlg-msginfo"));
});

// ---- Wiring ----------------------------------------------------------------------------------

$("composer").addEventListener("submit", composerSubmit);
$("msg").addEventListener("keydown", function (e) {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    composerSubmit();
  }
});
$("msg").addEventListener("input", function () {
  composerNote(null);
});
$("reply-clear").addEventListener("click", function () {
  setReply(null);
});
if (window.__WEXA__) window.__WEXA__.event.listen("wexa://transfer", onTransfer);

boot();
