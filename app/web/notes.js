// Special bubbles of attachments by their note kind, the composer's button switch, and the GIF
// tab of the composer's emoji picker with its bubbles. GIFs come only as bytes from the native
// side: previews from gif_media, sent ones as ordinary attachments.
"use strict";

var gifEnabled = null; // the cached gif_service answer; null until asked
var gifState = { q: "", next: null, loading: false, gen: 0, urls: [] };
var previewQueue = []; // [item, cell, generation]
var previewsInFlight = 0;
var previewObserver = null;
var gifPanel = null; // outlives the picker, so that its grid and query stay between openings
var gifTimer = null;

var GIF_TYPE_MS = 350;
var GIF_PAGE_SLACK = 160;
var GIF_PREVIEWS_AT_ONCE = 6;
var GIF_NEAR = "200px";
var NOTE_KINDS = ["voice", "video", "gif"];

// Given an attachment (or a message carrying one).
function noteKind(x) {
  var a = x && x.att ? x.att : x;
  if (!a || typeof a !== "object") return null;
  if (NOTE_KINDS.indexOf(a.note) >= 0) return a.note;
  return String(a.mime || "").indexOf("audio/") === 0 ? "audio" : null;
}

// Called as (message, conversation, saved) or, by the attachment renderer, as (message, saved).
function noteEl(m, a, b) {
  var saved = arguments.length >= 3 ? !!b : !!a;
  var conv = arguments.length >= 3 ? a : saved ? null : current;
  if (noteKind(m) === "gif") return gifEl(m, conv, saved);
  return null;
}

function updateComposer() {
  show("send", true);
}

// ---- GIF tab --------------------------------------------------------------------------------

async function gifServiceOn() {
  if (gifEnabled !== null) return gifEnabled;
  try {
    var s = await invoke("gif_service");
    gifEnabled = !!(s && s.enabled === true);
    return gifEnabled;
  } catch (e) {
    // Not stored: the next opening asks again.
    return false;
  }
}

function gifReset() {
  gifEnabled = null;
}

function gifPanelEl() {
  if (gifPanel) return gifPanel;
  gifPanel = el("div", "gif-panel hidden");
  gifPanel.id = "gif-panel";
  var q = el("input");
  q.id = "gif-q";
  q.placeholder = "Search GIFs";
  q.spellcheck = false;
  q.maxLength = 100;
  var grid = el("div", "gif-grid");
  grid.id = "gif-grid";
  var foot = el("div", "gif-foot tiny dim");
  foot.id = "gif-foot";
  gifPanel.appendChild(q);
  gifPanel.appendChild(grid);
  gifPanel.appendChild(foot);
  q.addEventListener("input", function () {
    clearTimeout(gifTimer);
    gifTimer = setTimeout(function () {
      gifTimer = null;
      gifLoad(true);
    }, GIF_TYPE_MS);
  });
  grid.addEventListener("scroll", function () {
    if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - GIF_PAGE_SLACK) gifLoad(false);
  });
  return gifPanel;
}

// Each opening of the picker: the emoji tab chosen, the GIF tab only for the composer's picker, with
// a conversation selected and the service on. Answers the tab button for the picker's tab row.
function gifTabFor(arg) {
  var pop = arg instanceof Element ? arg : $("emoji-pop");
  var keep = arg instanceof Element ? true : !!arg;
  if (!pop) return null;
  var emojiTab = pop.querySelector("#tab-emoji");
  if (emojiTab) {
    emojiTab.onclick = function (ev) {
      ev.stopPropagation();
      pickTab("emoji");
    };
  }
  var tab = el("button", "ghost small hidden", "GIF");
  tab.id = "tab-gif";
  tab.type = "button";
  tab.addEventListener("click", function (ev) {
    ev.stopPropagation();
    pickTab("gif");
  });
  var panel = gifPanelEl();
  show(panel, false);
  pop.appendChild(panel);
  pickTab("emoji", true);
  var conv = current;
  if (keep && conv) {
    gifServiceOn().then(function (on) {
      if (on && tab.isConnected && current === conv) show(tab, true);
    });
  }
  return tab;
}

function pickTab(which, quiet) {
  var gif = which === "gif";
  var et = $("tab-emoji");
  var gt = $("tab-gif");
  if (et) et.classList.toggle("on", !gif);
  if (gt) gt.classList.toggle("on", gif);
  show("emoji-q", !gif);
  show("emoji-grid", !gif);
  show(gifPanelEl(), gif);
  if (quiet) return;
  if (gif) {
    $("gif-q").focus();
    if (!$("gif-grid").children.length) gifLoad(true);
  } else if ($("emoji-q")) {
    $("emoji-q").focus();
  }
}

async function gifLoad(fresh) {
  var s = gifState;
  var panel = gifPanelEl();
  var grid = panel.querySelector("#gif-grid");
  var foot = panel.querySelector("#gif-foot");
  if (fresh) {
    s.gen++;
    s.next = null;
    s.q = panel.querySelector("#gif-q").value.trim();
    s.urls.forEach(function (u) {
      URL.revokeObjectURL(u);
    });
    s.urls = [];
    if (previewObserver) previewObserver.disconnect();
    grid.replaceChildren();
    foot.textContent = "";
  } else if (!s.next || s.loading) {
    return;
  }
  var gen = s.gen;
  s.loading = true;
  foot.textContent = "Loading…";
  try {
    var page = await invoke("gif_search", { q: s.q, pos: fresh ? null : s.next });
    if (gen !== s.gen) return;
    page = page && typeof page === "object" ? page : {};
    s.next = typeof page.next === "string" && page.next !== "" ? page.next : null;
    (Array.isArray(page.results) ? page.results : []).forEach(function (item) {
      if (item && typeof item === "object") grid.appendChild(gifCell(item, gen));
    });
    foot.textContent = grid.children.length ? "" : s.q ? "No GIFs found" : "Nothing trending right now";
  } catch (e) {
    if (gen === s.gen) foot.textContent = "GIF search failed: " + errText(e);
  } finally {
    if (gen === s.gen) s.loading = false;
  }
}

var cellItems = new WeakMap(); // cell -> [item, generation]

function queuePreview(cell) {
  var it = cellItems.get(cell);
  if (!it) return;
  cellItems.delete(cell);
  previewQueue.push([it[0], cell, it[1]]);
  previewPump();
}

function observer() {
  if (typeof window.IntersectionObserver !== "function") return null;
  if (!previewObserver) {
    previewObserver = new IntersectionObserver(function (entries) {
      entries.forEach(function (en) {
        if (!en.isIntersecting) return;
        previewObserver.unobserve(en.target);
        queuePreview(en.target);
      });
    }, { root: gifPanelEl().querySelector("#gif-grid"), rootMargin: GIF_NEAR });
  }
  return previewObserver;
}

function gifCell(item, gen) {
  var cell = el("button", "gif-cell");
  cell.type = "button";
  cell.title = item.title || "GIF";
  cell.dataset.id = String(item.id || "");
  if (Number(item.w) > 0 && Number(item.h) > 0) cell.style.aspectRatio = item.w + " / " + item.h;
  cell.addEventListener("click", function (ev) {
    ev.stopPropagation();
    closeEmoji();
    sendGif(item);
  });
  cellItems.set(cell, [item, gen]);
  var obs = observer();
  if (obs) obs.observe(cell);
  else queuePreview(cell);
  return cell;
}

function previewType(bytes) {
  if (bytes[0] === 0x47) return "image/gif";
  if (bytes[0] === 0x52) return "image/webp";
  return "video/mp4";
}

function loopingVideo(src) {
  var v = el("video");
  v.muted = true;
  v.loop = true;
  v.autoplay = true;
  v.playsInline = true;
  v.setAttribute("muted", "");
  v.setAttribute("playsinline", "");
  if (src) v.src = src;
  return v;
}

function previewPump() {
  while (previewsInFlight < GIF_PREVIEWS_AT_ONCE && previewQueue.length) {
    var next = previewQueue.shift();
    if (next[2] !== gifState.gen) continue;
    previewsInFlight++;
    fetchPreview(next[0], next[1], next[2]);
  }
}

async function fetchPreview(item, cell, gen) {
  try {
    var bytes = readBytes(await invoke("gif_media", { path: item.preview }));
    if (gen === gifState.gen) {
      var type = previewType(bytes);
      var url = URL.createObjectURL(new Blob([bytes], { type: type }));
      gifState.urls.push(url);
      var media;
      if (type === "video/mp4") {
        media = loopingVideo(url);
      } else {
        media = el("img");
        media.alt = item.title || "GIF";
        media.src = url;
      }
      cell.replaceChildren(media);
    }
  } catch (e) {
    cell.classList.add("failed");
  } finally {
    previewsInFlight--;
    previewPump();
  }
}

// ---- Sending and bubbles --------------------------------------------------------------------

function sendGif(item) {
  var conv = current;
  if (!conv) return;
  var reply = replyTo ? replyTo.id : null;
  setReply(null);
  var tag = "up-gif-" + Date.now();
  return pendingSend(tag, "GIF", conv, function () {
    return invoke("gif_send", { conversation: conv, item: item, tag: tag, replyTo: reply });
  });
}

function gifEl(m, conv, saved) {
  var a = m.att;
  var frame = el("div", "att-frame gif");
  if (Number(a.w) > 0 && Number(a.h) > 0) frame.style.aspectRatio = a.w + " / " + a.h;
  var media;
  if (isVideo(a)) {
    media = loopingVideo(null);
    media.addEventListener("error", function () {
      hook("unplayable", frame.closest(".att") || frame, conv, m, saved);
    });
  } else {
    media = el("img");
    media.alt = "GIF";
  }
  frame.appendChild(media);
  frame.appendChild(el("span", "gif-badge", "GIF"));
  frame.addEventListener("click", function (ev) {
    ev.stopPropagation();
    openMedia(conv, m, saved);
  });
  loadMedia(conv, m, saved).then(function (url) {
    media.src = url;
  }, function () {
    addLoadError(frame.closest(".att") || frame, m, saved);
  });
  return frame;
}
