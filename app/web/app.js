// First screen: asks the native side for its state and shows the network events it sends.
"use strict";

(function () {
  var api = window.__WEXA__;
  var status = document.getElementById("boot-status");
  var net = document.getElementById("net");

  function show(text) {
    status.textContent = text;
  }

  if (!api) {
    show("The window shell's API is missing.");
    return;
  }

  api.event.listen("wexa://net", function (ev) {
    net.textContent = String(ev.payload);
  });

  api.core
    .invoke("ping", { from: "app.js" })
    .then(function (answer) {
      document.body.dataset.ready = "1";
      show(answer && answer.pong ? "Ready." : "Unexpected answer.");
    })
    .catch(function (err) {
      document.body.dataset.ready = "error";
      show("Native side unreachable: " + err);
    });
})();
