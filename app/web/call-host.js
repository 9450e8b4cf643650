// The call window's stand-in for the main window's native channel: commands become requests to the
// loopback bridge that served this page, events arrive through its long poll.
"use strict";

(function () {
  var base = location.pathname.replace(/\/ui\/call\.html$/, "");
  var listeners = {};

  function failed(r) {
    return r.text().then(function (t) { throw new Error(t); });
  }

  function invoke(cmd, args, opts) {
    if (cmd === "call_rec_chunk") {
      var token = (opts && opts.headers && opts.headers["x-rec-token"]) || "";
      if (!/^[0-9a-f]{32}$/.test(token)) return Promise.reject(new Error("no such recording"));
      return fetch(base + "/rec/" + token, {method: "POST", headers: {"content-type": "application/octet-stream"}, body: args})
        .then(function (r) { return r.ok ? null : failed(r); });
    }
    return fetch(base + "/invoke/" + cmd, {method: "POST", headers: {"content-type": "application/json"},
                                           body: JSON.stringify(args === undefined ? {} : args)})
      .then(function (r) { return r.ok ? r.json() : failed(r); });
  }

  function listen(name, cb) {
    (listeners[name] = listeners[name] || []).push(cb);
    return Promise.resolve(function () {});
  }

  Object.defineProperty(window, "__WEXA__", {value: Object.freeze({core: Object.freeze({invoke: invoke}),
                                                           event: Object.freeze({listen: listen})}),
                                      enumerable: true});
  window.__WEXA_CALL_WINDOW = location.hash.replace(/^#/, "");

  var cursor = 0;
  // The call id tells the application which window still polls; one whose poll went and does not come
  // back at once is gone.
  function poll() {
    fetch(base + "/events?since=" + cursor + "&call=" + encodeURIComponent(window.__WEXA_CALL_WINDOW))
      .then(function (r) { return r.ok ? r.json() : failed(r); })
      .then(function (got) {
        if (!got || typeof got.next !== "number" || !Array.isArray(got.events)) throw new Error("bad events");
        cursor = got.next;
        if (got.events.length) {
          (listeners["wexa://events"] || []).forEach(function (cb) { cb({payload: got.events}); });
        }
        poll();
      })
      .catch(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
