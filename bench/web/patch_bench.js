// Timed runs of the page: patching a chat of 2000 messages after one reaction.
"use strict";
(function () {
  var H = window.__caseHelpers;
  var F = H.F;
  window.__cases.bench_patch_after_reaction = async function () {
    var list = [];
    for (var i = 0; i < 2000; i++) list.push(H.msg("m" + i, "message " + i, { ts: 1000 + i }));
    await H.signedIn([H.conv("c1")], { messages: function () { return list; } });
    await H.openFirst();
    var scroll = document.getElementById("chat-scroll");
    scroll.scrollTop = 5000;
    var top = scroll.scrollTop;
    var kept = document.querySelector('#msgs li[data-id="m1"]');
    // The engine answers the body's height without laying out what changed, so the changed bubble's
    // box and the last one's are read: the layout the next frame would do.
    function laidOut() {
      document.body.offsetHeight;
      var changed = document.querySelector('#msgs li[data-id="m1000"]');
      if (changed) changed.getBoundingClientRect();
      var last = document.getElementById("msgs").lastElementChild;
      if (last) last.getBoundingClientRect();
    }
    laidOut();
    var runs = [];
    for (var r = 0; r < 20; r++) {
      list = list.slice();
      list[1000] = Object.assign({}, list[1000], { reactions: { "bob@wexa.test": { emoji: r % 2 ? "👍" : "😂" } } });
      var t0 = performance.now();
      await window.patchMessages();
      laidOut(); // includes the layout the patch causes
      runs.push(performance.now() - t0);
    }
    H.ok(document.querySelector('#msgs li[data-id="m1"]') === kept, "other bubbles kept");
    H.eq(scroll.scrollTop, top, "scroll position kept");
    var first = runs[0];
    runs.sort(function (a, b) { return a - b; });
    window.__bench = { first_ms: first, median_ms: runs[runs.length >> 1], max_ms: runs[runs.length - 1],
                       runs: runs.length };
  };
})();
