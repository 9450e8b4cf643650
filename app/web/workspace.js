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

// ---- Core: preferences, sidebar, chat header, switcher, channel browser ----------------------

// The workspace record as the native side sends it; its fields are read where they are used.
/** @type {Record<string, any> | null} */
var ws = null;
var WS_SECTIONS = { starred: "Starred", channels: "Channels", direct: "Direct messages", systems: "Systems",
                    archived: "Archived" };
var LEVEL_TEXT = { all: "All new messages", mentions: "Mentions and keywords only", none: "Nothing" };
var WS_FOREVER = 18446744073709551615;
var WS_FOREVER_MIN = 9007199254740992;
var BIG_CHANNEL = 8;
var WS_COLLAPSED = "wexa.ws.collapsed";
var WS_SWITCH_MAX = 30;
// Sidebar items per block: the engine lays out every item of a list again when one of them moves, so
// the items sit in blocks laid out apart, and a move lays out one block (see wsPlaceRows).
var WS_CHUNK = 64;
var WS_NOTIFIED_MAX = 100;
var wsSidePlace = {}; // the open conversation keeps the section it had when it was opened
var wsSwitchSel = 0;
var wsSwitchHits = [];

function wsOn() {
  return !!(ws && ws.enabled === true);
}

function wsMark() {
  document.documentElement.classList.toggle("ws", wsOn());
}

async function wsLoad() {
  try {
    var got = await invoke("ws_prefs", {});
    ws = got && typeof got === "object" ? got : null;
  } catch (e) {
    ws = null;
  }
  wsMark();
}

function wsReset() {
  ws = null;
  wsRowCache.clear();
  wsSide = null;
  wsSidePlace = {};
  hook("wsThreadClose");
  wsMark();
}

async function wsSave(patch) {
  var prefs = Object.assign({}, ws || {}, patch, { updated: Date.now() });
  await invoke("ws_set_prefs", { prefs: prefs });
  ws = prefs;
  wsMark();
  return prefs;
}

function isChannel(c) {
  return !!c && c.kind === "channel";
}

function wsOthers(c) {
  var mine = myAccount();
  return ((c && c.members) || []).filter(function (a) {
    return a !== mine;
  });
}

function convName(c) {
  var base = c.title || wsOthers(c).join(", ") || "just you";
  return isChannel(c) && wsOn() ? "#" + base : base;
}

function wsPrefs(c) {
  return Object.assign({}, PREF_DEFAULTS, (c && c.prefs) || {});
}

function isMuted(c) {
  var m = wsPrefs(c).mute_until;
  return m !== null && m !== undefined && Number(m) > Date.now();
}

function systemOf(c) {
  if (!c || isChannel(c) || !ws || !ws.systems) return null;
  var found = wsOthers(c).filter(function (a) {
    return Object.prototype.hasOwnProperty.call(ws.systems, a);
  });
  return found.length ? found[0] : null;
}

function wsDefaultLevel(c) {
  if (!ws) return "all";
  var n = (c.members || []).length;
  if (isChannel(c) && n > BIG_CHANNEL) return ws.default_channel || "mentions";
  if (!isChannel(c) && n <= 2) return ws.default_direct || "all";
  return ws.default_group || "all";
}

function wsAutoSection(c) {
  if (systemOf(c)) return "systems";
  return isChannel(c) ? "channels" : "direct";
}

function wsSectionTitle(key) {
  return key.indexOf("u:") === 0 ? key.slice(2) : WS_SECTIONS[key];
}

function wsSectionOf(c) {
  var p = wsPrefs(c);
  if (c.archived === true || p.hidden) return "archived";
  if (p.starred) return "starred";
  var sections = (ws && ws.sections) || [];
  if (p.section && sections.indexOf(p.section) >= 0) return "u:" + p.section;
  return wsAutoSection(c);
}

function wsCollapsedRead() {
  try {
    var v = JSON.parse(window.localStorage.getItem(WS_COLLAPSED) || "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function wsCollapsedWrite(v) {
  try {
    window.localStorage.setItem(WS_COLLAPSED, JSON.stringify(v));
  } catch (e) {
    // Only the folding is lost.
  }
}

function wsIsCollapsed(key, marks) {
  if (key === "archived") return !marks["archived-open"];
  return !!marks[key];
}

function wsToggleSection(key) {
  var marks = wsCollapsedRead();
  if (key === "archived") {
    if (marks["archived-open"]) delete marks["archived-open"];
    else marks["archived-open"] = true;
  } else if (marks[key]) {
    delete marks[key];
  } else {
    marks[key] = true;
  }
  wsCollapsedWrite(marks);
  wsSidebar();
}

function wsSidebar() {
  var on = wsOn();
  show("ws-tools", on);
  $("convs").classList.toggle("ws-side", on);
  if (!on) {
    wsSide = null;
    return false;
  }
  var hint = /Mac/.test(navigator.platform || "") ? "⌘K" : "Ctrl K";
  if ($("ws-jump-key").textContent !== hint) $("ws-jump-key").textContent = hint;
  var marks = wsCollapsedRead();
  var ctx = wsSideContext(marks);
  var ul = $("convs");
  var side = wsSide && wsSide.ctx === ctx && ul.childElementCount === wsSide.count ? wsSide : null;
  if (!side || !wsSideStep(side, ul, marks)) wsSide = wsSideFull(ctx, ul, marks);
  if (!wsSwitchWarmed) {
    wsSwitchWarmed = true;
    setTimeout(wsSwitchWarm, 0);
  }
  return true;
}

// What the sidebar drew last: each conversation's facts (the fields it read, its section and row),
// the sections' sorted lists and the sections shown, so that a redraw after a few changes re-sorts
// and moves only their rows. A full redraw builds it again when anything every row depends on
// changed.
/** @type {any} */
var wsSide = null;
var wsSideGen = 0;
var wsSideTeams = { list: /** @type {any} */ (null), text: "" };

function wsSideContext(marks) {
  var w = /** @type {any} */ (window);
  // Team lists are replaced, never changed in place, when they are loaded.
  if (w.teams !== wsSideTeams.list) wsSideTeams = { list: w.teams, text: JSON.stringify(w.teams || null) };
  return JSON.stringify([ws.sections || [], Object.keys(ws.systems || {}), myAccount(), w.teamSel || null, marks,
                         typeof w.teamShows, typeof w.teamTag, typeof w.teamSidebarExtra, typeof w.convRow,
                         wsSideTeams.text]);
}

function wsSideOrder() {
  return ["starred"].concat((ws.sections || []).map(function (s) {
    return "u:" + s;
  }), ["channels", "direct", "systems", "archived"]);
}

function wsMutedAt(c, now) {
  var m = c.prefs ? c.prefs.mute_until : null;
  return m !== null && m !== undefined && Number(m) > now;
}

// The fields of a conversation that its row, its section and its place read: a conversation whose
// fields are all as before keeps its row where it is.
function wsSideSnap(c, now) {
  var p = c.prefs || {};
  return { title: c.title, topic: c.topic, kind: c.kind, unread: c.unread, mentions: c.mentions, alert: c.alert,
           archived: c.archived, last_ts: c.last_ts, team: c.team, hidden: p.hidden, starred: p.starred,
           section: p.section, members: Array.isArray(c.members) ? c.members.slice() : c.members, cur: c.id === current,
           muted: wsMutedAt(c, now) };
}

function wsSideSame(s, c, now) {
  if (s.title !== c.title || s.unread !== c.unread || s.mentions !== c.mentions || s.last_ts !== c.last_ts ||
      s.kind !== c.kind || s.topic !== c.topic || s.alert !== c.alert || s.archived !== c.archived || s.team !== c.team ||
      s.cur !== (c.id === current)) {
    return false;
  }
  var p = c.prefs || {};
  if (s.hidden !== p.hidden || s.starred !== p.starred || s.section !== p.section || s.muted !== wsMutedAt(c, now)) {
    return false;
  }
  var a = s.members;
  var b = c.members;
  if (!Array.isArray(a) || !Array.isArray(b)) return a === b;
  if (a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Everything the sidebar needs of one conversation: whether it shows, its section, its row's
// signature and its sort keys.
function wsSideFact(c, at, gen, now) {
  var f = { c: c, at: at, gen: gen, s: wsSideSnap(c, now), show: true, key: "", sig: "",
            name: String(c.title || ""), ts: Number(c.last_ts) || 0, li: /** @type {HTMLElement | null} */ (null) };
  if (typeof window.teamShows === "function" && !hook("teamShows", c)) {
    f.show = false;
    return f;
  }
  var key = wsSectionOf(c);
  if (c.id === current && wsSidePlace[c.id]) key = wsSidePlace[c.id];
  if (key.indexOf("u:") === 0 && ((ws.sections || []).indexOf(key.slice(2)) < 0)) key = wsAutoSection(c);
  f.key = key;
  f.sig = wsRowSig(c);
  return f;
}

// Channels by name, the others newest first; ties in the order of the conversation list.
function wsSideCmp(key) {
  if (key === "channels") {
    return function (a, b) {
      return a.name.localeCompare(b.name) || a.at - b.at;
    };
  }
  return function (a, b) {
    return b.ts - a.ts || a.at - b.at;
  };
}

// The sections shown, whether folded and whether empty: while this stays, rows move one by one.
function wsSideShape(buckets, marks) {
  var shape = [];
  wsSideOrder().forEach(function (key) {
    var n = (buckets.get(key) || []).length;
    if (!n && (key === "starred" || key === "systems" || key === "archived")) return;
    shape.push(key + (wsIsCollapsed(key, marks) ? "-" : "+") + (n ? "" : "0"));
  });
  return shape.join("\u0001");
}

function wsSideFull(ctx, ul, marks) {
  var gen = ++wsSideGen;
  var now = Date.now();
  var facts = new Map();
  var buckets = new Map();
  convs.forEach(function (c, i) {
    var f = wsSideFact(c, i, gen, now);
    facts.set(c.id, f);
    if (!f.show) return;
    if (!buckets.has(f.key)) buckets.set(f.key, []);
    buckets.get(f.key).push(f);
  });
  wsSidePlace = {};
  var open = facts.get(current);
  if (current && open && open.show) wsSidePlace[current] = open.key;
  wsRowCache.forEach(function (v, id) {
    var f = facts.get(id);
    if (!f || !f.show) wsRowCache.delete(id);
  });
  buckets.forEach(function (list, key) {
    list.sort(wsSideCmp(key));
  });
  var side = { ctx: ctx, facts: facts, buckets: buckets, shape: wsSideShape(buckets, marks), heads: new Map(),
               extra: null, count: 0 };
  var rows = [];
  wsSideOrder().forEach(function (key) {
    var list = buckets.get(key) || [];
    if (!list.length && (key === "starred" || key === "systems" || key === "archived")) return;
    var collapsed = wsIsCollapsed(key, marks);
    var head = wsSectionHead(key, list, collapsed);
    side.heads.set(key, head);
    rows.push(head);
    if (collapsed) return;
    list.forEach(function (f) {
      f.li = wsRow(f.c, f.sig);
      rows.push(f.li);
    });
    if (key === "channels") {
      side.extra = wsSideExtra();
      if (side.extra) rows.push(side.extra);
    }
    if (!list.length) rows.push(wsEmptyRow(key));
  });
  wsPlaceRows(ul, rows);
  side.count = ul.childElementCount;
  return side;
}

function wsSideExtra() {
  if (typeof window.teamSidebarExtra !== "function") return null;
  return hook("teamSidebarExtra", document.createElement("ul")) || null;
}

// The redraw after a few changes: the changed conversations leave their lists and go back in at
// their sorted places, and only their rows move. False when the sections shown change, or the
// list's order changed under the kept rows: then the full redraw runs.
function wsSideStep(side, ul, marks) {
  var gen = ++wsSideGen;
  var now = Date.now();
  var facts = side.facts;
  var changed = [];
  var fresh = new Set();
  var kept = 0;
  var last = -1;
  for (var i = 0; i < convs.length; i++) {
    var c = convs[i];
    var f = facts.get(c.id);
    if ((f && f.gen === gen) || fresh.has(c.id)) return false;
    if (f && wsSideSame(f.s, c, now)) {
      if (f.at < last) return false;
      last = f.at;
      f.at = i;
      f.c = c;
      f.gen = gen;
      kept++;
      continue;
    }
    if (f) f.gen = gen;
    else fresh.add(c.id);
    changed.push({ old: f || null, c: c, at: i });
  }
  if (facts.size > kept + changed.length - fresh.size) {
    facts.forEach(function (f) {
      if (f.gen !== gen) changed.push({ old: f, c: null, at: -1 });
    });
  }
  if (!changed.length) return true;
  // Out of the old lists first, so that the new places are found among the kept rows.
  var news = [];
  changed.forEach(function (x) {
    var o = x.old;
    if (o && o.show) {
      var list = side.buckets.get(o.key);
      list.splice(list.indexOf(o), 1);
    }
    if (x.c) {
      var f = wsSideFact(x.c, x.at, gen, now);
      facts.set(x.c.id, f);
      news.push({ f: f, old: o });
    } else {
      facts.delete(o.c.id);
    }
  });
  news.forEach(function (n) {
    var f = n.f;
    if (!f.show) return;
    if (!side.buckets.has(f.key)) side.buckets.set(f.key, []);
    var list = side.buckets.get(f.key);
    var cmp = wsSideCmp(f.key);
    var lo = 0;
    var hi = list.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (cmp(list[mid], f) < 0) lo = mid + 1;
      else hi = mid;
    }
    list.splice(lo, 0, f);
  });
  var shape = wsSideShape(side.buckets, marks);
  if (shape !== side.shape) return false;
  var extra = side.heads.has("channels") && !wsIsCollapsed("channels", marks) ? wsSideExtra() : null;
  if (!!extra !== !!side.extra) return false;
  wsSidePlace = {};
  var open = facts.get(current);
  if (current && open && open.show) wsSidePlace[current] = open.key;
  changed.forEach(function (x) {
    var o = x.old;
    if (o && o.li) wsRemoveRow(o.li);
    var f = x.c ? facts.get(x.c.id) : null;
    if (!f || !f.show) wsRowCache.delete(x.old ? x.old.c.id : x.c.id);
  });
  // The heads (their counts) and the channels' extra row, then the rows from the end of the list
  // backwards, so that the row each one goes before is already in place.
  var order = wsSideOrder();
  var shown = order.filter(function (key) {
    return side.heads.has(key);
  });
  shown.forEach(function (key) {
    var head = wsSectionHead(key, side.buckets.get(key) || [], wsIsCollapsed(key, marks));
    var was = side.heads.get(key);
    if (head !== was) {
      was.replaceWith(head);
      side.heads.set(key, head);
    }
  });
  if (extra) {
    side.extra.replaceWith(extra);
    side.extra = extra;
  }
  var rank = new Map();
  shown.forEach(function (key, k) {
    rank.set(key, k);
  });
  var place = news.filter(function (n) {
    return n.f.show && !wsIsCollapsed(n.f.key, marks);
  }).map(function (n) {
    return { f: n.f, k: rank.get(n.f.key), pos: side.buckets.get(n.f.key).indexOf(n.f) };
  });
  place.sort(function (a, b) {
    return b.k - a.k || b.pos - a.pos;
  });
  place.forEach(function (p) {
    var list = side.buckets.get(p.f.key);
    var next = list[p.pos + 1];
    var before = next ? next.li : p.f.key === "channels" && side.extra ? side.extra : null;
    if (!next && !before) {
      var after = shown[p.k + 1];
      before = after ? side.heads.get(after) : null;
    }
    p.f.li = wsRow(p.f.c, p.f.sig);
    wsInsertRow(ul, p.f.li, before);
  });
  side.count = ul.childElementCount;
  return true;
}

// Puts the items into the list moving only what changed, so that a redraw of a long sidebar after
// one event touches a few nodes. They go in blocks of WS_CHUNK, each laid out on its own.
function wsPlaceRows(ul, rows) {
  var keep = new Set(rows);
  var blocks = [];
  Array.prototype.slice.call(ul.children).forEach(function (n) {
    if (n.classList.contains("ws-chunk")) blocks.push(n);
    else n.remove();
  });
  blocks.forEach(function (b) {
    Array.prototype.slice.call(b.firstElementChild.children).forEach(function (n) {
      if (!keep.has(n)) n.remove();
    });
  });
  var need = Math.ceil(rows.length / WS_CHUNK);
  while (blocks.length > need) blocks.pop().remove();
  while (blocks.length < need) {
    var b = wsChunk();
    ul.appendChild(b);
    blocks.push(b);
  }
  blocks.forEach(function (b, k) {
    wsPlaceIn(b.firstElementChild, rows.slice(k * WS_CHUNK, (k + 1) * WS_CHUNK));
  });
}

function wsPlaceIn(list, rows) {
  var at = list.firstElementChild;
  rows.forEach(function (n) {
    if (n === at) {
      at = at.nextElementSibling;
    } else {
      list.insertBefore(n, at);
    }
  });
  while (at) {
    var next = at.nextElementSibling;
    at.remove();
    at = next;
  }
}

function wsChunk() {
  var b = el("li", "ws-chunk");
  b.setAttribute("role", "none");
  var list = el("ul", "ws-chunk-list");
  list.setAttribute("role", "none");
  b.appendChild(list);
  return b;
}

// One item into its place before `before` (an item, or null for the end); a block grown to twice
// its size is halved.
function wsInsertRow(ul, li, before) {
  var list = before ? before.parentElement : ul.lastElementChild ? ul.lastElementChild.firstElementChild : null;
  if (!list) {
    var b = wsChunk();
    ul.appendChild(b);
    list = b.firstElementChild;
  }
  list.insertBefore(li, before);
  if (list.childElementCount < 2 * WS_CHUNK) return;
  var rest = wsChunk();
  var moved = Array.prototype.slice.call(list.children, WS_CHUNK);
  rest.firstElementChild.append.apply(rest.firstElementChild, moved);
  list.parentElement.after(rest);
}

// An item out of the list; an emptied block goes with it.
function wsRemoveRow(li) {
  var list = li.parentElement;
  li.remove();
  if (list && list.classList.contains("ws-chunk-list") && !list.childElementCount) list.parentElement.remove();
}

var wsRowCache = new Map();

// Everything a row shows, to tell whether its drawing can be kept.
function wsRowSig(c) {
  var t = c.team && typeof window.teamById === "function" ? hook("teamById", c.team) : null;
  var p = wsPrefs(c);
  return [c.title, c.topic, (c.members || []).join(","), c.kind, c.unread, c.mentions, c.alert, c.archived, p.hidden,
          p.starred, p.section, c.id === current, isMuted(c), window.teamSel, t ? t.name : "", !!systemOf(c)].join("\u0001");
}

var wsHeadCache = new Map();
var wsEmptyCache = new Map();

function wsEmptyRow(key) {
  if (!wsEmptyCache.has(key)) {
    var word = key === "channels" ? "No channels yet" : key === "direct" ? "No conversations yet" : "Empty";
    wsEmptyCache.set(key, el("li", "ws-empty tiny faint", word));
  }
  return wsEmptyCache.get(key);
}

// The head shows the unread count only when folded. list: the section's facts.
function wsSectionHead(key, list, collapsed) {
  var unread = collapsed ? list.reduce(function (n, f) {
    return n + (Number(f.c.unread) || 0);
  }, 0) : 0;
  var sig = collapsed + "/" + (collapsed ? unread : 0);
  var hit = wsHeadCache.get(key);
  if (hit && hit.sig === sig) return hit.li;
  var li = wsSectionHeadDraw(key, unread, collapsed);
  wsHeadCache.set(key, { sig: sig, li: li });
  return li;
}

function wsSectionHeadDraw(key, unread, collapsed) {
  var li = el("li", "ws-sect");
  li.dataset.section = key;
  var b = el("button", "ws-sect-btn ghost");
  b.type = "button";
  b.appendChild(el("span", "ws-caret", collapsed ? "▸" : "▾"));
  b.appendChild(el("span", "ws-sect-title", wsSectionTitle(key)));
  if (collapsed && unread) b.appendChild(el("span", "count", unread));
  b.addEventListener("click", function () {
    wsToggleSection(key);
  });
  li.appendChild(b);
  if (key === "channels" || key.indexOf("u:") === 0) {
    // Drawn, not typed: few desktops have a font with the full-width plus.
    var plus = el("button", "ws-sect-add ghost small");
    plus.appendChild(icon("plus", "inline", "＋"));
    plus.type = "button";
    plus.title = key === "channels" ? "New channel" : "Sidebar sections";
    plus.addEventListener("click", function () {
      // In the workspace the sidebar shows, where one is picked.
      if (key === "channels") wsNewChannel(/** @type {any} */ (window).teamSel || null);
      else hook("wsSectionsOpen");
    });
    li.appendChild(plus);
  }
  return li;
}

function wsRow(c, sig) {
  var hit = wsRowCache.get(c.id);
  if (hit && hit.sig === sig) return hit.li;
  var li = wsRowDraw(c);
  wsRowCache.set(c.id, { sig: sig, li: li });
  return li;
}

function wsRowDraw(c) {
  var li = el("li", "conv ws-row");
  li.tabIndex = 0;
  li.dataset.id = c.id;
  var o = wsOthers(c);
  if (isChannel(c)) li.appendChild(el("span", "avatar ws-hash", "#"));
  else li.appendChild(avatarFor(o.length === 1 ? o[0] : c.title || "group", "sm"));
  var name = isChannel(c) ? c.title || "channel" : c.title || o.join(", ") || "just you";
  var title = el("span", "conv-title", (c.alert ? "⚠ " : "") + name);
  if (c.alert) li.classList.add("alerted");
  li.appendChild(title);
  var tag = typeof window.teamTag === "function" ? hook("teamTag", c) : null;
  if (tag) li.appendChild(tag);
  li.appendChild(el("span", "spacer"));
  if (isMuted(c)) li.appendChild(el("span", "ws-muted-mark", "🔕"));
  var mentions = Number(c.mentions) || 0;
  var unread = Number(c.unread) || 0;
  if (mentions) {
    var m = el("span", "count ws-mention", "@" + mentions);
    m.title = mentions + (mentions === 1 ? " mention" : " mentions");
    li.appendChild(m);
  } else if (unread) {
    li.appendChild(el("span", "count", unread));
  }
  if (c.archived === true) li.appendChild(el("span", "ws-tag", "read-only"));
  li.title = isChannel(c) ? "#" + name + (c.topic ? ": " + c.topic : "") : (c.members || []).join(", ");
  if (c.id === current) li.classList.add("sel");
  if (unread) li.classList.add("unread");
  if (isMuted(c)) li.classList.add("muted");
  var open = function () {
    openConv(c.id);
  };
  if (typeof window.convRow === "function") hook("convRow", li, c, open);
  else li.addEventListener("click", open);
  return li;
}

function wsLevelOf(c) {
  return wsPrefs(c).notify || wsDefaultLevel(c);
}

function wsDecorateChat(c) {
  var archived = c.archived === true;
  show("chat-archived", archived);
  if (archived) {
    $("chat-archived-text").textContent = "This channel is archived: it is read-only until someone unarchives it. ";
    show("composer", false);
  }
  wsPinsButton(c);
  var on = wsOn();
  ["chat-members", "chat-gear", "ws-bell"].forEach(function (id) {
    show(id, on);
  });
  $("msg").placeholder = on && isChannel(c) ? "Message #" + (c.title || "channel") : "Message";
  hook("csDecorateChat", c);
  if (!on) return;
  $("chat-title").textContent = convName(c);
  var sub;
  if (isChannel(c)) {
    sub = c.topic || "No topic";
  } else {
    sub = (c.members || []).join(" · ");
    if (c.ttl) sub += "  ·  disappearing " + ttlLabel(c.ttl);
  }
  $("chat-sub").textContent = sub + " · " + plural((c.members || []).length, "member", "members");
  var level = wsLevelOf(c);
  var bell = $("ws-bell");
  var muted = isMuted(c);
  bell.textContent = muted || level === "none" ? "🔕" : level === "mentions" ? "@" : "🔔";
  bell.title = muted ? "Muted" : "Notifications: " + LEVEL_TEXT[level];
  $("chat-gear").title = isChannel(c) ? "Channel settings" : "Conversation settings";
}

// Conversations again (without the workspaces' own groups), after a change this script heard of.
async function wsReloadConvs() {
  try {
    var all = await invoke("conversations");
    all = Array.isArray(all) ? all : [];
    convs = (typeof window.chatsOnly === "function" ? hook("chatsOnly", all) : null) || all.filter(function (c) {
      return c.kind !== "team";
    });
  } catch (e) {
    // The list keeps what it had.
  }
}

async function wsOnEvents(batch) {
  var prefs = false;
  var chat = false;
  (batch || []).forEach(function (e) {
    if (!e || typeof e !== "object") return;
    if (e.kind === "workspace") prefs = true;
    if (e.conversation !== current || !current) return;
    if (e.kind === "pins" || e.kind === "answer") chat = true;
    if (e.kind === "answer" && typeof e.id === "string") msgCache.delete(e.id);
    if (e.kind === "message" && ((e.message && e.message.thread) || e.thread)) chat = true;
  });
  if (prefs) {
    await wsLoad();
    await hook("wsMeRender");
  }
  if (chat) {
    await wsReloadConvs();
    await patchMessages();
    await wsPinsOpen(true);
  }
  await wsThreadOnEvents(batch);
  if ((prefs || chat) && current && convById(current)) wsDecorateChat(convById(current));
}

// ---- Quick switcher ----

function wsQuery(text) {
  return String(text || "").trim().toLowerCase().replace(/^#/, "");
}

function wsMatches(c, q) {
  if (!q) return true;
  if (String(c.title || "").toLowerCase().indexOf(q) >= 0) return true;
  if (String(c.topic || "").toLowerCase().indexOf(q) >= 0) return true;
  return (c.members || []).some(function (a) {
    return a.indexOf(q) >= 0;
  });
}

// The first WS_SWITCH_MAX matches in the order a stable sort would give them (mentions, then unread,
// then the newest first), kept in one pass: a fresh page pays for a few thousand comparisons, not a
// sort of every conversation on each keystroke.
function wsSwitchFilter(text) {
  var q = wsQuery(text);
  /** @type {{c: any, m: number, u: number, t: number}[]} */
  var top = [];
  function before(a, b) {
    return a.m - b.m || a.u - b.u || a.t - b.t;
  }
  for (var i = 0; i < convs.length; i++) {
    var c = convs[i];
    if (!wsMatches(c, q)) continue;
    var hit = { c: c, m: Number(c.mentions) || 0, u: Number(c.unread) || 0, t: Number(c.last_ts) || 0 };
    var at = top.length;
    while (at > 0 && before(hit, top[at - 1]) > 0) at--;
    if (at >= WS_SWITCH_MAX) continue;
    top.splice(at, 0, hit);
    if (top.length > WS_SWITCH_MAX) top.pop();
  }
  return top.map(function (h) {
    return h.c;
  });
}

function wsSwitchDraw() {
  wsSwitchHits = wsSwitchFilter($("sw-q").value);
  if (wsSwitchSel >= wsSwitchHits.length) wsSwitchSel = 0;
  var rows = wsSwitchHits.map(function (c, i) {
    var li = el("li", "sw-row" + (i === wsSwitchSel ? " sel" : ""));
    li.dataset.id = c.id;
    li.appendChild(el("span", "sw-mark", isChannel(c) ? "#" : "@"));
    li.appendChild(el("span", "sw-name", isChannel(c) ? c.title || "channel" : c.title || wsOthers(c).join(", ") ||
                                                         "just you"));
    if (c.archived === true) li.appendChild(el("span", "ws-tag", "archived"));
    else if (wsPrefs(c).hidden) li.appendChild(el("span", "ws-tag", "hidden"));
    li.appendChild(el("span", "spacer"));
    if (Number(c.mentions)) li.appendChild(el("span", "count ws-mention", "@" + c.mentions));
    else if (Number(c.unread)) li.appendChild(el("span", "count", c.unread));
    li.addEventListener("click", function () {
      wsSwitchGo(c.id);
    });
    return li;
  });
  if (!rows.length) rows.push(el("li", "sw-none dim", "Nothing matches"));
  $("sw-list").replaceChildren.apply($("sw-list"), rows);
}

// The engine's first look at the switcher (its rows' styles, its layout, the filter's code) made the
// first Ctrl+K of a page cost several later ones: it is laid out once, unseen, once the sidebar is drawn.
// The open attribute alone draws it without the focus or the events of show().
var wsSwitchWarmed = false;
function wsSwitchWarm() {
  var d = $("dlg-switch");
  if (d.open || !wsOn()) return;
  $("sw-q").value = "";
  wsSwitchSel = 0;
  wsSwitchDraw();
  d.classList.add("sw-warm");
  d.setAttribute("open", "");
  void d.offsetHeight;
  d.removeAttribute("open");
  d.classList.remove("sw-warm");
}

// The switcher opens over the page without being modal: a modal dialog makes the rest of the page
// inert, and the engine restyles every row of a long sidebar for that at each opening. It keeps a
// modal's ways: Escape closes it, and a click outside only closes it.
function wsSwitchOpen() {
  $("sw-q").value = "";
  wsSwitchSel = 0;
  wsSwitchDraw();
  var d = $("dlg-switch");
  if (!d.open) d.show();
  $("sw-q").focus();
}

var wsSwitchSwallow = false;
["pointerdown", "mousedown", "click"].forEach(function (type) {
  document.addEventListener(type, function (ev) {
    var d = $("dlg-switch");
    var outside = d.open && !d.contains(/** @type {Node} */ (ev.target));
    if (type === "pointerdown") wsSwitchSwallow = outside;
    if (!outside && !(wsSwitchSwallow && type !== "pointerdown")) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (type === "click") wsSwitchSwallow = false;
    closeDialog(d);
  }, true);
});
$("dlg-switch").addEventListener("keydown", function (e) {
  if (e.key !== "Escape") return;
  e.preventDefault();
  closeDialog($("dlg-switch"));
});

function wsSwitchGo(id) {
  closeDialog($("dlg-switch"));
  if (id) openConv(id);
}

window.addEventListener("keydown", function (e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || String(e.key).toLowerCase() !== "k") return;
  if (!wsOn() || !me || me.signed_in !== true || $("main").classList.contains("hidden")) return;
  if (typeof window.csShown === "function" && hook("csShown")) return;
  var dlg = $("dlg-switch");
  var other = Array.prototype.some.call(document.querySelectorAll("dialog[open]"), function (d) {
    return d !== dlg;
  });
  if (other) return;
  e.preventDefault();
  if (dlg.open) closeDialog(dlg);
  else wsSwitchOpen();
}, true);

$("sw-q").addEventListener("input", function () {
  wsSwitchSel = 0;
  wsSwitchDraw();
});
$("sw-q").addEventListener("keydown", function (e) {
  var n = wsSwitchHits.length;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (!n) return;
    wsSwitchSel = (wsSwitchSel + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
    wsSwitchDraw();
  } else if (e.key === "Enter") {
    e.preventDefault();
    if (n) wsSwitchGo(wsSwitchHits[wsSwitchSel].id);
  }
});
$("ws-jump").addEventListener("click", wsSwitchOpen);

// ---- Channel browser ----

function wsBrowseOpen() {
  var sel = window.teamSel;
  if (sel && typeof window.teamPageOpen === "function" && hook("teamById", sel)) {
    hook("teamPageOpen", sel, "channels");
    return;
  }
  $("br-q").value = "";
  wsBrowseDraw();
  openDialog($("dlg-browse"));
}

function wsBrowseDraw() {
  var raw = $("br-q").value;
  var q = wsQuery(raw);
  var list = convs.filter(function (c) {
    return isChannel(c) && (!q || String(c.title || "").toLowerCase().indexOf(q) >= 0 ||
                            String(c.topic || "").toLowerCase().indexOf(q) >= 0);
  });
  list.sort(function (a, b) {
    return Number(a.archived === true) - Number(b.archived === true) || String(a.title || "").localeCompare(String(b.title || ""));
  });
  var rows = list.map(function (c) {
    var li = el("li", "br-row");
    li.dataset.id = c.id;
    var head = el("div", "br-head");
    head.appendChild(el("span", "br-name", "#" + (c.title || "channel")));
    if (c.archived === true) head.appendChild(el("span", "ws-tag", "archived · read-only"));
    if (wsPrefs(c).hidden) head.appendChild(el("span", "ws-tag", "archived by you"));
    li.appendChild(head);
    var n = (c.members || []).length;
    li.appendChild(el("div", "tiny dim", (c.topic || "No topic") + " · " + n + (n === 1 ? " member" : " members")));
    var row = el("div", "row tight");
    if (wsPrefs(c).hidden) row.appendChild(wsButton("Unarchive", function () {
      return wsBrowseRun(function () {
        return wsConvSave(c, { hidden: false });
      });
    }));
    if (c.archived === true) row.appendChild(wsButton("Unarchive for everyone", function () {
      return wsBrowseRun(function () {
        return invoke("conv_set_archived", { conversation: c.id, archived: false });
      });
    }));
    row.appendChild(wsButton("Open", function () {
      closeDialog($("dlg-browse"));
      openConv(c.id);
    }));
    li.appendChild(row);
    return li;
  });
  if (!rows.length) rows.push(el("li", "dim", raw.trim() ? "No channel matches." : "You are not in any channel yet."));
  $("br-list").replaceChildren.apply($("br-list"), rows);
}

async function wsBrowseRun(fn) {
  try {
    await fn();
  } catch (e) {
    toast(errText(e));
  }
  await refreshList();
  if ($("dlg-browse").open) wsBrowseDraw();
}

function wsButton(label, fn, cls) {
  var b = el("button", cls || "ghost small", label);
  b.type = "button";
  b.addEventListener("click", fn);
  return b;
}

$("ws-browse").addEventListener("click", wsBrowseOpen);
$("br-q").addEventListener("input", wsBrowseDraw);
$("br-close").addEventListener("click", function () {
  closeDialog($("dlg-browse"));
});
$("ws-bell").addEventListener("click", function () {
  hook("wsNotifyOpen");
});

window.__wsNotified = [];
if (window.__WEXA__ && window.__WEXA__.event) {
  window.__WEXA__.event.listen("wexa://notified", function (ev) {
    window.__wsNotified.push(ev && ev.payload);
    while (window.__wsNotified.length > WS_NOTIFIED_MAX) window.__wsNotified.shift();
  });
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
  show("wc-add-box", hook("teamGuestIn", c) !== true);
  $("wc-archive").textContent = c.archived ? "Unarchive" : "Archive";
  $("wc-archive").disabled = c.active === false;
  $("wc-archive-hint").textContent = c.archived
    ? "Archived: read-only for everyone (no renaming either) until unarchived."
    : "Archiving makes it read-only for everyone.";
  var prefs = c.prefs || {};
  $("wc-star").checked = !!prefs.starred;
  $("wc-hidden").checked = !!prefs.hidden;
  var sel = $("wc-section");
  var auto = "Automatic (" + wsSectionTitle(wsAutoSection(c)) + ")";
  var sections = ws && Array.isArray(ws.sections) ? ws.sections : [];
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

function wsPinsButton(c) {
  var n = Array.isArray(c.pins) ? c.pins.length : 0;
  var b = $("ws-pins");
  show(b, wsOn());
  b.title = "Pinned messages (" + n + ")";
  b.classList.toggle("on", n > 0);
}

async function wsUnarchiveBanner() {
  var c = convById(current);
  if (!c) return;
  try {
    await invoke("conv_set_archived", { conversation: c.id, archived: false });
  } catch (e) {
    toast("Could not unarchive: " + errText(e));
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

// Mentions and threads are workspace mode's; a pin shows in every chat, as pinning is offered in every chat.
function wsDecorateMessage(li, m) {
  if (m.system !== undefined && m.system !== null) return;
  if (wsOn()) {
    if (m.mentions_me) li.classList.add("mentions-me");
    if (wsThreadDecorate(li, m)) return;
  }
  var c = convById(current);
  if (c && Array.isArray(c.pins) && c.pins.indexOf(m.id) >= 0) {
    li.classList.add("pinned");
    li.insertBefore(el("div", "pin-mark", "📌 Pinned"), li.firstChild);
  }
}

// Pin is offered in every chat, as its Details' "Pinned messages…" says; threads only in workspace mode.
function wsContextItems(m) {
  var c = convById(current);
  if (!c || c.archived === true) return [];
  var pinned = Array.isArray(c.pins) && c.pins.indexOf(m.id) >= 0;
  var pin = [{ label: pinned ? "Unpin" : "Pin", run: function () {
    wsPin(m.id, !pinned);
  } }];
  return wsOn() ? wsThreadItems(m).concat(pin) : pin;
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
    var t = /** @type {Element} */ (ev.target);
    wsMenuInPane = !!(t && t.closest && t.closest("#th-msgs"));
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

// ---- Mentions --------------------------------------------------------------------------------

var WS_MENTIONS_MAX = 50;
var WS_POP_MAX = 8;
var WS_EVERYONE = ["channel", "here", "everyone"];
// A token: at the start or after neither a word character nor an at sign.
var WS_TOKEN = /(^|[^\p{L}\p{N}_@])@([\p{L}\p{N}][\p{L}\p{N}._-]*(?:@[\p{L}\p{N}.-]*[\p{L}\p{N}])?)/gu;

function wsUserPart(a) {
  var i = a.indexOf("@");
  return i < 0 ? a : a.slice(0, i);
}

function wsResolve(token, c) {
  var t = String(token).toLowerCase();
  if (WS_EVERYONE.indexOf(t) >= 0) return "*";
  if (!c) return null;
  var members = c.members || [];
  if (t.indexOf("@") < 0) {
    var isUser = members.some(function (a) {
      return wsUserPart(a) === t;
    });
    if (!isUser && typeof window.groupMention === "function") {
      var g = hook("groupMention", t, c);
      if (g) return g;
    }
    for (var i = 0; i < members.length; i++) if (wsUserPart(members[i]) === t) return members[i];
    return null;
  }
  return members.indexOf(t) >= 0 ? t : null;
}

function wsTokens(text) {
  var out = [];
  var m;
  WS_TOKEN.lastIndex = 0;
  while ((m = WS_TOKEN.exec(text)) !== null) {
    out.push({ at: m.index + m[1].length, token: m[2] });
  }
  return out;
}

function wsMentionsIn(text, c) {
  var out = [];
  var toks = wsTokens(String(text || ""));
  for (var i = 0; i < toks.length && out.length < WS_MENTIONS_MAX; i++) {
    var r = wsResolve(toks[i].token, c);
    if (r && out.indexOf(r) < 0) out.push(r);
  }
  return out;
}

function wsSendText(conversation, text, replyTo, thread) {
  if (!wsOn() && !thread) {
    return invoke("send_message", { conversation: conversation, text: text, replyTo: replyTo || null });
  }
  return invoke("send_rich", { conversation: conversation, text: text, replyTo: replyTo || null, thread: thread || null,
                               mentions: wsMentionsIn(text, convById(conversation)) });
}

function wsBodyEl(m) {
  var c = convById(current);
  var body = el("div", "body");
  var text = String(m.body || "");
  if (!wsOn() || !c) {
    body.textContent = text;
    return body;
  }
  var pos = 0;
  wsTokens(text).forEach(function (t) {
    var r = wsResolve(t.token, c);
    if (!r) return;
    if (t.at > pos) body.appendChild(document.createTextNode(text.slice(pos, t.at)));
    var span = el("span", "mention", "@" + t.token);
    span.title = r === "*" ? "Everyone here" : r;
    if (r === "*" || r === myAccount()) span.classList.add("me");
    body.appendChild(span);
    pos = t.at + 1 + t.token.length;
  });
  if (pos < text.length) body.appendChild(document.createTextNode(text.slice(pos)));
  return body;
}

function wsReadOnly() {
  var c = convById(current);
  return !!c && c.archived === true;
}

// ---- Mention popup ----

var wsPop = { box: null, at: -1, items: [], sel: 0, blurTimer: null };

function wsPopClose() {
  wsPop.box = null;
  wsPop.items = [];
  show("mention-pop", false);
}

function wsCandidates(q, c) {
  var mine = myAccount();
  var list = [];
  (c.members || []).forEach(function (a) {
    if (a === mine) return;
    if (a.indexOf(q) === 0 || wsUserPart(a).indexOf(q) >= 0) list.push({ insert: wsUserPart(a), label: a, account: a });
  });
  var count = {};
  list.forEach(function (x) {
    count[x.insert] = (count[x.insert] || 0) + 1;
  });
  list.forEach(function (x) {
    if (count[x.insert] > 1) x.insert = x.account;
  });
  ["channel", "here"].forEach(function (w) {
    if (w.indexOf(q) === 0) list.push({ insert: w, label: "@" + w + ": everyone in this conversation" });
  });
  if (typeof window.groupCandidates === "function") list = list.concat(hook("groupCandidates", c, q) || []);
  return list.slice(0, WS_POP_MAX);
}

function wsPopInput(box) {
  if (!wsOn()) return wsPopClose();
  var c = convById(current);
  var before = box.value.slice(0, box.selectionStart);
  var m = /(^|[\s(])@([\p{L}\p{N}._@-]*)$/u.exec(before);
  if (!c || !m) return wsPopClose();
  var items = wsCandidates(m[2].toLowerCase(), c);
  if (!items.length) return wsPopClose();
  wsPop.box = box;
  wsPop.at = before.length - m[2].length - 1;
  wsPop.items = items;
  wsPop.sel = 0;
  wsPopDraw();
}

function wsPopDraw() {
  var pop = $("mention-pop");
  var rows = wsPop.items.map(function (x, i) {
    var li = el("li", "mp-row" + (i === wsPop.sel ? " sel" : ""));
    li.appendChild(el("span", "mp-insert", "@" + x.insert));
    if (x.label && x.label !== x.insert) li.appendChild(el("span", "mp-label tiny dim", x.label));
    li.addEventListener("mousedown", function (e) {
      e.preventDefault();
      wsPopInsert(i);
    });
    return li;
  });
  pop.replaceChildren.apply(pop, rows);
  show(pop, true);
  var r = wsPop.box.getBoundingClientRect();
  pop.style.left = Math.max(6, r.left) + "px";
  pop.style.bottom = window.innerHeight - r.top + 6 + "px";
  pop.style.width = Math.min(r.width, 360) + "px";
}

function wsPopInsert(i) {
  var box = wsPop.box;
  var x = wsPop.items[i];
  if (!box || !x) return;
  var end = box.selectionStart;
  var ins = "@" + x.insert + " ";
  box.value = box.value.slice(0, wsPop.at) + ins + box.value.slice(end);
  var at = wsPop.at + ins.length;
  box.setSelectionRange(at, at);
  wsPopClose();
  box.focus();
}

function wsPopKey(e) {
  if (!wsPop.box || wsPop.box !== e.target || !wsPop.items.length) return;
  var n = wsPop.items.length;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    wsPop.sel = (wsPop.sel + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
    wsPopDraw();
  } else if (e.key === "Enter" || e.key === "Tab") {
    wsPopInsert(wsPop.sel);
  } else if (e.key === "Escape") {
    wsPopClose();
  } else {
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
}

["msg", "th-text"].forEach(function (id) {
  var box = $(id);
  box.addEventListener("input", function () {
    wsPopInput(box);
  });
  box.addEventListener("blur", function () {
    clearTimeout(wsPop.blurTimer);
    wsPop.blurTimer = setTimeout(function () {
      if (wsPop.box === box && document.activeElement !== box) wsPopClose();
    }, 150);
  });
});
document.addEventListener("keydown", wsPopKey, true);

// ---- Task request cards ----------------------------------------------------------------------

var wsRefused = {};
var wsTicker = null;

function wsRenderAgain() {
  patchMessages();
  if (wsThreadRoot) wsThreadRender();
}

function wsLeft(expires) {
  return Math.max(0, Math.round((Number(expires) - Date.now()) / 1000));
}

function wsLeftText(s) {
  if (s >= 3600) return "expires in " + Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return "expires in " + Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function wsTick() {
  var lines = document.querySelectorAll(".tc-count");
  var ended = false;
  Array.prototype.forEach.call(lines, function (line) {
    var s = wsLeft(line.dataset.expires);
    line.textContent = wsLeftText(s);
    if (s > 0) return;
    ended = true;
    var li = line.closest("li[data-id]");
    if (li) msgCache.delete(li.dataset.id);
  });
  if (!lines.length) {
    clearInterval(wsTicker);
    wsTicker = null;
  }
  if (ended) wsRenderAgain();
}

function wsTickerStart() {
  if (!wsTicker) wsTicker = setInterval(wsTick, 1000);
}

// Texts that leave the request open for another try: the network, the server, a concurrent change.
function wsRetryable(t) {
  return t === "conflict" || t.indexOf("conflict") === 0 || t.indexOf("network") === 0 || t.indexOf("server error") === 0;
}

function wsOptionLabel(req, key) {
  if (key === "text") return "Answered";
  var o = (req.options || []).filter(function (x) {
    return x && x.key === key;
  })[0];
  return o ? String(o.label) : String(key);
}

function wsTaskCard(m) {
  var req = m.request;
  var card = el("div", "task-card");
  if (m.request_blocked || !req || m.mine) {
    card.classList.add("plain");
    card.appendChild(el("div", "body", m.body));
    if (m.request_blocked && !m.mine) {
      var warn = el("div", "tc-warn", "⚠ " + m.request_blocked + ". Shown as plain text, without answer buttons. ");
      var sb = wsButton("Safety number…", function () {
        openSafety(shortDev(m.from));
      });
      warn.appendChild(sb);
      card.appendChild(warn);
    }
    return card;
  }
  var from = shortDev(m.from);
  var grant = ws && ws.systems && Object.prototype.hasOwnProperty.call(ws.systems, from) ? ws.systems[from] : null;
  var head = el("div", "tc-head");
  head.appendChild(el("span", "tc-task", "TASK · " + req.task));
  head.appendChild(el("span", "spacer"));
  head.appendChild(el("span", "tc-sys tiny dim", grant && grant.label ? grant.label : from));
  card.appendChild(head);
  card.appendChild(el("div", "tc-title", req.title));
  var text = String(m.body || "");
  var cut = text.split("\n")[0];
  var oi = cut.indexOf("Options: ");
  if (oi >= 0) cut = cut.slice(0, oi);
  cut = cut.trim();
  if (cut && cut !== String(req.title)) card.appendChild(el("div", "tc-body small", cut));
  var c = convById(current);
  if (m.answer) {
    var a = m.answer;
    var who = shortDev(a.by);
    var line = wsOptionLabel(req, a.key) + " by " + (who === myAccount() ? "you" : who) + " on " + devName(a.by) +
               " at " + fmtTime(a.ts);
    card.appendChild(el("div", "tc-outcome ok", line));
    if (a.note) card.appendChild(el("div", "tc-note small", a.note));
    card.classList.add("answered");
    return card;
  }
  if (req.expires && Number(req.expires) <= Date.now()) {
    card.appendChild(el("div", "tc-outcome bad", "Expired at " + fmtTime(req.expires) + ": no answer can be sent."));
    card.classList.add("expired");
    return card;
  }
  if (Object.prototype.hasOwnProperty.call(wsRefused, m.id)) {
    card.appendChild(el("div", "tc-outcome bad", "Refused: " + wsRefused[m.id]));
    card.classList.add("refused");
    return card;
  }
  if (c && c.archived === true) {
    card.appendChild(el("div", "tc-outcome", "This conversation is archived: no answer can be sent until it is unarchived."));
    return card;
  }
  var row = el("div", "tc-buttons");
  var note = el("div", "tc-msg tiny err");
  (req.options || []).forEach(function (o) {
    var style = o.style === "primary" ? "primary" : o.style === "danger" ? "danger" : "";
    var b = wsButton(o.label, async function () {
      if (style === "danger" && !(await confirm(o.label + ": are you sure?"))) return;
      wsAnswer(card, m, o.key, null, note);
    }, "tc-btn " + style);
    row.appendChild(b);
  });
  card.appendChild(row);
  if (req.free_text) {
    var field = el("input", "tc-free");
    field.maxLength = 1000;
    field.placeholder = "Type an answer";
    card.appendChild(field);
    card.appendChild(wsButton("Send answer", function () {
      if (!field.value.trim()) return;
      wsAnswer(card, m, "text", field.value, note);
    }, "tc-btn"));
  }
  card.appendChild(note);
  if (req.expires) {
    var cd = el("div", "tc-count tiny dim", wsLeftText(wsLeft(req.expires)));
    cd.dataset.expires = String(req.expires);
    card.appendChild(cd);
    wsTickerStart();
  }
  return card;
}

async function wsAnswer(card, m, key, note, line) {
  card.querySelectorAll("button").forEach(function (b) {
    b.disabled = true;
  });
  try {
    await invoke("answer_request", { conversation: current, request: m.id, key: key, note: note });
  } catch (e) {
    var t = errText(e);
    if (wsRetryable(t)) {
      line.textContent = "Not sent: " + t;
      card.querySelectorAll("button").forEach(function (b) {
        b.disabled = false;
      });
      return;
    }
    wsRefused[m.id] = t;
  }
  msgCache.delete(m.id);
  wsRenderAgain();
}

// ---- Settings: notifications, sections, the workspace switch, systems ------------------------

var WS_MUTES = [["3600000", "For 1 hour"], ["28800000", "For 8 hours"], ["86400000", "For 24 hours"],
                ["604800000", "For 1 week"], ["forever", "Until I unmute"]];
var WS_KEYWORDS_MAX = 50;
var wgDraft = null;

function wsOptions(sel, pairs, value) {
  sel.replaceChildren.apply(sel, pairs.map(function (p) {
    var o = el("option", null, p[1]);
    o.value = p[0];
    return o;
  }));
  sel.value = value;
}

function wsLevels() {
  return ["all", "mentions", "none"].map(function (k) {
    return [k, LEVEL_TEXT[k]];
  });
}

function wsNotifyOpen(refresh) {
  var dlg = $("dlg-wsnotify");
  if (refresh && !dlg.open) return;
  var c = convById(current);
  if (!c) return;
  if (!refresh) $("wn-err").textContent = "";
  $("wn-head").textContent = "Notifications: " + convName(c);
  var p = wsPrefs(c);
  wsOptions($("wn-level"), [["", "Default (" + LEVEL_TEXT[wsDefaultLevel(c)] + ")"]].concat(wsLevels()), p.notify || "");
  var muted = isMuted(c);
  wsOptions($("wn-mute"), [["", muted ? "Mute again…" : "Not muted"]].concat(WS_MUTES), "");
  show("wn-muted", muted);
  show("wn-unmute", muted);
  if (muted) {
    $("wn-muted").textContent = Number(p.mute_until) >= WS_FOREVER_MIN ? "Muted until you unmute it."
                                                                       : "Muted until " + fmtTime(p.mute_until) + ".";
  }
  var rows = wsOthers(c).map(function (a) {
    var li = el("li", "wn-person");
    li.dataset.account = a;
    li.appendChild(el("span", "mono small", a));
    var sel = el("select");
    wsOptions(sel, [["default", "Default"], ["always", "Always"], ["never", "Never"]], p.people[a] || "default");
    sel.addEventListener("change", function () {
      var people = Object.assign({}, wsPrefs(c).people);
      if (sel.value === "default") delete people[a];
      else people[a] = sel.value;
      wsNotifySave({ people: people });
    });
    li.appendChild(sel);
    return li;
  });
  $("wn-people").replaceChildren.apply($("wn-people"), rows);
  openDialog(dlg);
}

async function wsNotifySave(patch) {
  var c = convById(current);
  if (!c) return;
  $("wn-err").textContent = "";
  try {
    await wsConvSave(c, patch);
  } catch (e) {
    $("wn-err").textContent = errText(e);
  }
  await refreshList();
  var now = convById(current);
  if (now) wsDecorateChat(now);
  wsNotifyOpen(true);
}

$("wn-level").addEventListener("change", function () {
  wsNotifySave({ notify: $("wn-level").value || null });
});
$("wn-mute").addEventListener("change", function () {
  var v = $("wn-mute").value;
  if (!v) return;
  wsNotifySave({ mute_until: v === "forever" ? WS_FOREVER : Date.now() + Number(v) });
});
$("wn-unmute").addEventListener("click", function () {
  wsNotifySave({ mute_until: null });
});
$("wn-global").addEventListener("click", function () {
  wsGlobalOpen();
});
$("wn-close").addEventListener("click", function () {
  closeDialog($("dlg-wsnotify"));
});

function wsHHMM(min) {
  var m = Number(min) || 0;
  return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
}

function wsMinutes(text) {
  var m = /^(\d{1,2}):(\d{2})/.exec(String(text || ""));
  return m ? Number(m[1]) * 60 + Number(m[2]) : 0;
}

async function wsGlobalOpen() {
  await wsLoad();
  if (!ws) {
    alert("Not available yet: sign in first.");
    return;
  }
  wgDraft = JSON.parse(JSON.stringify(ws));
  wgDraft.systems = wgDraft.systems || {};
  wgDraft.people = wgDraft.people || {};
  wsOptions($("wg-direct"), wsLevels(), ws.default_direct || "all");
  wsOptions($("wg-group"), wsLevels(), ws.default_group || "all");
  wsOptions($("wg-channel"), wsLevels(), ws.default_channel || "mentions");
  $("wg-keywords").value = (ws.keywords || []).join(", ");
  $("wg-dnd").checked = !!ws.dnd;
  $("wg-start").value = ws.dnd ? wsHHMM(ws.dnd.start_min) : "22:00";
  $("wg-end").value = ws.dnd ? wsHHMM(ws.dnd.end_min) : "07:00";
  $("wg-except").value = ws.dnd ? (ws.dnd.except || []).join(", ") : "";
  $("wg-add").value = "";
  $("wg-err").textContent = "";
  wgDraw();
  openDialog($("dlg-wsglobal"));
}

function wgDraw() {
  var people = Object.keys(wgDraft.people).map(function (a) {
    var li = el("li", "wg-person");
    li.dataset.account = a;
    li.appendChild(el("span", "mono small", a));
    var sel = el("select");
    wsOptions(sel, [["always", "Always"], ["never", "Never"]], wgDraft.people[a]);
    sel.addEventListener("change", function () {
      wgDraft.people[a] = sel.value;
    });
    li.appendChild(sel);
    li.appendChild(wsButton("Remove", function () {
      delete wgDraft.people[a];
      wgDraw();
    }));
    return li;
  });
  if (!people.length) people.push(el("li", "dim small", "No rules: everyone follows the conversation's level."));
  $("wg-people").replaceChildren.apply($("wg-people"), people);
  var systems = Object.keys(wgDraft.systems).map(function (a) {
    var g = wgDraft.systems[a];
    var li = el("li", "wg-system");
    li.dataset.account = a;
    li.appendChild(el("span", "wg-label", g.label || a));
    li.appendChild(el("span", "mono tiny dim", a));
    var lab = el("label", "check");
    var box = el("input");
    box.type = "checkbox";
    box.checked = g.notify !== false;
    box.addEventListener("change", function () {
      g.notify = box.checked;
    });
    lab.appendChild(box);
    lab.appendChild(document.createTextNode(" Notify"));
    li.appendChild(lab);
    li.appendChild(wsButton("Revoke", async function () {
      if (!(await confirm("Revoke " + a + "? Its task requests will show as plain text, without buttons."))) return;
      try {
        await invoke("revoke_system", { account: a });
        delete wgDraft.systems[a];
        await wsLoad();
      } catch (e) {
        $("wg-err").textContent = errText(e);
      }
      wgDraw();
    }));
    return li;
  });
  if (!systems.length) systems.push(el("li", "dim small", "No systems allowed."));
  $("wg-systems").replaceChildren.apply($("wg-systems"), systems);
}

async function wgSave() {
  $("wg-err").textContent = "";
  var keywords = $("wg-keywords").value.split(/[,\r\n]+/).map(function (k) {
    return k.trim();
  }).filter(function (k) {
    return k;
  }).slice(0, WS_KEYWORDS_MAX);
  var dnd = $("wg-dnd").checked ? { start_min: wsMinutes($("wg-start").value), end_min: wsMinutes($("wg-end").value),
                                    except: parseAccounts($("wg-except").value) } : null;
  var stored = (ws && ws.systems) || {};
  var systems = {};
  Object.keys(stored).forEach(function (a) {
    var d = wgDraft.systems[a];
    systems[a] = Object.assign({}, stored[a], d ? { notify: d.notify !== false } : {});
  });
  try {
    await wsSave({ default_direct: $("wg-direct").value, default_group: $("wg-group").value,
                   default_channel: $("wg-channel").value, people: wgDraft.people, keywords: keywords, dnd: dnd,
                   systems: systems });
  } catch (e) {
    $("wg-err").textContent = errText(e);
    return;
  }
  closeDialog($("dlg-wsglobal"));
  await refreshList();
  if (current) renderChat(false);
}

$("wg-add-go").addEventListener("click", function () {
  var a = parseAccounts($("wg-add").value)[0];
  if (!a) return;
  wgDraft.people[a] = $("wg-add-rule").value;
  $("wg-add").value = "";
  wgDraw();
});
$("wg-save").addEventListener("click", wgSave);
$("wg-cancel").addEventListener("click", function () {
  closeDialog($("dlg-wsglobal"));
});

function wsSectionsOpen(refresh) {
  var dlg = $("dlg-sections");
  if (refresh && !dlg.open) return;
  if (!refresh) {
    $("sx-err").textContent = "";
    $("sx-name").value = "";
  }
  var list = (ws && ws.sections) || [];
  var rows = list.map(function (s, i) {
    var li = el("li", "sx-row");
    li.appendChild(el("span", "sx-name", s));
    li.appendChild(el("span", "spacer"));
    var up = wsButton("↑", function () {
      wsSectionsSet(wsSwap(list, i, i - 1));
    });
    up.disabled = i === 0;
    var down = wsButton("↓", function () {
      wsSectionsSet(wsSwap(list, i, i + 1));
    });
    down.disabled = i === list.length - 1;
    li.appendChild(up);
    li.appendChild(down);
    li.appendChild(wsButton("Delete", function () {
      wsSectionsSet(list.filter(function (x, j) {
        return j !== i;
      }));
    }));
    return li;
  });
  if (!rows.length) rows.push(el("li", "dim small", "No sections yet."));
  $("sx-list").replaceChildren.apply($("sx-list"), rows);
  openDialog(dlg);
}

function wsSwap(list, i, j) {
  var out = list.slice();
  var t = out[i];
  out[i] = out[j];
  out[j] = t;
  return out;
}

async function wsSectionsSet(list) {
  $("sx-err").textContent = "";
  try {
    await wsSave({ sections: list });
  } catch (e) {
    $("sx-err").textContent = errText(e);
  }
  await refreshList();
  wsSectionsOpen(true);
}

$("sx-add").addEventListener("click", function () {
  var name = $("sx-name").value.trim();
  if (!name) return;
  var list = (ws && ws.sections) || [];
  var builtin = Object.keys(WS_SECTIONS).map(function (k) {
    return WS_SECTIONS[k];
  });
  if (list.indexOf(name) >= 0 || builtin.indexOf(name) >= 0) {
    $("sx-err").textContent = "That section already exists.";
    return;
  }
  $("sx-name").value = "";
  wsSectionsSet(list.concat([name]));
});
$("sx-close").addEventListener("click", function () {
  closeDialog($("dlg-sections"));
});

function wsMeRender() {
  var box = $("me-ws");
  box.checked = wsOn();
  box.disabled = !ws;
  show("me-ws-sections", wsOn());
}

$("me-ws").addEventListener("change", async function () {
  var box = $("me-ws");
  var on = box.checked;
  try {
    await wsSave({ enabled: on });
  } catch (e) {
    box.checked = !on;
    alert(errText(e));
    return;
  }
  if (!on) hook("wsThreadClose");
  wsMeRender();
  await refreshList();
  if (current) renderChat(false);
});
$("me-ws-sections").addEventListener("click", function () {
  wsSectionsOpen();
});
$("me-ws-notify").addEventListener("click", function () {
  wsGlobalOpen();
});

var wsSafetyWho = null;

function wsSafetyRender(account, contact, changed) {
  var box = $("sf-ws");
  wsSafetyWho = account;
  if (!ws) {
    box.replaceChildren();
    return;
  }
  var verified = !!(contact && contact.verified) && !changed;
  var grant = ws.systems && Object.prototype.hasOwnProperty.call(ws.systems, account) ? ws.systems[account] : null;
  /** @type {HTMLElement[]} */
  var parts = [el("div", "sect-h", "System")];
  var err = el("p", "err sf-ws-err");
  if (grant && verified) {
    parts.push(el("p", "small", "Allowed as the system \"" + (grant.label || account) + "\" since " + fmtTime(grant.granted) +
                                ": its task requests show answer buttons."));
  } else if (grant) {
    parts.push(el("p", "small err", "Allowed as a system, but suspended: " +
                                    (changed ? "its keys changed" : "it is no longer verified") +
                                    ". Compare safety numbers and mark it verified again."));
  } else if (verified) {
    parts.push(el("p", "small", "Let this account send you task requests with answer buttons (for example approvals from an Ulmora system). Only allow accounts you run or trust."));
  } else {
    parts.push(el("p", "small", "Only a verified contact can be allowed as a system: compare the safety number above first and mark it verified. Until then its task requests show as plain text."));
  }
  if (!grant) {
    var row = el("div", "row tight");
    var label = el("input", "sf-ws-label");
    label.id = "sf-ws-label";
    label.maxLength = 40;
    label.placeholder = "pelnori";
    label.value = wsUserPart(account);
    var go = wsButton("Allow as system", function () {
      wsSystemRun(err, function () {
        return invoke("grant_system", { account: account, label: label.value.trim() || wsUserPart(account) });
      });
    }, "ghost");
    go.id = "sf-ws-grant";
    go.disabled = !verified;
    if (!verified) go.title = "Verify this contact first";
    row.appendChild(label);
    row.appendChild(go);
    parts.push(row);
  } else {
    var revoke = wsButton("Revoke", async function () {
      if (!(await confirm("Revoke " + account + " as a system? Its task requests will show as plain text, without buttons."))) return;
      wsSystemRun(err, function () {
        return invoke("revoke_system", { account: account });
      });
    }, "ghost danger");
    revoke.id = "sf-ws-revoke";
    parts.push(revoke);
    var lab = el("label", "check");
    var sw = el("input");
    sw.type = "checkbox";
    sw.id = "sf-ws-notify";
    sw.checked = grant.notify !== false;
    sw.addEventListener("change", function () {
      var systems = JSON.parse(JSON.stringify(ws.systems));
      systems[account].notify = sw.checked;
      wsSystemRun(err, function () {
        return wsSave({ systems: systems });
      });
    });
    lab.appendChild(sw);
    lab.appendChild(document.createTextNode(" Notify me about its task requests"));
    parts.push(lab);
  }
  parts.push(err);
  box.replaceChildren.apply(box, parts);
}

async function wsSystemRun(err, fn) {
  err.textContent = "";
  try {
    await fn();
  } catch (e) {
    err.textContent = errText(e);
    return;
  }
  await wsLoad();
  if (wsSafetyWho) await openSafety(wsSafetyWho, true);
  await refreshList();
  if (current) patchMessages();
}
