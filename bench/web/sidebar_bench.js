// Timed runs of the page: the first Ctrl+K on a fresh page of 2000 conversations, the workspace sidebar
// over 500, 1000 and 2000 conversations in 20 user sections, and the switcher's filter over the 2000.
"use strict";
(function () {
  var H = window.__caseHelpers;
  function stats(runs) {
    var first = runs[0];
    runs.sort(function (a, b) { return a - b; });
    return { first_ms: first, median_ms: runs[runs.length >> 1], max_ms: runs[runs.length - 1], runs: runs.length };
  }
  // The whole page laid out. The engine answers the body's height without laying out the sidebar's
  // contained box, so a row's box is read as well: that is the layout the next frame would do.
  function laidOut() {
    document.body.offsetHeight;
    var last = document.getElementById("convs").lastElementChild;
    if (last) last.getBoundingClientRect();
  }
  // Ctrl+K to a drawn dialog, with the layout it causes.
  function ctrlK() {
    var t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true }));
    laidOut();
    return performance.now() - t0;
  }
  function convList(n, sections) {
    var list = [];
    for (var i = 0; i < n; i++) {
      var extra = { title: (i % 3 ? "chat " : "team ") + i, last_ts: 1000 + i, unread: i % 7, mentions: i % 50 ? 0 : 1,
                    members: ["alice@wexa.test", "user" + i + "@wexa.test"] };
      if (i % 4 === 0) extra.kind = "channel";
      if (i % 5 === 0) extra.prefs = { hidden: false, starred: false, section: sections[(i / 5) % 20], people: {}, updated: 0 };
      list.push(H.conv("c" + i, extra));
    }
    return list;
  }
  window.__cases.bench_ws_sidebar = async function () {
    var sections = [];
    for (var s = 0; s < 20; s++) sections.push("Section " + s);
    H.wsMode(true);
    window.ws.sections = sections;
    H.F().on("ws_prefs", JSON.parse(JSON.stringify(window.ws)));
    var out = {};
    var list = [];
    var dlg = document.getElementById("dlg-switch");
    // A fresh page: signed in with 2000 conversations, drawn, then the very first Ctrl+K.
    await H.signedIn(convList(2000, sections));
    await document.fonts.ready;
    laidOut();
    // A key press comes in a later task than the drawing.
    await H.F().tick(0);
    out.switcher_fresh = stats([ctrlK()]);
    H.ok(dlg.open, "the switcher open");
    window.closeDialog(dlg);
    var sizes = [500, 1000, 2000];
    for (var z = 0; z < sizes.length; z++) {
      var n = sizes[z];
      list = convList(n, sections);
      H.F().on("conversations", list);
      await window.refreshList();
      H.ok(document.querySelectorAll("#convs li.ws-row").length > n * 0.95, "rows drawn");
      // Time the steady page: its fonts in and the first drawing laid out.
      await document.fonts.ready;
      laidOut();
      var side = [];
      var js = [];
      // The first 5 redraws warm the script engine up and are not counted.
      for (var r = -5; r < 20; r++) {
        // As after an event: one conversation changed.
        var c = list[(r * 97 + n) % n];
        c.unread = r + 6;
        c.last_ts = 5005 + r;
        var t0 = performance.now();
        window.wsSidebar();
        var t2 = performance.now();
        laidOut(); // includes the layout the redraw causes
        if (r < 0) continue;
        side.push(performance.now() - t0);
        js.push(t2 - t0);
      }
      out["sidebar_" + n] = stats(side);
      out["sidebar_script_" + n] = stats(js);
    }
    // The switcher: Ctrl+K to a drawn dialog, its first keystroke, then the others; each includes
    // the layout it causes. Opened and closed 5 times, so that each open and first keystroke is timed
    // on a page that has not laid the dialog out just before. The open and its first keystroke are
    // each a later task than what came before, as a person's keys are; else the engine's own work
    // after the redraws (done between tasks) lands on the first keystroke.
    var box = document.getElementById("sw-q");
    var opens = [], firsts = [], keys = [];
    var typed = "chat 1";
    for (var o = 0; o < 5; o++) {
      await H.F().tick(0);
      opens.push(ctrlK());
      H.ok(dlg.open, "the switcher open");
      await H.F().tick(0);
      for (var k = 0; k < 20; k++) {
        box.value = typed.slice(0, 1 + (k % typed.length));
        var t1 = performance.now();
        box.dispatchEvent(new Event("input"));
        laidOut();
        (k ? keys : firsts).push(performance.now() - t1);
      }
      window.closeDialog(dlg);
      laidOut();
    }
    out.switcher_open = stats(opens);
    out.switcher_first_key = stats(firsts);
    out.switcher = stats(keys);
    window.__bench = out;
  };
})();
