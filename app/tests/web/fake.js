// A stand-in for the window shell's command channel and a manual clock, loaded before the page's
// scripts. Tests answer commands with __fake.on(name, fn) and move time with __fake.tick(ms); the wall
// clock (Date.now, new Date()) moves with it from where __fake.setWall(ms) puts it.
"use strict";
(function () {
  // Each case starts with an empty session storage, unless it is the second half of a reload case.
  if (location.search.indexOf("keep") < 0) {
    try {
      window.sessionStorage.clear();
    } catch (e) {
      // none here
    }
  }
  var realTimeout = window.setTimeout.bind(window);
  // Pictures and workspaces are asked for on every start; none unless a case says otherwise.
  // Workspace preferences: the defaults of a fresh account, and saves that succeed.
  var handlers = { avatars: {}, teams: [], ws_set_prefs: null, "plugin:app|version": "0.14.9",
                   ws_prefs: { enabled: false, default_direct: "all", default_group: "all", default_channel: "mentions",
                               people: {}, keywords: [], dnd: null, sections: [], systems: {}, updated: 0 } };
  var waiting = {};
  var listeners = {};
  var timers = new Map();
  var nextTimer = 1;
  var now = 0;
  var fake = {
    calls: [],
    dialogs: [],
    confirmAnswer: true,
    log: [],
  };

  function settle(name, args, resolve, reject) {
    var h = handlers[name];
    Promise.resolve().then(function () {
      return typeof h === "function" ? h(args) : h;
    }).then(resolve, function (e) {
      reject(e instanceof Error ? e.message : e);
    });
  }

  // A command without an answer yet waits until the test gives one.
  function invoke(name, args) {
    if (name === "plugin:event|listen" || name === "plugin:event|unlisten") return Promise.resolve(null);
    args = JSON.parse(JSON.stringify(args === undefined ? {} : args));
    fake.calls.push({ name: name, args: args });
    return new Promise(function (resolve, reject) {
      if (name in handlers) settle(name, args, resolve, reject);
      else (waiting[name] = waiting[name] || []).push([args, resolve, reject]);
    });
  }

  fake.on = function (name, h) {
    handlers[name] = h;
    var queue = waiting[name] || [];
    delete waiting[name];
    queue.forEach(function (w) {
      settle(name, w[0], w[1], w[2]);
    });
  };
  fake.fail = function (name, text) {
    fake.on(name, function () {
      throw text;
    });
  };
  fake.named = function (name) {
    return fake.calls.filter(function (c) {
      return c.name === name;
    });
  };
  fake.emit = function (event, payload) {
    (listeners[event] || []).forEach(function (fn) {
      fn({ event: event, id: 1, payload: payload });
    });
  };
  // Lets pending promise chains and real tasks run.
  fake.settle = function (rounds) {
    return new Promise(function (resolve) {
      var left = rounds || 5;
      (function step() {
        if (--left < 0) return resolve();
        realTimeout(step, 0);
      })();
    });
  };

  // The manual clock: page timers run only when a test moves time.
  window.setTimeout = function (fn, ms) {
    var id = nextTimer++;
    timers.set(id, { at: now + (Number(ms) || 0), fn: fn, every: 0 });
    return id;
  };
  window.setInterval = function (fn, ms) {
    var id = nextTimer++;
    timers.set(id, { at: now + (Number(ms) || 0), fn: fn, every: Math.max(1, Number(ms) || 0) });
    return id;
  };
  window.clearTimeout = window.clearInterval = function (id) {
    timers.delete(id);
  };
  fake.pending = function () {
    return Array.from(timers.values()).map(function (t) {
      return t.at - now;
    }).sort(function (a, b) {
      return a - b;
    });
  };
  fake.tick = async function (ms) {
    var end = now + ms;
    for (;;) {
      /** @type {{at: number, every?: number, fn: Function} | null} */
      var due = null;
      var dueId = null;
      timers.forEach(function (t, id) {
        if (t.at <= end && (due === null || t.at < due.at)) {
          due = t;
          dueId = id;
        }
      });
      if (!due) break;
      now = due.at;
      if (due.every) due.at += due.every;
      else timers.delete(dueId);
      due.fn();
      await fake.settle(3);
    }
    now = end;
    await fake.settle(3);
  };

  // The wall clock moves with the manual clock; fake.setWall(ms) sets where it stands now.
  var RealDate = Date;
  var wallBase = RealDate.now();
  function wallNow() {
    return wallBase + now;
  }
  function FakeDate() {
    if (!(this instanceof FakeDate)) return new RealDate(wallNow()).toString();
    var args = Array.prototype.slice.call(arguments);
    return args.length ? new (Function.prototype.bind.apply(RealDate, [null].concat(args)))()
                       : new RealDate(wallNow());
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = wallNow;
  FakeDate.UTC = RealDate.UTC;
  FakeDate.parse = RealDate.parse;
  window.Date = /** @type {DateConstructor} */ (/** @type {unknown} */ (FakeDate));
  fake.setWall = function (ms) {
    wallBase = ms - now;
  };

  window.alert = function (text) {
    fake.dialogs.push({ kind: "alert", text: String(text) });
  };
  // The window shell answers confirm() with a promise; the page awaits it.
  window.confirm = /** @type {any} */ (function (text) {
    fake.dialogs.push({ kind: "confirm", text: String(text) });
    return Promise.resolve(fake.confirmAnswer);
  });

  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: function (event, fn) {
        (listeners[event] = listeners[event] || []).push(fn);
        return Promise.resolve(function () {});
      },
    }),
  };
  Object.defineProperty(window, "__WEXA__", { value: Object.freeze(api), enumerable: true });
  window.__fake = fake;
})();
Object.freeze(Object.prototype);
