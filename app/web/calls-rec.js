// Recording a call on this device from what the call screen already shows and plays: the Record
// button and its consent dialog, mixing and drawing, chunk uploads one at a time, stopping, finishing
// and saving, and the indicator of who records. The calls page calls toggleRec, renderRec and stopRec.
"use strict";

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
  return text.replace(/[\\/:*?"<>|]+/g, " ").slice(0, REC_NAME_MAX);
}

async function saveRec(r, reason, title) {
  var lead = reason ? reason + " " : "";
  for (;;) {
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
    if (await recAsk(lead + "The recording is not saved yet.", "Save…", "Discard")) continue;
    recCall("call_rec_cancel", { token: r.token }).catch(function () {});
    recNote("Recording discarded.");
    return;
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
