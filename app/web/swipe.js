// Row actions of conversation rows, shared by the flat list and the workspace sidebar: archive and
// delete by swipe, long press, context menu or keys, the delete dialog and the snackbar.
"use strict";

var SWIPE_BTN = 84;
var SWIPE_SLOP = 10;
var SWIPE_FULL = 0.6;
var LONG_PRESS_MS = 480;
var SNACK_ACTION_MS = 6000;
var SNACK_MS = 3000;
var SWIPE_ANIM = "transform .18s ease-out";
var SWIPE_OUT_MS = 160;

var snackTimer = null;
var swipeRows = new Map(); // conversation id -> close function of its row

function convActions(c) {
  return [
    { label: isArchived(c) ? "Unarchive" : "Archive", run: function () { convArchive(c, !isArchived(c)); } },
    { label: "Delete", danger: true, run: function () { convDeleteAsk(c); } },
  ];
}

// Wires a list row: click opens, swipe reveals the actions, long press / right click / keys open the menu.
function convRow(li, c, open) {
  var fg = el("div", "row-fg");
  while (li.firstChild) fg.appendChild(li.firstChild);
  var acts = el("div", "row-acts");
  var actions = convActions(c);
  actions.forEach(function (a) {
    var b = el("button", "row-act" + (a.danger ? " danger" : ""), a.label);
    b.type = "button";
    b.tabIndex = -1;
    b.addEventListener("click", function (e) {
      e.stopPropagation();
      setOffset(0, true);
      swipeOpen = null;
      a.run();
    });
    acts.appendChild(b);
  });
  li.classList.add("swipe");
  li.appendChild(acts);
  li.appendChild(fg);
  var openWidth = actions.length * SWIPE_BTN;
  var offset = 0;
  var drag = null;
  var press = null;
  var swallowClick = false;

  function setOffset(x, animate) {
    offset = x;
    fg.style.transition = animate ? SWIPE_ANIM : "none";
    fg.style.transform = x ? "translateX(" + x + "px)" : "";
    acts.style.width = -x + "px";
  }
  function close() {
    setOffset(0, true);
    li.classList.remove("full");
    if (swipeOpen === c.id) swipeOpen = null;
  }
  swipeRows.set(c.id, close);
  if (swipeOpen === c.id) setOffset(-openWidth, false);

  li.addEventListener("pointerdown", function (e) {
    if (e.button !== 0) return;
    if (swipeOpen && swipeOpen !== c.id) closeOpenRow();
    drag = { x: e.clientX, y: e.clientY, start: offset, on: false, id: e.pointerId };
    if (e.pointerType === "touch" || e.pointerType === "pen") {
      clearTimeout(press);
      press = setTimeout(function () {
        press = null;
        drag = null;
        swallowClick = true;
        var r = li.getBoundingClientRect();
        convMenu(c, r.left + 24, r.bottom);
      }, LONG_PRESS_MS);
    }
  });
  li.addEventListener("pointermove", function (e) {
    if (!drag || e.pointerId !== drag.id) return;
    var dx = e.clientX - drag.x;
    var dy = e.clientY - drag.y;
    if (!drag.on) {
      if (Math.abs(dx) < SWIPE_SLOP && Math.abs(dy) < SWIPE_SLOP) return;
      clearTimeout(press);
      press = null;
      if (Math.abs(dx) <= Math.abs(dy)) {
        drag = null; // the page scrolls
        return;
      }
      drag.on = true;
      if (li.setPointerCapture) {
        try { li.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointers */ }
      }
    }
    e.preventDefault();
    var x = Math.min(0, drag.start + dx);
    setOffset(x, false);
    li.classList.toggle("full", -x > li.offsetWidth * SWIPE_FULL);
  });
  function release(e) {
    clearTimeout(press);
    press = null;
    if (!drag || e.pointerId !== drag.id) return;
    var was = drag;
    drag = null;
    if (!was.on) return;
    swallowClick = true;
    if (li.classList.contains("full")) {
      li.classList.remove("full");
      setOffset(-li.offsetWidth, true);
      swipeOpen = null;
      setTimeout(function () {
        convArchive(c, !isArchived(c));
      }, SWIPE_OUT_MS);
    } else if (-offset > openWidth / 2) {
      setOffset(-openWidth, true);
      swipeOpen = c.id;
    } else {
      close();
    }
  }
  li.addEventListener("pointerup", release);
  li.addEventListener("pointercancel", release);
  li.addEventListener("click", function () {
    if (swallowClick) {
      swallowClick = false;
      return;
    }
    if (offset !== 0) {
      close();
      return;
    }
    open();
  });
  li.addEventListener("contextmenu", function (e) {
    e.preventDefault();
    convMenu(c, e.clientX, e.clientY);
  });
  li.addEventListener("keydown", function (e) {
    if (e.target !== li) return;
    var r;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    } else if ((e.key === "e" || e.key === "E") && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      convArchive(c, !isArchived(c));
    } else if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      convDeleteAsk(c);
    } else if ((e.key === "F10" && e.shiftKey) || e.key === "ContextMenu") {
      e.preventDefault();
      r = li.getBoundingClientRect();
      convMenu(c, r.left + 24, r.bottom);
    }
  });
}

function closeOpenRow() {
  var close = swipeOpen && swipeRows.get(swipeOpen);
  swipeOpen = null;
  if (close) close();
}

document.addEventListener("pointerdown", function (e) {
  if (!swipeOpen) return;
  var t = /** @type {Element} */ (e.target);
  var row = /** @type {HTMLElement | null} */ (t && t.closest ? t.closest("li.swipe") : null);
  if (row && row.dataset.id === swipeOpen) return;
  closeOpenRow();
}, true);

// ---- Context menu ----------------------------------------------------------------------------

if (typeof window.closeContext !== "function") {
  window.closeContext = function () {
    var m = $("ctx");
    if (m) m.remove();
  };
}

function convMenu(c, x, y) {
  closeContext();
  var m = el("div", "ctx");
  m.id = "ctx";
  m.setAttribute("role", "menu");
  var items = convActions(c).map(function (a) {
    var b = el("button", "ctx-item" + (a.danger ? " danger" : ""), a.label);
    b.type = "button";
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", function () {
      closeContext();
      a.run();
    });
    m.appendChild(b);
    return b;
  });
  m.addEventListener("keydown", function (e) {
    var i = items.indexOf(/** @type {HTMLButtonElement} */ (document.activeElement));
    if (e.key === "Escape") {
      e.preventDefault();
      closeContext();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      items[(i + 1) % items.length].focus();
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      items[(i - 1 + items.length) % items.length].focus();
    }
  });
  document.body.appendChild(m);
  var w = m.offsetWidth;
  var h = m.offsetHeight;
  var left = Math.max(6, Math.min(x, window.innerWidth - w - 6));
  var top = Math.max(6, Math.min(y, window.innerHeight - h - 6));
  m.style.left = left + "px";
  m.style.top = top + "px";
  items[0].focus();
  return m;
}

document.addEventListener("pointerdown", function (e) {
  var m = $("ctx");
  if (m && !m.contains(/** @type {Node} */ (e.target))) closeContext();
});

// ---- Archive, delete, snackbar ---------------------------------------------------------------

// Archives for this account only (prefs.hidden); an undo toggles back without offering another.
async function convArchive(c, on, undo) {
  try {
    await wsConvSave(c, { hidden: on });
  } catch (e) {
    snack((on ? "Could not archive: " : "Could not unarchive: ") + errText(e));
    return;
  }
  await refreshList();
  var name = listName(c);
  var text = on ? "Archived " + name : "Moved " + name + " back to chats";
  if (undo) snack(text);
  else snack(text, "Undo", function () { convArchive(c, !on, true); });
}

function delExplanation(c) {
  if (c.active === false) return "You are no longer in it. Its messages are deleted from all your devices.";
  if (c.kind === "channel") {
    return "You leave the channel and its messages are deleted from all your devices. The other members keep theirs and see that you left." +
      (c.public ? " You can join it again from Browse channels." : " Someone in it has to add you to get back in.");
  }
  return "You leave the conversation and its messages are deleted from all your devices. The others keep theirs and see that you left.";
}

function convDeleteAsk(c) {
  delConv = c.id;
  $("del-head").textContent = "Delete " + listName(c) + "?";
  $("del-text").textContent = delExplanation(c);
  $("del-err").textContent = "";
  show("del-arch", !isArchived(c));
  openDialog($("dlg-del"));
}

async function convDeleteGo() {
  var id = delConv;
  var go = $("del-go");
  $("del-err").textContent = "";
  go.disabled = true;
  try {
    await invoke("leave", { conversation: id });
  } catch (e) {
    $("del-err").textContent = errText(e);
    go.disabled = false;
    return;
  }
  go.disabled = false;
  closeDialog($("dlg-del"));
  delConv = null;
  if (current === id) closeChat();
  await refreshList();
  snack("Deleted");
}

function snack(text, action, fn) {
  var box = $("snack");
  var act = $("snack-act");
  clearTimeout(snackTimer);
  $("snack-text").textContent = text;
  act.onclick = null;
  if (action && fn) {
    act.textContent = action;
    act.onclick = function () {
      clearTimeout(snackTimer);
      show(box, false);
      fn();
    };
    show(act, true);
  } else {
    show(act, false);
  }
  show(box, true);
  snackTimer = setTimeout(function () {
    show(box, false);
  }, action && fn ? SNACK_ACTION_MS : SNACK_MS);
}

$("del-cancel").addEventListener("click", function () {
  closeDialog($("dlg-del"));
  delConv = null;
});
$("del-arch").addEventListener("click", function () {
  var c = convById(delConv);
  closeDialog($("dlg-del"));
  delConv = null;
  if (c) convArchive(c, true);
});
$("del-go").addEventListener("click", convDeleteGo);
