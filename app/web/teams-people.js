// The people side of the workspace page: presence, profiles and status, the people search, the
// own profile, user groups and join requests, the ask-to-join dialog, and this device's presence.
// Names, titles, statuses and notes come from other members: they go in as text only.
"use strict";

var PRESENCE_LABEL = { active: "Active", away: "Away", dnd: "Do not disturb", offline: "Offline" };
var PR_IDLE_MS = 600000;
var PR_TICK_MS = 30000;
var PR_PAUSE_MS = 60000;
var PR_BLUR_MS = 500;
var PEOPLE_TYPE_MS = 150;

var peopleCache = {};
var peopleFind = { team: null, q: "", role: "", hits: null };
var peopleTypeTimer = null;
var peopleMeFor = null; // the team whose values the own section shows
var prLastInput = Date.now();
var prLastSent = null;

function peopleRows(t) {
  return (t && peopleCache[t.id]) || [];
}

function peopleRow(t, account) {
  var rows = peopleRows(t);
  for (var i = 0; i < rows.length; i++) if (rows[i] && rows[i].account === account) return rows[i];
  return null;
}

function displayName(t, account) {
  var r = peopleRow(t, account);
  var n = r && r.profile ? String(r.profile.display_name || "") : "";
  return n || account;
}

function anyDisplayName(account) {
  var ids = Object.keys(peopleCache);
  for (var i = 0; i < ids.length; i++) {
    var r = peopleRow({ id: ids[i] }, account);
    if (r && r.profile && r.profile.display_name) return String(r.profile.display_name);
  }
  return "";
}

async function peopleLoad(t) {
  try {
    var rows = await invoke("team_members", { team: t.id, query: null, role: null });
    if (Array.isArray(rows)) peopleCache[t.id] = rows;
  } catch (e) {
    // The old rows stay.
  }
  if (peopleFind.team === t.id && (peopleFind.q || peopleFind.role)) await peopleSearch(t, false);
}

async function peopleSearch(t, render) {
  var q = $("tp-pq").value.trim();
  var role = $("tp-prole").value;
  peopleFind.team = t.id;
  peopleFind.q = q;
  peopleFind.role = role;
  if (q || role) {
    try {
      var hits = await invoke("team_members", { team: t.id, query: q, role: role || null });
      peopleFind.hits = Array.isArray(hits) ? hits : [];
    } catch (e) {
      peopleFind.hits = [];
    }
  } else {
    peopleFind.hits = null;
  }
  if (render !== false && teamPageId === t.id) teamPagePeople(t);
}

function peopleList(t) {
  var mine = myAccount();
  var list = (t.members || []).slice().sort(function (a, b) {
    if (a === mine) return -1;
    if (b === mine) return 1;
    return displayName(t, a).localeCompare(displayName(t, b));
  });
  if (peopleFind.team === t.id && (peopleFind.q || peopleFind.role) && peopleFind.hits) {
    var hit = {};
    peopleFind.hits.forEach(function (r) {
      if (r && r.account) hit[r.account] = true;
    });
    list = list.filter(function (a) {
      return hit[a];
    });
  }
  return list;
}

function localTime(tz) {
  if (!tz) return "";
  try {
    return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", timeZone: tz }) + " local";
  } catch (e) {
    return "";
  }
}

// Fills nameEl when given; otherwise answers a new element with the same parts.
function peopleRowInfo(t, account, nameEl) {
  var box = nameEl || el("div", "pr-info");
  var r = peopleRow(t, account);
  var p = (r && r.profile) || {};
  var state = r && PRESENCE_LABEL[r.presence] ? r.presence : "offline";
  var dot = el("span", "pr-dot pr-" + state);
  dot.title = PRESENCE_LABEL[state];
  dot.setAttribute("aria-label", PRESENCE_LABEL[state]);
  dot.setAttribute("role", "img");
  var name = String(p.display_name || "");
  var parts = [dot, el("span", "pr-name", (name || account) + (account === myAccount() ? " (you)" : ""))];
  var sub = [name ? account : "", p.title, p.pronouns, localTime(p.time_zone)].filter(function (x) {
    return x;
  });
  if (sub.length) parts.push(el("div", "pr-sub tiny dim", sub.join(" · ")));
  var until = p.status_until;
  var status = [p.status_emoji || "", p.status_text || ""].join(" ").trim();
  if (status && (until === null || until === undefined || Number(until) > Date.now())) {
    parts.push(el("div", "pr-status small", status));
  }
  box.replaceChildren.apply(box, parts);
  return box;
}

async function peoplePageRender(t) {
  if (peopleFind.team !== t.id) {
    peopleFind = { team: t.id, q: "", role: "", hits: null };
    $("tp-pq").value = "";
    $("tp-prole").value = "";
  }
  await peopleLoad(t);
  if (teamPageId !== t.id) return;
  teamPagePeople(t);
  await meSectRender(t);
  groupsRender(t);
  await asksRender(t);
}

// ---- The own section ----

var tzListFilled = false;

function tzFill() {
  if (tzListFilled) return;
  tzListFilled = true;
  var zones = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  var list = $("tp-tz-list");
  list.replaceChildren.apply(list, zones.map(function (z) {
    var o = document.createElement("option");
    o.value = z;
    return o;
  }));
}

// The own profile's state on this device: still on its way from another own device (no change may
// start from an empty one), or changed here but not yet sent.
function meStateText(r) {
  if (r && r.awaited) {
    return "Your profile in this workspace is on its way from your other devices. You can change it once it has arrived.";
  }
  if (r && r.unsent) {
    return "Not sent yet: the others still see your previous profile. It is sent again automatically.";
  }
  return "";
}

async function meSectRender(t) {
  show("tp-me-sect", true);
  var mine = peopleRow(t, myAccount());
  var awaited = !!(mine && mine.awaited);
  var note = meStateText(mine);
  $("tp-me-state").textContent = note;
  show("tp-me-state", note !== "");
  $("tp-me-save").disabled = awaited;
  $("tp-st-set").disabled = awaited;
  $("tp-st-clear").disabled = awaited;
  if (peopleMeFor !== t.id && !awaited) {
    peopleMeFor = t.id;
    var r = mine;
    var p = (r && r.profile) || {};
    $("tp-me-name").value = p.display_name || "";
    $("tp-me-title").value = p.title || "";
    $("tp-me-pron").value = p.pronouns || "";
    $("tp-me-tz").value = p.time_zone || Intl.DateTimeFormat().resolvedOptions().timeZone || "";
    $("tp-st-emoji").value = p.status_emoji || "";
    $("tp-st-text").value = p.status_text || "";
    $("tp-st-until").value = "";
    tzFill();
  }
  try {
    $("tp-presence").checked = !!(await invoke("presence_sharing", {}));
  } catch (e) {
    // The box keeps its state.
  }
}

function meTeam() {
  return teamById(teamPageId);
}

async function meSave() {
  var t = meTeam();
  if (!t) return;
  var r = peopleRow(t, myAccount());
  var old = (r && r.profile) || {};
  var profile = { display_name: $("tp-me-name").value.trim(), title: $("tp-me-title").value.trim(),
                  pronouns: $("tp-me-pron").value.trim(), time_zone: $("tp-me-tz").value.trim(),
                  status_emoji: old.status_emoji || "", status_text: old.status_text || "",
                  status_until: old.status_until === undefined ? null : old.status_until };
  var good = await tpDo(async function () {
    await invoke("team_set_profile", { team: t.id, profile: profile });
    await peopleLoad(t);
  });
  if (good) teamNote("Profile saved for " + t.name + ".");
}

function statusUntil(choice) {
  if (!choice) return null;
  if (choice === "today") {
    var d = new Date();
    d.setHours(23, 59, 59, 0);
    return d.getTime();
  }
  return Date.now() + Number(choice);
}

function statusSet(clear) {
  var t = meTeam();
  if (!t) return;
  if (clear) {
    $("tp-st-emoji").value = "";
    $("tp-st-text").value = "";
  }
  var args = { team: t.id, emoji: clear ? "" : $("tp-st-emoji").value, text: clear ? "" : $("tp-st-text").value,
               until: clear ? null : statusUntil($("tp-st-until").value) };
  return tpDo(async function () {
    await invoke("team_set_status", args);
    await peopleLoad(t);
  }).then(function (good) {
    if (good) teamNote((clear ? "Status cleared for " : "Status set for ") + t.name + ".");
    return good;
  });
}

async function sharingSet() {
  var on = $("tp-presence").checked;
  $("tp-err").textContent = "";
  try {
    await invoke("presence_set_sharing", { on: on });
  } catch (e) {
    $("tp-err").textContent = errText(e);
    return;
  }
  await presenceTick(true);
}

// ---- User groups ----

function groupsOf(t) {
  var g = t && t.groups && typeof t.groups === "object" ? t.groups : {};
  return Object.keys(g).sort(function (a, b) {
    return a.localeCompare(b);
  }).map(function (h) {
    return { handle: h, members: Array.isArray(g[h]) ? g[h] : [] };
  });
}

function groupsRender(t) {
  var admin = isTeamAdmin(t);
  var groups = groupsOf(t);
  show("tp-groups-sect", enforced(t) && (admin || groups.length > 0));
  show("tp-group-edit", admin);
  var rows = groups.map(function (g) {
    var li = el("li", "member tgroup");
    li.appendChild(el("span", "mono", "@" + g.handle));
    li.appendChild(el("span", "tiny dim", plural(g.members.length, "person", "people") + " · " +
                                          g.members.map(function (a) {
                                            return displayName(t, a);
                                          }).join(", ")));
    if (admin) {
      li.appendChild(el("span", "spacer"));
      var edit = teamButton("Edit", function () {
        $("tp-g-handle").value = g.handle;
        $("tp-g-who").value = g.members.join(", ") + ", ";
        $("tp-g-who").focus();
      });
      edit.setAttribute("aria-label", "Edit @" + g.handle);
      var del = teamButton("Delete", async function () {
        if (!(await confirm("Delete the group @" + g.handle + "?"))) return;
        tpDo(function () {
          return invoke("team_set_group", { team: t.id, handle: g.handle, members: [] });
        });
      }, "danger");
      del.setAttribute("aria-label", "Delete @" + g.handle);
      li.appendChild(edit);
      li.appendChild(del);
    }
    return li;
  });
  if (!rows.length) rows.push(el("li", "dim small", "No groups yet."));
  $("tp-groups").replaceChildren.apply($("tp-groups"), rows);
}

async function groupSave() {
  var t = meTeam();
  if (!t) return;
  var handle = $("tp-g-handle").value.trim().replace(/^@/, "").toLowerCase();
  var members = parseAccounts($("tp-g-who").value);
  if (!handle) {
    $("tp-err").textContent = "Give the group a handle, like ops.";
    return;
  }
  if (!members.length) {
    $("tp-err").textContent = "Add the group's people.";
    return;
  }
  var good = await tpDo(function () {
    return invoke("team_set_group", { team: t.id, handle: handle, members: members });
  });
  if (good) {
    $("tp-g-handle").value = "";
    $("tp-g-who").value = "";
  }
}

function groupTeam(c) {
  return c && typeof window.teamOf === "function" ? teamOf(c) : null;
}

function groupCandidates(c, q) {
  var t = groupTeam(c);
  if (!t) return [];
  var query = String(q || "").toLowerCase();
  return groupsOf(t).filter(function (g) {
    return g.handle.indexOf(query) === 0;
  }).map(function (g) {
    return { insert: g.handle, label: "@" + g.handle + ": group of " + plural(g.members.length, "person", "people") };
  });
}

function groupMention(token, c) {
  var t = groupTeam(c);
  var h = String(token || "").toLowerCase();
  if (!t || !t.groups || !Object.prototype.hasOwnProperty.call(t.groups, h)) return null;
  return "@" + h;
}

// ---- Join requests ----

async function asksRender(t) {
  // Without a log every member may decide, so the section follows the right to invite alone.
  var list = [];
  if (canInvite(t)) {
    try {
      list = (await invoke("team_asks", { team: t.id })) || [];
    } catch (e) {
      list = [];
    }
  }
  if (teamPageId !== t.id) return;
  list = Array.isArray(list) ? list : [];
  show("tp-asks-sect", list.length > 0);
  var rows = list.map(function (r) {
    var li = el("li", "member ak-row");
    li.dataset.account = r.account;
    li.appendChild(avatarFor(r.account, "sm"));
    var line = r.account + " via " + r.via + (r.note ? ": “" + r.note + "”" : "") + " · " + fmtTime(r.ts);
    li.appendChild(el("span", "small", line));
    li.appendChild(el("span", "spacer"));
    [["Approve", true], ["Deny", false]].forEach(function (b) {
      var btn = teamButton(b[0], function () {
        tpDo(function () {
          return invoke("team_ask_decide", { team: t.id, account: r.account, approve: b[1] });
        });
      }, b[1] ? "" : "danger");
      btn.setAttribute("aria-label", b[0] + " " + r.account);
      li.appendChild(btn);
    });
    return li;
  });
  $("tp-asks").replaceChildren.apply($("tp-asks"), rows);
}

async function copyTeamId() {
  var t = meTeam();
  if (!t) return;
  try {
    await navigator.clipboard.writeText(t.id);
    teamNote("Workspace id of " + t.name + " copied.");
  } catch (e) {
    window.prompt("Workspace id", t.id);
  }
}

// ---- Ask to join ----

var ASK_STATE = { pending: "waiting", approved: "approved: you are in", denied: "denied" };

function askOpen() {
  menuClose();
  $("ak-who").value = "";
  $("ak-team").value = "";
  $("ak-note").value = "";
  $("ak-err").textContent = "";
  askMine();
  openDialog($("dlg-ask"));
  $("ak-who").focus();
}

async function askMine() {
  var list = [];
  try {
    list = (await invoke("team_my_asks", {})) || [];
  } catch (e) {
    list = [];
  }
  list = Array.isArray(list) ? list.slice() : [];
  list.sort(function (a, b) {
    return (Number(b.ts) || 0) - (Number(a.ts) || 0);
  });
  var rows = list.map(function (r) {
    var c = convById(r.via);
    var name = r.name || String(r.team || "").slice(0, 8) + "…";
    return el("li", "small", name + " · via " + (c ? listName(c) : "a 1:1") + " · " + (ASK_STATE[r.state] || r.state) +
                             " · " + fmtTime(r.ts));
  });
  if (!rows.length) rows.push(el("li", "dim small", "None yet."));
  $("ak-mine").replaceChildren.apply($("ak-mine"), rows);
}

// Only a direct conversation of exactly the user and that account can carry the request.
function askConvWith(account) {
  var mine = myAccount();
  for (var i = 0; i < convs.length; i++) {
    var c = convs[i];
    var m = c.members || [];
    if (c.kind === "direct" && c.active !== false && m.length === 2 && m.indexOf(account) >= 0 && m.indexOf(mine) >= 0) {
      return c.id;
    }
  }
  return null;
}

async function askGo() {
  var who = parseAccounts($("ak-who").value)[0];
  if (!who) {
    $("ak-err").textContent = "Type the address of someone in the workspace.";
    return;
  }
  var team = $("ak-team").value.trim().toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(team)) {
    $("ak-err").textContent = "A workspace id is 32 characters, 0-9 and a-f.";
    return;
  }
  var go = $("ak-go");
  go.disabled = true;
  $("ak-err").textContent = "";
  try {
    var conv = askConvWith(who);
    if (!conv) {
      var made = await invoke("start_conversation", { accounts: [who], title: "" });
      conv = made && typeof made === "object" ? made.id : made;
    }
    await invoke("team_ask", { conversation: conv, team: team, note: $("ak-note").value });
    $("ak-team").value = "";
    $("ak-note").value = "";
    await refreshList();
    await askMine();
    teamNote("Request sent to " + who + ".");
  } catch (e) {
    $("ak-err").textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

// ---- Presence ----

function inQuiet(min) {
  var d = ws && ws.dnd;
  if (!d) return false;
  var s = Number(d.start_min);
  var e = Number(d.end_min);
  if (s === e) return false;
  return s < e ? min >= s && min < e : min >= s || min < e;
}

function presenceNow() {
  var d = new Date();
  if (inQuiet(d.getHours() * 60 + d.getMinutes())) return "dnd";
  var here = document.visibilityState === "visible" && document.hasFocus();
  return here && Date.now() - prLastInput < PR_IDLE_MS ? "active" : "away";
}

async function presenceTick(force) {
  if (!me || me.signed_in !== true || !Array.isArray(teams) || !teams.length) return;
  var state = presenceNow();
  if (!force && state === prLastSent) return;
  prLastSent = state;
  try {
    await invoke("presence_set", { state: state });
  } catch (e) {
    prLastSent = null;
  }
}

function presenceInput() {
  var now = Date.now();
  var pause = now - prLastInput > PR_PAUSE_MS;
  prLastInput = now;
  if (pause) presenceTick(false);
}

["pointerdown", "keydown", "wheel", "touchstart"].forEach(function (type) {
  window.addEventListener(type, presenceInput, { capture: true, passive: true });
});
document.addEventListener("visibilitychange", function () {
  presenceTick(false);
});
window.addEventListener("focus", function () {
  presenceTick(false);
});
window.addEventListener("blur", function () {
  setTimeout(function () {
    presenceTick(false);
  }, PR_BLUR_MS);
});
setInterval(function () {
  presenceTick(false);
}, PR_TICK_MS);

// ---- Wiring ----

$("tp-pq").addEventListener("input", function () {
  clearTimeout(peopleTypeTimer);
  peopleTypeTimer = setTimeout(function () {
    var t = meTeam();
    if (t) peopleSearch(t);
  }, PEOPLE_TYPE_MS);
});
$("tp-prole").addEventListener("change", function () {
  clearTimeout(peopleTypeTimer);
  var t = meTeam();
  if (t) peopleSearch(t);
});
$("tp-me-save").addEventListener("click", meSave);
$("tp-st-set").addEventListener("click", function () {
  statusSet(false);
});
$("tp-st-clear").addEventListener("click", function () {
  statusSet(true);
});
$("tp-presence").addEventListener("change", sharingSet);
$("tp-g-save").addEventListener("click", groupSave);
$("tp-copyid").addEventListener("click", copyTeamId);
$("ak-go").addEventListener("click", askGo);
$("ak-close").addEventListener("click", function () {
  closeDialog($("dlg-ask"));
});
acAttach($("tp-g-who"));
