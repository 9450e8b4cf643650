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

function setReply(m) {
  replyTo = m ? { id: m.id, body: m.body } : null;
  $("reply-text").textContent = replyTo ? replyTo.body : "";
  show("reply-bar", !!replyTo);
}

// Clears what was sent; anything typed or quoted while the send was pending stays.
function clearSent(text, reply) {
  if ($("msg").value === text) $("msg").value = "";
  if (replyTo && replyTo.id === reply) setReply(null);
}

function composerNote(error) {
  $("msg-err").textContent = error ? "Not sent: " + error : "";
  show("msg-err", !!error);
}

function workspaceOn() {
  return typeof window.wsMode === "function" && !!hook("wsMode");
}

// One send of a typed text: the plain send, or the rich send in workspace mode and inside a thread.
function sendText(conversation, text, reply, thread) {
  if (workspaceOn() || thread) {
    var mentions = typeof window.wsMentions === "function" ? hook("wsMentions", text, conversation) || [] : [];
    return invoke("send_rich", { conversation: conversation, text: text, replyTo: reply || null,
                                 thread: thread || null, mentions: mentions });
  }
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
  } catch (e) {
    var t = errText(e);
    if (isQueued(t)) {
      clearSent(text, reply);
      outboxRefresh();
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

function fmtSize(n) {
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

function outboxRow(item) {
  var li = el("li", "msg mine pending");
  li.dataset.id = item.id;
  if (item.name !== null && item.name !== undefined) {
    var card = el("div", "body att-card");
    card.appendChild(el("span", null, "📎"));
    card.appendChild(el("span", null, item.name));
    card.appendChild(el("span", "dim", " · "));
    card.appendChild(el("span", "dim", fmtSize(item.size)));
    li.appendChild(card);
  } else {
    li.appendChild(el("div", "body", item.text || ""));
  }
  var note = el("div", "note small dim", "Waiting to send");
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

boot();
