// The backup screens: the backup dialog (turn on, write down and check the phrase, show, print, mail
// or forget it, back up now, new phrase, turn off) and the restore dialog with word suggestions.
// Every text from the native side goes in as textContent.
"use strict";

var bkPhase = "status";
var bkWords = null;
var bkAsk = [];
var bkSetup = false;
var rsAsked = 0;

var BK_PREFIX = "wexa-recovery:v1:";
var BK_SITE = "https://wexa.example";

// ---- Markup ----------------------------------------------------------------------------------

function bkPara(cls, parts) {
  var p = el("p", cls);
  parts.forEach(function (x) {
    if (typeof x === "string") p.appendChild(document.createTextNode(x));
    else p.appendChild(el(x[0], null, x[1]));
  });
  return p;
}

function bkButton(id, text, cls) {
  var b = el("button", cls || null, text);
  b.type = "button";
  b.id = id;
  return b;
}

function bkBuild() {
  var d = el("dialog");
  d.id = "dlg-backup";
  d.appendChild(el("h2", null, "Backup")).id = "bk-title";

  var off = el("section", "bk-sec");
  off.id = "bk-off";
  off.appendChild(el("p", null, "If this device is lost, a backup brings back your contacts, conversations and recent messages on a new one."));
  var ul = el("ul", "bk-points");
  [["Encrypted on this device with a ", ["b", "24-word recovery phrase"], " that only you have. WEXA's servers store a copy they cannot read."],
   ["Restoring needs the phrase ", ["b", "and"], " your home sign-in. Your contacts' apps then re-add the new device automatically."],
   ["Updated once a day when something changed. No keys are ever backed up."]].forEach(function (parts) {
    var li = el("li");
    li.appendChild(bkPara(null, parts));
    ul.appendChild(li);
  });
  off.appendChild(ul);
  off.appendChild(el("p", "bk-warn", "Write the words down. If you lose the phrase and every device, the backup cannot be opened by anyone — including us."));
  d.appendChild(off);

  var words = el("section", "bk-sec");
  words.id = "bk-words";
  words.appendChild(el("p", null, "Your recovery phrase. Write it down in this order and keep it somewhere safe and private.")).id = "bk-lead";
  words.appendChild(el("ol", "bk-grid")).id = "bk-grid";
  var tools = el("div", "row tight");
  tools.appendChild(bkButton("bk-qr-btn", "QR code", "ghost"));
  tools.appendChild(bkButton("bk-print-btn", "Print", "ghost"));
  tools.appendChild(bkButton("bk-mail-btn", "Email to myself…", "ghost"));
  words.appendChild(tools);
  var qr = el("div", "bk-qr hidden");
  qr.id = "bk-qr";
  var cv = el("canvas");
  cv.id = "bk-qr-canvas";
  cv.setAttribute("role", "img");
  cv.setAttribute("aria-label", "Recovery phrase QR code");
  qr.appendChild(cv);
  words.appendChild(qr);
  var mail = el("div", "bk-mail hidden");
  mail.id = "bk-mail";
  mail.appendChild(bkPara("bk-warn", ["Anyone who can read this email ", ["b", "and"], " sign in as you can read your backed-up messages. Only send it to a mailbox you trust; consider deleting it once the words are written down."]));
  var addr = el("input");
  addr.id = "bk-mail-to";
  addr.type = "email";
  addr.spellcheck = false;
  addr.setAttribute("autocapitalize", "off");
  addr.placeholder = "you@example.org";
  addr.setAttribute("aria-label", "Your email address");
  mail.appendChild(el("label", null, "Your email address")).htmlFor = "bk-mail-to";
  mail.appendChild(addr);
  var mrow = el("div", "row tight");
  mrow.appendChild(el("span", "dim", "Opens your own mail app. WEXA never sends it."));
  mrow.appendChild(el("span", "spacer"));
  mrow.appendChild(bkButton("bk-mail-open", "Open mail app"));
  mail.appendChild(mrow);
  words.appendChild(mail);
  d.appendChild(words);

  var conf = el("section", "bk-sec");
  conf.id = "bk-confirm";
  conf.appendChild(el("p", null, "Check that you wrote it down: enter these words from your phrase."));
  conf.appendChild(el("div", "bk-ask")).id = "bk-ask";
  d.appendChild(conf);

  var on = el("section", "bk-sec");
  on.id = "bk-on";
  var kv = el("dl", "kv");
  [["Status", "bk-st"], ["Last backup", "bk-last"], ["Size", "bk-size"], ["Phrase", "bk-phrase"]].forEach(function (r) {
    kv.appendChild(el("dt", null, r[0]));
    kv.appendChild(el("dd", null)).id = r[1];
  });
  on.appendChild(kv);
  var acts = el("div", "row tight bk-acts");
  acts.appendChild(bkButton("bk-now", "Back up now", "ghost"));
  acts.appendChild(bkButton("bk-show", "Show recovery phrase", "ghost"));
  acts.appendChild(bkButton("bk-new", "New phrase", "ghost"));
  acts.appendChild(bkButton("bk-forget", "Forget phrase on this device", "ghost"));
  on.appendChild(acts);
  on.appendChild(el("p", "dim", "Forgetting the phrase here keeps backups running; it just can't be shown on this device again, so someone who unlocks it can't read it."));
  d.appendChild(on);

  d.appendChild(el("p", "err")).id = "bk-err";
  var row = el("div", "row");
  row.appendChild(bkButton("bk-disable", "Turn off backup", "ghost danger"));
  row.appendChild(el("span", "spacer"));
  row.appendChild(bkButton("bk-close", "Close", "ghost"));
  row.appendChild(bkButton("bk-enable", "Turn on backup"));
  row.appendChild(bkButton("bk-wrote", "I wrote it down"));
  row.appendChild(bkButton("bk-check", "Check"));
  row.appendChild(bkButton("bk-done", "Done"));
  d.appendChild(row);
  document.body.appendChild(d);

  var r = el("dialog");
  r.id = "dlg-restore";
  r.appendChild(el("h2", null, "Restore from backup"));
  var input = el("div");
  input.id = "rs-input";
  input.appendChild(el("p", null, "Enter your 24-word recovery phrase. The first four letters of each word are enough."));
  var ta = el("textarea", "mono");
  ta.id = "rs-text";
  ta.rows = 4;
  ta.spellcheck = false;
  ta.setAttribute("autocapitalize", "off");
  ta.setAttribute("autocomplete", "off");
  ta.setAttribute("autocorrect", "off");
  ta.placeholder = "word word word …";
  input.appendChild(ta);
  input.appendChild(el("p", "dim", "0 of 24 words")).id = "rs-count";
  input.appendChild(el("div", "rs-sugg")).id = "rs-sugg";
  r.appendChild(input);
  var result = el("div", "hidden");
  result.id = "rs-result";
  result.appendChild(el("p", null)).id = "rs-summary";
  result.appendChild(el("p", "dim", "Your contacts' apps are re-adding this device to each conversation as they come online. Until then a conversation shows its history but can't send."));
  r.appendChild(result);
  r.appendChild(el("p", "err")).id = "rs-err";
  var rrow = el("div", "row");
  rrow.appendChild(el("span", "spacer"));
  rrow.appendChild(bkButton("rs-cancel", "Cancel", "ghost"));
  rrow.appendChild(bkButton("rs-go", "Restore"));
  rrow.appendChild(bkButton("rs-done", "Done"));
  r.appendChild(rrow);
  document.body.appendChild(r);

  var sheet = el("div", "bk-sheet");
  sheet.id = "bk-sheet";
  sheet.appendChild(el("h1", null, "WEXA recovery phrase"));
  sheet.appendChild(el("p", "mono")).id = "bk-sheet-acct";
  sheet.appendChild(el("ol", "bk-sheet-words")).id = "bk-sheet-words";
  sheet.appendChild(bkPara(null, ["Keep this private. Anyone with these words ", ["b", "and"], " your sign-in can read your backed-up messages."]));
  sheet.appendChild(bkPara(null, ["To restore: install WEXA, sign in, choose ", ["i", "Restore from backup"], ", and enter or scan these words."]));
  var scv = el("canvas");
  scv.id = "bk-sheet-qr";
  sheet.appendChild(scv);
  sheet.appendChild(el("p", "bk-foot")).id = "bk-sheet-foot";
  document.body.appendChild(sheet);
  bkSetPhase("status");
}

// ---- Helpers -----------------------------------------------------------------------------------

function bkAge(t, now) {
  if (!t) return "never";
  var d = Math.max(0, (now === undefined ? Date.now() / 1000 : now) - t);
  var rel;
  if (d < 90) rel = "just now";
  else if (d < 5400) rel = Math.round(d / 60) + " min ago";
  else if (d < 129600) rel = Math.round(d / 3600) + " h ago";
  else rel = Math.round(d / 86400) + " days ago";
  return rel + " · " + new Date(t * 1000).toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
}

function bkSize(b) {
  if (!b) return "—";
  if (b < 1024) return b + " B";
  if (b < 1048576) return (b / 1024).toFixed(1) + " KB";
  return (b / 1048576).toFixed(1) + " MB";
}

function bkQrText() {
  return BK_PREFIX + (bkWords || []).join("-");
}

// The main window's QR drawing when it is there, else the same code drawn here.
function bkDrawQr(canvas, text) {
  if (typeof window.drawQr === "function") return window.drawQr(canvas, text);
  if (typeof window.qrcode !== "function") return;
  var q = window.qrcode(0, "L");
  q.addData(text, "Byte");
  q.make();
  var n = q.getModuleCount() + 8;
  var parent = canvas.parentElement;
  var css = Math.min(480, (parent && parent.clientWidth) || 240);
  var ratio = window.devicePixelRatio || 1;
  var scale = Math.max(1, Math.floor((css * ratio) / n));
  canvas.width = canvas.height = n * scale;
  canvas.style.width = canvas.style.height = (n * scale) / ratio + "px";
  var g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = "#000";
  for (var r = 0; r < n - 8; r++)
    for (var c = 0; c < n - 8; c++) if (q.isDark(r, c)) g.fillRect((c + 4) * scale, (r + 4) * scale, scale, scale);
}

function bkErr(text) {
  $("bk-err").textContent = text || "";
}

function bkForget() {
  bkWords = null;
  $("bk-grid").textContent = "";
  $("bk-ask").textContent = "";
  $("bk-sheet-words").textContent = "";
  show("bk-qr", false);
  show("bk-mail", false);
}

// ---- The backup dialog -------------------------------------------------------------------------

function bkSetPhase(phase) {
  bkPhase = phase;
  ["off", "words", "confirm", "on"].forEach(function (p) {
    show("bk-" + p, p === phase);
  });
  $("bk-title").textContent = phase === "words" ? "Recovery phrase" : phase === "confirm" ? "Check your phrase" : "Backup";
  show("bk-enable", phase === "off");
  show("bk-disable", phase === "on");
  show("bk-close", phase === "off" || phase === "on" || (phase === "words" && !bkSetup));
  show("bk-wrote", phase === "words" && bkSetup);
  show("bk-done", phase === "words" && !bkSetup);
  show("bk-check", phase === "confirm");
  bkErr("");
}

function bkShowWords(words, lead) {
  bkWords = words.slice();
  var grid = $("bk-grid");
  grid.textContent = "";
  bkWords.forEach(function (w) {
    grid.appendChild(el("li", null, w));
  });
  $("bk-lead").textContent = lead;
  show("bk-qr", false);
  show("bk-mail", false);
  bkSetPhase("words");
}

async function bkRender() {
  var st;
  try {
    st = await invoke("backup_status");
  } catch (e) {
    bkSetPhase("off");
    bkErr(errText(e));
    return;
  }
  if (!st || !st.enabled) return bkSetPhase("off");
  $("bk-st").textContent = "On · encrypted with your recovery phrase";
  $("bk-last").textContent = bkAge(st.last_backup);
  $("bk-size").textContent = bkSize(st.bytes);
  $("bk-phrase").textContent = st.phrase_on_device ? "Kept on this device (can be shown again)" : "Not on this device (forgotten here)";
  show("bk-show", !!st.phrase_on_device);
  show("bk-forget", !!st.phrase_on_device);
  bkSetPhase("on");
}

function openBackup() {
  closeDialog($("dlg-me"));
  bkSetup = false;
  bkForget();
  $("bk-mail-to").value = "";
  openDialog($("dlg-backup"));
  return bkRender();
}

async function bkRun(cmd, args) {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (e) {
    bkErr(errText(e));
    return { ok: false };
  }
}

async function bkEnable() {
  var b = $("bk-enable");
  b.disabled = true;
  var r = await bkRun("backup_enable");
  b.disabled = false;
  if (!r.ok) return;
  bkSetup = true;
  bkShowWords(r.value.words, "Backup is on. This is your recovery phrase: write it down in this order and keep it somewhere safe and private. You'll be asked for three of the words next.");
}

function bkWrote() {
  var picks = [];
  var buf = new Uint32Array(1);
  while (picks.length < 3) {
    crypto.getRandomValues(buf);
    var p = buf[0] % 24;
    if (picks.indexOf(p) < 0) picks.push(p);
  }
  bkAsk = picks.sort(function (a, b) { return a - b; });
  var box = $("bk-ask");
  box.textContent = "";
  bkAsk.forEach(function (p) {
    var lab = el("label", null, "Word #" + (p + 1));
    var inp = el("input", "mono");
    inp.spellcheck = false;
    inp.setAttribute("autocapitalize", "off");
    inp.setAttribute("autocomplete", "off");
    inp.dataset.pos = String(p);
    lab.appendChild(inp);
    box.appendChild(lab);
  });
  bkSetPhase("confirm");
  var first = box.querySelector("input");
  if (first) first.focus();
}

function bkMatches(typed, word) {
  var t = String(typed || "").trim().toLowerCase();
  return t === word || (t.length >= 4 && word.indexOf(t) === 0);
}

function bkCheck() {
  var bad = [];
  Array.prototype.forEach.call($("bk-ask").querySelectorAll("input"), function (inp) {
    var p = Number(inp.dataset.pos);
    var good = bkMatches(inp.value, bkWords[p]);
    inp.classList.toggle("bad", !good);
    if (!good) bad.push(p + 1);
  });
  if (bad.length === 1) return bkErr("Word #" + bad[0] + " does not match. Check what you wrote down.");
  if (bad.length > 1) return bkErr("Words #" + bad.join(", #") + " do not match. Check what you wrote down.");
  bkSetup = false;
  bkForget();
  return bkRender();
}

async function bkShow() {
  if (!(await confirm("Show your recovery phrase? Make sure nobody can see your screen."))) return;
  var r = await bkRun("backup_phrase");
  if (!r.ok) return;
  if (!r.value) return bkErr("The phrase is not on this device.");
  bkSetup = false;
  bkShowWords(r.value.words, "Your recovery phrase. Write it down in this order and keep it somewhere safe and private.");
}

async function bkNew() {
  if (!(await confirm("Make a new recovery phrase? The backup is re-encrypted with it and the old phrase stops working. Write the new one down."))) return;
  var r = await bkRun("backup_new_phrase");
  if (!r.ok) return;
  bkSetup = true;
  bkShowWords(r.value.words, "Your NEW recovery phrase. The old one no longer opens your backup. Write this one down; you'll be asked for three of the words next.");
}

async function bkForgetPhrase() {
  if (!(await confirm("Forget the recovery phrase on this device? Backups keep running, but the phrase can't be shown here again. Only do this if it is written down."))) return;
  var r = await bkRun("backup_forget_phrase");
  if (r.ok) await bkRender();
}

async function bkNow() {
  var b = $("bk-now");
  b.disabled = true;
  b.textContent = "Backing up…";
  var r = await bkRun("backup_now");
  if (r.ok) await bkRender();
  b.disabled = false;
  b.textContent = "Back up now";
}

async function bkDisable() {
  if (!(await confirm("Turn off backup and delete the backup on the server? If you then lose this device, your messages cannot be recovered."))) return;
  var r = await bkRun("backup_disable");
  if (r.ok) await bkRender();
}

function bkToggleQr() {
  var open = $("bk-qr").classList.contains("hidden");
  show("bk-mail", false);
  show("bk-qr", open);
  if (open) bkDrawQr($("bk-qr-canvas"), bkQrText());
}

function bkToggleMail() {
  var open = $("bk-mail").classList.contains("hidden");
  show("bk-qr", false);
  show("bk-mail", open);
  if (open) $("bk-mail-to").focus();
}

async function bkMail() {
  bkErr("");
  await bkRun("backup_email", { to: $("bk-mail-to").value });
}

function bkPrint() {
  $("bk-sheet-acct").textContent = (me && me.account) || "";
  var ol = $("bk-sheet-words");
  ol.textContent = "";
  (bkWords || []).forEach(function (w) {
    ol.appendChild(el("li", null, w));
  });
  $("bk-sheet-foot").textContent = "Made " + new Date().toLocaleDateString([], { dateStyle: "long" }) + " · " + BK_SITE;
  bkDrawQr($("bk-sheet-qr"), bkQrText());
  document.body.classList.add("bk-printing");
  setTimeout(function () {
    try {
      window.print();
    } finally {
      document.body.classList.remove("bk-printing");
    }
  }, 50);
}

function bkClose() {
  bkForget();
  closeDialog($("dlg-backup"));
}

// ---- The restore dialog ------------------------------------------------------------------------

function openRestore() {
  $("rs-err").textContent = "";
  $("rs-text").value = "";
  $("rs-sugg").textContent = "";
  rsCount();
  show("rs-input", true);
  show("rs-go", true);
  show("rs-cancel", true);
  show("rs-result", false);
  show("rs-done", false);
  var join = $("dlg-join");
  if (join) closeDialog(join);
  openDialog($("dlg-restore"));
  $("rs-text").focus();
}

function rsCount() {
  var runs = $("rs-text").value.trim().match(/[A-Za-z]+/g);
  $("rs-count").textContent = (runs ? runs.length : 0) + " of 24 words";
}

async function rsInput() {
  rsCount();
  var box = $("rs-sugg");
  var m = $("rs-text").value.match(/[A-Za-z]+$/);
  var ask = ++rsAsked;
  if (!m || m[0].length < 2) {
    box.textContent = "";
    return;
  }
  var list;
  try {
    list = await invoke("backup_word_suggestions", { prefix: m[0] });
  } catch (e) {
    list = [];
  }
  if (ask !== rsAsked) return;
  box.textContent = "";
  list = list || [];
  if (list.length === 1 && list[0] === m[0].toLowerCase()) return;
  list.forEach(function (w) {
    var b = el("button", "ghost", w);
    b.type = "button";
    b.addEventListener("click", function () {
      var ta = $("rs-text");
      ta.value = ta.value.replace(/[A-Za-z]+$/, "") + w + " ";
      box.textContent = "";
      rsAsked++;
      rsCount();
      ta.focus();
    });
    box.appendChild(b);
  });
}

function rsSummary(s) {
  var c = s.conversations, n = s.messages;
  var text = "Restored " + c + (c === 1 ? " conversation" : " conversations") + " and " + n + (n === 1 ? " message" : " messages") + " from your backup";
  if (s.backup_created) text += " of " + new Date(s.backup_created * 1000).toLocaleDateString([], { dateStyle: "medium" });
  return text + ".";
}

async function rsRestore() {
  $("rs-err").textContent = "";
  var words;
  try {
    words = await invoke("backup_check_phrase", { phrase: $("rs-text").value });
  } catch (e) {
    $("rs-err").textContent = errText(e);
    return;
  }
  var go = $("rs-go");
  go.disabled = true;
  go.textContent = "Restoring…";
  try {
    var s = await invoke("backup_restore", { phrase: words.join(" ") });
    $("rs-summary").textContent = rsSummary(s);
    show("rs-input", false);
    show("rs-go", false);
    show("rs-cancel", false);
    show("rs-result", true);
    show("rs-done", true);
    $("rs-text").value = "";
    await loadContacts();
    await refreshList();
  } catch (e) {
    $("rs-err").textContent = errText(e);
  } finally {
    go.disabled = false;
    go.textContent = "Restore";
  }
}

// ---- Wiring ------------------------------------------------------------------------------------

function bkWire() {
  bkBuild();
  var on = function (id, fn) {
    $(id).addEventListener("click", fn);
  };
  on("bk-enable", bkEnable);
  on("bk-wrote", bkWrote);
  on("bk-check", bkCheck);
  on("bk-show", bkShow);
  on("bk-new", bkNew);
  on("bk-forget", bkForgetPhrase);
  on("bk-now", bkNow);
  on("bk-disable", bkDisable);
  on("bk-qr-btn", bkToggleQr);
  on("bk-mail-btn", bkToggleMail);
  on("bk-mail-open", bkMail);
  on("bk-print-btn", bkPrint);
  on("bk-close", bkClose);
  on("bk-done", function () {
    bkForget();
    bkRender();
  });
  var d = $("dlg-backup");
  d.addEventListener("cancel", function (ev) {
    if (bkSetup && (bkPhase === "words" || bkPhase === "confirm")) {
      ev.preventDefault();
      return;
    }
    bkForget();
  });
  d.addEventListener("close", bkForget);
  $("rs-text").addEventListener("input", rsInput);
  on("rs-go", rsRestore);
  on("rs-cancel", function () {
    $("rs-text").value = "";
    closeDialog($("dlg-restore"));
  });
  on("rs-done", function () {
    closeDialog($("dlg-restore"));
  });
  var open = $("me-backup-open");
  if (open) open.addEventListener("click", openBackup);
  // The link dialog's "Restore from backup" may be drawn after this script ran.
  document.addEventListener("click", function (ev) {
    var t = /** @type {Element} */ (ev.target);
    if (t && t.closest && t.closest("#jn-restore")) openRestore();
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bkWire);
else bkWire();
