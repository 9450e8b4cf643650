// Calls: the engine check and the choice of where a call runs, the chat header's call buttons, the
// incoming-call screen with its tone, the banner of a call in its own window, the "Calls" row of the
// This device dialog, and the full-window call screen that carries a call with LiveKit on keys that only
// the native side hands out. The same script runs in the main window and in the call window (where
// __WEXA_CALL_WINDOW names the one call it carries). Every text from the native side, a peer or the
// server goes in as textContent.
"use strict";

// The first n characters (code points) of a text: a cut by UTF-16 units can split an emoji's pair,
// and the native side's JSON reader refuses the lone half. Every script of both windows cuts user
// text with this; it lives here because both windows load this script.
/**
 * @param {unknown} text
 * @param {number} n
 * @returns {string}
 */
function firstChars(text, n) {
  var s = String(text);
  if (s.length <= n) return s;
  var end = 0;
  for (var k = 0; k < n && end < s.length; k++) {
    var c = s.charCodeAt(end);
    var pair = c >= 0xd800 && c <= 0xdbff && end + 1 < s.length && (s.charCodeAt(end + 1) & 0xfc00) === 0xdc00;
    end += pair ? 2 : 1;
  }
  return s.slice(0, end);
}

(function () {
  var CALL_WINDOW = window.__WEXA_CALL_WINDOW || null;
  var UA = navigator.userAgent || "";
  var ANDROID = /Android/i.test(UA);
  var KEYRING = 16;
  var FULL_LIMIT = 8;
  var NEED = "Calls need a WebRTC engine, and ";
  var KEEPS = "Messaging keeps working. WEXA calls are always end-to-end encrypted; they are never offered without it.";
  var NO_E2EE = "End-to-end encryption could not start, so the call was not connected.";
  var NO_SHARE = "This system's web engine can't share the screen (no getDisplayMedia; on a Mac this needs macOS 13 or later).";
  var PROFILES = [
    { name: "auto" },
    { name: "720p", width: 1280, height: 720, fps: 30 },
    { name: "1080p", width: 1920, height: 1080, fps: 30 },
    { name: "1440p", width: 2560, height: 1440, fps: 30 },
    { name: "4K", width: 3840, height: 2160, fps: 30 },
  ];

  var cur = null;
  var ringing = null;
  var external = null;
  var supported = { ok: false, why: "" };
  var engine = { available: false, browser: null, install: [] };
  var lastError = null;
  var recent = [];
  var ringTick = null;
  var tone = null;
  var audioCtx = null;
  var lastStats = null;

  // ---- Helpers -------------------------------------------------------------------------------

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
  function mk(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function button(id, text, cls) {
    var b = mk("button", cls || "ghost", text);
    b.type = "button";
    if (id) b.id = id;
    return b;
  }

  function cmd(name, args) {
    var api = window.__WEXA__;
    if (!api) return Promise.reject(new Error("The window shell's API is missing."));
    return api.core.invoke(name, args === undefined ? {} : args);
  }

  function noop() {}

  function msgOf(e) {
    var t = e && typeof e === "object" && "message" in e ? e.message : String(e);
    return t.indexOf("Error: ") === 0 ? t.slice(7) : t;
  }

  // A later feature script's function (recording), when it is there.
  function feature(name) {
    var f = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (window))[name];
    if (typeof f !== "function") return undefined;
    try {
      return f.apply(null, Array.prototype.slice.call(arguments, 1));
    } catch (e) {
      warn(name, e);
      return undefined;
    }
  }

  function debug(text) {
    cmd("call_debug", { msg: firstChars(text, 300) }).catch(noop);
  }

  function note(kind) {
    var parts = Array.prototype.slice.call(arguments, 1).map(function (v) {
      return v && typeof v === "object" && "message" in v ? v.message : String(v);
    });
    var line = firstChars(kind + ": " + parts.join(" "), 300);
    recent.push(line);
    if (recent.length > 15) recent.shift();
    debug(line);
  }

  function warn() {
    note.apply(null, ["warn"].concat(Array.prototype.slice.call(arguments)));
    console.warn.apply(console, arguments);
  }

  window.addEventListener("error", function (ev) {
    note("onerror", ev.message || "error");
  });
  window.addEventListener("unhandledrejection", function (ev) {
    note("rejection", ev.reason);
  });

  function lk() {
    return window.LivekitClient || null;
  }

  // ---- Engine check and mode -------------------------------------------------------------------

  function checkSupport() {
    var L = lk();
    if (!L) return { ok: false, why: "the call library did not load" };
    if (typeof window.RTCPeerConnection !== "function") {
      var linux = /Linux/.test(UA) && !ANDROID;
      return {
        ok: false,
        why: linux
          ? "your distribution's WebKitGTK is built without WebRTC (true of Ubuntu 24.04, Debian 13 and Fedora 45; no package adds it)"
          : "this system's web engine has no WebRTC",
      };
    }
    if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== "function")
      return { ok: false, why: "this system's web engine cannot use the microphone or camera here" };
    var e2ee = false;
    try {
      e2ee = !!L.isE2EESupported();
    } catch (e) {
      e2ee = false;
    }
    if (!e2ee) return { ok: false, why: "this system's web engine cannot encrypt call frames" };
    return { ok: true, why: "" };
  }

  function mode() {
    if (supported.ok) return "inline";
    return engine.available ? "window" : "none";
  }

  async function refreshEngine() {
    try {
      var e = await cmd("call_engine");
      engine = {
        available: !!(e && e.available),
        browser: e && typeof e.browser === "string" ? e.browser : null,
        install: e && Array.isArray(e.install) ? e.install.filter(Array.isArray) : [],
      };
    } catch (e) {
      engine = { available: false, browser: null, install: [] };
    }
  }

  function installText() {
    return engine.install.map(function (p) {
      return String(p[0]) + ":\n  " + String(p[1]);
    }).join("\n");
  }

  // ---- Names -----------------------------------------------------------------------------------

  function convOf(info) {
    return typeof window.convById === "function" && info ? window.convById(info.conversation) : null;
  }

  function title(info) {
    var c = convOf(info);
    if (c && c.title) return c.title;
    if (c && Array.isArray(c.members) && c.members.length) return c.members.join(", ");
    if (info && info.title) return info.title;
    return "Call";
  }

  function nameFor(info, pid) {
    var list = info && Array.isArray(info.participants) ? info.participants : [];
    for (var i = 0; i < list.length; i++) {
      if (list[i].pid !== pid) continue;
      var who = String(list[i].account || list[i].device || "");
      var at = who.indexOf("@");
      return at < 0 ? who : who.slice(0, at);
    }
    return null;
  }

  function merge(into, info) {
    Object.keys(info).forEach(function (k) {
      into[k] = info[k];
    });
    return into;
  }

  // ---- Video profile ---------------------------------------------------------------------------

  function profile() {
    try {
      var p = JSON.parse(localStorage.getItem("wexa.call.video") || "{}");
      return p && typeof p === "object" && !Array.isArray(p) ? p : {};
    } catch (e) {
      return {};
    }
  }

  function setProfile(p) {
    try {
      localStorage.setItem("wexa.call.video", JSON.stringify(p));
    } catch (e) {
      warn("profile", e);
    }
  }

  function profileLabel(p) {
    return !p.name || p.name === "auto" ? "Auto" : p.name;
  }

  function cameraRequest(p, facing) {
    return { resolution: { width: p.width || 1280, height: p.height || 720, frameRate: p.fps || 30 }, facingMode: facing };
  }

  function nextProfile() {
    var p = profile();
    var at = 0;
    PROFILES.forEach(function (q, i) {
      if (q.name === (p.name || "auto")) at = i;
    });
    var q = PROFILES[(at + 1) % PROFILES.length];
    var out = q.name === "auto" ? { name: "auto" } : { name: q.name, width: q.width, height: q.height, fps: q.fps };
    if (p.codec) out.codec = p.codec;
    setProfile(out);
    return out;
  }

  // ---- Key provider ----------------------------------------------------------------------------

  function makeProvider() {
    var L = lk();
    class WexaKeyProvider extends L.BaseKeyProvider {
      constructor() {
        super({ sharedKey: false, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: KEYRING, keySize: 256 });
        this.seen = new Set();
        this.holders = new Set();
        this.count = 0;
      }
      /** The identities this provider has handed keys for, sorted. @returns {string[]} */
      keyed() {
        return Array.from(this.holders).sort();
      }
      async put(pid, index, b64) {
        var tag = pid + "|" + index + "|" + b64;
        if (this.seen.has(tag)) return;
        this.seen.add(tag);
        var raw = Uint8Array.from(atob(b64), function (c) {
          return c.charCodeAt(0);
        });
        var material = await crypto.subtle.importKey("raw", raw, "HKDF", false, ["deriveBits", "deriveKey"]);
        this.onSetEncryptionKey(material, pid, index);
        this.holders.add(pid);
        if (this.count++ < 2) debug("key " + index);
      }
    }
    return new WexaKeyProvider();
  }

  async function applyKeys(c, keys) {
    if (!c || !keys || !Array.isArray(keys.keys)) return;
    var others = [], own = [], sending = [];
    keys.keys.forEach(function (k) {
      if (k.pid !== c.pid) others.push(k);
      else if (k.index !== keys.send_index) own.push(k);
      else sending.push(k);
    });
    var all = others.concat(own, sending);
    for (var i = 0; i < all.length; i++) await c.provider.put(all[i].pid, all[i].index, all[i].key);
    c.sendIndex = keys.send_index;
    c.verify = keys.verify;
    var badge = $("call-safe");
    if (badge) badge.title = "Verification: " + keys.verify;
    var code = $("call-verify");
    if (code) code.textContent = keys.verify || "…";
  }

  function announcedRemotes(c) {
    if (!c || !c.room) return [];
    var out = [];
    c.room.remoteParticipants.forEach(function (p) {
      if (nameFor(c.info, p.identity) !== null) out.push(p.identity);
    });
    return out;
  }

  async function refreshKeys() {
    var c = cur;
    if (!c || !c.room || c.ended) return;
    var keys;
    try {
      keys = await cmd("call_keys", { call: c.info.id, pids: announcedRemotes(c) });
    } catch (e) {
      console.error("call keys:", e);
      if (cur === c) leave("The call ended.");
      return;
    }
    if (cur === c) await applyKeys(c, keys);
  }

  function forceDecryption(room) {
    var m = room.e2eeManager;
    if (!m) throw new Error("end-to-end encryption did not start");
    if (m.__wexaForced) return;
    var set = m.setParticipantCryptorEnabled.bind(m);
    m.setParticipantCryptorEnabled = function (enabled, identity) {
      return set(true, identity);
    };
    m.__wexaForced = true;
  }

  // ---- Call screen -----------------------------------------------------------------------------

  function ensureScreen() {
    if ($("call-screen")) return $("call-screen");
    var s = mk("div", "call-screen hidden");
    s.id = "call-screen";
    var top = mk("div", "call-top");
    top.id = "call-top";
    var titles = mk("div", "call-titles");
    var t = mk("div", "call-title");
    t.id = "call-title";
    var st = mk("div", "call-status mono small dim");
    st.id = "call-status";
    titles.append(t, st);
    var ind = mk("span", "call-rec-ind hidden");
    ind.id = "call-rec-ind";
    var q = mk("span", "call-quality mono small");
    q.id = "call-quality";
    var safe = mk("span", "call-safe mono small", "🔒 encrypted");
    safe.id = "call-safe";
    safe.addEventListener("click", openVerify);
    top.append(titles, ind, q, safe);
    var grid = mk("div", "call-grid");
    grid.id = "call-grid";
    var bar = mk("div", "call-sharebar mono hidden");
    bar.id = "call-sharebar";
    var stop = button("call-share-stop", "Stop sharing");
    stop.addEventListener("click", stopShare);
    bar.append(mk("span", null, "You are sharing your screen"), stop);
    var ctrl = mk("div", "call-ctrl");
    ctrl.id = "call-ctrl";
    var mic = button("call-mic", "Mute");
    mic.addEventListener("click", toggleMic);
    var cam = button("call-cam", "Camera");
    cam.addEventListener("click", toggleCam);
    var ql = button("call-q", "Auto");
    ql.addEventListener("click", cycleQuality);
    var flip = button("call-flip", "Flip", "ghost hidden");
    flip.addEventListener("click", flipCamera);
    var spk = button("call-spk", "Speaker", "ghost hidden");
    spk.addEventListener("click", toggleSpeaker);
    var share = button("call-share", "Share screen");
    share.addEventListener("click", toggleShare);
    ctrl.append(mic, cam, ql, flip, spk, share);
    if (typeof window.toggleRec === "function") {
      var rec = button("call-rec", "Record");
      rec.addEventListener("click", function () {
        feature("toggleRec", cur);
      });
      ctrl.append(rec);
    }
    var hang = button("call-hang", "Hang up", "danger");
    hang.addEventListener("click", hangup);
    ctrl.append(hang);
    s.append(top, grid, bar, ctrl);
    document.body.append(s);
    return s;
  }

  function openVerify() {
    var d = $("dlg-call-verify");
    if (!d) {
      d = mk("dialog", "call-verify-dlg");
      d.id = "dlg-call-verify";
      var code = mk("div", "call-verify mono", "…");
      code.id = "call-verify";
      var done = button("call-verify-done", "Done");
      done.addEventListener("click", function () {
        d.close();
      });
      d.append(
        mk("h2", null, "End-to-end encrypted"),
        mk("p", "small", "Only the people in this conversation hold the key for this call, derived on your devices from your end-to-end encrypted conversation. WEXA's servers forward the media without being able to decrypt it."),
        mk("p", "small dim", "To check there is nobody in the middle, compare this value with the others on the call; it changes whenever someone joins or leaves."),
        code,
        done
      );
      document.body.append(d);
    }
    $("call-verify").textContent = cur && cur.verify ? cur.verify : "…";
    if (!d.open) d.showModal();
  }

  function renderDuration() {
    var st = $("call-status");
    if (!st || !cur) return;
    var info = cur.info;
    if (info.state === "active" && info.connected_at) {
      var s = Math.max(0, Math.floor((Date.now() - Number(info.connected_at)) / 1000));
      var text = Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
      if (info.group) text += " · " + ((cur.room ? cur.room.remoteParticipants.size : 0) + 1) + " people";
      st.textContent = text;
    } else if (info.state === "outgoing") {
      st.textContent = "Ringing…";
    } else {
      st.textContent = "Connecting…";
    }
  }

  // ---- Tiles ------------------------------------------------------------------------------------

  function tile(key, name, self) {
    var grid = $("call-grid");
    var t = null;
    Array.prototype.forEach.call(grid.children, function (c) {
      if (c.dataset.key === key) t = c;
    });
    if (!t) {
      t = mk("div", "call-tile" + (self ? " self" : "") + (/:screen$/.test(key) ? " screen" : ""));
      t.dataset.key = key;
      t.append(mk("div", "call-avatar"), mk("div", "call-name"));
      if (/:screen$/.test(key)) grid.prepend(t);
      else grid.append(t);
    }
    t.querySelector(".call-avatar").textContent = name ? name.charAt(0).toUpperCase() : "?";
    t.querySelector(".call-name").textContent = name || "…";
    return t;
  }

  function dropTile(key) {
    var grid = $("call-grid");
    if (!grid) return;
    Array.prototype.slice.call(grid.children).forEach(function (c) {
      if (c.dataset.key === key) c.remove();
    });
  }

  function showTrack(t, track, self) {
    if (!track || !t) return;
    var isVideo = track.kind === "video";
    var sel = isVideo ? "video" : "audio";
    var m = t.querySelector(sel);
    if (!m) {
      m = document.createElement(sel);
      m.autoplay = true;
      m.playsInline = true;
      if (self) m.muted = true;
      if (!isVideo) m.className = "hidden";
      t.append(m);
    }
    track.attach(m);
    if (isVideo) t.classList.add("has-video");
  }

  function hideVideo(t, track) {
    if (!t) return;
    var v = t.querySelector("video");
    if (track && v) track.detach(v);
    if (v) v.remove();
    t.classList.remove("has-video");
  }

  function gridMarks() {
    var grid = $("call-grid");
    if (!grid) return;
    var all = grid.children.length;
    var screens = grid.querySelectorAll(".call-tile.screen").length;
    grid.classList.toggle("has-screen", screens > 0);
    grid.classList.toggle("many", all >= 3);
    grid.style.setProperty("--people", String(Math.max(1, all - screens)));
  }

  function syncTiles() {
    var c = cur;
    if (!c || !c.room) return;
    var L = lk();
    var present = {};
    c.room.remoteParticipants.forEach(function (p) {
      var name = nameFor(c.info, p.identity);
      var pubs = Array.from(p.trackPublications ? p.trackPublications.values() : []);
      if (name === null) {
        pubs.forEach(function (pub) {
          if (pub.isSubscribed) pub.setSubscribed(false);
        });
        dropTile(p.identity);
        dropTile(p.identity + ":screen");
        return;
      }
      present[p.identity] = true;
      var t = tile(p.identity, name, false);
      var sharing = false;
      pubs.forEach(function (pub) {
        if (!pub.isSubscribed) pub.setSubscribed(true);
        var screen = pub.source === L.Track.Source.ScreenShare;
        if (screen && !pub.isMuted && pub.track) {
          sharing = true;
          showTrack(tile(p.identity + ":screen", name + " · screen", false), pub.track, false);
        } else if (!screen && pub.track) {
          if (pub.track.kind === "video" && pub.isMuted) hideVideo(t, pub.track);
          else showTrack(t, pub.track, false);
        }
      });
      if (!sharing) dropTile(p.identity + ":screen");
    });
    Array.prototype.slice.call($("call-grid").children).forEach(function (t) {
      var key = t.dataset.key;
      if (/:screen$/.test(key) && !present[key.slice(0, -7)]) t.remove();
    });
    gridMarks();
    feature("renderRec", c);
  }

  // ---- Connecting ------------------------------------------------------------------------------

  function roomOptions(provider, worker) {
    var p = profile();
    var publish = { simulcast: true, videoCodec: p.codec || "vp8", dtx: true, red: false };
    if (p.maxBitrate) publish.videoEncoding = { maxBitrate: p.maxBitrate, maxFramerate: p.fps || 30 };
    return {
      adaptiveStream: p.adaptive === false ? false : { pauseVideoInBackground: ANDROID },
      dynacast: true,
      publishDefaults: publish,
      audioCaptureDefaults: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      e2ee: { keyProvider: provider, worker: worker },
    };
  }

  function noDevice(e) {
    var name = e && e.name;
    var m = msgOf(e).toLowerCase();
    return name === "NotFoundError" || name === "OverconstrainedError" || m.indexOf("not found") >= 0 ||
      m.indexOf("notfound") >= 0 || /no.*device/.test(m);
  }

  // Only a join the server answered and refused (the library's reason code) can be a full room; the
  // words then tell it from a refused ticket.
  function fullRoom(e) {
    var L = lk();
    var reasons = L && L.ConnectionErrorReason;
    if (!reasons || !e || typeof e !== "object" || e.reason !== reasons.NotAllowed) return false;
    var t = msgOf(e).toLowerCase();
    return t.indexOf("full") >= 0 || t.indexOf("too many") >= 0 || /max.*participant/.test(t);
  }

  // The library's own reason when nothing answers at the signal address at all (nothing listening, no
  // such host), as against a server that answered and refused.
  function noServer(e) {
    var L = lk();
    var reasons = L && L.ConnectionErrorReason;
    return !!(reasons && e && typeof e === "object" && e.reason === reasons.ServerUnreachable);
  }

  function hostOf(url) {
    try {
      return new URL(url).host || String(url);
    } catch (e) {
      return String(url);
    }
  }

  // Thrown by connect when the call already failed with its own message.
  function Failed(msg) {
    this.message = msg;
    this.failed = true;
  }

  async function connect(join) {
    var L = lk();
    note("connect", String(join.call.id).slice(0, 8), join.url);
    ensureScreen();
    hideIncoming();
    var provider = makeProvider();
    var worker = new Worker("vendor/livekit/livekit-client.e2ee.worker.js");
    worker.addEventListener("error", function (ev) {
      note("e2ee worker error", ev.message || "error");
    });
    debug("worker");
    var room = new L.Room(roomOptions(provider, worker));
    debug("room");
    var c = {
      info: merge({}, join.call), pid: join.pid, room: room, provider: provider, worker: worker, verify: null,
      sendIndex: 0, video: !!join.call.video, facing: "user", speaker: !!join.call.video, mic: true,
      ended: false, startedAt: Date.now(), share: null, shareStarting: false, rec: null, tick: null,
      keyTimer: null, encErrors: 0, lkState: "", noMic: false, vcamOffer: false,
    };
    cur = c;
    showScreen(c);
    // The call as it is now: a change that came while the join was on its way (the answer to a ring,
    // the end) reached no call here.
    if (CALL_WINDOW)
      cmd("calls").then(function (list) {
        var now = (Array.isArray(list) ? list : []).find(function (i) { return i && i.id === c.info.id; });
        if (now && cur === c) onCall(now);
      }, noop);
    c.tick = setInterval(function () {
      renderDuration();
      syncTiles();
    }, 1000);
    renderDuration();

    forceDecryption(room);
    debug("decryption forced");
    await applyKeys(c, join.keys);
    debug("keys applied");
    await room.setE2EEEnabled(true);
    debug("e2ee enabled");
    await applyKeys(c, join.keys);
    wireRoom(c);
    tile("self", "You", true);
    c.keyTimer = setInterval(refreshKeys, 1000);

    try {
      await room.connect(join.url, join.token, { autoSubscribe: false });
    } catch (e) {
      var m = msgOf(e);
      if (fullRoom(e)) throw new Failed("This call is full (limit " + (join.limit || FULL_LIMIT) + " people).");
      throw new Failed("Could not connect: " + (noServer(e) ? "no conferencing server answers at " + hostOf(join.url) : m));
    }
    if (cur !== c) return;
    note("connected", room.state);
    await room.setE2EEEnabled(true);
    if (!room.localParticipant.isE2EEEnabled) throw new Failed(NO_E2EE);
    forceDecryption(room);
    await refreshKeys();
    if (cur !== c) return;

    try {
      await room.localParticipant.setMicrophoneEnabled(true);
    } catch (e) {
      if (!noDevice(e)) throw new Failed("WEXA may not use your microphone. Allow it in your system settings and call again. (" + msgOf(e) + ")");
      c.noMic = true;
      c.mic = false;
      var mic = $("call-mic");
      mic.textContent = "No mic";
      mic.classList.add("off");
      mic.disabled = true;
    }
    if (c.video) {
      try {
        await room.localParticipant.setCameraEnabled(true, cameraRequest(profile(), c.facing));
      } catch (e) {
        c.video = false;
        labelCam(c);
        offerVcam();
      }
    }
    cmd("call_audio_session", { active: true, video: c.video, speaker: c.speaker, call: c.info.id }).catch(function (e) {
      console.error("audio session", e);
    });
    if (c.info.state === "active" && !c.info.connected_at) c.info.connected_at = Date.now();
    syncTiles();
    renderDuration();
  }

  function showScreen(c) {
    var s = ensureScreen();
    $("call-title").textContent = title(c.info);
    $("call-grid").replaceChildren();
    var mic = $("call-mic");
    mic.textContent = "Mute";
    mic.disabled = false;
    mic.classList.remove("off");
    labelCam(c);
    $("call-q").textContent = profileLabel(profile());
    $("call-spk").textContent = c.info.video ? "Speaker" : "Earpiece";
    $("call-spk").classList.toggle("hidden", !ANDROID);
    $("call-flip").classList.toggle("hidden", !ANDROID);
    $("call-safe").textContent = "🔒 encrypted";
    $("call-quality").textContent = "";
    var share = $("call-share");
    var canShare = !!(navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === "function");
    share.classList.toggle("blocked", !canShare);
    share.title = canShare ? "" : NO_SHARE;
    share.textContent = "Share screen";
    $("call-status").textContent = "Connecting…";
    s.classList.remove("hidden");
  }

  function labelCam(c) {
    var cam = $("call-cam");
    cam.textContent = c.video ? "Camera" : "Camera off";
    cam.classList.toggle("off", !c.video);
  }

  function wireRoom(c) {
    var L = lk();
    var E = L.RoomEvent;
    var room = c.room;
    room.on(E.EncryptionError, function (e) {
      c.encErrors++;
      note("call encryption error:", e);
    });
    room.on(E.ConnectionStateChanged, function (s) {
      c.lkState = s;
      note("lk", s);
    });
    room.on(E.Disconnected, function (reason) {
      note("lk-disconnected", reason);
      if (cur !== c || c.ended) return;
      leave(reason === L.DisconnectReason.ROOM_DELETED ? "The call ended." : "Disconnected.");
    });
    room.on(E.MediaDevicesError, function (e) {
      note("media devices:", e);
    });
    room.on(E.TrackSubscribed, function (track, pub, p) {
      if (cur !== c) return;
      if (nameFor(c.info, p.identity) === null) {
        refreshKeys();
        return;
      }
      syncTiles();
    });
    room.on(E.TrackUnsubscribed, function (track) {
      if (track && track.detach) track.detach();
      syncTiles();
    });
    room.on(E.TrackMuted, function () {
      syncTiles();
    });
    room.on(E.TrackUnmuted, function () {
      syncTiles();
    });
    room.on(E.TrackPublished, function () {
      syncTiles();
    });
    room.on(E.ParticipantConnected, function () {
      syncTiles();
      refreshKeys();
    });
    room.on(E.ParticipantDisconnected, function (p) {
      dropTile(p.identity);
      dropTile(p.identity + ":screen");
      syncTiles();
    });
    room.on(E.LocalTrackPublished, function (pub) {
      if (pub && pub.track && pub.track.kind === "video" && pub.source !== L.Track.Source.ScreenShare) {
        var own = tile("self", "You", true);
        showTrack(own, pub.track, true);
        own.classList.toggle("mirror", c.facing !== "environment");
      }
    });
    room.on(E.LocalTrackUnpublished, function (pub) {
      if (pub && pub.source === L.Track.Source.ScreenShare && c.share) {
        c.share = null;
        drawShare(c);
      }
    });
    room.on(E.ConnectionQualityChanged, function (q, p) {
      if (!p || !p.isLocal) return;
      var label = { excellent: "signal good", good: "signal good", poor: "signal poor", lost: "signal lost" }[q] || "";
      var e = $("call-quality");
      e.textContent = label;
      e.classList.toggle("poor", q === "poor" || q === "lost");
    });
    room.on(E.Reconnecting, function () {
      $("call-status").textContent = "Reconnecting…";
    });
    room.on(E.Reconnected, function () {
      refreshKeys();
      renderDuration();
    });
  }

  // ---- Controls --------------------------------------------------------------------------------

  async function toggleMic() {
    var c = cur;
    if (!c || c.noMic || !c.room) return;
    try {
      await c.room.localParticipant.setMicrophoneEnabled(!c.mic);
      c.mic = !c.mic;
    } catch (e) {
      warn("mic", e);
    }
    var b = $("call-mic");
    b.textContent = c.mic ? "Mute" : "Unmute";
    b.classList.toggle("off", !c.mic);
  }

  async function toggleCam() {
    var c = cur;
    if (!c || !c.room) return;
    var want = !c.video;
    try {
      await c.room.localParticipant.setCameraEnabled(want, cameraRequest(profile(), c.facing));
      c.video = want;
      if (!want) hideVideo(tile("self", "You", true));
    } catch (e) {
      warn("camera", e);
      if (want) offerVcam();
    }
    labelCam(c);
    cmd("call_audio_session", { active: true, video: c.video, speaker: c.speaker, call: c.info.id }).catch(function (e) {
      console.error("audio session", e);
    });
  }

  async function cycleQuality() {
    var p = nextProfile();
    $("call-q").textContent = profileLabel(p);
    var c = cur;
    if (!c || !c.room || !c.video) return;
    var L = lk();
    var pub = c.room.localParticipant.getTrackPublication(L.Track.Source.Camera);
    if (pub && pub.track) {
      try {
        await pub.track.restartTrack(cameraRequest(p, c.facing));
      } catch (e) {
        warn("quality", e);
      }
    }
  }

  function flipCamera() {
    if (!cur) return;
    cur.facing = cur.facing === "user" ? "environment" : "user";
  }

  function toggleSpeaker() {
    var c = cur;
    if (!c) return;
    c.speaker = !c.speaker;
    $("call-spk").textContent = c.speaker ? "Speaker" : "Earpiece";
    cmd("call_audio_session", { active: true, video: c.video, speaker: c.speaker, call: c.info.id }).catch(noop);
  }

  async function offerVcam() {
    var c = cur;
    try {
      var v = await cmd("calls_vcam");
      if (c && v && v.supported === true && !v.on && Array.isArray(v.sources) && v.sources.length) c.vcamOffer = true;
    } catch (e) {
      warn("vcam", e);
    }
  }

  function drawShare(c) {
    var b = $("call-share");
    if (!b) return;
    b.textContent = c && c.share ? "Stop sharing" : "Share screen";
    b.classList.toggle("off", !!(c && c.share));
    $("call-sharebar").classList.toggle("hidden", !(c && c.share));
  }

  async function toggleShare() {
    var c = cur;
    if (!c || !c.room) return;
    if (c.share) return stopShare();
    if (!navigator.mediaDevices || typeof navigator.mediaDevices.getDisplayMedia !== "function") {
      alert(NO_SHARE);
      return;
    }
    if (c.shareStarting) return;
    c.shareStarting = true;
    try {
      var pub = await c.room.localParticipant.setScreenShareEnabled(true, {
        audio: false, contentHint: "detail", resolution: { width: 1920, height: 1080, frameRate: 15 },
      });
      c.shareStarting = false;
      if (!pub) return;
      // The call changed while the picker was open: the share goes at once.
      if (cur !== c || c.ended) {
        c.room.localParticipant.setScreenShareEnabled(false).catch(noop);
        return;
      }
      c.share = { kind: "display" };
      drawShare(c);
    } catch (e) {
      c.shareStarting = false;
      if (e && e.name === "NotAllowedError") return;
      alert("Could not share the screen: " + msgOf(e));
    }
  }

  async function stopShare() {
    var c = cur;
    if (!c || !c.share) return;
    c.share = null;
    drawShare(c);
    try {
      await c.room.localParticipant.setScreenShareEnabled(false);
    } catch (e) {
      warn("share", e);
    }
  }

  // ---- Leaving ---------------------------------------------------------------------------------

  function hangup() {
    return leave("hung up");
  }

  async function leave(message) {
    var c = cur;
    if (!c || c.ended) return;
    c.ended = true;
    clearInterval(c.tick);
    clearInterval(c.keyTimer);
    await feature("stopRec", c);
    if (c.share) {
      c.share = null;
      try {
        await c.room.localParticipant.setScreenShareEnabled(false);
      } catch (e) {
        warn("share", e);
      }
    }
    try {
      await cmd("call_hangup", { call: c.info.id });
    } catch (e) {
      warn("hangup", e);
    }
    try {
      if (c.room) await c.room.disconnect();
    } catch (e) {
      warn("disconnect", e);
    }
    try {
      if (c.worker) c.worker.terminate();
    } catch (e) {
      warn("worker", e);
    }
    cmd("call_audio_session", { active: false, video: false, speaker: false }).catch(function (e) {
      console.error("audio session", e);
    });
    var s = $("call-screen");
    if (s) s.classList.add("hidden");
    if ($("call-grid")) $("call-grid").replaceChildren();
    ["dlg-call-verify", "dlg-call-rec"].forEach(function (id) {
      var d = /** @type {HTMLDialogElement | null} */ ($(id));
      if (d && d.open) d.close();
    });
    if ($("call-sharebar")) $("call-sharebar").classList.add("hidden");
    if (cur === c) cur = null;
    if (message) console.log("call:", message);
    if (c.rec && c.rec.saved) await c.rec.saved;
    if (c.recSaving) {
      try {
        await c.recSaving;
      } catch (e) {
        warn("recording", e);
      }
    }
    if (CALL_WINDOW) {
      setTimeout(function () {
        window.close();
      }, 300);
    } else {
      if (window.current && typeof window.renderChat === "function") window.renderChat(false);
      if (typeof window.refreshList === "function") window.refreshList();
    }
  }

  async function alertAndLeave(message) {
    var had = !!cur;
    lastError = message;
    note("call ended:", message);
    cmd("call_report_stats", { stats: [], state: { lastError: lastError, recent: recent.slice() } }).catch(noop);
    // A call window closes as it leaves: the main window says why, unless it cannot be told.
    var told = had && !!CALL_WINDOW &&
      (await cmd("call_window_alert", { message: message }).then(function () { return true; }, function () { return false; }));
    await leave();
    if (!had || told) return;
    // The call window has nothing else to show: the end stays on it behind the alert.
    if (CALL_WINDOW) document.body.replaceChildren(mk("p", "call-window-err", message));
    // An alert blocks the page before it is drawn again: the screen would still show the call.
    await new Promise(function (r) {
      requestAnimationFrame(function () { setTimeout(r, 0); });
      setTimeout(r, 100);
    });
    alert(message);
  }

  async function carry(join) {
    try {
      await connect(join);
    } catch (e) {
      await alertAndLeave(e && e.failed ? e.message : "The call failed: " + msgOf(e));
    }
  }

  // ---- Ringing and entry points ----------------------------------------------------------------

  function currentConv() {
    return window.current || null;
  }

  async function startCall(video) {
    if (!supported.ok) await refreshEngine();
    var m = mode();
    if (m === "none") {
      alert(NEED + supported.why + ". Install a browser WEXA can run calls in, then try again (no need to restart WEXA):\n\n" +
            installText() + "\n\n" + KEEPS);
      return;
    }
    var conv = currentConv();
    if (cur || external || !conv) return;
    if (m === "window") {
      try {
        showExternal(await cmd("call_start_window", { conversation: conv, video: !!video }));
      } catch (e) {
        alert("Could not start the call: " + msgOf(e));
      }
      return;
    }
    var join;
    try {
      join = await cmd("call_start", { conversation: conv, video: !!video });
    } catch (e) {
      alert("Could not start the call: " + msgOf(e));
      return;
    }
    await carry(join);
  }

  async function accept(id) {
    debug("accept " + String(id).slice(0, 8) + " mode " + mode());
    if (!supported.ok) await refreshEngine();
    var m = mode();
    if (m === "none") return;
    hideIncoming();
    if (ringing && ringing.id === id) ringing = null;
    if (m === "window") {
      try {
        showExternal(await cmd("call_accept_window", { call: id }));
      } catch (e) {
        alert("Could not answer: " + msgOf(e));
      }
      return;
    }
    var join;
    try {
      join = await cmd("call_accept", { call: id });
    } catch (e) {
      alert("Could not answer: " + msgOf(e));
      return;
    }
    await carry(join);
  }

  function decline(id) {
    hideIncoming();
    ringing = null;
    cmd("call_decline", { call: id }).catch(noop);
  }

  function playTone() {
    try {
      if (!audioCtx) {
        var Ctx = window.AudioContext || window.webkitAudioContext;
        if (!Ctx) return;
        audioCtx = new Ctx();
      }
      if (audioCtx.resume) audioCtx.resume().catch(noop);
      var osc = audioCtx.createOscillator();
      var gain = audioCtx.createGain();
      osc.frequency.value = 480;
      gain.gain.value = 0.05;
      osc.connect(gain);
      gain.connect(audioCtx.destination);
      osc.start();
      osc.stop(audioCtx.currentTime + 1.2);
    } catch (e) {
      warn("tone", e);
    }
  }

  function stopTone() {
    if (tone) clearInterval(tone);
    tone = null;
  }

  function hideIncoming() {
    stopTone();
    var o = $("call-incoming");
    if (o) o.remove();
  }

  function showIncoming(info) {
    hideIncoming();
    var m = mode();
    var o = mk("div", "call-incoming");
    o.id = "call-incoming";
    var kind = (info.video ? "Video" : "Voice") + (info.group ? " group call" : " call");
    var box = mk("div", "call-inc-box");
    box.append(mk("div", "call-inc-kind", kind), mk("div", "call-inc-title", title(info)));
    if (m === "window") box.append(mk("p", "call-inc-note", "The call opens in its own window."));
    if (m === "none")
      box.append(mk("p", "call-inc-note", "This call can't be answered here: " + supported.why +
        ", and no browser engine that can carry calls is installed. Install one (see This device ≡ → Calls), or pick it up on another of your devices."));
    var row = mk("div", "row");
    var no = button("inc-no", "Decline", "danger");
    no.addEventListener("click", function () {
      decline(info.id);
    });
    var yes = button("inc-yes", "Answer", "primary");
    yes.disabled = m === "none";
    yes.addEventListener("click", function () {
      accept(info.id);
    });
    row.append(no, yes);
    box.append(row);
    o.append(box);
    document.body.append(o);
    if (m !== "none") {
      playTone();
      tone = setInterval(playTone, 3000);
    }
  }

  function onCall(info) {
    if (!info || typeof info !== "object" || !info.id) return;
    if (CALL_WINDOW && info.id !== CALL_WINDOW) return;
    if (external && info.id === external.id) {
      if (info.state === "ended") {
        external = null;
        var b = $("call-external");
        if (b) b.remove();
        if (typeof window.refreshList === "function") window.refreshList();
      } else {
        merge(external, info);
        drawExternal();
      }
      return;
    }
    if (cur && info.id === cur.info.id) {
      merge(cur.info, info);
      if (info.state === "ended") {
        leave("ended");
        return;
      }
      syncTiles();
      refreshKeys();
      renderDuration();
      return;
    }
    // The call window carries its one call and shows no rings.
    if (CALL_WINDOW) return;
    if (info.state === "ringing") {
      if ((ringing && ringing.id === info.id) || cur) return;
      ringing = info;
      ensureScreen();
      showIncoming(info);
      startRingTick();
      return;
    }
    if (info.state === "ended" && ringing && ringing.id === info.id) {
      ringing = null;
      hideIncoming();
    }
  }

  function onBatch(batch) {
    (Array.isArray(batch) ? batch : []).forEach(function (e) {
      if (!e || typeof e !== "object") return;
      if (e.kind === "call") onCall(e.call);
      else if (e.kind === "members" && cur && e.conversation === cur.info.conversation) refreshKeys();
    });
  }

  function startRingTick() {
    if (CALL_WINDOW || ringTick) return;
    ringTick = setInterval(function () {
      if (!ringing && !cur) {
        clearInterval(ringTick);
        ringTick = null;
        return;
      }
      cmd("calls_tick").then(onBatch, noop);
    }, 1500);
  }

  async function resumeRinging() {
    for (var i = 0; i < 20; i++) {
      try {
        var pending = await cmd("call_take_pending");
        var list = await cmd("calls");
        (Array.isArray(list) ? list : []).forEach(function (info) {
          if (info && info.state === "ringing") onCall(info);
        });
        if (typeof pending === "string" && pending) await accept(pending);
        return;
      } catch (e) {
        await new Promise(function (r) {
          setTimeout(r, 500);
        });
      }
    }
  }

  function drawExternal() {
    var b = $("call-external");
    if (!b || !external) return;
    $("call-external-t").textContent = (external.video ? "Video call" : "Call") + " with " + title(external) +
      " is open in its own window · end-to-end encrypted";
  }

  function showExternal(info) {
    if (!info || !info.id) return;
    external = info;
    var b = $("call-external");
    if (!b) {
      b = mk("div", "banner call-external");
      b.id = "call-external";
      var t = mk("span", "call-external-t");
      t.id = "call-external-t";
      var hang = button("call-external-hang", "Hang up", "ghost danger");
      hang.addEventListener("click", function () {
        // The main window's hang-up answers its events instead of sending them: they end the banner,
        // and the chat takes the call's line as if they had come as a batch.
        if (!external) return;
        var id = external.id;
        cmd("call_hangup", { call: id }).then(function (events) {
          onBatch(events);
          if (typeof window.onEvents === "function") window.onEvents({ payload: events });
        }, function () {
          // A hang-up whose save failed has still ended the call: the book tells.
          cmd("calls").then(function (list) {
            (Array.isArray(list) ? list : []).forEach(function (info) {
              if (info && info.id === id) onCall(info);
            });
          }, noop);
        });
      });
      b.append(t, hang);
      // Under the chat's header, where the page's other banners sit.
      var head = $("chat-head");
      if (head) head.after(b);
      else document.body.prepend(b);
    }
    drawExternal();
  }

  function headerButtons() {
    if ($("btn-call-voice") || !$("chat-info")) return;
    var ns = "http://www.w3.org/2000/svg";
    function glyph(paths) {
      var svg = document.createElementNS(ns, "svg");
      svg.setAttribute("class", "call-glyph");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("aria-hidden", "true");
      paths.forEach(function (d) {
        var p = document.createElementNS(ns, "path");
        p.setAttribute("d", d);
        svg.append(p);
      });
      return svg;
    }
    /** @type {[string, string, string[], boolean][]} */ ([["btn-call-voice", "Voice call", ["M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2"], false],
     ["btn-call-video", "Video call", ["M15 10l5-3v10l-5-3z", "M3 7h12v10H3z"], true]]).forEach(function (d) {
      var b = button(d[0], null, "icon ghost call-btn");
      b.title = d[1];
      b.setAttribute("aria-label", d[1]);
      b.append(glyph(d[2]));
      b.addEventListener("click", function () {
        startCall(d[3]);
      });
      $("chat-info").before(b);
    });
  }

  async function drawDeviceRow() {
    var dlg = $("dlg-me");
    if (!dlg) return;
    var sect = $("me-calls-sect");
    if (!sect) {
      sect = mk("div", "sect");
      sect.id = "me-calls-sect";
      var p = mk("p", "small");
      p.id = "me-calls";
      var pre = mk("pre", "mono small call-install hidden");
      pre.id = "me-calls-install";
      var check = button("me-calls-check", "Check again", "ghost hidden");
      check.addEventListener("click", drawDeviceRow);
      sect.append(mk("div", "sect-h", "Calls"), p, pre, check);
      var all = dlg.querySelectorAll(".sect");
      if (all.length) all[all.length - 1].after(sect);
      else dlg.append(sect);
    }
    supported = checkSupport();
    if (!supported.ok) await refreshEngine();
    var m = mode();
    var text = $("me-calls");
    text.classList.toggle("warn", m === "none");
    if (m === "inline") {
      text.textContent = "Voice and video calls work on this device, end to end encrypted.";
    } else if (m === "window") {
      var name = engine.browser ? String(engine.browser).split("/").pop() : "";
      text.textContent = "Calls open in their own window (" + (name || "browser") + "), because " + supported.why +
        ". End to end encrypted as everywhere.";
    } else {
      text.textContent = NEED + supported.why + ". Install a browser WEXA can run calls in, then press Check again (no restart needed):";
    }
    $("me-calls-install").textContent = m === "none" ? installText() : "";
    $("me-calls-install").classList.toggle("hidden", m !== "none");
    $("me-calls-check").classList.toggle("hidden", m !== "none");
    cmd("calls_vcam").catch(noop);
  }

  // ---- Statistics ------------------------------------------------------------------------------

  function pageState() {
    var c = cur;
    if (!c) return { lastError: lastError, recent: recent.slice() };
    return {
      call: c.info.id, state: c.info.state, pid: c.pid, participants: c.info.participants, verify: c.verify,
      sendIndex: c.sendIndex, connection: c.lkState, encErrors: c.encErrors,
      keyed: c.provider && typeof c.provider.keyed === "function" ? c.provider.keyed() : [],
      e2ee: !!(c.room && c.room.localParticipant && c.room.localParticipant.isE2EEEnabled),
      tiles: $("call-grid") ? $("call-grid").children.length : 0, sharing: !!c.share,
      recording: c.info.recording || [], recInd: $("call-rec-ind") ? $("call-rec-ind").textContent : "",
      rec: c.rec ? { mime: c.rec.mime, bytes: c.rec.bytes, error: c.rec.error } : null, recBlocked: recBlocked(c),
      lastError: lastError, recent: recent.slice(),
    };
  }

  async function collectStats(c) {
    var rows = [];
    var tracks = [];
    c.room.localParticipant.trackPublications.forEach(function (pub) {
      if (pub.track) tracks.push([pub.track, c.pid]);
    });
    c.room.remoteParticipants.forEach(function (p) {
      p.trackPublications.forEach(function (pub) {
        if (pub.track) tracks.push([pub.track, p.identity]);
      });
    });
    for (var i = 0; i < tracks.length; i++) {
      var t = tracks[i][0];
      if (typeof t.getRTCStatsReport !== "function") continue;
      var report = await t.getRTCStatsReport();
      if (!report) continue;
      report.forEach(function (s) {
        if (s.type !== "inbound-rtp" && s.type !== "outbound-rtp") return;
        rows.push({
          type: s.type, kind: s.kind, pid: tracks[i][1], framesDecoded: s.framesDecoded, framesEncoded: s.framesEncoded,
          packetsReceived: s.packetsReceived, packetsSent: s.packetsSent, bytesReceived: s.bytesReceived,
          totalSamplesReceived: s.totalSamplesReceived, concealedSamples: s.concealedSamples,
          totalAudioEnergy: s.totalAudioEnergy,
        });
      });
    }
    return rows;
  }

  function statsTick() {
    var c = cur;
    if (!c) {
      if (lastError) cmd("call_report_stats", { stats: [], state: { lastError: lastError, recent: recent.slice() } }).catch(noop);
      return;
    }
    if (!c.room) return;
    collectStats(c).then(function (rows) {
      lastStats = rows;
      cmd("call_report_stats", { stats: rows, state: pageState() }).catch(noop);
    }, function (e) {
      var s = pageState();
      s.error = msgOf(e);
      cmd("call_report_stats", { stats: [], state: s }).catch(noop);
    });
  }

  // ---- Start-up --------------------------------------------------------------------------------

  // Closing or reloading the window sends nothing: the application sees the page's event poll go and
  // ends the call unless a reloaded page polls again at once.
  async function startWindow() {
    var join;
    try {
      join = await cmd("call_window_join", { call: CALL_WINDOW });
    } catch (e) {
      document.body.replaceChildren(mk("p", "call-window-err", "This call window could not connect: " + msgOf(e)));
      return;
    }
    document.title = "WEXA · " + (join && join.call && join.call.title ? join.call.title : "call");
    await carry(join);
  }

  function listen(name, fn) {
    var api = window.__WEXA__;
    if (api && api.event) api.event.listen(name, fn);
  }

  function start() {
    supported = checkSupport();
    cmd("call_report_support", { ok: supported.ok, why: supported.ok ? "" : supported.why, agent: UA }).catch(noop);
    listen("wexa://events", function (ev) {
      onBatch(ev && ev.payload);
    });
    listen("wexa://screen-share", function (ev) {
      if (ev && ev.payload && ev.payload.state === "stopped") stopShare();
    });
    listen("wexa://rec-left", function (ev) {
      var p = ev && ev.payload;
      if (CALL_WINDOW || !p || typeof p !== "object" || typeof p.token !== "string") return;
      var named = p.call && typeof p.call === "object" ? title(p.call) : "";
      feature("keepOffer", p.token, named);
      feature("offerLeftRec", p.token, named);
    });
    listen("wexa://resume-ring", function () {
      if (!CALL_WINDOW) resumeRinging();
    });
    listen("wexa://call-answer", function (ev) {
      if (ev && typeof ev.payload === "string") accept(ev.payload);
    });
    listen("wexa://call-decline", function (ev) {
      if (ev && typeof ev.payload === "string") decline(ev.payload);
    });
    listen("wexa://e2e-call", function (ev) {
      if (!cur) return;
      var what = ev && ev.payload;
      if (what === "rec-start" || what === "rec-stop") feature("toggleRec", cur);
      else if (what === "share-start" && !cur.share) toggleShare();
      else if (what === "share-stop") stopShare();
    });
    setInterval(statsTick, 2000);
    if (CALL_WINDOW) {
      startWindow();
      return;
    }
    headerButtons();
    var me = $("btn-me");
    if (me) me.addEventListener("click", drawDeviceRow);
    refreshEngine().then(drawDeviceRow);
    resumeRinging();
  }

  window.__wexaCalls = Object.freeze({
    support: function () {
      return { ok: supported.ok, why: supported.why };
    },
    setVideoProfile: function (p) {
      setProfile(p && typeof p === "object" ? p : {});
    },
    lkRoom: function () {
      return cur ? cur.room : null;
    },
    roomName: function () {
      return cur && cur.room ? cur.room.name : null;
    },
    lastError: function () {
      return lastError;
    },
    recent: function () {
      return recent.slice();
    },
    state: pageState,
    lastRecSaved: function () {
      return cur && cur.rec ? cur.rec.lastSaved || null : null;
    },
    ringing: function () {
      return ringing;
    },
    stats: function () {
      return lastStats;
    },
  });

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();

// ---- Recording ------------------------------------------------------------------------------

// Recording a call on this device from what the call screen already shows and plays: the Record
// button and its consent dialog, mixing and drawing, chunk uploads one at a time, stopping, finishing
// and saving, and the indicator of who records. The calls page calls toggleRec, renderRec and stopRec.

var REC_FPS = 15;
var REC_W = 1280;
var REC_H = 720;
var REC_SLICE_MS = 1000;
var REC_STOP_WAIT_MS = 3000;
var REC_NOTE_MS = 12000;
var REC_NAME_MAX = 120;
var REC_VIDEO_TYPES = ["video/webm;codecs=vp9,opus", "video/webm;codecs=vp8,opus", "video/webm",
                       "video/mp4;codecs=avc1,mp4a.40.2", "video/mp4"];
var REC_AUDIO_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/ogg;codecs=opus"];
var lastRecSaved = null;
var recNoteTimer = null;

function recCall(name, args, opts) {
  var api = window.__WEXA__;
  if (!api) return Promise.reject(new Error("The window shell's API is missing."));
  return api.core.invoke(name, args === undefined ? {} : args, opts);
}

function recMsg(e) {
  var t = e && typeof e === "object" && "message" in e ? e.message : String(e);
  return t.indexOf("Error: ") === 0 ? t.slice(7) : t;
}

function recSupport() {
  if (typeof window.MediaRecorder !== "function") return "This system's web engine can't record (no MediaRecorder).";
  var Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx || typeof Ctx.prototype.createMediaStreamDestination !== "function")
    return "This system's web engine can't mix the call's audio for a recording.";
  return null;
}

function recSupported(type) {
  try {
    return !!window.MediaRecorder.isTypeSupported(type);
  } catch (e) {
    return false;
  }
}

// The type to record in, or null; video when asked for and the engine can.
function recMime(video) {
  var pick = function (list) {
    for (var i = 0; i < list.length; i++) if (recSupported(list[i])) return list[i];
    return null;
  };
  return (video && pick(REC_VIDEO_TYPES)) || pick(REC_AUDIO_TYPES);
}

function recMyDevice(c) {
  var me = (c.info.participants || []).filter(function (p) { return p.pid === c.pid; })[0];
  return me ? me.device : null;
}

function recUnnotified(c) {
  var mine = recMyDevice(c);
  return (c.info.participants || []).filter(function (p) { return p.device !== mine && !p.rec_notice; });
}

function recBlocked(c) {
  var why = recSupport();
  if (why) return why;
  if (c.info.state !== "active") return "Recording can start once someone has joined.";
  var names = [];
  recUnnotified(c).forEach(function (p) {
    var n = p.account || p.device;
    if (names.indexOf(n) < 0) names.push(n);
  });
  if (names.length === 1)
    return names[0] + "'s WEXA app is too old to show a recording notice, so this call can't be recorded.";
  if (names.length > 1)
    return names.join(", ") + "'s WEXA apps are too old to show a recording notice, so this call can't be recorded.";
  return null;
}

function recListsMe(c) {
  var mine = recMyDevice(c);
  return (c.info.recording || []).some(function (r) { return r.device === mine; });
}

function renderRec(c) {
  if (!c) return;
  var mine = recMyDevice(c);
  var short = [], full = [];
  (c.info.recording || []).forEach(function (r) {
    if (r.device === mine) {
      short.push("You");
      full.push("You");
    } else {
      var a = r.account || r.device;
      short.push(a.split("@")[0]);
      full.push(a);
    }
  });
  var ind = document.getElementById("call-rec-ind");
  if (ind) {
    ind.setAttribute("role", "status");
    if (short.length) {
      ind.textContent = "● Recording – " + short.join(", ");
      ind.title = full.join(", ") + (full.length === 1 ? " is recording this call" : " are recording this call");
      ind.classList.remove("hidden");
    } else {
      ind.textContent = "";
      ind.title = "";
      ind.classList.add("hidden");
    }
  }
  var btn = document.getElementById("call-rec");
  if (btn) {
    var on = !!c.rec;
    btn.textContent = on ? "Stop recording" : "Record";
    btn.classList.toggle("rec-on", on);
    var blocked = on ? null : recBlocked(c);
    btn.classList.toggle("blocked", !!blocked);
    btn.title = blocked || "";
  }
  // The native side withdrew this device's recording for someone who can't see the notice.
  if (c.rec && !c.rec.stopping && c.info.state !== "ended" && !recListsMe(c)) {
    var un = recUnnotified(c);
    if (un.length) {
      var who = un.map(function (p) { return p.account; }).filter(Boolean).join(", ") || "someone";
      stopRec(c, "Recording stopped: " + who + " joined with a WEXA app that can't show a recording notice.");
    }
  }
}

function recDialog() {
  var d = document.getElementById("dlg-call-rec");
  if (d) return d;
  d = document.createElement("dialog");
  d.id = "dlg-call-rec";
  d.className = "call-rec-dialog";
  var form = document.createElement("form");
  form.method = "dialog";
  var h = document.createElement("h3");
  h.textContent = "Record this call?";
  var p = document.createElement("p");
  p.textContent = "Everyone in this call will see that you are recording.";
  var small = document.createElement("p");
  small.className = "small dim";
  small.textContent = "The recording is made on this device only, from the call as you hear and see it, and saved " +
    "where you choose. WEXA's servers never get it.";
  var row = document.createElement("div");
  row.className = "row";
  var no = document.createElement("button");
  no.id = "call-rec-no";
  no.value = "no";
  no.className = "ghost";
  no.textContent = "Cancel";
  var go = document.createElement("button");
  go.id = "call-rec-go";
  go.value = "go";
  go.textContent = "Start recording";
  row.append(no, go);
  form.append(h, p, small, row);
  d.append(form);
  document.body.append(d);
  return d;
}

function recAskConsent() {
  var d = recDialog();
  d.returnValue = "";
  return new Promise(function (resolve) {
    d.addEventListener("close", function () { resolve(d.returnValue); }, { once: true });
    if (typeof d.showModal === "function") d.showModal();
    else d.setAttribute("open", "");
  });
}

async function toggleRec(c) {
  if (!c) return;
  if (c.rec) return stopRec(c, null);
  var blocked = recBlocked(c);
  if (blocked) {
    window.alert(blocked);
    return;
  }
  var answer = await recAskConsent();
  if (answer !== "go" || c.ended || c.rec) return;
  try {
    await startRec(c);
  } catch (e) {
    console.warn("recording:", e);
    window.alert("Could not start recording: " + recMsg(e));
  }
}

function recWantsVideo(c) {
  if (c.info.video) return true;
  var grid = document.getElementById("call-grid");
  return !!(grid && grid.querySelector("video"));
}

async function startRec(c) {
  var mime = recMime(recWantsVideo(c));
  if (!mime) throw new Error("this system's web engine can't record in any format WEXA stores");
  var video = mime.indexOf("video/") === 0;
  var started = await recCall("call_rec_start", { call: c.info.id, mime: mime });
  if (c.ended || c.rec) {
    recCall("call_rec_cancel", { token: started.token }).catch(function () {});
    return;
  }
  (started.events || []).forEach(function (e) {
    if (e && e.kind === "call" && e.call && e.call.id === c.info.id)
      Object.keys(e.call).forEach(function (k) { c.info[k] = e.call[k]; });
  });
  var Ctx = window.AudioContext || window.webkitAudioContext;
  var actx = new Ctx();
  if (actx.resume) actx.resume().catch(function () {});
  var r = { token: started.token, mime: started.mime, actx: actx, dest: actx.createMediaStreamDestination(),
            sources: new Map(), chain: Promise.resolve(), bytes: 0, error: null, stopping: false,
            startedAt: Date.now(), canvas: null, g: null, timer: null, mr: null, stopped: null, saved: null,
            lastSaved: null };
  // Some engines' mixes yield no data, video included, until a source joins; a call where nobody
  // has a microphone would record nothing. A silent source is always there.
  if (typeof actx.createConstantSource === "function") {
    var hush = actx.createConstantSource();
    hush.offset.value = 0;
    hush.connect(r.dest);
    hush.start();
  }
  var tracks = r.dest.stream.getAudioTracks().slice();
  if (video) {
    r.canvas = document.createElement("canvas");
    r.canvas.width = REC_W;
    r.canvas.height = REC_H;
    r.g = r.canvas.getContext("2d");
    drawRecFrame(r);
    tracks = tracks.concat(r.canvas.captureStream(REC_FPS).getVideoTracks());
  }
  recSources(r, c);
  r.timer = setInterval(function () {
    if (c.ended) return;
    if (r.g) drawRecFrame(r);
    recSources(r, c);
  }, Math.round(1000 / REC_FPS));
  try {
    var opts = { mimeType: mime, audioBitsPerSecond: 96000 };
    if (video) opts.videoBitsPerSecond = 1500000;
    r.mr = new MediaRecorder(new MediaStream(tracks), opts);
  } catch (e) {
    clearInterval(r.timer);
    actx.close().catch(function () {});
    await recCall("call_rec_cancel", { token: r.token }).catch(function () {});
    throw e;
  }
  r.mr.ondataavailable = function (ev) {
    if (!ev.data || !ev.data.size) return;
    var data = ev.data;
    r.chain = r.chain.then(async function () {
      if (r.error) return;
      try {
        var bytes = await data.arrayBuffer();
        await recCall("call_rec_chunk", bytes, { headers: { "x-rec-token": r.token } });
        r.bytes += bytes.byteLength;
      } catch (e) {
        r.error = recMsg(e);
        if (!c.ended && !r.stopping) stopRec(c, r.error);
      }
    });
  };
  r.stopped = new Promise(function (resolve) { r.mr.addEventListener("stop", resolve, { once: true }); });
  r.mr.start(REC_SLICE_MS);
  c.rec = r;
  recCall("call_debug", { msg: "recording " + mime }).catch(function () {});
  renderRec(c);
}

function recSources(r, c) {
  var wanted = new Map();
  var room = c.room;
  if (room && room.localParticipant) {
    room.localParticipant.audioTrackPublications.forEach(function (pub) {
      if (pub.track && pub.track.mediaStreamTrack) wanted.set(pub.track.mediaStreamTrack.id, pub.track.mediaStreamTrack);
    });
  }
  var shown = {};
  (c.info.participants || []).forEach(function (p) { shown[p.pid] = true; });
  if (room && room.remoteParticipants) {
    room.remoteParticipants.forEach(function (p) {
      if (!shown[p.identity]) return;
      p.audioTrackPublications.forEach(function (pub) {
        if (pub.track && pub.track.mediaStreamTrack) wanted.set(pub.track.mediaStreamTrack.id, pub.track.mediaStreamTrack);
      });
    });
  }
  r.sources.forEach(function (node, id) {
    var t = wanted.get(id);
    if (!t || t.readyState === "ended") {
      try {
        node.disconnect();
      } catch (e) {
        // Gone already.
      }
      r.sources.delete(id);
    }
  });
  wanted.forEach(function (t, id) {
    if (r.sources.has(id) || t.readyState !== "live") return;
    try {
      var node = r.actx.createMediaStreamSource(new MediaStream([t]));
      node.connect(r.dest);
      r.sources.set(id, node);
    } catch (e) {
      console.warn("recording audio:", e);
    }
  });
}

function recLayout(n, x, y, w, h) {
  var cols = Math.ceil(Math.sqrt(n * w / h)), rows = Math.ceil(n / cols);
  var cells = [];
  for (var i = 0; i < n; i++)
    cells.push({ x: x + (i % cols) * (w / cols), y: y + Math.floor(i / cols) * (h / rows), w: w / cols, h: h / rows });
  return cells;
}

function drawRecFrame(r) {
  var g = r.g;
  g.fillStyle = "#000";
  g.fillRect(0, 0, REC_W, REC_H);
  var grid = document.getElementById("call-grid");
  var tiles = grid ? Array.prototype.slice.call(grid.children) : [];
  if (!tiles.length) return;
  var screens = tiles.filter(function (t) { return /:screen$/.test(t.dataset.key || ""); });
  var people = tiles.filter(function (t) { return screens.indexOf(t) < 0; });
  var placed = [];
  if (screens.length) {
    var sw = people.length ? REC_W * 0.78 : REC_W;
    recLayout(screens.length, 0, 0, sw, REC_H).forEach(function (cell, i) { placed.push([screens[i], cell, true]); });
    if (people.length)
      recLayout(people.length, sw, 0, REC_W - sw, REC_H).forEach(function (cell, i) { placed.push([people[i], cell, false]); });
  } else {
    recLayout(people.length, 0, 0, REC_W, REC_H).forEach(function (cell, i) { placed.push([people[i], cell, false]); });
  }
  placed.forEach(function (p) {
    var t = p[0], cell = p[1], fit = p[2];
    var x = cell.x + 1, y = cell.y + 1, w = cell.w - 2, h = cell.h - 2;
    g.fillStyle = "#050606";
    g.fillRect(x, y, w, h);
    var v = t.querySelector("video");
    if (v && v.videoWidth > 0 && v.readyState >= 2) {
      var s = fit ? Math.min(w / v.videoWidth, h / v.videoHeight) : Math.max(w / v.videoWidth, h / v.videoHeight);
      var dw = v.videoWidth * s, dh = v.videoHeight * s;
      g.save();
      g.beginPath();
      g.rect(x, y, w, h);
      g.clip();
      var mirror = t.classList.contains("mine") && !t.classList.contains("rear") && !fit;
      if (mirror) {
        g.translate(x + w / 2, 0);
        g.scale(-1, 1);
        g.translate(-(x + w / 2), 0);
      }
      g.drawImage(v, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
      g.restore();
    } else {
      var av = t.querySelector(".call-avatar");
      g.fillStyle = "#8a8f8f";
      g.font = Math.round(Math.min(w, h) / 4) + "px monospace";
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillText((av && av.textContent) || "?", x + w / 2, y + h / 2);
      g.textAlign = "start";
      g.textBaseline = "alphabetic";
    }
    var label = t.querySelector(".call-name");
    if (label && label.textContent) {
      g.font = "16px monospace";
      g.fillStyle = "rgba(0,0,0,.7)";
      g.fillRect(x + 8, y + h - 28, g.measureText(label.textContent).width + 12, 22);
      g.fillStyle = "#e6e8e8";
      g.fillText(label.textContent, x + 14, y + h - 9);
    }
  });
}

// Returns at once; c.recSaving is the promise of the stop, finish and save, which leaving awaits last.
function stopRec(c, reason) {
  var r = c && c.rec;
  if (!r || r.stopping) return;
  r.stopping = true;
  r.saved = (async function () {
    if (r.mr && r.mr.state !== "inactive") {
      try {
        r.mr.stop();
      } catch (e) {
        // Already stopping.
      }
    }
    await Promise.race([r.stopped, new Promise(function (res) { setTimeout(res, REC_STOP_WAIT_MS); })]);
    await r.chain;
    clearInterval(r.timer);
    r.sources.forEach(function (node) {
      try {
        node.disconnect();
      } catch (e) {
        // Gone already.
      }
    });
    r.sources.clear();
    if (r.actx) r.actx.close().catch(function () {});
    if (c.rec === r) c.rec = null;
    if (!c.ended) renderRec(c);
    var size;
    try {
      size = await recCall("call_rec_finish", { token: r.token });
    } catch (e) {
      recCall("call_rec_cancel", { token: r.token }).catch(function () {});
      recNote("The recording could not be finished: " + recMsg(e));
      return;
    }
    if (!size) {
      recCall("call_rec_cancel", { token: r.token }).catch(function () {});
      recNote(reason || "Nothing was recorded.");
      return;
    }
    await saveRec(r, reason, (c.info && c.info.title) || "");
  })().catch(function (e) {
    console.warn("recording:", e);
  });
  c.recSaving = r.saved;
}

function recName(title, now) {
  var d = now ? new Date(now) : new Date();
  var two = function (n) { return String(n).padStart(2, "0"); };
  var text = "WEXA call " + title + " " + d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) +
    " " + two(d.getHours()) + "-" + two(d.getMinutes()) + "-" + two(d.getSeconds());
  return firstChars(text.replace(/[\\/:*?"<>|]+/g, " "), REC_NAME_MAX);
}

// A recording whose call window went, finished on the native side from what reached it: its save is
// offered here.
async function offerLeftRec(token, title) {
  await saveRec({ token: token }, "The call window closed while recording.", title, true);
  if (typeof window.offerAnswered === "function") window.offerAnswered(token);
}

// `ask`: the question comes before the first save dialog.
async function saveRec(r, reason, title, ask) {
  var lead = reason ? reason + " " : "";
  for (;;) {
    if (ask) {
      if (!(await recAsk(lead + "The recording is not saved yet.", "Save…", "Discard"))) {
        recCall("call_rec_cancel", { token: r.token }).catch(function () {});
        recNote("Recording discarded.");
        return;
      }
      ask = false;
    }
    var saved;
    try {
      saved = await recCall("call_rec_save", { token: r.token, name: recName(title) });
    } catch (e) {
      if (await recAsk("The recording could not be saved: " + recMsg(e), "Try again", "Discard")) continue;
      recCall("call_rec_cancel", { token: r.token }).catch(function () {});
      return;
    }
    if (typeof saved === "string") {
      recNote(lead + saved);
      lastRecSaved = saved;
      r.lastSaved = saved;
      return;
    }
    ask = true;
  }
}

function recStrip(role) {
  var s = document.getElementById("rec-note");
  if (!s) {
    s = document.createElement("div");
    s.id = "rec-note";
    s.className = "rec-note";
    document.body.append(s);
  }
  s.setAttribute("role", role);
  clearTimeout(recNoteTimer);
  recNoteTimer = null;
  s.replaceChildren();
  return s;
}

function recNote(text) {
  var s = recStrip("status");
  var ok = document.createElement("button");
  ok.type = "button";
  ok.className = "ghost small";
  ok.textContent = "OK";
  ok.addEventListener("click", function () { s.remove(); });
  var span = document.createElement("span");
  span.textContent = text;
  s.append(span, ok);
  recNoteTimer = setTimeout(function () { s.remove(); }, REC_NOTE_MS);
}

function recAsk(text, yes, no) {
  var s = recStrip("alertdialog");
  return new Promise(function (resolve) {
    var span = document.createElement("span");
    span.textContent = text;
    var n = document.createElement("button");
    n.type = "button";
    n.id = "rec-note-no";
    n.className = "ghost small";
    n.textContent = no;
    var y = document.createElement("button");
    y.type = "button";
    y.id = "rec-note-yes";
    y.className = "small";
    y.textContent = yes;
    n.addEventListener("click", function () { s.remove(); resolve(false); });
    y.addEventListener("click", function () { s.remove(); resolve(true); });
    s.append(span, n, y);
  });
}
