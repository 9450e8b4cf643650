// The page's shell (helpers, boot, sign-in and sign-out, connection dot, event fan-out) and the
// conversation screens: the flat list, the open chat, and the new-conversation, details and safety
// dialogs. Every text from the native side, a peer or the server goes in as textContent.
"use strict";

// ---- Shell helpers and globals shared by every script ----------------------------------------

// The signed-in account's status as the native side sends it.
/** @type {Record<string, any> | null} */
var me = null;
var convs = [];
var current = null;
var contacts = {};
var archivedView = false;
var swipeOpen = null;
var delConv = null;
var sfWho = null;
var sfDigits = false;
// The changes the dialog shows: what "Accept new keys" applies, and nothing that came later.
var sfChanges = [];
var isAndroid = /Android/i.test(navigator.userAgent);

var SIGN_OUT_ASK = "Sign out and erase all WEXA data on this device? Messages cannot be recovered.";
// A state that cannot be opened cannot sign the request that takes this device off the home's list.
function invoke(cmd, args, opts) {
  var api = window.__WEXA__;
  if (!api) return Promise.reject("The window shell's API is missing.");
  return api.core.invoke(cmd, args === undefined ? {} : args, opts);
}

/**
 * The element of a fixed id as the kind of element it is (types/ids.d.ts); any other id, an HTMLElement.
 * @template {string} K
 * @param {K} id
 * @returns {K extends keyof PageIds ? PageIds[K] : HTMLElement}
 */
function $(id) {
  return /** @type {K extends keyof PageIds ? PageIds[K] : HTMLElement} */ (document.getElementById(id));
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string | null} [cls]
 * @param {unknown} [text]
 * @returns {HTMLElementTagNameMap[K]}
 */
function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function show(target, on) {
  var e = typeof target === "string" ? $(target) : target;
  if (!e) return;
  e.classList.toggle("hidden", on === false);
}

function errText(e) {
  var t = e && typeof e === "object" && "message" in e ? e.message : String(e);
  return t.indexOf("Error: ") === 0 ? t.slice(7) : t;
}

function fmtTime(ms) {
  var d = new Date(Number(ms) || 0);
  var now = new Date();
  /** @type {Intl.DateTimeFormatOptions} */
  var hm = { hour: "2-digit", minute: "2-digit" };
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], hm);
  return d.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

function shortDev(id) {
  var s = String(id || "");
  var i = s.indexOf("/");
  return i < 0 ? s : s.slice(0, i);
}

function devName(id) {
  var s = String(id || "");
  var i = s.indexOf("/");
  return i < 0 ? s : s.slice(i + 1);
}

// Control glyphs are drawn, not taken from a font: 24-unit strokes in the current text colour.
var ICONS = {
  plus: ["M12 5v14", "M5 12h14"],
  menu: ["M4 7h16", "M4 12h16", "M4 17h16"],
  back: ["M15 5l-7 7 7 7"],
  members: ["M12.5 8a3.5 3.5 0 1 1-7 0 3.5 3.5 0 1 1 7 0", "M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6",
            "M16 4.6a3.5 3.5 0 0 1 0 6.8", "M18 14.3c2.1.7 3.5 2.7 3.5 5.7"],
  gear: ["M15 12a3 3 0 1 1-6 0 3 3 0 1 1 6 0", "M19 12a7 7 0 1 1-14 0 7 7 0 1 1 14 0", "M12 2v3", "M12 19v3",
         "M2 12h3", "M19 12h3", "M4.9 4.9L7 7", "M17 17l2.1 2.1", "M4.9 19.1L7 17", "M17 7l2.1-2.1"],
  info: ["M21 12a9 9 0 1 1-18 0 9 9 0 1 1 18 0", "M12 11v6", "M12 7.5v.01"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  archive: ["M3 5h18v4H3z", "M5 9v10h14V9", "M10 13h4"],
};

// An icon inside a control that carries its own label is hidden from assistive technology; one
// standing in a text gets `label` as its name.
function icon(name, cls, label) {
  var ns = "http://www.w3.org/2000/svg";
  var svg = /** @type {SVGSVGElement} */ (document.createElementNS(ns, "svg"));
  svg.setAttribute("class", "glyph" + (cls ? " " + cls : ""));
  svg.setAttribute("viewBox", "0 0 24 24");
  if (label) {
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
  } else {
    svg.setAttribute("aria-hidden", "true");
  }
  svg.setAttribute("focusable", "false");
  svg.dataset.icon = name;
  (ICONS[name] || []).forEach(function (d) {
    var p = document.createElementNS(ns, "path");
    p.setAttribute("d", d);
    svg.appendChild(p);
  });
  return svg;
}

// Calls a function that a later feature script defines, when it is there.
function hook(name) {
  var f = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (window))[name];
  if (typeof f !== "function") return undefined;
  var args = Array.prototype.slice.call(arguments, 1);
  try {
    return f.apply(null, args);
  } catch (e) {
    console.error(name, e);
    return undefined;
  }
}

async function awaitHook(name) {
  try {
    await hook.apply(null, arguments);
  } catch (e) {
    console.error(name, e);
  }
}

// Opening a dialog focuses its first control; a destructive one gives the focus to the first
// harmless control, so that Enter or Space does no damage.
function openDialog(d) {
  if (d.open) return;
  d.showModal();
  var f = document.activeElement;
  if (f && d.contains(f) && !f.classList.contains("danger")) return;
  var safe = Array.prototype.find.call(d.querySelectorAll("button, input, select, textarea"), function (c) {
    return !c.disabled && !c.classList.contains("danger") && c.getClientRects().length > 0;
  });
  if (safe) safe.focus();
}

function closeDialog(d) {
  if (d.open) d.close();
}

// ---- Boot, sign-in, sign-out -----------------------------------------------------------------

// Without a status the version still comes from the window shell.
async function substituteStatus() {
  var s = { signed_in: false, account: null, device: null, fingerprint: null, insecure_storage: false,
            version: "?", api: "" };
  try {
    s.version = String(await invoke("plugin:app|version"));
  } catch (e) {
    console.error("version", e);
  }
  return s;
}

// Deferred scripts after the one that starts the boot still run before the page is parsed-done.
var domReady = false;
document.addEventListener("DOMContentLoaded", function () {
  domReady = true;
});

async function boot() {
  if (!domReady) {
    await new Promise(function (resolve) {
      document.addEventListener("DOMContentLoaded", resolve, { once: true });
    });
  }
  var failure = null;
  try {
    me = await invoke("status");
  } catch (e) {
    failure = errText(e);
    me = await substituteStatus();
  }
  show("boot", false);
  if (me.signed_in) {
    await enterMain();
    showKept();
  } else {
    enterSignIn(failure);
  }
  document.body.dataset.ready = "1";
}

// Only a state that cannot be decrypted or read as a state at all leaves erasing as the way on. A
// keystore that is only unavailable, a data directory another WEXA process has open, a state a newer
// WEXA wrote and a file that could not be read get a retry, since the account is intact.
var IN_USE = "storage: this data directory is in use by another WEXA process";
var IN_USE_TEXT = "Another WEXA process is using this device's data. Close that WEXA, then choose Retry.";
var UNREADABLE = new RegExp("^storage: (state file is not a WEXA vault|state file does not decrypt with this device's key|" +
  "corrupt state|state: |journal is not a WEXA journal|journal does not decrypt with this device's key|" +
  "journal belongs to another state file)");
var ERASE_ASK = "Erase all WEXA data on this device? This device's state cannot be read: its messages, " +
  "conversations and keys are lost for good. Your other devices and your backup keep theirs. The home keeps " +
  "listing this device: without its data it cannot ask to be removed.";

function statusRemedy(text) {
  if (!text) return null;
  if (text.indexOf("keystore unavailable") === 0) return "retry";
  if (UNREADABLE.test(text) || /^(crypto|security): /.test(text)) return "erase";
  if (/^storage: /.test(text)) return "retry";
  return null;
}

// What the sign-in screen says of a failed start.
function statusText(text) {
  if (!text) return "";
  if (text === IN_USE) return IN_USE_TEXT;
  var newer = /^storage: state version (\d+) not supported$/.exec(text);
  if (newer) return "This device's data was saved by a newer WEXA (state version " + newer[1] +
    "). Update WEXA, then choose Retry; nothing has been changed.";
  if (statusRemedy(text) === "retry" && /^storage: /.test(text))
    return "WEXA could not read this device's data (" + text.slice(9) + "). Nothing has been changed; " +
      "check the disk, then choose Retry.";
  return text;
}

function enterSignIn(failure) {
  // What a signed-out page kept belongs to the session that ended.
  keptWrite({ alerts: [], offers: [] });
  show("main", false);
  show("signin", true);
  $("si-err").textContent = statusText(failure);
  var remedy = statusRemedy(failure);
  show("si-retry", remedy === "retry");
  show("si-erase", remedy === "erase");
  showLeaving();
  $("si-ver").textContent = versionLine(me.version || "?");
  if (!$("si-label").value) $("si-label").value = isAndroid ? "phone" : "desktop";
  $("si-user").focus();
}

// A signed-out device's removal still owed to the home; while the native side is sending it, the page
// says so and asks again until it went or waits for a later start.
var LEAVING_LATER = "Signed out on this device; the home will be told when it can be reached";
var leavingCheck = null;
function showLeaving() {
  $("si-leaving").textContent = me.telling === true ? "Telling the home this device is gone…" : LEAVING_LATER;
  show("si-leaving", me.leaving === true);
  if (me.telling !== true || leavingCheck) return;
  leavingCheck = setTimeout(async function () {
    var st = null;
    try {
      st = await invoke("status");
    } catch (e) {
      st = null;
    }
    leavingCheck = null;
    if (!st || me.signed_in || st.signed_in) return;
    me.leaving = st.leaving;
    me.telling = st.telling;
    showLeaving();
  }, 1000);
}

var signingIn = false;

async function signIn(ev) {
  ev.preventDefault();
  if (signingIn) return;
  signingIn = true;
  var go = $("si-go");
  $("si-err").textContent = "";
  go.disabled = true;
  go.textContent = "Signing in…";
  try {
    await invoke("sign_in", { home: $("si-home").value, username: $("si-user").value,
                              password: $("si-pass").value, label: $("si-label").value });
    $("si-pass").value = "";
    try {
      me = await invoke("status");
    } catch (e) {
      console.error("status", e);
    }
    show("si-retry", false);
    show("si-erase", false);
    await enterMain();
    if (!convs.length && typeof window.openJoin === "function") {
      hook("openJoin", true);
      if (restoreAfterSignIn) $("jn-hint").textContent += " " + FORGOTTEN_RESTORE;
    }
    restoreAfterSignIn = false;
  } catch (e) {
    // Another WEXA holding this device's data is named, with the retry that opens it once it closed.
    var failure = errText(e);
    $("si-err").textContent = statusText(failure);
    show("si-retry", failure === IN_USE);
  } finally {
    go.disabled = false;
    go.textContent = "Sign in";
    signingIn = false;
  }
}

async function retryStatus() {
  show("si-retry", false);
  $("si-err").textContent = "";
  try {
    me = await invoke("status");
  } catch (e) {
    me = await substituteStatus();
    enterSignIn(errText(e));
    return;
  }
  if (me.signed_in) await enterMain();
  else enterSignIn(null);
}

async function loadContacts() {
  var waiting = heldWaiting();
  try {
    var list = await invoke("contacts");
    var next = {};
    (list || []).forEach(function (ct) {
      next[ct.account] = ct;
    });
    contacts = next;
  } catch (e) {
    // The old contacts stay.
  }
  if (dropShownHeld(waiting)) drawList();
}

// The alert of a text held for a contact's key change goes once the change is accepted: the text is
// then shown in the chat.
var HELD_ALERT = /^message from (\S+) hidden: /;

function heldWaiting() {
  /** @type {Record<string, boolean>} */
  var out = {};
  Object.keys(convAlerts).forEach(function (id) {
    convAlerts[id].forEach(function (text) {
      var m = HELD_ALERT.exec(text);
      if (m && contactState(m[1])[0] === "keys changed") out[m[1]] = true;
    });
  });
  return out;
}

function dropShownHeld(waiting) {
  var dropped = false;
  Object.keys(convAlerts).forEach(function (id) {
    var kept = convAlerts[id].filter(function (text) {
      var m = HELD_ALERT.exec(text);
      return !m || !waiting[m[1]] || contactState(m[1])[0] === "keys changed";
    });
    if (kept.length === convAlerts[id].length) return;
    dropped = true;
    if (kept.length) convAlerts[id] = kept;
    else delete convAlerts[id];
  });
  return dropped;
}

async function enterMain() {
  show("signin", false);
  show("main", true);
  show("storage-warn", me.insecure_storage === true);
  await loadContacts();
  await awaitHook("loadAvatars");
  await awaitHook("wsLoad");
  await awaitHook("teamsLoad");
  await refreshList();
  hook("adoptHomeAvatar");
  hook("checkShareIn");
  setTimeout(function () {
    hook("maybeAskNotifications");
  }, 800);
}

async function openMe() {
  $("me-acct").textContent = me.account || "";
  $("me-dev").textContent = me.device || "";
  $("me-fp").textContent = me.fingerprint || "";
  $("me-api").textContent = me.api || "";
  $("me-ver").textContent = me.version || "";
  await awaitHook("renderPush");
  await awaitHook("wsMeRender");
  var st = upd;
  try {
    st = await invoke("update_status");
  } catch (e) {
    // The last status drawn stays.
  }
  renderUpdate(st);
  openDialog($("dlg-me"));
}

// ---- Updates and push (the This-device dialog's sections) ----------------------------------

var upd = null;
var push = null;
var askPending = false;
var askShown = false;
// Where a copy installed from a package finds the new one, and the push server the Android app
// accepts by default.
var DOWNLOAD_PAGE = "https://wexa.example/beta";
var NTFY_HOST = "ntfy.sh";

function versionLine(version) {
  return "v" + version + (me && me.api ? " · " + me.api : "");
}

function hhmm(ms) {
  return new Date(Number(ms)).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function updateText(s) {
  var reason = s.reason ? s.reason : "unknown error";
  switch (s.state) {
    case "disabled":
      return s.reason ? s.reason : "Automatic updates are off.";
    case "idle":
      return "Checks for updates shortly after start and every 6 hours.";
    case "checking":
      return "Checking for updates…";
    case "up_to_date":
      return s.checked_at !== undefined && s.checked_at !== null ? "Up to date (checked " + hhmm(s.checked_at) + ")."
                                                                  : "Up to date.";
    case "available":
      // A copy built from source is neither package nor AppImage: no download replaces it.
      if (s.kind === "source")
        return "WEXA " + s.version + " is available. This copy was built from source: it updates when you " +
               "build the new version.";
      return "WEXA " + s.version + " is available. This copy was installed from a .deb package, which cannot " +
             "update itself: install the new .deb from " + DOWNLOAD_PAGE +
             " (or switch to the AppImage, which updates itself).";
    case "downloading":
      return "Downloading WEXA " + s.version + "…";
    case "ready":
      return "Update ready: WEXA " + s.version + ". Restart to finish, or it installs when you quit WEXA.";
    case "installing":
      return "Installing WEXA " + s.version + "…";
    case "failed":
      return "Last check did not work: " + reason + ". WEXA tries again in 6 hours.";
    default:
      return String(s.state);
  }
}

function renderUpdate(s) {
  if (!s) return;
  upd = s;
  var text = updateText(s);
  if (s.hint) text += " " + s.hint;
  if (s.channel && s.channel !== "stable") text += " (channel: " + s.channel + ")";
  var line = $("me-upd");
  line.textContent = text;
  line.classList.toggle("warn", s.state === "failed");
  var ready = s.state === "ready";
  var badge = ready && !s.later;
  show("me-upd-apply", ready);
  show("me-upd-later", badge);
  show("me-upd-check", ["disabled", "checking", "downloading", "installing", "ready"].indexOf(s.state) < 0);
  show("upd-badge", badge);
  $("btn-me").title = badge ? "This device · WEXA " + s.version + " ready" : "This device";
  $("si-ver").textContent = versionLine(s.current_version);
}

function failedUpdate(e) {
  return Object.assign({}, upd || {}, { state: "failed", reason: errText(e) });
}

async function updateCheck() {
  try {
    renderUpdate(await invoke("update_check"));
  } catch (e) {
    renderUpdate(failedUpdate(e));
  }
}

async function updateLater() {
  try {
    renderUpdate(await invoke("update_later"));
  } catch (e) {
    renderUpdate(upd);
  }
}

async function updateApply() {
  var b = $("me-upd-apply");
  b.disabled = true;
  try {
    renderUpdate(await invoke("update_apply"));
  } catch (e) {
    renderUpdate(failedUpdate(e));
  } finally {
    b.disabled = false;
  }
}

function pushText(p) {
  var detail = p.detail ? p.detail : "unknown error";
  switch (p.state) {
    case "unsupported":
      return "This computer keeps a live connection while WEXA is open; push wake-ups are for Android.";
    case "waiting":
      return "Connecting…";
    case "failed":
      return "Not working: " + detail + "." + " WEXA accepts " + NTFY_HOST +
             " endpoints (the ntfy app's default server).";
    default:
      return String(p.state);
  }
}

async function renderPush(p) {
  if (!p) {
    try {
      p = await invoke("push_status");
    } catch (e) {
      p = { state: "failed", detail: errText(e) };
    }
  }
  push = p;
  var line = $("me-push");
  line.textContent = pushText(p);
  line.classList.toggle("warn", p.state === "failed");
  show("me-notif", false);
  show("me-push-switch", false);
  show("me-notif-go", false);
}

// The first-run notification prompt belongs to the Android build; here its first check stops it.
async function maybeAskNotifications() {
  if (askShown || !isAndroid || !me || me.signed_in !== true) return;
}

function wireUpdates() {
  $("me-upd-check").addEventListener("click", updateCheck);
  $("me-upd-later").addEventListener("click", updateLater);
  $("me-upd-apply").addEventListener("click", updateApply);
  var api = window.__WEXA__;
  if (api) {
    api.event.listen("wexa://update", function (ev) {
      renderUpdate(ev.payload);
    });
    api.event.listen("wexa://push", function (ev) {
      push = ev.payload;
      if ($("dlg-me").open) renderPush(ev.payload);
      if (askPending) maybeAskNotifications();
    });
  }
  invoke("update_status").then(renderUpdate, function () {});
}

// Whether it went ahead.
async function signOut(ask) {
  if (!(await confirm(typeof ask === "string" ? ask : SIGN_OUT_ASK))) return false;
  try {
    await invoke("sign_out");
  } catch (e) {
    alert(errText(e));
  }
  closeDialog($("dlg-me"));
  closeChat();
  var failure = null;
  try {
    me = await invoke("status");
  } catch (e) {
    me = await substituteStatus();
    failure = errText(e);
  }
  askShown = false;
  askPending = false;
  hook("gifReset");
  hook("wsReset");
  hook("teamsReset");
  convs = [];
  contacts = {};
  clearAlerts();
  $("convs").replaceChildren();
  show("forgotten", false);
  enterSignIn(failure);
  return true;
}

// ---- A home that no longer knows this device -------------------------------------------------

// Its home was reset or another device removed this one: every request is refused until it signs in
// again. The way out keeps the home and the username, and offers the backup when it was on.
var FORGOTTEN = "not authorized: device not enrolled";
var FORGOTTEN_ASK = "Sign out of this device and sign in again? Its messages on this device are erased; " +
  "your other devices and your backup keep theirs.";
var FORGOTTEN_RESTORE = "Backup was on for this account: choose Restore from backup to get your conversations back.";
var restoreAfterSignIn = false;

function forgottenText(account) {
  var at = account.indexOf("@");
  var home = at >= 0 ? account.slice(at + 1) : "its home";
  return account + " is not known to " + home + " any more: its home was reset or this device was removed";
}

function showForgotten(on) {
  if (on && me && me.account) $("forgotten-text").textContent = forgottenText(me.account);
  show("forgotten", on && !!(me && me.signed_in));
}

async function forgottenWayOut() {
  var account = me && me.account ? String(me.account) : "";
  var backup = false;
  try {
    var st = await invoke("backup_status");
    backup = !!(st && st.enabled);
  } catch (e) {
    backup = false;
  }
  if (!(await signOut(FORGOTTEN_ASK))) return;
  var at = account.indexOf("@");
  if (at > 0) {
    $("si-user").value = account.slice(0, at);
    var home = account.slice(at + 1);
    var select = /** @type {HTMLSelectElement} */ ($("si-home"));
    if (Array.prototype.some.call(select.options, function (o) { return o.value === home; })) select.value = home;
    $("si-pass").focus();
  }
  restoreAfterSignIn = backup;
}

// ---- Native events ---------------------------------------------------------------------------

// While offline the dot's tooltip counts down to the background loop's next round.
var netNext = { at: 0, why: "", timer: null };

function onNet(ev) {
  var p = String(ev.payload);
  var dot = $("net");
  dot.className = p === "online" ? "dot on" : "dot off";
  clearInterval(netNext.timer);
  netNext.timer = null;
  netNext.at = 0;
  var m = /^offline: (.*) · next try in (\d+) s$/.exec(p);
  showForgotten((m ? m[1] : p.replace(/^offline: /, "")) === FORGOTTEN);
  if (!m) {
    dot.title = p === "online" ? "connected" : p;
    return;
  }
  netNext.at = Date.now() + Number(m[2]) * 1000;
  netNext.why = m[1];
  drawNetTitle();
  netNext.timer = setInterval(drawNetTitle, 1000);
}

function netWait() {
  return netNext.at ? Math.max(0, Math.ceil((netNext.at - Date.now()) / 1000)) : null;
}

function drawNetTitle() {
  var left = netWait();
  if (left === null) return;
  $("net").title = (left > 0 ? "Offline · next try in " + left + " s" : "Offline · trying now") + "\n" + netNext.why;
}

var eventChain = Promise.resolve();

// Batches are handled one after the other, each first by the workspace and team scripts.
function onEvents(ev) {
  var batch = Array.isArray(ev.payload) ? ev.payload : [];
  eventChain = eventChain.then(function () {
    return handleBatch(batch);
  }).catch(function (e) {
    console.error("events", e);
  });
  return eventChain;
}

async function handleBatch(batch) {
  await awaitHook("wsOnEvents", batch);
  if (typeof window.teamsOnEvents === "function") await awaitHook("teamsOnEvents", batch);
  else {
    await awaitHook("rolesOnEvents", batch);
    await awaitHook("findOnEvents", batch);
  }
  await awaitHook("richOnEvents", batch);
  await awaitHook("wsThreadOnEvents", batch);
  var reloadContacts = false;
  var gone = [];
  var redrawChat = false;
  var reloadChat = false;
  batch.forEach(function (e) {
    if (!e || typeof e !== "object") return;
    if (e.kind === "link_progress" || e.kind === "link_done") hook("onLinkEvent", e);
    if (e.kind === "message" && e.conversation === current && e.message) {
      appendMessage(e.message);
      drawnByEvent(e.message);
      markReadSoon();
    }
    if (e.kind === "alert" || e.kind === "members" || e.kind === "removed" || e.kind === "conversation")
      reloadContacts = true;
    // An alert of the open chat shows in its banner at once.
    if ((e.kind === "conversation" || e.kind === "settings" || e.kind === "members" || e.kind === "alert") &&
        e.conversation === current)
      redrawChat = true;
    // A peer's timer change brings its own line into the chat.
    if (e.kind === "settings" && e.conversation === current) reloadChat = true;
    if (e.kind === "removed") gone.push(e.conversation);
  });
  if (reloadContacts) await loadContacts();
  await refreshList();
  // Once the list is fresh, so that an alert of a conversation that came with it finds it.
  var alerted = false;
  batch.forEach(function (e) {
    if (e && e.kind === "alert" && takeAlert(e)) alerted = true;
  });
  if (alerted) {
    drawList();
    if (current && convAlerts[current]) redrawChat = true;
  }
  if (current && gone.indexOf(current) >= 0 && !convById(current)) closeChat();
  else if (current && redrawChat) renderChat(reloadChat);
  if (delConv && !convById(delConv)) closeDialog($("dlg-del"));
}

// ---- Alerts -----------------------------------------------------------------------------------

// Every alert the native side sends is shown: one of a conversation the page holds in that chat's
// banner (until dismissed there), any other as a toast that stays until dismissed. A text already
// shown in the same place is not shown twice.
/** @type {Record<string, string[]>} */
var convAlerts = {};
// Alerts another script has already put on screen (a workspace's refusal note).
var alertsNoted = new WeakSet();

function takeAlert(e) {
  var text = typeof e.detail === "string" ? e.detail : "";
  if (!text || alertsNoted.has(e)) return false;
  var c = typeof e.conversation === "string" ? convById(e.conversation) : null;
  if (!c) {
    stickyToast(text);
    return false;
  }
  if (c.alert === text) return false;
  var list = convAlerts[c.id] || (convAlerts[c.id] = []);
  if (list.indexOf(text) >= 0) return false;
  list.push(text);
  return true;
}

// Toasts and the offers of recordings left unsaved stay in this window's session storage until the
// user dismisses or answers them, so a page that reloads shows them again.
var KEPT_KEY = "wexa.kept";
var KEPT_MAX = 50;

/** @returns {{alerts: string[], offers: {token: string, title: string}[]}} */
function keptRead() {
  /** @type {any} */
  var v = null;
  try {
    v = JSON.parse(window.sessionStorage.getItem(KEPT_KEY) || "null");
  } catch (e) {
    v = null;
  }
  var alerts = v && Array.isArray(v.alerts) ? v.alerts : [];
  var offers = v && Array.isArray(v.offers) ? v.offers : [];
  return {
    alerts: alerts.filter(function (/** @type {unknown} */ t) { return typeof t === "string"; }),
    offers: offers.filter(function (/** @type {any} */ o) {
      return o && typeof o.token === "string" && typeof o.title === "string";
    }),
  };
}

/** @param {{alerts: string[], offers: {token: string, title: string}[]}} k */
function keptWrite(k) {
  try {
    window.sessionStorage.setItem(KEPT_KEY, JSON.stringify({ alerts: k.alerts.slice(-KEPT_MAX),
                                                             offers: k.offers.slice(-KEPT_MAX) }));
  } catch (e) {
    // Without the storage the page still shows them; a reload loses them.
  }
}

function keepAlert(text) {
  var k = keptRead();
  if (k.alerts.indexOf(text) >= 0) return;
  k.alerts.push(text);
  keptWrite(k);
}

function dropAlert(text) {
  var k = keptRead();
  k.alerts = k.alerts.filter(function (t) { return t !== text; });
  keptWrite(k);
}

// The offer of a recording left unsaved, kept until it is answered (calls.js).
function keepOffer(token, title) {
  var k = keptRead();
  if (k.offers.some(function (o) { return o.token === token; })) return;
  k.offers.push({ token: token, title: title });
  keptWrite(k);
}

function offerAnswered(token) {
  var k = keptRead();
  k.offers = k.offers.filter(function (o) { return o.token !== token; });
  keptWrite(k);
}

// After a (re)load into the signed-in page: what the last page showed and nobody answered yet.
function showKept() {
  var k = keptRead();
  k.alerts.forEach(function (t) { stickyToast(t); });
  k.offers.forEach(function (o) { hook("offerLeftRec", o.token, o.title); });
}

function stickyToast(text) {
  keepAlert(text);
  var box = $("alerts");
  if (!box) {
    box = el("ul", "alert-toasts");
    box.id = "alerts";
    document.body.appendChild(box);
  }
  var same = Array.prototype.some.call(box.children, /** @param {HTMLElement} li */ function (li) {
    return li.dataset.text === text;
  });
  if (same) return;
  var li = el("li", "alert-toast");
  li.dataset.text = text;
  li.appendChild(el("span", "alert-text", text));
  var x = el("button", "ghost small", "Dismiss");
  x.addEventListener("click", function () {
    li.remove();
    dropAlert(text);
  });
  li.appendChild(x);
  box.appendChild(li);
}

function clearAlerts() {
  convAlerts = {};
  var box = $("alerts");
  if (box) box.replaceChildren();
}

// ---- Conversation list -----------------------------------------------------------------------

function convById(id) {
  for (var i = 0; i < convs.length; i++) if (convs[i].id === id) return convs[i];
  return null;
}

function isArchived(c) {
  return !!(c && c.prefs && c.prefs.hidden);
}

function myAccount() {
  return (me && me.account) || "";
}

function others(c) {
  var mine = myAccount();
  return (c.members || []).filter(function (a) {
    return a !== mine;
  });
}

function listName(c) {
  if (typeof window.convName === "function" && window.ws && window.ws.enabled) return hook("convName", c);
  if (c.title) return c.title;
  var o = others(c);
  return o.length ? o.join(", ") : "just you";
}

function parseAccounts(text) {
  var mine = myAccount();
  var home = mine.indexOf("@") >= 0 ? mine.slice(mine.indexOf("@") + 1) : "";
  var out = [];
  String(text || "").split(/[\s,;]+/).forEach(function (part) {
    var a = part.trim().toLowerCase();
    if (!a) return;
    if (a.indexOf("@") < 0) a = a + "@" + home;
    out.push(a);
  });
  return out;
}

function avatarFor(account, cls) {
  if (typeof window.avatarEl === "function") {
    // avatarEl takes the whole class: its base class with this size.
    var a = hook("avatarEl", account, cls ? "av " + cls : "av");
    if (a) return a;
  }
  var e = el("span", "avatar " + (cls || ""), String(account || "?").charAt(0).toUpperCase());
  e.setAttribute("aria-hidden", "true");
  return e;
}

var listSeq = 0;

async function refreshList() {
  var seq = ++listSeq;
  var all;
  try {
    all = await invoke("conversations");
  } catch (e) {
    return;
  }
  // An answer overtaken by a later request is stale.
  if (seq !== listSeq) return;
  all = Array.isArray(all) ? all : [];
  convs = (typeof window.chatsOnly === "function" ? hook("chatsOnly", all) : null) || all.filter(function (c) {
    return c.kind !== "team";
  });
  hook("teamChrome");
  if (typeof window.wsSidebar === "function" && hook("wsSidebar")) return;
  drawList();
}

function specialRow(iconName, title, sub, badge, fn) {
  var li = el("li", "conv special");
  li.tabIndex = 0;
  var mark = el("span", "avatar");
  mark.appendChild(icon(iconName));
  li.appendChild(mark);
  var body = el("div", "conv-main");
  var line = el("div", "conv-line");
  line.appendChild(el("span", "conv-title", title));
  if (badge) line.appendChild(el("span", "count", badge));
  body.appendChild(line);
  if (sub) body.appendChild(el("div", "conv-sub small dim", sub));
  li.appendChild(body);
  li.addEventListener("click", fn);
  li.addEventListener("keydown", function (e) {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      fn();
    }
  });
  return li;
}

function drawList() {
  var ul = $("convs");
  var archived = convs.filter(isArchived);
  var chats = convs.filter(function (c) {
    return !isArchived(c);
  });
  if (!archived.length) archivedView = false;
  var rows = [];
  if (!convs.length) {
    var empty = el("li", "empty dim small");
    empty.appendChild(document.createTextNode("No conversations yet. Start one with "));
    empty.appendChild(icon("plus", "inline", "＋"));
    empty.appendChild(document.createTextNode(" and a "));
    empty.appendChild(el("span", "mono", "user@" + (myAccount().split("@")[1] || "example.org")));
    empty.appendChild(document.createTextNode(" address."));
    rows.push(empty);
  }
  if (archivedView) {
    rows.push(specialRow("back", "Chats", "Archived chats stay here until you unarchive them. Messages still arrive; only mentions and keywords notify.", 0, function () {
      archivedView = false;
      drawList();
    }));
  } else if (archived.length) {
    var unread = archived.reduce(function (n, c) {
      return n + (Number(c.unread) || 0);
    }, 0);
    var row = specialRow("archive", "Archived (" + archived.length + ")", null, unread, function () {
      archivedView = true;
      drawList();
    });
    row.classList.add("archived-row");
    rows.push(row);
  }
  var shown = archivedView ? archived : chats;
  var seen = {};
  shown.forEach(function (c) {
    seen[rowTitle(c)] = (seen[rowTitle(c)] || 0) + 1;
  });
  shown.forEach(function (c) {
    rows.push(convLi(c, seen[rowTitle(c)] > 1));
  });
  ul.replaceChildren.apply(ul, rows);
}

function rowTitle(c) {
  return c.title || others(c).join(", ") || "just you";
}

// A row whose title another row shares (a second chat with the same people) also says when it began.
function convLi(c, twin) {
  var li = el("li", "conv");
  li.tabIndex = 0;
  li.dataset.id = c.id;
  if (c.id === current) li.classList.add("sel");
  var o = others(c);
  li.appendChild(avatarFor(o.length === 1 ? o[0] : c.title || "group"));
  var body = el("div", "conv-main");
  var line = el("div", "conv-line");
  var alerted = !!c.alert || !!convAlerts[c.id];
  var title = el("span", "conv-title", (alerted ? "⚠ " : "") + rowTitle(c));
  if (alerted) title.classList.add("alerted");
  line.appendChild(title);
  if (Number(c.unread) > 0) line.appendChild(el("span", "count", c.unread));
  if (changedMembers(c).length) line.appendChild(el("span", "conv-keys tiny warn", "keys changed"));
  body.appendChild(line);
  var sub = o.length ? o.join(", ") : "just you";
  if (twin) sub = "started " + fmtTime(c.created) + " · " + sub;
  body.appendChild(el("div", "conv-sub small dim", sub));
  li.appendChild(body);
  var open = function () {
    openConv(c.id);
  };
  if (typeof window.convRow === "function") hook("convRow", li, c, open);
  else li.addEventListener("click", open);
  return li;
}

// ---- Open conversation -----------------------------------------------------------------------

var markTimer = null;

function markReadSoon() {
  clearTimeout(markTimer);
  var id = current;
  markTimer = setTimeout(function () {
    if (id !== current) return;
    // The list still shows the unread count of what has just been read.
    invoke("mark_read", { conversation: id }).then(refreshList, function () {});
  }, 800);
}

async function openConv(id) {
  current = id;
  $("main").classList.add("chatting");
  hook("outboxReset");
  await renderChat(true);
  invoke("mark_read", { conversation: id }).catch(function () {});
  await refreshList();
  if (!isAndroid) $("msg").focus();
  hook("outboxRefresh");
}

function closeChat() {
  current = null;
  $("main").classList.remove("chatting");
  $("chat").classList.remove("has");
  $("msgs").replaceChildren();
  hook("outboxReset");
  hook("wsThreadClose");
  var sel = document.querySelector("#convs li.sel");
  if (sel) sel.classList.remove("sel");
}

function ttlLabel(s) {
  var labels = { 300: "5m", 3600: "1h", 86400: "1d", 604800: "1w", 2419200: "4w" };
  return labels[s] || s + "s";
}

// The chat banner, the list, the details and the safety dialog all read one answer: the contacts.
function changedMembers(c) {
  return others(c).filter(function (a) {
    return contactState(a)[0] === "keys changed";
  });
}

// Conversations where a send met a contact's waiting key change: the question shows in the chat, by
// the texts that wait for it, until dismissed; the next send brings it back.
var askIn = {};

// After a send into `conv`; `error` is its refusal or queued text, if any.
async function askAfterSend(conv, error) {
  if (error && error.indexOf("keys changed") >= 0) await loadContacts();
  var c = convById(conv);
  if (c && changedMembers(c).length) askIn[conv] = true;
  if (conv === current) drawAsk();
}

// The contact the open chat's question is about, or null.
function askWho() {
  var c = convById(current);
  if (!c || !askIn[current]) return null;
  return changedMembers(c)[0] || null;
}

function drawAsk() {
  var who = askWho();
  var was = !$("chat-ask").classList.contains("hidden");
  show("chat-ask", !!who);
  if (!who) return;
  var devices = (contacts[who] && contacts[who].devices) || {};
  // Only devices not met before: a new device, not another key for a known one.
  var fresh = Object.keys(devices).every(function (d) {
    var p = devices[d];
    return !p || p.changed_to === undefined || p.changed_to === null || !p.mls_key;
  });
  $("chat-ask-text").textContent = fresh ? who + " has a new device" : who + "'s keys changed";
  // Where the user is: in view when it comes.
  if (!was) scrollChat();
}

function acceptAsk(who) {
  return "Accept " + who + "'s new keys? Only do this after comparing safety numbers.";
}

// The ⚠ of a key change goes with its accept: the alerts about that person's keys leave the list.
async function keyAlertsAccepted(who) {
  Object.keys(convAlerts).forEach(function (id) {
    var left = convAlerts[id].filter(function (t) {
      return t.indexOf(who) < 0 || t.indexOf("keys changed") < 0;
    });
    if (left.length) convAlerts[id] = left;
    else delete convAlerts[id];
  });
  await refreshList();
  drawList();
}

// Accepts what the safety dialog would show for the account, after the same question.
async function askAccept() {
  var who = askWho();
  if (!who) return;
  var changes;
  try {
    var code = await invoke("safety_code", { account: who });
    changes = Array.isArray(code.changes) ? code.changes : [];
  } catch (e) {
    alert(errText(e));
    return;
  }
  if (!(await confirm(acceptAsk(who)))) return;
  try {
    await invoke("accept_key_change", { account: who, changes: changes });
    await keyAlertsAccepted(who);
  } catch (e) {
    alert(errText(e));
  }
  delete askIn[current];
  await loadContacts();
  drawDetailsMembers();
  await renderChat(true);
  hook("outboxRefresh");
}

// Draws the header of the open conversation; with `reload` its messages are read again.
async function renderChat(reload) {
  var c = convById(current);
  if (!c) return;
  $("chat").classList.add("has");
  $("chat-title").textContent = c.title || (c.members || []).join(", ");
  var sub = (c.members || []).join(" · ");
  if (c.ttl) sub += "  ·  disappearing " + ttlLabel(c.ttl);
  $("chat-sub").textContent = sub;
  var banner = $("chat-alert");
  var changed = changedMembers(c);
  // The alerts the page holds for this chat go when the banner is tapped.
  var held = convAlerts[c.id] || [];
  var told = held.length ? " " + held.join(" · ") : "";
  banner.onclick = null;
  if (changed.length) {
    banner.textContent = "Keys changed for " + changed.join(", ") + ". Tap to compare safety numbers." +
      (c.alert ? " " + c.alert + "." : "") + told;
    banner.onclick = function () {
      delete convAlerts[c.id];
      openSafety(changed[0]);
    };
    show(banner, true);
  } else if (c.alert || held.length) {
    banner.textContent = c.alert ? c.alert + told : held.join(" · ");
    banner.onclick = function () {
      if (!held.length) return openDetails();
      delete convAlerts[c.id];
      drawList();
      renderChat(false);
    };
    show(banner, true);
  } else {
    show(banner, false);
  }
  drawAsk();
  show("composer", c.active !== false && (typeof window.canPostIn !== "function" || hook("canPostIn", c) !== false));
  hook("wsDecorateChat", c);
  if (typeof window.teamDecorateChat === "function") hook("teamDecorateChat", c);
  else hook("findDecorateChat", c);
  if (reload) await loadMessages();
}

// Fits the composer to its text, then lets the composer's update function run.
function autosize() {
  var box = $("msg");
  box.style.height = "auto";
  box.style.height = Math.min(box.scrollHeight, 140) + "px";
  hook("updateComposer");
}

// A message event can be drawn while a read of the open chat's list is on its way, and the answer
// of a read made before the message was stored must not take it off again: each read is numbered,
// and a row drawn by an event after a read began outlives that read's answer.
var listReads = 0;
/** @type {Set<number>} */
var readsOpen = new Set();
/** @type {Map<string, {conv: string, read: number, m: any}>} */
var drawnRows = new Map();

function listReadBegins() {
  readsOpen.add(++listReads);
  return listReads;
}

// A row is kept in mind while a read that began before it was drawn is still on its way.
function listReadEnds(read) {
  readsOpen.delete(read);
  var oldest = Infinity;
  readsOpen.forEach(function (r) {
    oldest = Math.min(oldest, r);
  });
  drawnRows.forEach(function (d, id) {
    if (d.read < oldest) drawnRows.delete(id);
  });
}

function drawnByEvent(m) {
  if (m && m.id && readsOpen.size) drawnRows.set(String(m.id), { conv: current, read: listReads, m: m });
}

// The messages of `conv` drawn by an event since read `read` began that its answer `list` lacks.
function drawnSince(conv, read, list) {
  var known = new Set((list || []).map(function (m) {
    return String(m.id);
  }));
  var later = [];
  drawnRows.forEach(function (d, id) {
    if (d.read >= read && d.conv === conv && !known.has(id)) later.push(d.m);
  });
  listReadEnds(read);
  return later;
}

async function loadMessages() {
  var id = current;
  var read = listReadBegins();
  var list;
  try {
    list = await invoke("messages", { conversation: id });
  } catch (e) {
    list = [];
  }
  if (id !== current) return listReadEnds(read);
  var c = convById(id);
  var ul = $("msgs");
  var rows = [];
  hook("richReset");
  if (c && c.active === false) rows.push(el("li", "msg sys", "You are no longer in this conversation."));
  displayOrder(list || []).forEach(function (m) {
    rows.push(renderMessage(m));
  });
  // Bubbles of texts not sent are the page's own and outlive a reload of the list.
  ul.querySelectorAll("li.failed").forEach(/** @param {HTMLLIElement} li */ function (li) {
    if (li.dataset.conv === id) rows.push(li);
  });
  ul.replaceChildren.apply(ul, rows);
  drawnSince(id, read, list).forEach(function (m) {
    placeMessage(ul, renderMessage(m), m);
  });
  scrollChat();
  hook("scheduleExpiry", list || []);
}

function scrollChat() {
  var s = $("chat-scroll");
  s.scrollTop = s.scrollHeight;
}

// How far a sender's stamp may move a message from when it came to this device.
var ORDER_WINDOW_MS = 5000;

// Where a message stands: its stamp held to within the window of its arrival here (own sends: when
// this device sent it), so no sender puts a text far from where it came; a record without the
// arrival counts its stamp. One number, so the order stays total.
function orderKey(m) {
  var ts = Number(m.ts) || 0;
  var at = m.arrival === undefined || m.arrival === null ? ts : Number(m.arrival) || 0;
  return Math.min(Math.max(ts, at - ORDER_WINDOW_MS), at + ORDER_WINDOW_MS);
}

// Both sides and every redraw show a conversation in one order: the order key, then the message id.
// The stored list keeps its own order.
function byKeyThenId(ka, ia, kb, ib) {
  if (ka !== kb) return ka < kb ? -1 : 1;
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

function byOrder(a, b) {
  return byKeyThenId(orderKey(a), String(a.id || ""), orderKey(b), String(b.id || ""));
}

function displayOrder(list) {
  return list.slice().sort(byOrder);
}

// Puts a new bubble before the first one that comes after it; bubbles without a key (not sent,
// toasts) stay last.
function placeMessage(ul, row, m) {
  var key = orderKey(m);
  var id = String(m.id || "");
  var next = Array.prototype.find.call(ul.children, /** @param {HTMLElement} li */ function (li) {
    return li.dataset.order !== undefined && byKeyThenId(Number(li.dataset.order), li.dataset.id || "", key, id) > 0;
  });
  if (next) ul.insertBefore(row, next);
  else ul.appendChild(row);
}

function appendMessage(m) {
  var ul = $("msgs");
  var row = renderMessage(m);
  var old = m.id ? ul.querySelector('li[data-id="' + CSS.escape(m.id) + '"]') : null;
  if (old) old.replaceWith(row);
  else placeMessage(ul, row, m);
  scrollChat();
}

// ---- New conversation ------------------------------------------------------------------------

function openNew() {
  $("nc-people").value = "";
  $("nc-title").value = "";
  $("nc-err").textContent = "";
  openDialog($("dlg-new"));
  $("nc-people").focus();
}

async function startNew(ev) {
  if (ev) ev.preventDefault();
  var go = $("nc-go");
  if (go.disabled) return;
  var accounts = parseAccounts($("nc-people").value);
  if (!accounts.length) return;
  $("nc-err").textContent = "";
  go.disabled = true;
  try {
    var id = await invoke("start_conversation", { accounts: accounts, title: $("nc-title").value });
    closeDialog($("dlg-new"));
    await loadContacts();
    await refreshList();
    await openConv(id);
  } catch (e) {
    $("nc-err").textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

// ---- Details dialog --------------------------------------------------------------------------

function contactState(account) {
  var ct = contacts[account];
  var changed = ct && ct.devices && Object.keys(ct.devices).some(function (d) {
    return ct.devices[d] && ct.devices[d].changed_to !== undefined && ct.devices[d].changed_to !== null;
  });
  if (changed) return ["keys changed", "warn"];
  return ct && ct.verified ? ["verified", "dim"] : ["not verified", "faint"];
}

// A member line of the conversation dialogs: avatar and account, " (you)" for this account.
function memberRow(account) {
  var li = el("li", "member");
  li.appendChild(avatarFor(account, "sm"));
  li.appendChild(el("span", "mono small", account === myAccount() ? account + " (you)" : account));
  return li;
}

function openDetails() {
  var c = convById(current);
  if (!c) return;
  $("dt-head").textContent = c.title || "Conversation";
  $("dt-err").textContent = "";
  $("dt-add").value = "";
  // Guests add nobody anywhere: the others' devices would undo it.
  show("dt-add-sect", hook("teamGuestIn", c) !== true);
  drawDetailsMembers();
  $("dt-ttl").value = c.ttl ? String(c.ttl) : "";
  show("dt-ttl-row", c.active !== false);
  hook("convRcRender", c);
  openDialog($("dlg-details"));
}

// The members of the open conversation with their trust marks, from the contacts as last loaded.
function drawDetailsMembers() {
  var c = convById(current);
  if (!c) return;
  var ul = $("dt-members");
  var rows = (c.members || []).map(function (a) {
    var li = memberRow(a);
    if (a !== myAccount()) {
      var st = contactState(a);
      li.appendChild(el("span", "tiny " + st[1], st[0]));
      li.appendChild(el("span", "spacer"));
      var b = el("button", "ghost small", "Safety #");
      b.type = "button";
      b.addEventListener("click", function () {
        openSafety(a);
      });
      li.appendChild(b);
    }
    return li;
  });
  ul.replaceChildren.apply(ul, rows);
}

async function detailsTtl() {
  var c = convById(current);
  if (!c) return;
  var v = $("dt-ttl").value;
  try {
    await invoke("set_disappearing", { conversation: c.id, ttl: v ? Number(v) : null });
  } catch (e) {
    $("dt-err").textContent = errText(e);
  }
  await refreshList();
  // Read again: the change adds its own line to the chat.
  renderChat(true);
}

async function detailsAdd() {
  var c = convById(current);
  if (!c) return;
  var accounts = parseAccounts($("dt-add").value);
  if (!accounts.length) return;
  $("dt-err").textContent = "";
  try {
    await invoke("add_members", { conversation: c.id, accounts: accounts });
    closeDialog($("dlg-details"));
    await loadContacts();
    await refreshList();
    renderChat(false);
  } catch (e) {
    $("dt-err").textContent = errText(e);
  }
}

// ---- Safety dialog ---------------------------------------------------------------------------

async function openSafety(account, refresh) {
  var dlg = $("dlg-safety");
  if (refresh && !dlg.open) return;
  if (!refresh) sfDigits = false;
  sfWho = account;
  await loadContacts();
  $("sf-who").textContent = account;
  var words = $("sf-words");
  var digits = $("sf-digits");
  sfChanges = [];
  try {
    var code = await invoke("safety_code", { account: account });
    var pair = [myAccount(), account].sort();
    var w = code.words || [];
    words.replaceChildren(safetyHalf(pair[0], w.slice(0, 9)), safetyHalf(pair[1], w.slice(9, 18)));
    var groups = String(code.digits || "").split(" ").filter(function (g) {
      return g;
    });
    var lines = [];
    for (var i = 0; i < groups.length; i += 4) lines.push(groups.slice(i, i + 4).join(" "));
    digits.textContent = lines.join("\n");
    sfChanges = Array.isArray(code.changes) ? code.changes : [];
  } catch (e) {
    words.textContent = errText(e);
    digits.textContent = errText(e);
  }
  drawSafetyForm();
  var ct = contacts[account] || { devices: {}, verified: false };
  var changed = contactState(account)[0] === "keys changed";
  var waiting = changed || sfChanges.length > 0;
  var state = $("sf-state");
  state.className = "small" + (changed ? " err" : "");
  // With changes waiting, the number shown is the one they make once accepted: no "Verified." beside it.
  state.textContent = changed
    ? "⚠ This person's keys changed. Messages to and from them are blocked until you accept the new keys — compare first."
    : waiting
      ? "The safety number above is the one these changes make. Compare it, then accept them."
      : ct.verified ? "Verified." : "Not verified yet.";
  var list = $("sf-changes");
  list.replaceChildren();
  sfChanges.forEach(function (c) {
    list.appendChild(safetyChangeLine(c));
  });
  show("sf-accept", waiting);
  var v = $("sf-verify");
  v.textContent = ct.verified ? "Unmark verified" : "Mark verified";
  v.disabled = waiting;
  hook("wsSafetyRender", account, ct, changed);
  openDialog(dlg);
}

// One waiting change: the device and what the accept does with it.
function safetyChangeLine(c) {
  var what = c.change === "not listed" ? "not listed by the home" : c.change === "new" ? "new device" : "new key";
  return el("li", "mono", String(c.device) + ": " + what);
}

function safetyHalf(account, words) {
  var box = el("div", "sf-half");
  box.appendChild(el("div", "tiny dim", account));
  box.appendChild(el("div", "small", words.join(" ")));
  return box;
}

function drawSafetyForm() {
  show("sf-words", !sfDigits);
  show("sf-digits", sfDigits);
  $("sf-toggle").textContent = sfDigits ? "Show as words" : "Show as numbers";
}

async function safetyAccept() {
  var who = sfWho;
  if (!(await confirm(acceptAsk(who)))) return;
  try {
    await invoke("accept_key_change", { account: who, changes: sfChanges });
    await keyAlertsAccepted(who);
  } catch (e) {
    // Shown by the redraw: the state stays as it was.
  }
  await openSafety(who, true);
  drawDetailsMembers();
  renderChat(false);
  // The texts that waited for the accept are on their way.
  hook("outboxRefresh");
}

async function safetyVerify() {
  var who = sfWho;
  var ct = contacts[who];
  try {
    await invoke("set_verified", { account: who, verified: !(ct && ct.verified) });
  } catch (e) {
    // The redraw shows the mark as it is.
  }
  await openSafety(who, true);
  drawDetailsMembers();
}

// ---- Link dialogs ----------------------------------------------------------------------------

var lk = { timer: null, tick: null, expires: 0, device: "", code: "", phase: "idle" };
var lkPolling = false;
var jn = { timer: null, busy: false };

// Six digits as two groups of three; anything else as it is.
function fmtCode(c) {
  var s = String(c === undefined || c === null ? "" : c);
  return /^[0-9]{6}$/.test(s) ? s.slice(0, 3) + " " + s.slice(3) : s;
}

// The smallest code of level L in byte mode, black on white with a quiet zone of four modules.
function drawQr(canvas, text) {
  var qr = qrcode(0, "L");
  qr.addData(String(text), "Byte");
  qr.make();
  var n = qr.getModuleCount();
  var parent = canvas.parentElement;
  var width = parent ? parent.clientWidth : 0;
  var side = Math.min(480, width > 0 ? width : 320);
  var cell = Math.max(2, Math.ceil((side * (window.devicePixelRatio || 1)) / (n + 8)));
  var px = cell * (n + 8);
  canvas.width = px;
  canvas.height = px;
  canvas.style.width = side + "px";
  canvas.style.height = side + "px";
  var g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, px, px);
  g.fillStyle = "#000";
  for (var r = 0; r < n; r++) {
    for (var c = 0; c < n; c++) {
      if (qr.isDark(r, c)) g.fillRect((c + 4) * cell, (r + 4) * cell, cell, cell);
    }
  }
  return { modules: n, cell: cell, side: side };
}

function lkStop() {
  if (lk.timer) clearInterval(lk.timer);
  if (lk.tick) clearInterval(lk.tick);
  lk.timer = null;
  lk.tick = null;
}

function lkPhase(p) {
  lk.phase = p;
  show("lk-offer", p === "offer");
  show("lk-request", p === "request");
  show("lk-progress", p === "progress" || p === "done");
  show("lk-expired", p === "expired");
  show("lk-match", p === "request");
  show("lk-new", p === "expired");
  show("lk-done", p === "done");
  show("lk-cancel", p !== "done");
  $("lk-cancel").textContent = p === "progress" ? "Close" : "Cancel";
}

function lkName() {
  return devName(lk.device);
}

function lkCountdown() {
  var left = Math.max(0, Math.round(lk.expires - Date.now() / 1000));
  $("lk-valid").textContent = "valid " + Math.floor(left / 60) + ":" + String(left % 60).padStart(2, "0") +
    " · single use";
  if (left <= 0 && lk.phase === "offer") {
    lkStop();
    $("lk-expired").textContent = "The code expired.";
    lkPhase("expired");
  }
}

async function lkPoll() {
  if (lk.phase !== "offer" || lkPolling) return;
  lkPolling = true;
  try {
    var r = await invoke("link_poll");
    if (r && lk.phase === "offer") {
      lkStop();
      lk.device = String(r.device || "");
      lk.code = String(r.code || "");
      $("lk-who").textContent = lk.device + " wants to join your account. Check that it shows exactly this code:";
      $("lk-code").textContent = fmtCode(lk.code);
      lkPhase("request");
    }
  } catch (e) {
    if (lk.phase === "offer") {
      lkStop();
      $("lk-err").textContent = errText(e);
      $("lk-expired").textContent = "";
      lkPhase("expired");
    }
  } finally {
    lkPolling = false;
  }
}

async function openLink() {
  $("lk-err").textContent = "";
  $("lk-acct").textContent = myAccount();
  $("lk-text").value = "";
  $("lk-valid").textContent = "";
  openDialog($("dlg-link"));
  lkStop();
  lk.device = "";
  lk.code = "";
  lkPhase("offer");
  var o;
  try {
    o = await invoke("link_offer");
  } catch (e) {
    $("lk-err").textContent = errText(e);
    $("lk-expired").textContent = "";
    lkPhase("expired");
    return;
  }
  lk.expires = Number(o.expires) || 0;
  $("lk-text").value = String(o.qr || "");
  try {
    drawQr($("lk-qr"), String(o.qr || ""));
  } catch (e) {
    console.error("qr", e);
  }
  lkCountdown();
  lk.tick = setInterval(lkCountdown, 1000);
  lk.timer = setInterval(lkPoll, 2000);
}

async function linkConfirm() {
  $("lk-err").textContent = "";
  try {
    await invoke("link_confirm", { device: lk.device, code: lk.code });
  } catch (e) {
    $("lk-err").textContent = errText(e);
    return;
  }
  $("lk-bar").style.width = "0%";
  $("lk-status").textContent = "Adding " + lkName() + " to your conversations…";
  lkPhase("progress");
}

function onLinkEvent(e) {
  if (!e || typeof e !== "object") return;
  var open = $("dlg-link").open;
  if (e.kind === "link_progress" && (lk.phase === "progress" || (lk.phase === "idle" && open))) {
    var total = Number(e.total) || 0;
    var done = Number(e.done) || 0;
    if (!lk.device) lk.device = String(e.device || "");
    $("lk-bar").style.width = (total ? Math.round((100 * done) / total) : 100) + "%";
    $("lk-status").textContent = "Adding " + lkName() + " to your conversations: " + done + " of " + total + "…";
  } else if (e.kind === "link_done" && lk.phase === "progress") {
    $("lk-bar").style.width = "100%";
    $("lk-status").textContent = lkName() + " is linked: it is in your conversations and has your recent messages.";
    lkPhase("done");
  }
}

function linkCancel() {
  lkStop();
  if (lk.phase === "offer" || lk.phase === "request" || lk.phase === "expired") {
    invoke("link_cancel").catch(function () {});
  }
  lk.phase = "idle";
  closeDialog($("dlg-link"));
}

async function linkCopy() {
  var t = $("lk-text");
  try {
    await navigator.clipboard.writeText(t.value);
  } catch (e) {
    // Selected, the text is one keystroke from the clipboard.
    t.focus();
    t.select();
  }
  var b = $("lk-copy");
  b.textContent = "Copied";
  setTimeout(function () {
    b.textContent = "Copy text";
  }, 1500);
}

function jnStop() {
  if (jn.timer) clearInterval(jn.timer);
  jn.timer = null;
}

function openJoin(afterSignIn) {
  jnStop();
  $("jn-text").value = "";
  $("jn-err").textContent = "";
  $("jn-status").textContent = "";
  $("jn-code").textContent = "";
  show("jn-form", true);
  show("jn-wait", false);
  $("jn-cancel").textContent = afterSignIn ? "Not now" : "Cancel";
  $("jn-hint").textContent = "Then copy the text shown under its QR code and paste it here.";
  show("jn-restore-row", !!document.querySelector('script[src="backup.js"]'));
  openDialog($("dlg-join"));
}

async function joinWith() {
  var text = $("jn-text").value.trim();
  $("jn-err").textContent = "";
  if (!text) {
    $("jn-err").textContent = "Paste the link text first.";
    return;
  }
  if (text.indexOf("wexa-link:") !== 0) {
    $("jn-err").textContent = "That is not a WEXA link code.";
    return;
  }
  var code;
  try {
    code = await invoke("link_accept", { qr: text });
  } catch (e) {
    $("jn-err").textContent = errText(e);
    return;
  }
  $("jn-code").textContent = fmtCode(code);
  $("jn-status").textContent = "Waiting for your other device…";
  show("jn-form", false);
  show("jn-wait", true);
  jnStop();
  jn.timer = setInterval(joinPoll, 2000);
}

async function joinPoll() {
  if (jn.busy) return;
  jn.busy = true;
  try {
    var r = await invoke("link_finish");
    var state = r && r.state;
    if (state === "done") {
      jnStop();
      var n = Number(r.conversations) || 0;
      var m = Number(r.messages) || 0;
      $("jn-err").textContent = "";
      $("jn-status").textContent = "Linked. Imported " + n + (n === 1 ? " conversation" : " conversations") +
        " and " + m + (m === 1 ? " message." : " messages.");
      await loadContacts();
      await refreshList();
    } else if (state === "expired") {
      jnStop();
      $("jn-status").textContent = "The link expired. Start again on your other device.";
    }
  } catch (e) {
    $("jn-err").textContent = "Still waiting (" + errText(e) + ")";
  } finally {
    jn.busy = false;
  }
}

function joinCancel() {
  jnStop();
  closeDialog($("dlg-join"));
}

// ---- Wiring ----------------------------------------------------------------------------------

function wireShell() {
  document.querySelectorAll("[data-icon]").forEach(/** @param {HTMLElement} e */ function (e) {
    e.prepend(icon(e.dataset.icon));
  });
  var api = window.__WEXA__;
  if (api) {
    api.event.listen("wexa://net", onNet);
    api.event.listen("wexa://events", onEvents);
  }
  $("signin-form").addEventListener("submit", signIn);
  $("si-retry").addEventListener("click", retryStatus);
  $("si-erase").addEventListener("click", function () {
    signOut(ERASE_ASK);
  });
  $("btn-me").addEventListener("click", openMe);
  $("btn-new").addEventListener("click", function () {
    if (typeof window.teamsPlusMenu === "function") hook("teamsPlusMenu", $("btn-new"));
    else openNew();
  });
  $("me-out").addEventListener("click", signOut);
  $("forgotten-out").addEventListener("click", forgottenWayOut);
  $("me-close").addEventListener("click", function () {
    closeDialog($("dlg-me"));
  });
  $("chat-back").addEventListener("click", closeChat);
  $("chat-info").addEventListener("click", openDetails);
  $("nc-cancel").addEventListener("click", function () {
    closeDialog($("dlg-new"));
  });
  $("nc-form").addEventListener("submit", startNew);
  $("dt-close").addEventListener("click", function () {
    closeDialog($("dlg-details"));
  });
  $("dt-ttl").addEventListener("change", detailsTtl);
  $("dt-add-go").addEventListener("click", detailsAdd);
  $("dt-delete").addEventListener("click", function () {
    var c = convById(current);
    closeDialog($("dlg-details"));
    if (c) hook("convDeleteAsk", c);
  });
  $("sf-toggle").addEventListener("click", function () {
    sfDigits = !sfDigits;
    drawSafetyForm();
  });
  $("sf-accept").addEventListener("click", safetyAccept);
  $("chat-ask-compare").addEventListener("click", function () {
    var who = askWho();
    if (who) openSafety(who);
  });
  $("chat-ask-accept").addEventListener("click", askAccept);
  $("chat-ask-close").addEventListener("click", function () {
    delete askIn[current];
    drawAsk();
  });
  $("sf-verify").addEventListener("click", safetyVerify);
  $("sf-close").addEventListener("click", function () {
    closeDialog($("dlg-safety"));
  });
  $("me-link").addEventListener("click", function () {
    closeDialog($("dlg-me"));
    openLink();
  });
  $("me-join").addEventListener("click", function () {
    closeDialog($("dlg-me"));
    openJoin(false);
  });
  $("lk-match").addEventListener("click", linkConfirm);
  $("lk-cancel").addEventListener("click", linkCancel);
  $("lk-new").addEventListener("click", openLink);
  $("lk-copy").addEventListener("click", linkCopy);
  $("lk-done").addEventListener("click", function () {
    lk.phase = "idle";
    closeDialog($("dlg-link"));
  });
  $("dlg-link").addEventListener("cancel", function (ev) {
    ev.preventDefault();
    linkCancel();
  });
  $("jn-go").addEventListener("click", joinWith);
  $("jn-cancel").addEventListener("click", joinCancel);
  $("dlg-join").addEventListener("cancel", function (ev) {
    ev.preventDefault();
    joinCancel();
  });
}

wireShell();
wireUpdates();
