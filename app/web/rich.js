// The composer of the open chat and the outbox view (messages kept for later delivery).
// Its last statement starts the boot, once every earlier script has defined its handlers.
"use strict";

var replyTo = null; // {id, body} of the quoted message, or null
var OUTBOX_REFRESH_MS = 4000;
var obTimer = null;
var obGen = 0;
var obShown = new Map(); // outbox item id -> its row

function setReply(m) {
  replyTo = m ? { id: m.id, body: m.body } : null;
  $("reply-text").textContent = replyTo ? replyTo.body : "";
  show("reply-bar", !!replyTo);
}

function clearComposer() {
  $("msg").value = "";
  setReply(null);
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

async function composerSubmit(ev) {
  if (ev) ev.preventDefault();
  var text = $("msg").value;
  var conv = current;
  if (!text.trim() || !conv) return;
  var btn = $("send");
  if (btn.disabled) return;
  btn.disabled = true;
  var reply = replyTo ? replyTo.id : null;
  try {
    var m = await sendText(conv, text, reply, null);
    clearComposer();
    if (m && conv === current) appendMessage(m);
    refreshList();
  } catch (e) {
    var t = errText(e);
    if (isQueued(t)) {
      clearComposer();
      outboxRefresh();
    } else {
      failedBubble(conv, text, reply, t);
    }
  } finally {
    btn.disabled = false;
  }
}

// A text that could not be sent stays as a bubble with the error and a retry.
function failedBubble(conv, text, reply, error) {
  var li = el("li", "msg mine failed");
  li.appendChild(el("div", "body", text));
  var note = el("div", "note small err", "Not sent: " + error);
  li.appendChild(note);
  var retry = el("button", "ghost small", "Retry");
  retry.type = "button";
  retry.addEventListener("click", async function () {
    retry.disabled = true;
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
      }
    } finally {
      retry.disabled = false;
    }
  });
  li.appendChild(retry);
  $("msgs").appendChild(li);
  scrollChat();
  return li;
}

// ---- Outbox view -----------------------------------------------------------------------------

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
  $("outbox").replaceChildren();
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
  var retry = el("button", "ghost small", "Retry now");
  retry.type = "button";
  var del = el("button", "ghost small", "Delete");
  del.type = "button";
  retry.addEventListener("click", async function () {
    retry.disabled = true;
    try {
      await invoke("outbox_retry", { id: item.id });
    } catch (e) {
      note.textContent = "Not sent: " + errText(e);
      note.className = "note small err";
    } finally {
      retry.disabled = false;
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
    await outboxRefresh();
  });
  row.appendChild(retry);
  row.appendChild(del);
  li.appendChild(row);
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
    if (!ids.has(id)) {
      li.remove();
      obShown.delete(id);
      removed = true;
    }
  });
  var ul = $("outbox");
  here.forEach(function (item) {
    if (!obShown.has(item.id)) {
      var li = outboxRow(item);
      obShown.set(item.id, li);
      ul.appendChild(li);
    }
  });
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
$("reply-clear").addEventListener("click", function () {
  setReply(null);
});

boot();
