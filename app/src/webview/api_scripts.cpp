#include "app/src/webview/api_scripts.hpp"

namespace wexa_app_lib {
namespace {

// Commands go as POST requests to the "ipc" scheme, the command name in the path and the JSON
// arguments as a plain-text body (a simple request: no CORS preflight); raw-body commands send bytes
// with their headers. A JSON answer is parsed,
// any other answer is raw bytes; a failed call rejects with the native error text. Events come
// from the native side through the non-writable __WEXA_DISPATCH__.
constexpr const char* kCore = R"JS((function () {
  "use strict";
  if (window.__WEXA__) return;
  var handlers = new Map();
  var nextId = 1;
  function invoke(cmd, args, opts) {
    // Bytes go as they are (no text type), for the raw-body commands; anything else as JSON text.
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var init = { method: "POST", body: raw ? args : JSON.stringify(args === undefined ? {} : args) };
    if (opts && opts.headers) init.headers = opts.headers;
    return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), init)
      .then(function (r) {
        var type = r.headers.get("Content-Type") || "";
        if (!r.ok) return r.text().then(function (t) { throw t; });
        if (type.indexOf("application/json") === 0) return r.json();
        return r.arrayBuffer();
      });
  }
  function listen(event, handler) {
    var id = nextId++;
    var forEvent = handlers.get(event);
    if (!forEvent) { forEvent = new Map(); handlers.set(event, forEvent); }
    forEvent.set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        forEvent.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (err) { forEvent.delete(id); throw err; });
  }
  function dispatch(event, payload) {
    var forEvent = handlers.get(event);
    if (!forEvent) return;
    forEvent.forEach(function (handler, id) {
      try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__WEXA_DISPATCH__", { value: dispatch });
  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen })
  };
  Object.defineProperty(window, "__WEXA__", { value: api, enumerable: true });
})();
)JS";

// alert returns at once; confirm resolves to true for OK. Both are native message dialogs.
constexpr const char* kDialog = R"JS((function () {
  "use strict";
  var api = window.__WEXA__;
  if (!api) return;
  function message(text, opts) {
    opts = opts || {};
    return api.core.invoke("plugin:dialog|message", {
      message: String(text), title: opts.title, kind: opts.kind, buttons: opts.buttons || "Ok"
    });
  }
  function ask(text, opts) { return message(text, Object.assign({}, opts, { buttons: "YesNo" })); }
  function confirm(text, opts) { return message(text, Object.assign({}, opts, { buttons: "OkCancel" })); }
  api.dialog = Object.freeze({ message: message, ask: ask, confirm: confirm });
  window.alert = function (text) { message(text === undefined ? "" : text).catch(function () {}); };
  window.confirm = function (text) { return confirm(text === undefined ? "" : text); };
})();
)JS";

constexpr const char* kNotification = R"JS((function () {
  "use strict";
  var api = window.__WEXA__;
  if (!api) return;
  api.notification = Object.freeze({
    isPermissionGranted: function () { return api.core.invoke("plugin:notification|is_permission_granted", {}); },
    sendNotification: function (opts) { return api.core.invoke("plugin:notification|notify", { options: opts }); }
  });
})();
)JS";

constexpr const char* kOpener = R"JS((function () {
  "use strict";
  var api = window.__WEXA__;
  if (!api) return;
  api.opener = Object.freeze({
    openUrl: function (url) { return api.core.invoke("plugin:opener|open_url", { url: String(url) }); },
    openPath: function (path) { return api.core.invoke("plugin:opener|open_path", { path: String(path) }); }
  });
})();
)JS";

constexpr const char* kUpdater = R"JS((function () {
  "use strict";
  var api = window.__WEXA__;
  if (!api) return;
  api.updater = Object.freeze({
    check: function () { return api.core.invoke("plugin:updater|check", {}); }
  });
})();
)JS";

constexpr const char* kFreeze = R"JS(Object.freeze(Object.prototype);
if (window.__WEXA__) Object.freeze(window.__WEXA__);
)JS";

}  // namespace

std::vector<std::string> api_scripts() {
    return {kCore, kDialog, kNotification, kOpener, kUpdater};
}

std::string freeze_script() {
    return kFreeze;
}

}  // namespace wexa_app_lib
