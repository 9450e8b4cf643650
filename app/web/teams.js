// Workspaces: the "＋" menu, the switcher and first-run card of the sidebar, the new-workspace
// dialog, the workspace part of the new-channel dialog, the workspace page with its channels and
// people, the leave dialog and the short notes. What the role allows is only what is shown: every
// action is a command, and its refusal is shown as its text. Names, topics and accounts come from
// other members: they go in as textContent only.
"use strict";

var teams = [];
var teamSel = null;
var teamPageId = null;
var teamCreating = 0;
var teamJustCreated = [];
var teamStoreFor = null; // the account whose stored selection has been read
var teamWsFlag = false; // the workspace view while workspace.js keeps no preferences of its own
var teamNoteTimer = null;
var teamMenuState = null; // {menu, opener}
var teamLeaveId = null;

var TEAM_NOTE_MS = 8000;
var TEAM_NOTE_ACTION_MS = 30000;
var TEAM_ANNOUNCE_TRIES = 15;
var TEAM_ANNOUNCE_GAP_MS = 2000;
var TEAM_ACTIVITY_LINES = 20;
var TEAM_LIST_KINDS = ["team", "conversation", "members", "removed", "alert"];

// ---- Workspace view --------------------------------------------------------------------------

if (typeof window.wsMode !== "function") {
  window.wsMode = function () {
    return teamWsFlag;
  };
}

function teamWsOn() {
  if (typeof window.wsOn === "function") return !!hook("wsOn");
  return typeof window.wsMode === "function" && !!hook("wsMode");
}

async function teamWsEnable() {
  if (teamWsOn()) return;
  if (typeof window.wsSave === "function") {
    try {
      await hook("wsSave", { enabled: true });
    } catch (e) {
      console.error("wsSave", e);
    }
  } else {
    teamWsFlag = true;
  }
}

// ---- Storage (per device and account; a page without storage works without it) ------------------

function teamKey(name) {
  return "wexa.team." + name + ":" + myAccount();
}

function teamLoadItem(name) {
  try {
    return window.localStorage.getItem(teamKey(name));
  } catch (e) {
    return null;
  }
}

function teamStoreItem(name, value) {
  try {
    if (value === null) window.localStorage.removeItem(teamKey(name));
    else window.localStorage.setItem(teamKey(name), value);
  } catch (e) {
    // Without storage the page forgets it at the next start.
  }
}

function teamKnown() {
  var raw = teamLoadItem("known");
  if (raw === null) return null;
  try {
    var v = JSON.parse(raw);
    return Array.isArray(v) ? v.filter(function (x) {
      return typeof x === "string";
    }) : null;
  } catch (e) {
    return null;
  }
}

// ---- The mirrored rules (the client library decides; these only choose what is shown) ---------

var TEAM_RANK = { owner: 3, admin: 2, member: 1, guest: 0 };
var TEAM_LABEL = { owner: "Owner", admin: "Admin", member: "Member", guest: "Guest" };

function teamById(id) {
  for (var i = 0; i < teams.length; i++) if (teams[i].id === id) return teams[i];
  return null;
}

function teamOf(c) {
  if (!c) return null;
  if (c.kind === "team") return teamById(c.id);
  return c.team ? teamById(c.team) : null;
}

function enforced(t) {
  return !!(t && t.enforced === true);
}

function teamRank(role) {
  return role in TEAM_RANK ? TEAM_RANK[role] : 1;
}

function myRole(t) {
  if (!enforced(t)) return "member";
  return typeof t.role === "string" && t.role in TEAM_RANK ? t.role : "member";
}

function roleOf(t, account) {
  var r = t && t.roles && Object.prototype.hasOwnProperty.call(t.roles, account) ? t.roles[account] : null;
  return typeof r === "string" && r in TEAM_RANK ? r : "member";
}

function isTeamAdmin(t) {
  return enforced(t) && teamRank(myRole(t)) >= 2;
}

function teamSetting(t, key) {
  var s = t && t.settings ? t.settings[key] : null;
  return s === "admins" ? "admins" : "everyone";
}

function allowedBy(t, value) {
  return value === "admins" ? isTeamAdmin(t) : myRole(t) !== "guest";
}

// Whether this account is a guest of the workspace the conversation belongs to.
function teamGuestIn(c) {
  var t = teamOf(c);
  return !!t && myRole(t) === "guest";
}

function canInvite(t) {
  return !enforced(t) || allowedBy(t, teamSetting(t, "invite"));
}

function canCreate(t, pub) {
  return !enforced(t) || allowedBy(t, teamSetting(t, pub ? "create_public" : "create_private"));
}

function canCreateAny(t) {
  return canCreate(t, true) || canCreate(t, false);
}

// ---- Loading ---------------------------------------------------------------------------------

function teamByName(a, b) {
  return String(a.name || "").localeCompare(String(b.name || "")) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

async function teamsLoad() {
  var list;
  try {
    list = await invoke("teams");
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  if (teamStoreFor !== myAccount()) {
    teamStoreFor = myAccount();
    teamSel = teamLoadItem("sel");
  }
  teams = list.filter(function (t) {
    return t && typeof t.id === "string";
  }).sort(teamByName);
  if (teamSel && !teamById(teamSel)) teamSelect(null);
  var ids = teams.map(function (t) {
    return t.id;
  });
  var known = teamKnown();
  var fresh = teams.filter(function (t) {
    return !known || known.indexOf(t.id) < 0;
  });
  teamStoreItem("known", JSON.stringify(ids));
  if (fresh.length) await teamWsEnable();
  if (known && !teamCreating) {
    fresh.forEach(function (t) {
      if (teamJustCreated.indexOf(t.id) < 0) teamAnnounce(t);
    });
  }
  teamChrome();
}

function teamsReset() {
  teams = [];
  teamSel = null;
  teamPageId = null;
  teamCreating = 0;
  teamJustCreated = [];
  teamStoreFor = null;
  teamWsFlag = false;
  teamGroups = {};
  menuClose();
  ["dlg-team", "dlg-team-new", "dlg-team-leave", "dlg-chan"].forEach(function (id) {
    if ($(id)) closeDialog($(id));
  });
  teamChrome();
}

function teamSelect(id) {
  teamSel = id || null;
  teamStoreItem("sel", teamSel);
}

function sysText(m) {
  return typeof m.system === "string" && m.system ? m.system : String(m.body || "");
}

function isSysLine(m) {
  return m && m.system !== undefined && m.system !== null;
}

// The note of a workspace one was added to, completed by the line of who invited when it arrives.
function teamAnnounce(t) {
  var note = teamNote("You were added to the workspace “" + t.name + "”.");
  var mine = myAccount();
  var user = mine.split("@")[0];
  var tries = 0;
  async function look() {
    tries++;
    var list = [];
    try {
      list = (await invoke("messages", { conversation: t.id })) || [];
    } catch (e) {
      list = [];
    }
    var line = null;
    (Array.isArray(list) ? list : []).forEach(function (m) {
      if (line || !isSysLine(m)) return;
      var s = sysText(m);
      if (s.indexOf("Invited by ") === 0 || (mine && s.indexOf(mine) >= 0) || (user && s.indexOf(user) >= 0))
        line = s;
    });
    if (line) {
      if (note.isConnected && !note.classList.contains("hidden") && note.dataset.seq === teamNoteSeq())
        $("team-note-text").textContent += " " + line;
      return;
    }
    if (tries < TEAM_ANNOUNCE_TRIES) setTimeout(look, TEAM_ANNOUNCE_GAP_MS);
  }
  look();
}

// ---- Notes -----------------------------------------------------------------------------------

var teamNoteCount = 0;

function teamNoteSeq() {
  return String(teamNoteCount);
}

function teamNote(text, action, fn) {
  var box = $("team-note");
  var act = $("team-note-act");
  clearTimeout(teamNoteTimer);
  teamNoteCount++;
  box.dataset.seq = teamNoteSeq();
  // A note that opens something when clicked (the find panel's) is not carried over to the next one.
  box.onclick = null;
  box.onkeydown = null;
  box.removeAttribute("role");
  box.removeAttribute("tabindex");
  $("team-note-text").textContent = text;
  act.onclick = null;
  var withAction = !!(action && fn);
  if (withAction) {
    act.textContent = action;
    act.onclick = function () {
      clearTimeout(teamNoteTimer);
      show(box, false);
      fn();
    };
  }
  show(act, withAction);
  show(box, true);
  teamNoteTimer = setTimeout(function () {
    show(box, false);
  }, withAction ? TEAM_NOTE_ACTION_MS : TEAM_NOTE_MS);
  return box;
}

function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

// ---- Account completion ----------------------------------------------------------------------

var AC_SHOWN = 8;

function acAccounts() {
  var seen = {};
  var add = function (a) {
    if (typeof a === "string" && a.indexOf("@") > 0) seen[a] = true;
  };
  Object.keys(contacts || {}).forEach(add);
  teams.forEach(function (t) {
    (t.members || []).forEach(add);
  });
  var cache = window.peopleCache;
  if (cache && typeof cache === "object") {
    Object.keys(cache).forEach(function (k) {
      (Array.isArray(cache[k]) ? cache[k] : []).forEach(function (p) {
        add(p && p.account);
      });
    });
  }
  delete seen[myAccount()];
  return Object.keys(seen).sort();
}

// Offers known accounts for the last piece typed into an account field.
function acAttach(input) {
  if (!input || input.dataset.ac) return;
  input.dataset.ac = "1";
  var list = document.createElement("datalist");
  list.id = input.id + "-ac";
  document.body.appendChild(list);
  input.setAttribute("list", list.id);
  input.addEventListener("input", function () {
    var v = input.value;
    var m = /[^\s,;]*$/.exec(v);
    var last = m[0].toLowerCase();
    var head = v.slice(0, v.length - m[0].length);
    var rows = [];
    if (last) {
      acAccounts().forEach(function (a) {
        var name = typeof window.anyDisplayName === "function" ? String(hook("anyDisplayName", a) || "") : "";
        if (rows.length < AC_SHOWN && (a.indexOf(last) === 0 || (name && name.toLowerCase().indexOf(last) >= 0))) {
          var o = document.createElement("option");
          o.value = head + a;
          if (name) o.label = name;
          rows.push(o);
        }
      });
    }
    list.replaceChildren.apply(list, rows);
  });
}

// ---- Keyboard menus (the "＋" menu and the switcher) ---------------------------------------------

function menuClose(refocus) {
  var st = teamMenuState;
  if (!st) return;
  teamMenuState = null;
  st.menu.remove();
  if (refocus && st.opener && st.opener.isConnected) st.opener.focus();
}

function menuItems(menu) {
  return Array.prototype.slice.call(menu.querySelectorAll("[role=menuitem]")).filter(function (b) {
    return !b.disabled;
  });
}

/**
 * @typedef {{label?: string, hint?: string, id?: string, run?: () => void, sep?: boolean, cls?: string, node?: Node,
 *            dot?: boolean}} MenuItem
 */
/**
 * @param {HTMLElement} opener
 * @param {MenuItem[]} items
 * @param {string} [cls]
 */
function menuOpen(opener, items, cls) {
  menuClose();
  var menu = el("div", "tmenu" + (cls ? " " + cls : ""));
  menu.setAttribute("role", "menu");
  items.forEach(function (it) {
    if (it.sep) {
      var s = el("div", "tmenu-sep");
      s.setAttribute("role", "separator");
      menu.appendChild(s);
      return;
    }
    var b = el("button", "tmenu-item" + (it.cls ? " " + it.cls : ""));
    b.type = "button";
    b.setAttribute("role", "menuitem");
    if (it.id) b.id = it.id;
    if (it.node) b.appendChild(it.node);
    b.appendChild(el("span", "tmenu-label", it.label));
    if (it.hint) b.appendChild(el("span", "tmenu-hint tiny dim", it.hint));
    if (it.dot) b.appendChild(el("span", "tdot"));
    b.addEventListener("click", function (ev) {
      ev.stopPropagation();
      menuClose();
      it.run();
    });
    menu.appendChild(b);
  });
  menu.addEventListener("keydown", function (ev) {
    var list = menuItems(menu);
    var at = list.indexOf(document.activeElement);
    var to = null;
    if (ev.key === "ArrowDown") to = at < 0 ? 0 : (at + 1) % list.length;
    else if (ev.key === "ArrowUp") to = at <= 0 ? list.length - 1 : at - 1;
    else if (ev.key === "Home") to = 0;
    else if (ev.key === "End") to = list.length - 1;
    else if (ev.key === "Escape" || ev.key === "Tab") {
      ev.preventDefault();
      menuClose(true);
      return;
    } else {
      return;
    }
    ev.preventDefault();
    if (list[to]) list[to].focus();
  });
  document.body.appendChild(menu);
  var r = opener.getBoundingClientRect();
  var left = Math.max(6, Math.min(r.left, window.innerWidth - menu.offsetWidth - 6));
  menu.style.left = left + "px";
  menu.style.top = Math.min(r.bottom + 4, Math.max(6, window.innerHeight - menu.offsetHeight - 6)) + "px";
  teamMenuState = { menu: menu, opener: opener };
  var first = menuItems(menu)[0];
  if (first) first.focus();
  return menu;
}

document.addEventListener("pointerdown", function (ev) {
  if (teamMenuState && !teamMenuState.menu.contains(ev.target) && !teamMenuState.opener.contains(ev.target))
    menuClose();
}, true);
window.addEventListener("resize", function () {
  menuClose();
});

function teamsPlusMenu(opener) {
  var t = teamById(teamSel);
  var items = [
    { id: "pm-msg", label: "New message", run: function () {
      openNew();
    } },
    { id: "pm-group", label: "New group", run: function () {
      openNew();
      $("nc-head").textContent = "New group";
    } },
    { id: "pm-chan", label: "New channel", hint: t ? "in " + t.name : null, run: function () {
      teamNewChannel(teamSel);
    } },
    { sep: true },
    { id: "pm-team", label: "New workspace", run: teamNewOpen },
  ];
  if (typeof window.askOpen === "function") {
    items.push({ id: "pm-ask", label: "Ask to join a workspace", run: function () {
      hook("askOpen");
    } });
  }
  if (t && canInvite(t)) {
    items.push({ id: "pm-invite", label: "Invite people", run: function () {
      teamPageOpen(t.id, "invite");
    } });
  }
  menuOpen(opener, items, "plus-menu");
}

function teamNewChannel(team) {
  if (typeof window.wsNewChannel === "function") hook("wsNewChannel", team || null);
}

// ---- Sidebar ---------------------------------------------------------------------------------

function teamInitials(name) {
  var words = String(name || "").trim().split(/\s+/).filter(function (w) {
    return w;
  });
  var s = words.slice(0, 2).map(function (w) {
    return Array.from(w)[0];
  }).join("");
  return (s || "?").toUpperCase();
}

var TEAM_ICON_TYPES = [["/9j/", "image/jpeg"], ["iVBOR", "image/png"], ["UklGR", "image/webp"]];

function teamIconUrl(t) {
  var icon = t && t.settings && typeof t.settings.icon === "string" ? t.settings.icon : "";
  if (!/^[A-Za-z0-9+/]+=*$/.test(icon)) return null;
  for (var i = 0; i < TEAM_ICON_TYPES.length; i++) {
    if (icon.indexOf(TEAM_ICON_TYPES[i][0]) === 0) return "data:" + TEAM_ICON_TYPES[i][1] + ";base64," + icon;
  }
  return null;
}

// A workspace's badge: its icon, else its initials; "≡" without a workspace.
function teamBadge(t, cls) {
  var b = el("span", "tbadge" + (cls ? " " + cls : ""));
  b.setAttribute("aria-hidden", "true");
  var url = t ? teamIconUrl(t) : null;
  if (url) {
    var img = document.createElement("img");
    img.alt = "";
    img.src = url;
    b.appendChild(img);
  } else {
    b.textContent = t ? teamInitials(t.name) : "≡";
  }
  return b;
}

function teamChannels(t) {
  return Array.isArray(t && t.channels) ? t.channels : [];
}

function teamUnread(t) {
  var sum = teamChannels(t).reduce(function (n, ch) {
    var c = convById(ch.id);
    return n + (c ? Number(c.unread) || 0 : 0);
  }, 0);
  return Math.max(Number(t.unread) || 0, sum);
}

function teamJoined(t) {
  return teamChannels(t).filter(function (ch) {
    return ch.joined === true;
  });
}

function teamToJoin(t) {
  return teamChannels(t).filter(function (ch) {
    return ch.public === true && ch.archived !== true && ch.joined !== true;
  });
}

function teamChrome() {
  var bar = $("team-bar");
  if (!bar) return;
  var on = teamWsOn() && teams.length > 0 && !!me && me.signed_in === true;
  show(bar, on);
  var firstx = teamLoadItem("firstx") === "1";
  show("team-card", !!me && me.signed_in === true && !teams.length && !firstx);
  if (!on) {
    menuClose();
    return;
  }
  var t = teamById(teamSel);
  var btn = $("team-name-btn");
  var parts = [teamBadge(t, "sm")];
  var text = el("span", "team-name-text");
  if (t) {
    text.appendChild(el("span", "team-name", t.name));
    text.appendChild(el("span", "tiny dim", plural((t.members || []).length, "person", "people") + " · " +
                                             plural(teamJoined(t).length, "channel", "channels")));
  } else {
    text.appendChild(el("span", "team-name", "All workspaces"));
    text.appendChild(el("span", "tiny dim", plural(teams.length, "workspace", "workspaces")));
  }
  parts.push(text);
  btn.replaceChildren.apply(btn, parts);
  var elsewhere = teams.some(function (w) {
    return w.id !== teamSel && teamUnread(w) > 0;
  });
  show("team-switch-dot", elsewhere);
}

function teamSwitcher() {
  /** @type {MenuItem[]} */
  var items = [{ label: "All", node: teamBadge(null, "sm"), cls: teamSel ? "" : "sel", run: function () {
    teamSwitchTo(null);
  } }];
  teams.forEach(function (t) {
    items.push({ label: t.name, node: teamBadge(t, "sm"), dot: teamUnread(t) > 0, cls: t.id === teamSel ? "sel" : "",
                 run: function () {
                   teamSwitchTo(t.id);
                 } });
  });
  items.push({ sep: true });
  items.push({ id: "tm-create", label: "Create workspace", node: icon("plus", "inline", "＋"), run: teamNewOpen });
  menuOpen($("team-switch"), items, "team-menu");
}

async function teamSwitchTo(id) {
  teamSelect(id);
  teamChrome();
  await refreshList();
}

// Conversations in the sidebar of the selected workspace.
function teamShows(c) {
  if (!c) return false;
  if (c.id === current) return true;
  var t = teamWsOn() ? teamById(teamSel) : null;
  if (!t) return true;
  if (c.kind === "channel") return c.team === t.id || teamChannels(t).some(function (ch) {
    return ch.id === c.id;
  });
  var members = c.members || [];
  if (c.kind === "team" || members.length !== 2) return false;
  var other = members[0] === myAccount() ? members[1] : members[0];
  return (t.members || []).indexOf(other) >= 0;
}

function teamTag(c) {
  if (teamSel || !c || c.kind !== "channel" || !c.team) return null;
  var t = teamById(c.team);
  return t ? el("span", "ttag", t.name) : null;
}

function teamSidebarExtra(ul) {
  var t = teamById(teamSel);
  if (!t || !ul) return null;
  var n = teamToJoin(t).length;
  var li = el("li", "conv special team-browse");
  li.tabIndex = 0;
  li.appendChild(el("span", "avatar", "#"));
  li.appendChild(el("span", "conv-title", n ? "Browse " + n + " to join" : "Browse channels"));
  var open = function () {
    teamPageOpen(t.id, "channels");
  };
  li.addEventListener("click", open);
  li.addEventListener("keydown", function (e) {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  });
  ul.appendChild(li);
  return li;
}

// Workspaces' own groups, kept out of the conversation list.
var teamGroups = {};

function chatsOnly(all) {
  var groups = {};
  var chats = all.filter(function (c) {
    if (c.kind === "team") groups[c.id] = c;
    return c.kind !== "team";
  });
  teamGroups = groups;
  return chats;
}

function teamGroup(id) {
  return Object.prototype.hasOwnProperty.call(teamGroups, id) ? teamGroups[id] : null;
}

// ---- New workspace ---------------------------------------------------------------------------

function teamNewOthers() {
  var mine = myAccount();
  var seen = {};
  return parseAccounts($("tn-people").value).filter(function (a) {
    if (a === mine || seen[a]) return false;
    seen[a] = true;
    return true;
  });
}

function teamNewLine() {
  var n = teamNewOthers().length;
  $("tn-line").textContent = n ? "#general will be created with you and " + plural(n, "other person", "other people") + "."
                               : "#general will be created with everyone (just you for now).";
}

function teamNewOpen() {
  $("tn-name").value = "";
  $("tn-topic").value = "";
  $("tn-people").value = "";
  $("tn-err").textContent = "";
  $("tn-go").disabled = false;
  $("tn-go").textContent = "Create";
  teamNewLine();
  openDialog($("dlg-team-new"));
  $("tn-name").focus();
}

function teamDefaultChannel(t) {
  var chans = teamChannels(t);
  var pick = chans.filter(function (ch) {
    return ch.default === true && ch.joined === true;
  })[0];
  if (pick) return pick.id;
  var any = convsAll().filter(function (c) {
    return c.team === t.id && c.kind !== "team";
  })[0];
  return any ? any.id : null;
}

function convsAll() {
  return Array.isArray(convs) ? convs : [];
}

async function teamNewCreate(ev) {
  if (ev) ev.preventDefault();
  var go = $("tn-go");
  if (go.disabled) return;
  var name = $("tn-name").value.trim();
  $("tn-err").textContent = "";
  if (!name) {
    $("tn-err").textContent = "Give the workspace a name.";
    return;
  }
  go.disabled = true;
  go.textContent = "Creating…";
  teamCreating++;
  var t;
  try {
    t = await invoke("team_create", { name: name, topic: $("tn-topic").value.trim(), accounts: teamNewOthers() });
  } catch (e) {
    $("tn-err").textContent = errText(e);
    return;
  } finally {
    teamCreating--;
    go.disabled = false;
    go.textContent = "Create";
  }
  var id = t && typeof t.id === "string" ? t.id : null;
  if (id) teamJustCreated.push(id);
  await teamWsEnable();
  closeDialog($("dlg-team-new"));
  await loadContacts();
  await teamsLoad();
  if (id) teamSelect(id);
  await refreshList();
  var created = (id && teamById(id)) || t;
  var open = created ? teamDefaultChannel(created) : null;
  if (open) await openConv(open);
  teamChrome();
}

// ---- New channel, workspace part -------------------------------------------------------------

function teamChanChoice() {
  var sel = $("ch-team");
  return sel && sel.value ? teamById(sel.value) : null;
}

function teamNewChannelPrepare(team) {
  var sel = $("ch-team");
  if (!sel) return;
  var none = el("option", null, "None (a channel outside any workspace)");
  none.value = "";
  var opts = [none];
  teams.filter(canCreateAny).forEach(function (t) {
    var o = el("option", null, t.name);
    o.value = t.id;
    opts.push(o);
  });
  sel.replaceChildren.apply(sel, opts);
  sel.value = team && teamById(team) && canCreateAny(teamById(team)) ? team : "";
  teamChanKinds();
}

// The choice of kind follows what the chosen workspace allows; the hint and label follow the kind.
function teamChanKinds() {
  var t = teamChanChoice();
  var pub = $("ch-public");
  var priv = $("ch-private");
  if (!pub || !priv) return;
  var mayPub = !t || canCreate(t, true);
  var mayPriv = !t || canCreate(t, false);
  pub.disabled = !mayPub;
  priv.disabled = !mayPriv;
  if (pub.checked && !mayPub) priv.checked = true;
  if (priv.checked && !mayPriv) pub.checked = true;
  if (!pub.checked && !priv.checked) (mayPub ? pub : priv).checked = true;
  var isPub = pub.checked;
  $("ch-members-label").textContent = t && isPub ? "Members (optional: anyone in the workspace can join)" : "Members";
  var hint = $("ch-hint");
  hint.replaceChildren();
  if (t) {
    if (isPub) {
      hint.appendChild(document.createTextNode("Listed in "));
      hint.appendChild(el("b", null, t.name));
      hint.appendChild(document.createTextNode("'s directory for its people."));
    } else {
      hint.appendChild(document.createTextNode("Only the people you add see it; nobody else in "));
      hint.appendChild(el("b", null, t.name));
      hint.appendChild(document.createTextNode(" can find or join it."));
    }
  }
}

async function teamNewChannelCreate(name, topic, accounts) {
  var t = teamChanChoice();
  if (!t) return undefined;
  var pub = !!$("ch-public").checked;
  var mine = myAccount();
  var others = (accounts || []).filter(function (a) {
    return a !== mine;
  });
  if (!pub && !others.length) throw new Error("A private channel needs at least one other member.");
  var id = await invoke("team_channel_create", { team: t.id, name: name, topic: topic, public: pub, accounts: others });
  await teamsLoad();
  return id;
}

// ---- Workspace page --------------------------------------------------------------------------

function teamPage() {
  return teamById(teamPageId);
}

async function teamPageOpen(id, focus) {
  var t = teamById(id);
  if (!t) return;
  teamPageId = id;
  menuClose();
  invoke("mark_read", { conversation: id }).catch(function () {});
  $("tp-err").textContent = "";
  $("tp-filter").value = "";
  $("tp-show-archived").checked = false;
  $("tp-invite").value = "";
  $("tp-name").value = t.name || "";
  $("tp-topic").value = t.topic || "";
  if (typeof window.rolesPageOpen === "function") hook("rolesPageOpen", t);
  await teamPageRender();
  openDialog($("dlg-team"));
  if (focus === "invite" && canInvite(t)) $("tp-invite").focus();
  else if (focus === "channels") $("tp-chan-sect").scrollIntoView();
}

async function teamPageRender() {
  var t = teamPage();
  if (!t) {
    if ($("dlg-team").open) closeDialog($("dlg-team"));
    return;
  }
  var head = $("tp-badge");
  head.replaceChildren(teamBadge(t, "lg"));
  $("tp-title").textContent = t.name;
  $("tp-desc").textContent = t.topic ? t.topic : "No description";
  $("tp-desc").classList.toggle("faint", !t.topic);
  show("tp-invite-sect", canInvite(t));
  show("tp-newchan", canCreateAny(t));
  // Shown until the workspace and the last channel have let the removed people go.
  var removing = Array.isArray(t.removing) ? t.removing : [];
  var channels = removing.length + (removing.length === 1 ? " channel" : " channels");
  $("tp-removing").textContent = t.removing_workspace
    ? removing.length
      ? "Removal from the workspace and from " + channels + " is pending: " + removing.join(", ")
      : "Removal from the workspace is pending"
    : removing.length
      ? "Removal from " + channels + " is pending: " + removing.join(", ")
      : "";
  show("tp-removing", removing.length > 0 || !!t.removing_workspace);
  if (typeof window.rolesRender === "function") hook("rolesRender", t);
  teamPageChannels();
  teamPagePeople(t);
  if (typeof window.peoplePageRender === "function") hook("peoplePageRender", t);
  await teamPageActivity(t);
}

// Runs one action of the page: clears the error line, then reloads what it shows.
async function tpDo(fn) {
  $("tp-err").textContent = "";
  var good = true;
  try {
    await fn();
  } catch (e) {
    $("tp-err").textContent = errText(e);
    good = false;
  }
  await teamsLoad();
  await refreshList();
  await teamPageRender();
  return good;
}

function teamChanSort(a, b) {
  if (!!a.default !== !!b.default) return a.default ? -1 : 1;
  if (!!a.archived !== !!b.archived) return a.archived ? 1 : -1;
  return String(a.name || "").localeCompare(String(b.name || ""));
}

function teamPageChannels() {
  var t = teamPage();
  if (!t) return;
  var ul = $("tp-chans");
  var filter = $("tp-filter").value.trim().toLowerCase().replace(/^#/, "");
  var archived = $("tp-show-archived").checked;
  var guest = enforced(t) && myRole(t) === "guest";
  var list = teamChannels(t).filter(function (ch) {
    if (!archived && ch.archived === true) return false;
    if (!filter) return true;
    return String(ch.name || "").toLowerCase().indexOf(filter) >= 0 ||
           String(ch.topic || "").toLowerCase().indexOf(filter) >= 0;
  }).sort(teamChanSort);
  var rows = list.map(function (ch) {
    return teamChanRow(t, ch, guest);
  });
  if (!rows.length) {
    var text = guest ? "Guests see only the channels they were added to."
      : filter ? "No channel matches."
      : archived ? "No channels yet." : "No open channels. Create one, or show archived ones.";
    rows.push(el("li", "empty small dim", text));
  }
  ul.replaceChildren.apply(ul, rows);
}

function teamChanRow(t, ch, guest) {
  var li = el("li", "tchan");
  li.dataset.id = ch.id;
  var main = el("div", "tchan-main");
  var line = el("div", "tchan-line");
  line.appendChild(el("span", "tchan-name", "#" + ch.name));
  line.appendChild(el("span", "ttag", ch.public ? "public" : "private"));
  if (ch.posting === "admins") line.appendChild(el("span", "ttag", "announcements"));
  if (ch.default) line.appendChild(el("span", "ttag", "default"));
  if (ch.archived) line.appendChild(el("span", "ttag", "archived"));
  main.appendChild(line);
  main.appendChild(el("div", "tiny dim", (ch.topic ? ch.topic : "No topic") + " · " +
                                         plural(Number(ch.members) || 0, "member", "members")));
  li.appendChild(main);
  var b = el("button", "small", "");
  b.type = "button";
  if (ch.joined) {
    b.textContent = "Joined";
    b.className = "ghost small";
    b.addEventListener("click", function () {
      closeDialog($("dlg-team"));
      openConv(ch.id);
    });
  } else if (ch.pending) {
    b.textContent = "Requested";
    b.disabled = true;
    b.title = "A member's device adds you when it is online";
  } else if (guest) {
    b.textContent = "Members only";
    b.disabled = true;
    b.title = "Guests are added to channels by admins";
  } else if (ch.public && !ch.archived) {
    b.textContent = "Join";
    b.addEventListener("click", function () {
      b.disabled = true;
      b.textContent = "Requested";
      tpDo(function () {
        return invoke("team_channel_join", { team: t.id, channel: ch.id });
      });
    });
  } else {
    b.textContent = ch.archived ? "Archived" : "Members only";
    b.disabled = true;
  }
  li.appendChild(b);
  return li;
}

function teamPeopleList(t) {
  if (typeof window.peopleList === "function") {
    var l = hook("peopleList", t);
    if (Array.isArray(l)) return l;
  }
  return (t.members || []).slice();
}

function teamPagePeople(t) {
  var ul = $("tp-people");
  var mine = myAccount();
  var rows = teamPeopleList(t).map(function (a) {
    var li = el("li", "member tperson");
    li.dataset.account = a;
    li.appendChild(avatarFor(a, "sm"));
    var who = el("div", "tperson-main");
    var name = el("span", "mono small", a === mine ? a + " (you)" : a);
    who.appendChild(name);
    if (typeof window.peopleRowInfo === "function") hook("peopleRowInfo", t, a, name);
    li.appendChild(who);
    if (typeof window.rolesPersonParts === "function") {
      var parts = hook("rolesPersonParts", t, a);
      if (parts) li.appendChild(parts);
    }
    li.appendChild(el("span", "spacer"));
    if (a !== mine) {
      var st = contactState(a);
      if (st[0] !== "not verified") li.appendChild(el("span", "tiny " + st[1], st[0]));
      li.appendChild(teamButton("Message", function () {
        teamMessage(a);
      }));
      li.appendChild(teamButton("Safety number", function () {
        openSafety(a);
      }));
      if (typeof window.canRemove === "function" && hook("canRemove", t, a)) {
        li.appendChild(teamButton("Remove", function () {
          teamRemove(t, a);
        }, "danger"));
      }
      if (typeof window.canBan === "function" && hook("canBan", t, a)) {
        li.appendChild(teamButton("Ban", function () {
          teamBan(t, a);
        }, "danger"));
      }
    }
    return li;
  });
  ul.replaceChildren.apply(ul, rows);
}

function teamButton(label, fn, cls) {
  var b = el("button", "ghost small" + (cls ? " " + cls : ""), label);
  b.type = "button";
  b.addEventListener("click", fn);
  return b;
}

async function teamMessage(account) {
  var mine = myAccount();
  var found = convsAll().filter(function (c) {
    var m = c.members || [];
    return c.kind !== "channel" && c.kind !== "team" && m.length === 2 && m.indexOf(mine) >= 0 &&
           m.indexOf(account) >= 0;
  })[0];
  var id = found ? found.id : null;
  if (!id) {
    try {
      id = await invoke("start_conversation", { accounts: [account], title: "" });
    } catch (e) {
      $("tp-err").textContent = errText(e);
      return;
    }
    await loadContacts();
    await refreshList();
  }
  closeDialog($("dlg-team"));
  await openConv(id);
}

async function teamRemove(t, account) {
  if (!(await confirm("Remove " + account + " from " + t.name + "?"))) return;
  await tpDo(function () {
    return invoke("team_remove", { team: t.id, accounts: [account] });
  });
}

async function teamBan(t, account) {
  if (!(await confirm("Ban " + account + " from " + t.name + "? They are removed and cannot be added again until unbanned."))) return;
  await tpDo(function () {
    return invoke("team_ban", { team: t.id, account: account, on: true });
  });
}

async function teamInvite() {
  var t = teamPage();
  if (!t) return;
  var mine = myAccount();
  var members = t.members || [];
  var seen = {};
  var accounts = parseAccounts($("tp-invite").value).filter(function (a) {
    if (a === mine || members.indexOf(a) >= 0 || seen[a]) return false;
    seen[a] = true;
    return true;
  });
  if (!accounts.length) {
    $("tp-err").textContent = "Type the address of someone who is not in the workspace yet.";
    return;
  }
  // An invitation lifts a ban: only on purpose, and only where this user may lift it.
  var banned = Array.isArray(t.banned) ? t.banned : [];
  for (var i = 0; i < accounts.length; i++) {
    if (banned.indexOf(accounts[i]) < 0) continue;
    if (typeof canBan === "function" && !canBan(t, accounts[i])) {
      $("tp-err").textContent =
        accounts[i] + " is banned from " + t.name + "; only someone above their role may lift it.";
      return;
    }
    if (!(await confirm(accounts[i] + " is banned from " + t.name + ". Unban and invite?"))) return;
  }
  var role = isTeamAdmin(t) ? $("tp-invite-as").value : "member";
  var good = await tpDo(function () {
    return role === "member" ? invoke("team_invite", { team: t.id, accounts: accounts })
                             : invoke("team_invite_as", { team: t.id, accounts: accounts, role: role });
  });
  if (good) $("tp-invite").value = "";
}

async function teamRename() {
  var t = teamPage();
  if (!t) return;
  var name = $("tp-name").value.trim();
  if (!name) {
    $("tp-err").textContent = "A workspace needs a name.";
    return;
  }
  var topic = $("tp-topic").value;
  await tpDo(function () {
    return invoke("team_rename", { team: t.id, name: name, topic: topic === (t.topic || "") ? null : topic });
  });
}

async function teamPageActivity(t) {
  var ul = $("tp-activity");
  var list = [];
  try {
    list = (await invoke("messages", { conversation: t.id })) || [];
  } catch (e) {
    list = [];
  }
  if (teamPageId !== t.id) return;
  var lines = (Array.isArray(list) ? list : []).filter(isSysLine).slice(-TEAM_ACTIVITY_LINES).reverse();
  var rows = lines.map(function (m) {
    var li = el("li", "tact small");
    li.appendChild(el("span", "tiny faint mono", fmtTime(m.ts)));
    li.appendChild(el("span", null, sysText(m)));
    return li;
  });
  ul.replaceChildren.apply(ul, rows);
}

// ---- Leave -----------------------------------------------------------------------------------

function teamOwners(t) {
  return (t.members || []).filter(function (a) {
    return roleOf(t, a) === "owner" || (a === myAccount() && myRole(t) === "owner");
  });
}

function teamLeaveOpen() {
  var t = teamPage();
  if (!t) return;
  teamLeaveId = t.id;
  var mine = myAccount();
  var banned = Array.isArray(t.banned) ? t.banned : [];
  $("tl-head").textContent = "Leave " + t.name + "?";
  $("tl-err").textContent = "";
  $("tl-chans").checked = true;
  $("tl-chans-label").textContent = "Also leave its channels (" + plural(teamJoined(t).length, "channel", "channels") + ")";
  var others = (t.members || []).filter(function (a) {
    return a !== mine;
  });
  var needOwner = enforced(t) && myRole(t) === "owner" && others.length > 0 &&
    teamOwners(t).filter(function (a) {
      return a !== mine;
    }).length === 0;
  show("tl-owner-row", needOwner);
  var sel = $("tl-owner");
  var none = el("option", null, "Choose…");
  none.value = "";
  var opts = [none];
  if (needOwner) {
    others.filter(function (a) {
      return roleOf(t, a) !== "guest" && banned.indexOf(a) < 0;
    }).sort(function (a, b) {
      return teamRank(roleOf(t, b)) - teamRank(roleOf(t, a)) || (a < b ? -1 : a > b ? 1 : 0);
    }).forEach(function (a) {
      var o = el("option", null, a + " (" + TEAM_LABEL[roleOf(t, a)] + ")");
      o.value = a;
      opts.push(o);
    });
  }
  sel.replaceChildren.apply(sel, opts);
  sel.value = "";
  openDialog($("dlg-team-leave"));
}

async function teamLeaveGo() {
  var t = teamById(teamLeaveId);
  if (!t) return;
  var go = $("tl-go");
  if (go.disabled) return;
  $("tl-err").textContent = "";
  var withChans = $("tl-chans").checked;
  var heir = null;
  if (!$("tl-owner-row").classList.contains("hidden")) {
    heir = $("tl-owner").value;
    if (!heir) {
      $("tl-err").textContent = "Choose a new owner first (guests cannot own a workspace).";
      return;
    }
  }
  go.disabled = true;
  try {
    if (heir) await invoke("team_transfer", { team: t.id, account: heir });
    await invoke("team_leave", { team: t.id, leaveChannels: withChans });
  } catch (e) {
    $("tl-err").textContent = errText(e);
    return;
  } finally {
    go.disabled = false;
  }
  closeDialog($("dlg-team-leave"));
  closeDialog($("dlg-team"));
  teamLeaveId = null;
  if (teamPageId === t.id) teamPageId = null;
  if (teamSel === t.id) teamSelect(null);
  var cur = convById(current);
  if (withChans && cur && (cur.team === t.id || teamChannels(t).some(function (ch) {
    return ch.id === cur.id;
  }))) closeChat();
  await teamsLoad();
  await refreshList();
  teamNote("You left the workspace “" + t.name + "”" + (withChans ? " and its channels" : "") + ".");
}

// ---- Events ----------------------------------------------------------------------------------

async function teamsOnEvents(batch) {
  await awaitHook("rolesOnEvents", batch);
  await awaitHook("findOnEvents", batch);
  var hit = (batch || []).some(function (e) {
    return e && TEAM_LIST_KINDS.indexOf(e.kind) >= 0;
  });
  if (!hit) return;
  await teamsLoad();
  if ($("dlg-team").open) await teamPageRender();
  if (current) renderChat(false);
}

// ---- Wiring ----------------------------------------------------------------------------------

$("team-name-btn").addEventListener("click", function () {
  if (teamSel && teamById(teamSel)) teamPageOpen(teamSel);
  else teamSwitcher();
});
$("team-switch").addEventListener("click", function (ev) {
  ev.stopPropagation();
  if (teamMenuState && teamMenuState.opener === $("team-switch")) menuClose();
  else teamSwitcher();
});
$("team-card-go").addEventListener("click", teamNewOpen);
$("team-card-x").addEventListener("click", function () {
  teamStoreItem("firstx", "1");
  show("team-card", false);
});
$("tn-form").addEventListener("submit", teamNewCreate);
$("tn-people").addEventListener("input", teamNewLine);
$("tn-cancel").addEventListener("click", function () {
  closeDialog($("dlg-team-new"));
});
$("tp-close").addEventListener("click", function () {
  closeDialog($("dlg-team"));
});
$("dlg-team").addEventListener("close", function () {
  teamPageId = null;
});
$("tp-filter").addEventListener("input", teamPageChannels);
$("tp-show-archived").addEventListener("change", teamPageChannels);
$("tp-invite-go").addEventListener("click", teamInvite);
$("tp-save").addEventListener("click", teamRename);
$("tp-newchan").addEventListener("click", function () {
  var id = teamPageId;
  closeDialog($("dlg-team"));
  teamNewChannel(id);
});
$("tp-leave").addEventListener("click", teamLeaveOpen);
$("tl-go").addEventListener("click", teamLeaveGo);
$("tl-cancel").addEventListener("click", function () {
  closeDialog($("dlg-team-leave"));
});
["tn-people", "tp-invite", "ch-members", "wc-admin"].forEach(function (id) {
  acAttach($(id));
});
$("ch-team").addEventListener("change", teamChanKinds);
$("ch-public").addEventListener("change", teamChanKinds);
$("ch-private").addEventListener("change", teamChanKinds);
