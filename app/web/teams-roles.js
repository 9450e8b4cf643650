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
    var team = refusalTeam(e.conversation);
    if (!team) return;
    refusals[team] = "⚠ " + e.detail + " It was refused (ignored or undone).";
    alertsNoted.add(e);
    if (typeof window.teamNote === "function") hook("teamNote", refusals[team]);
  });
}

// The workspace of a team's own group (kept out of the conversation list) or of one of its channels.
function refusalTeam(id) {
  if (typeof window.teamById === "function" && hook("teamById", id)) return id;
  var c = convById(id);
  var t = c && typeof window.teamOf === "function" ? hook("teamOf", c) : null;
  return t ? t.id : (c && (c.team || c.workspace)) || null;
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

// ---- The administrative parts of the workspace page ---------------------------------------------
// The rules here mirror the client library's only to choose what is shown; every action is a command
// that checks them again.

var TEAM_ROLES = ["owner", "admin", "member", "guest"];
var TEAM_TTLS = [["", "Off"], ["3600", "1 hour"], ["86400", "1 day"], ["604800", "1 week"], ["2419200", "4 weeks"]];
var AUDIT_SHOWN = 200;
var ICON_EDGE = 96;
var ICON_MAX = 40 * 1024;
var tsTeam = null; // the workspace the settings fields show
var tsEdited = false; // the user changed them since they were filled
var auditSeq = 0;

function outranks(t, account) {
  if (!enforced(t)) return true;
  var mine = myRole(t);
  if (mine === "owner") return true;
  return teamRank(mine) >= 2 && teamRank(mine) > teamRank(roleOf(t, account));
}

function rolesFor(t, account) {
  if (!isTeamAdmin(t) || account === myAccount() || !outranks(t, account)) return [];
  var mine = myRole(t);
  var list = mine === "owner" ? TEAM_ROLES.slice() : TEAM_ROLES.filter(function (r) {
    return teamRank(r) < teamRank(mine);
  });
  if (roleOf(t, account) === "owner" && ownerCount(t) <= 1) list = ["owner"];
  return list;
}

function ownerCount(t) {
  var roles = (t && t.roles) || {};
  return Object.keys(roles).filter(function (a) {
    return roles[a] === "owner";
  }).length;
}

function canRemove(t, account) {
  return account !== myAccount() && outranks(t, account) && (!enforced(t) || isTeamAdmin(t));
}

function canBan(t, account) {
  return enforced(t) && isTeamAdmin(t) && account !== myAccount() && outranks(t, account);
}

// A channel's row in its workspace's directory, only where roles are enforced.
function chanRow(c) {
  var t = c ? teamOf(c) : null;
  if (!enforced(t)) return null;
  var rows = Array.isArray(t.channels) ? t.channels : [];
  for (var i = 0; i < rows.length; i++) if (rows[i].id === c.id) return rows[i];
  return null;
}

function canPostIn(c) {
  var row = chanRow(c);
  return !row || row.posting !== "admins" || row.admin === true;
}

function isChanAdmin(c) {
  var row = chanRow(c || convById(current));
  return !!(row && row.admin === true);
}

function rolesPageOpen(t) {
  tsTeam = t.id;
  tsEdited = false;
  $("ts-note").textContent = "";
}

function rulesText(t) {
  if (!enforced(t)) {
    return "Made before roles: everyone here can invite and remove people, rename the workspace and create channels. " +
           "Every change shows who made it.";
  }
  if (myRole(t) === "guest") return "You are a guest: you see only the channels you were added to.";
  return "Owners and admins manage people, roles and settings. " +
         (teamSetting(t, "invite") === "admins" ? "Only admins invite people." : "Everyone except guests can invite people.");
}

function rolesRender(t) {
  var on = enforced(t);
  var admin = isTeamAdmin(t);
  $("tp-role").textContent = on ? "You: " + TEAM_LABEL[myRole(t)] : "";
  show("tp-role", on);
  var alert = refusals[t.id] || convAlert(t.id);
  $("tp-alert").textContent = alert ? (alert.indexOf("⚠ ") === 0 ? alert : "⚠ " + alert) : "";
  show("tp-alert", !!alert);
  $("tp-rules").textContent = rulesText(t);
  show("tp-invite-as-row", admin);
  if (!admin) $("tp-invite-as").value = "member";
  var edit = !on || admin;
  show("tp-edit", edit);
  show("tp-rename-note", !edit);
  var banned = Array.isArray(t.banned) ? t.banned : [];
  show("tp-banned-sect", admin && banned.length > 0);
  $("tp-banned").replaceChildren.apply($("tp-banned"), banned.map(function (a) {
    var li = el("li", "member");
    li.appendChild(el("span", "mono small", a));
    li.appendChild(el("span", "spacer"));
    // A ban is lifted only by someone who could have made it.
    if (!canBan(t, a)) return li;
    li.appendChild(teamButton("Unban", function () {
      tpDo(function () {
        return invoke("team_ban", { team: t.id, account: a, on: false });
      });
    }));
    return li;
  }));
  show("tp-admin", admin);
  if (!admin) return;
  if (tsTeam !== t.id || !tsEdited) settingsFill(t);
  tsTeam = t.id;
  iconRender(t);
  auditLoad(t);
}

function convAlert(id) {
  var c = typeof window.teamGroup === "function" ? hook("teamGroup", id) : null;
  return c && typeof c.alert === "string" ? c.alert : "";
}

// The role tag and, where a role may be given, its select, in a person's row.
function rolesPersonParts(t, account) {
  if (account === myAccount()) return null;
  var box = el("span", "troles");
  var role = roleOf(t, account);
  if (enforced(t) && role !== "member") box.appendChild(el("span", "ttag role-" + role, TEAM_LABEL[role]));
  var give = rolesFor(t, account);
  if (give.length) {
    var sel = el("select", "role-sel small");
    sel.setAttribute("aria-label", "Role of " + account);
    give.forEach(function (r) {
      var o = el("option", null, TEAM_LABEL[r]);
      o.value = r;
      sel.appendChild(o);
    });
    if (myRole(t) === "owner") {
      var o = el("option", null, "Owner, and I step down to admin");
      o.value = "transfer";
      sel.appendChild(o);
    }
    sel.value = give.indexOf(role) >= 0 ? role : give[0];
    var was = sel.value;
    sel.addEventListener("change", function () {
      roleChange(t, account, sel, was);
    });
    box.appendChild(sel);
  }
  return box.childNodes.length ? box : null;
}

async function roleChange(t, account, sel, was) {
  var v = sel.value;
  if (v === was) return;
  var ask = v === "transfer" ? "Make " + account + " the owner of " + t.name + "? You become an admin."
    : v === "owner" ? "Make " + account + " an owner of " + t.name + "? Owners can do everything, including removing you."
    : null;
  if (ask && !(await confirm(ask))) {
    sel.value = was;
    return;
  }
  var good = await tpDo(function () {
    return v === "transfer" ? invoke("team_transfer", { team: t.id, account: account })
                            : invoke("team_set_role", { team: t.id, account: account, role: v });
  });
  if (!good && sel.isConnected) sel.value = was;
}

// ---- Settings --------------------------------------------------------------------------------

function settingsChannels(t) {
  return (Array.isArray(t.channels) ? t.channels : []).filter(function (ch) {
    return ch.public === true && ch.archived !== true;
  }).sort(function (a, b) {
    return String(a.name || "").localeCompare(String(b.name || ""));
  });
}

function settingsFill(t) {
  var s = t.settings || {};
  $("ts-invite").value = teamSetting(t, "invite");
  $("ts-public").value = teamSetting(t, "create_public");
  $("ts-private").value = teamSetting(t, "create_private");
  var ttl = s.default_ttl === undefined || s.default_ttl === null ? "" : String(s.default_ttl);
  $("ts-ttl").value = TEAM_TTLS.some(function (o) {
    return o[0] === ttl;
  }) ? ttl : "";
  var chosen = Array.isArray(s.default_channels) ? s.default_channels : [];
  var ul = $("ts-defaults");
  ul.replaceChildren.apply(ul, settingsChannels(t).map(function (ch) {
    var li = el("li");
    var label = el("label", "check");
    var box = document.createElement("input");
    box.type = "checkbox";
    box.value = ch.id;
    box.checked = chosen.length ? chosen.indexOf(ch.id) >= 0 : ch.default === true;
    label.appendChild(box);
    label.appendChild(document.createTextNode(" #" + ch.name));
    li.appendChild(label);
    return li;
  }));
}

async function settingsSave() {
  var t = teamPage();
  if (!t) return;
  $("ts-note").textContent = "";
  var ttl = $("ts-ttl").value;
  var settings = {
    invite: $("ts-invite").value,
    create_public: $("ts-public").value,
    create_private: $("ts-private").value,
    default_ttl: ttl ? Number(ttl) : null,
    default_channels: Array.prototype.filter.call($("ts-defaults").querySelectorAll("input"), function (b) {
      return b.checked;
    }).map(function (b) {
      return b.value;
    }),
  };
  var good = await tpDo(async function () {
    await invoke("team_set_settings", { team: t.id, settings: settings });
    tsEdited = false;
  });
  if (good) $("ts-note").textContent = "Workspace settings saved.";
}

// ---- Icon ------------------------------------------------------------------------------------

function iconRender(t) {
  $("ti-prev").replaceChildren(teamBadge(t, "lg"));
  var icon = t.settings && typeof t.settings.icon === "string" ? t.settings.icon : "";
  show("ti-remove", !!icon);
}

async function iconChange() {
  var t = teamPage();
  if (!t) return;
  $("tp-err").textContent = "";
  var info = null;
  var blob;
  try {
    info = await invoke("attachment_pick");
    if (!info) return;
    blob = await readStaged(info, Infinity);
  } catch (e) {
    $("tp-err").textContent = errText(e);
    return;
  } finally {
    if (info) invoke("attachment_unstage", { token: info.token }).catch(function () {});
  }
  var jpeg = null;
  try {
    jpeg = await resizeJpeg(blob, ICON_EDGE, ICON_MAX);
  } catch (e) {
    jpeg = null;
  }
  if (!jpeg) {
    $("tp-err").textContent = "could not process that picture";
    return;
  }
  var data = await blobBase64(jpeg);
  await tpDo(function () {
    return invoke("team_set_icon", { team: t.id, data: data });
  });
}

function iconRemove() {
  var t = teamPage();
  if (!t) return;
  return tpDo(function () {
    return invoke("team_set_icon", { team: t.id, data: null });
  });
}

// ---- Audit -----------------------------------------------------------------------------------

async function auditLoad(t) {
  var seq = ++auditSeq;
  var ul = $("ta-list");
  var rows;
  try {
    var list = await invoke("team_audit", { team: t.id });
    rows = (Array.isArray(list) ? list : []).slice(-AUDIT_SHOWN).reverse().map(auditRow);
    if (!rows.length) rows = [el("li", "audit-row small dim", "Nothing yet.")];
  } catch (e) {
    rows = [el("li", "audit-row small err", errText(e))];
  }
  if (seq !== auditSeq) return;
  ul.replaceChildren.apply(ul, rows);
}

function auditRow(r) {
  var action = String((r && r.action) || "");
  var li = el("li", "audit-row small");
  if (/^[a-z_]{1,40}$/.test(action)) li.classList.add("a-" + action);
  if (action === "unauthorised") li.classList.add("warn");
  li.dataset.action = action;
  li.appendChild(el("span", "tiny faint mono", fmtTime(r && r.ts)));
  li.appendChild(el("b", null, String((r && r.by) || "")));
  li.appendChild(el("span", null, String((r && r.detail) || "")));
  return li;
}

// ---- A workspace channel in the conversation settings and the chat ---------------------------------

function rolesConvSettings(c) {
  // Members police additions by a guest; offering one would only show it undone.
  var t = c ? teamOf(c) : null;
  show("wc-add-box", !(enforced(t) && myRole(t) === "guest"));
  var row = chanRow(c);
  show("wc-roles", !!row);
  if (!row) return;
  var admin = row.admin === true;
  var live = c.active !== false;
  var open = admin && live && c.archived !== true;
  $("wc-vis").value = c.public === true ? "public" : "private";
  $("wc-posting").value = row.posting === "admins" ? "admins" : "everyone";
  ["wc-vis", "wc-posting", "wc-admin", "wc-admin-go"].forEach(function (id) {
    /** @type {HTMLInputElement | HTMLSelectElement | HTMLButtonElement} */ ($(id)).disabled = !open;
  });
  $("wc-roles-note").textContent = admin ? "You are an admin of this channel."
                                         : "Only this channel's admins and the workspace's admins change these.";
  $("wc-archive").disabled = !(admin && live);
  if (!admin) {
    $("wc-members").querySelectorAll("button").forEach(function (b) {
      b.remove();
    });
  }
}

async function chanRun(fn) {
  $("wc-err").textContent = "";
  try {
    await fn();
  } catch (e) {
    $("wc-err").textContent = errText(e);
  }
  await teamsLoad();
  await refreshList();
  await renderChat(false);
  wsConvOpen(false, true);
}

function chanSetting(cmd, key, id) {
  var c = convById(wcConv);
  if (!c) return;
  var args = { channel: c.id };
  args[key] = key === "public" ? $(id).value === "public" : $(id).value;
  return chanRun(function () {
    return invoke(cmd, args);
  });
}

function chanAddAdmin() {
  var c = convById(wcConv);
  if (!c) return;
  var account = parseAccounts($("wc-admin").value)[0];
  if (!account) return;
  return chanRun(async function () {
    await invoke("channel_set_admin", { channel: c.id, account: account, on: true });
    $("wc-admin").value = "";
  });
}

// The announcement banner and header of a channel where only its admins post.
function teamDecorateChat(c) {
  var row = chanRow(c);
  var quiet = !!row && row.posting === "admins" && !canPostIn(c) && c.active !== false && c.archived !== true;
  show("chat-announce", quiet);
  if (quiet) {
    $("chat-announce").textContent = "📣 Announcement channel: only its admins post here.";
    show("composer", false);
  }
  if (row && row.posting === "admins" && teamWsOn()) {
    $("chat-sub").textContent = "📣 Announcements" + (c.topic ? " · " + c.topic : "");
  }
  hook("findDecorateChat", c);
}

$("ts-save").addEventListener("click", settingsSave);
["ts-invite", "ts-public", "ts-private", "ts-ttl"].forEach(function (id) {
  $(id).addEventListener("change", function () {
    tsEdited = true;
  });
});
$("ts-defaults").addEventListener("change", function () {
  tsEdited = true;
});
$("ti-change").addEventListener("click", iconChange);
$("ti-remove").addEventListener("click", iconRemove);
$("ta-refresh").addEventListener("click", function () {
  var t = teamPage();
  if (t) auditLoad(t);
});
$("wc-vis").addEventListener("change", function () {
  chanSetting("channel_set_public", "public", "wc-vis");
});
$("wc-posting").addEventListener("change", function () {
  chanSetting("channel_set_posting", "posting", "wc-posting");
});
$("wc-admin-go").addEventListener("click", chanAddAdmin);
