// Editing and deleting messages for everyone, and the refusal notes of workspaces.
"use strict";

var editing = null; // {conv, id} of the message in the edit dialog
var refusals = {}; // workspace id -> last refusal note

function chanAdmin(c) {
  return !!(typeof window.isChanAdmin === "function" && hook("isChanAdmin", c));
}

function teamDecorateMessage(li, m) {
  if (m.system !== undefined && m.system !== null) return;
  var when = li.querySelector(".when");
  if (m.deleted) {
    li.classList.add("deleted");
    li.querySelectorAll(".body, .att, .att-cap, .reacts, .quote, .task").forEach(function (n) {
      n.remove();
    });
    var by = m.deleted_by && m.deleted_by !== shortDev(m.from) ? m.deleted_by : null;
    var del = el("div", "body del", by ? "This message was deleted by " + by + "." : "This message was deleted.");
    li.insertBefore(del, when);
  } else if (m.edited && when) {
    var mark = el("span", "edited", " (edited)");
    mark.title = "Edited " + fmtTime(m.edited);
    when.insertBefore(mark, when.firstChild);
  }
}

function editItems(m) {
  var c = convById(current);
  if (m.system !== undefined && m.system !== null) return [];
  if (m.deleted || !c || c.active === false || c.archived === true) return [];
  var items = [];
  if (m.mine && !m.att && !m.request && !m.request_blocked) {
    items.push({ label: "Edit", run: function () {
      editOpen(m);
    } });
  }
  if (m.mine) {
    items.push({ label: "Delete for everyone", run: function () {
      deleteForAll(m, false);
    } });
  } else if (chanAdmin(c)) {
    items.push({ label: "Delete for everyone (moderate)", run: function () {
      deleteForAll(m, true);
    } });
  }
  return items;
}

function teamContextItems(m) {
  return editItems(m);
}

function rethread() {
  if (typeof window.wsThreadRender === "function") hook("wsThreadRender");
}

function editOpen(m) {
  editing = { conv: current, id: m.id };
  $("ed-err").textContent = "";
  $("ed-text").value = m.body || "";
  openDialog($("dlg-edit"));
  $("ed-text").select();
}

async function editSave() {
  var text = $("ed-text").value;
  if (!editing || !text.trim()) return;
  var e = editing;
  try {
    await invoke("message_edit", { conversation: e.conv, message: e.id, text: text });
  } catch (err) {
    $("ed-err").textContent = errText(err);
    return;
  }
  editing = null;
  closeDialog($("dlg-edit"));
  msgCache.delete(e.id);
  await patchMessages();
  rethread();
}

async function deleteForAll(m, moderate) {
  var ask = moderate
    ? "Delete " + shortDev(m.from) + "'s message for everyone? This is recorded in the workspace's audit log."
    : "Delete this message for everyone? Apps older than 0.13 keep showing it.";
  if (!(await window.confirm(ask))) return;
  try {
    await invoke("message_delete", { conversation: current, message: m.id });
  } catch (e) {
    toast("Not deleted: " + errText(e));
    return;
  }
  msgCache.delete(m.id);
  await patchMessages();
  rethread();
}

function rolesOnEvents(batch) {
  (batch || []).forEach(function (e) {
    if (!e || e.kind !== "alert" || typeof e.detail !== "string") return;
    if (!/unauthori[sz]ed/.test(e.detail)) return;
    var c = convById(e.conversation);
    var team = c && (c.team || c.workspace);
    if (team) refusals[team] = "⚠ " + e.detail + " It was refused (ignored or undone).";
  });
}

$("ed-save").addEventListener("click", editSave);
$("ed-cancel").addEventListener("click", function () {
  editing = null;
  closeDialog($("dlg-edit"));
});
$("ed-text").addEventListener("keydown", function (e) {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing && !/Android/.test(navigator.userAgent)) {
    e.preventDefault();
    editSave();
  }
});
