// Voice and video notes: the composer's record buttons with hold, slide and hands-free gestures, the
// recording bar with its timer and meter, the round preview, review before sending, and the bubbles
// that play notes and audio files. Natively recorded where note_capture answers, else by the web engine.
// Also the GIF tab of the composer's emoji picker with its bubbles: GIFs come only as bytes from the
// native side, previews from gif_media, sent ones as ordinary attachments.
"use strict";

var AUDIO_MIMES = ["audio/webm", "audio/ogg", "audio/mp4", "audio/aac", "audio/mpeg"];
var REC_AUDIO = ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/mp4;codecs=mp4a.40.2", "audio/mp4"];
var REC_VIDEO = ["video/webm;codecs=vp8,opus", "video/webm;codecs=vp9,opus", "video/webm",
                 "video/mp4;codecs=avc1,mp4a.40.2", "video/mp4"];
var NOTE_VOICE_MAX = 1800000;
var NOTE_VIDEO_MAX = 60000;
var WAVE_MAX = 128;
var NOTE_TAP_MS = 350;
var NOTE_CANCEL_PX = 90;
var NOTE_LOCK_PX = 70;
var NOTE_SHORTEST_MS = 400;
var NOTE_WEB_MAX = 30 * 1048576;

var noteCaps = null;
var noteVideoMode = false;
var noteRec = null;
var notePlaying = null; // the voice bubble's audio element that plays now

function fmtDur(ms) {
  var s = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function isAudio(mime) {
  return AUDIO_MIMES.indexOf(String(mime || "").split(";")[0].trim().toLowerCase()) >= 0;
}

// Given an attachment (or a message carrying one).
function noteKind(x) {
  var a = x && x.att ? x.att : x;
  if (!a || typeof a !== "object") return null;
  if (a.note === "voice" || a.note === "video" || a.note === "gif") return a.note;
  return isAudio(a.mime) ? "audio" : null;
}

// Called as (message, conversation, saved) or, by the attachment renderer, as (message, saved).
function noteEl(m, a, b) {
  var saved = arguments.length >= 3 ? !!b : !!a;
  var conv = arguments.length >= 3 ? a : saved ? null : current;
  var kind = noteKind(m);
  if (kind === "gif") return typeof gifEl === "function" ? gifEl(m, conv, saved) : null;
  if (kind === "voice" || kind === "audio") return voiceEl(m, conv, saved);
  if (kind === "video") return videoNoteEl(m, conv, saved);
  return null;
}

// ---- Composer ------------------------------------------------------------------------------

function noteButtons() {
  if ($("note-rec")) return;
  var send = $("send");
  if (!send) return;
  var cam = el("button", "ghost icon", "📹");
  cam.id = "note-cam";
  cam.type = "button";
  var rec = el("button", "ghost icon", "🎤");
  rec.id = "note-rec";
  rec.type = "button";
  send.parentNode.insertBefore(cam, send);
  send.parentNode.insertBefore(rec, send);
  cam.addEventListener("click", function () {
    noteVideoMode = !noteVideoMode;
    updateComposer();
  });
  noteGestures(rec);
}

function updateComposer() {
  noteButtons();
  var box = $("msg");
  var empty = (!box || box.value.trim() === "") && !(typeof staged !== "undefined" && staged);
  show("send", !empty);
  show("note-rec", empty);
  show("note-cam", empty);
  var rec = $("note-rec"), cam = $("note-cam");
  if (!rec) return;
  rec.textContent = noteVideoMode ? "⏺" : "🎤";
  rec.title = noteVideoMode ? "Hold to record a video message (tap for hands-free)"
    : "Hold to record a voice message (tap for hands-free)";
  cam.classList.toggle("on", noteVideoMode);
  cam.title = noteVideoMode ? "Switch to voice messages" : "Switch to video messages";
}

function noteGestures(btn) {
  var press = null;
  btn.addEventListener("contextmenu", function (ev) {
    ev.preventDefault();
  });
  btn.addEventListener("pointerdown", function (ev) {
    if (ev.button !== 0 || noteRec) return;
    ev.preventDefault();
    try {
      btn.setPointerCapture(ev.pointerId);
    } catch (e) {
      // A synthetic pointer has nothing to capture.
    }
    press = { x: ev.clientX, y: ev.clientY, at: Date.now(), id: ev.pointerId };
    noteStart(noteVideoMode, "hold");
  });
  btn.addEventListener("pointermove", function (ev) {
    if (!press || ev.pointerId !== press.id || !noteRec) return;
    var dx = ev.clientX - press.x, dy = ev.clientY - press.y;
    var hint = $("note-hint");
    if (hint) hint.style.transform = "translateX(" + Math.min(0, dx) + "px)";
    if (dx < -NOTE_CANCEL_PX) {
      press = null;
      noteFinish(false);
    } else if (dy < -NOTE_LOCK_PX) {
      press = null;
      noteLock();
    }
  });
  btn.addEventListener("pointerup", function (ev) {
    if (!press || ev.pointerId !== press.id) return;
    var held = Date.now() - press.at;
    press = null;
    if (!noteRec) return;
    if (held <= NOTE_TAP_MS) noteLock();
    else noteFinish(true);
  });
  btn.addEventListener("pointercancel", function () {
    if (!press) return;
    press = null;
    noteFinish(false);
  });
  btn.addEventListener("click", function (ev) {
    // Keyboard activation: a click with no pointer behind it.
    if (ev.detail === 0 && !noteRec && !press) noteStart(noteVideoMode, "locked");
  });
}

// ---- Capability ----------------------------------------------------------------------------

// A start that found no audio source at all, from the native recorder or the web engine, says only that.
var NO_MICROPHONE = "No microphone found.";
function noMicrophone(e) {
  if (e && (e.name === "NotFoundError" || e.name === "OverconstrainedError")) return true;
  return /no microphone found|requested device not found/i.test(errText(e));
}

async function noteCapabilities() {
  if (noteCaps) return noteCaps;
  try {
    var c = await invoke("note_capture");
    noteCaps = { engine: c.engine, voice: !!c.voice, video: !!c.video, why: c.why || null };
    return noteCaps;
  } catch (e) {
    // No native recorder: the web engine's own.
  }
  var md = navigator.mediaDevices;
  var MR = window.MediaRecorder;
  function pick(list) {
    if (!MR || typeof MR.isTypeSupported !== "function") return null;
    for (var i = 0; i < list.length; i++) {
      try {
        if (MR.isTypeSupported(list[i])) return list[i];
      } catch (e) {
        // A check that throws is no support.
      }
    }
    return null;
  }
  var audioMime = pick(REC_AUDIO), videoMime = pick(REC_VIDEO);
  var canUse = !!(md && typeof md.getUserMedia === "function");
  noteCaps = { engine: "webview", voice: canUse && !!audioMime, video: canUse && !!audioMime && !!videoMime,
               audioMime: audioMime, videoMime: videoMime,
               why: !canUse ? "This system's web engine cannot use the microphone here."
                 : !audioMime ? "This system's web engine cannot record audio." : null };
  return noteCaps;
}

// ---- The bar -------------------------------------------------------------------------------

function noteBar() {
  var bar = $("notebar");
  if (bar) return bar;
  bar = el("div", "notebar hidden");
  bar.id = "notebar";
  var x = el("button", "ghost icon", "✕");
  x.id = "note-x";
  x.type = "button";
  x.title = "Cancel";
  var live = el("div", "note-live");
  live.id = "note-live";
  live.appendChild(el("span", "note-dot"));
  var time = el("span", "note-time mono", "0:00");
  time.id = "note-time";
  live.appendChild(time);
  var meter = document.createElement("canvas");
  meter.id = "note-meter";
  meter.width = 140;
  meter.height = 28;
  live.appendChild(meter);
  var review = el("div", "note-review hidden");
  review.id = "note-review";
  var hint = el("span", "note-hint dim small", "◀ slide to cancel");
  hint.id = "note-hint";
  var lock = el("button", "ghost icon", "🔒");
  lock.id = "note-lock";
  lock.type = "button";
  lock.title = "Hands-free";
  var stop = el("button", "ghost icon", "■");
  stop.id = "note-stop";
  stop.type = "button";
  stop.title = "Stop and listen first";
  var send = el("button", "", "Send");
  send.id = "note-send";
  send.type = "button";
  [x, live, review, hint, lock, stop, send].forEach(function (n) { bar.appendChild(n); });
  x.addEventListener("click", function () { noteFinish(false); });
  lock.addEventListener("click", noteLock);
  stop.addEventListener("click", noteStopForReview);
  send.addEventListener("click", function () { noteFinish(true); });
  var composer = $("composer");
  composer.parentNode.insertBefore(bar, composer.nextSibling);
  var pop = el("div", "vnote-pop hidden");
  pop.id = "vnote-pop";
  var video = document.createElement("video");
  video.id = "vnote-live";
  video.muted = true;
  video.playsInline = true;
  video.className = "hidden";
  var frame = document.createElement("img");
  frame.id = "vnote-frame";
  frame.className = "hidden";
  frame.alt = "";
  var vtime = el("span", "note-vtime mono");
  vtime.id = "note-vtime";
  [video, frame, vtime].forEach(function (n) { pop.appendChild(n); });
  composer.parentNode.insertBefore(pop, composer);
  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape" && noteRec) noteFinish(false);
  });
  return bar;
}

function noteBarMode(mode) {
  var bar = noteBar();
  bar.dataset.mode = mode;
  show("note-live", mode !== "review");
  show("note-review", mode === "review");
  show("note-hint", mode === "hold");
  show("note-lock", mode === "hold");
  show("note-stop", mode === "locked");
  show("note-send", mode !== "hold");
}

function noteOpenBar(n, mode) {
  noteBarMode(mode);
  show("notebar", true);
  show("composer", false);
  $("note-time").textContent = "0:00";
  $("note-review").textContent = "";
  var pop = n.video;
  show("vnote-pop", pop);
  show("vnote-live", pop && n.engine !== "native");
  show("vnote-frame", pop && n.engine === "native");
  if (pop) $("note-vtime").textContent = fmtDur(NOTE_VIDEO_MAX);
}

function noteCloseBar() {
  show("notebar", false);
  show("composer", true);
  show("vnote-pop", false);
  var live = $("vnote-live");
  if (live) live.srcObject = null;
  var frame = $("vnote-frame");
  if (frame) frame.removeAttribute("src");
  updateComposer();
}

function noteLock() {
  if (!noteRec || noteRec.review) return;
  noteRec.locked = true;
  noteBarMode("locked");
}

// ---- Recording -----------------------------------------------------------------------------

async function noteStart(video, mode) {
  if (noteRec || !current) return;
  var caps = await noteCapabilities();
  if (noteRec) return;
  if (video ? !caps.video : !caps.voice) {
    toast(caps.why || (video ? "Video messages cannot be recorded on this device."
      : "Voice messages cannot be recorded on this device."));
    return;
  }
  var n = { video: video, conv: current, reply: replyTo, levels: [], start: Date.now(), engine: caps.engine,
            native: caps.engine === "native", starting: true, locked: mode === "locked", finishing: false,
            review: false, stopped: 0, pendingFinish: null, pendingReview: false, frame: null, chunks: [] };
  noteRec = n;
  noteOpenBar(n, mode);
  try {
    if (n.native) await invoke("note_rec_start", { video: video });
    else await noteWebStart(n, caps);
  } catch (e) {
    if (noteRec === n) {
      noteRec = null;
      noteCloseBar();
    }
    if (!n.native) noteWebRelease(n);
    toast(!video && noMicrophone(e) ? NO_MICROPHONE
      : (video ? "Could not start the camera: " : "Could not start the microphone: ") + errText(e));
    return;
  }
  n.starting = false;
  n.start = Date.now();
  n.tick = setInterval(noteTick, 200);
  if (noteRec !== n) {
    noteStopCapture(n, false).catch(function () {});
  } else if (n.pendingFinish !== null) {
    var send = n.pendingFinish;
    n.pendingFinish = null;
    noteFinish(send);
  } else if (n.pendingReview) {
    noteStopForReview();
  }
}

async function noteWebStart(n, caps) {
  var constraints = { audio: { echoCancellation: true, noiseSuppression: true } };
  if (n.video) constraints.video = { facingMode: "user", width: { ideal: 480 }, height: { ideal: 480 } };
  n.stream = await navigator.mediaDevices.getUserMedia(constraints);
  var mime = n.video ? caps.videoMime : caps.audioMime;
  var opts = { mimeType: mime, audioBitsPerSecond: 32000 };
  if (n.video) opts.videoBitsPerSecond = 700000;
  n.mime = mime;
  n.mr = new MediaRecorder(n.stream, opts);
  n.mr.ondataavailable = function (ev) {
    if (ev.data && ev.data.size > 0) n.chunks.push(ev.data);
  };
  n.mr.start(250);
  if (n.video) {
    var live = $("vnote-live");
    live.srcObject = n.stream;
    live.muted = true;
    var played = live.play();
    if (played && played.catch) played.catch(function () {});
  }
  try {
    var Ctx = window.AudioContext || window.webkitAudioContext;
    n.actx = new Ctx();
    var src = n.actx.createMediaStreamSource(new MediaStream(n.stream.getAudioTracks()));
    var an = n.actx.createAnalyser();
    an.fftSize = 1024;
    src.connect(an);
    var buf = new Uint8Array(1024);
    n.meter = setInterval(function () {
      an.getByteTimeDomainData(buf);
      var sum = 0;
      for (var i = 0; i < buf.length; i++) {
        var v = (buf[i] - 128) / 128;
        sum += v * v;
      }
      n.levels.push(Math.min(1, 3 * Math.sqrt(sum / buf.length)));
      noteMeterDraw(n);
    }, 100);
  } catch (e) {
    // No analyser: no live meter.
  }
}

function noteWebRelease(n) {
  if (n.stream) n.stream.getTracks().forEach(function (t) { t.stop(); });
  if (n.actx) n.actx.close().catch(function () {});
  var live = $("vnote-live");
  if (live) live.srcObject = null;
}

function noteTick() {
  var n = noteRec;
  if (!n || n.stopped || n.starting) return;
  var elapsed = Date.now() - n.start;
  $("note-time").textContent = fmtDur(elapsed);
  var max = n.video ? NOTE_VIDEO_MAX : NOTE_VOICE_MAX;
  if (n.video) $("note-vtime").textContent = fmtDur(max - elapsed);
  if (elapsed >= max) noteFinish(true);
}

function noteMeterDraw(n) {
  var c = $("note-meter");
  if (!c || !c.getContext) return;
  var g = c.getContext("2d");
  if (!g) return;
  g.clearRect(0, 0, c.width, c.height);
  g.fillStyle = "#e8edf2";
  var bars = Math.floor(c.width / 4);
  for (var i = 0; i < bars && i < n.levels.length; i++) {
    var v = n.levels[n.levels.length - 1 - i];
    var h = Math.max(2, v * c.height);
    g.fillRect(c.width - 4 * (i + 1), (c.height - h) / 2, 2, h);
  }
}

async function noteStopCapture(n, keep) {
  clearInterval(n.tick);
  clearInterval(n.meter);
  n.stopped = Date.now();
  var dur = Math.round(n.stopped - n.start);
  if (n.native) {
    var r = await invoke("note_rec_stop", { send: keep });
    if (!keep || !r) return null;
    var thumb = n.video && n.frame ? await frameThumb(n.frame) : null;
    return { info: { token: r.token, name: r.name, mime: r.mime, size: r.size }, dur: r.dur || dur,
             wave: r.wave || null, thumb: thumb };
  }
  var vthumb = keep && n.video ? await videoThumb($("vnote-live")) : null;
  var stoppedInTime = true;
  if (n.mr && n.mr.state !== "inactive") {
    stoppedInTime = await new Promise(function (resolve) {
      var t = setTimeout(function () { resolve(false); }, 4000);
      n.mr.onstop = function () {
        clearTimeout(t);
        resolve(true);
      };
      n.mr.stop();
    });
  }
  noteWebRelease(n);
  if (!keep) return null;
  if (!stoppedInTime) throw new Error("the recorder did not finish; nothing was sent");
  var mime = String((n.mr && n.mr.mimeType) || n.mime || "").split(";")[0].trim() ||
    (n.video ? "video/webm" : "audio/webm");
  var blob = new Blob(n.chunks, { type: mime });
  var wave = null;
  if (!n.video) {
    try {
      wave = await decodeWave(blob);
    } catch (e) {
      wave = foldWave(n.levels);
    }
  }
  return { blob: blob, mime: mime, dur: dur, wave: wave, thumb: vthumb };
}

function wave64(bars) {
  if (!bars || !bars.length) return null;
  var s = "";
  for (var i = 0; i < bars.length; i++) s += String.fromCharCode(bars[i]);
  return btoa(s);
}

function foldWave(levels) {
  var c = levels.length;
  if (!c) return null;
  var n = Math.min(c, WAVE_MAX);
  var peak = 0.02;
  levels.forEach(function (v) { if (v > peak) peak = v; });
  var bars = [];
  for (var i = 0; i < n; i++) {
    var a = Math.floor(i * c / n), b = Math.max(a + 1, Math.floor((i + 1) * c / n));
    var m = 0;
    for (var k = a; k < b && k < c; k++) if (levels[k] > m) m = levels[k];
    bars.push(Math.round(Math.min(1, m / peak) * 255));
  }
  return wave64(bars);
}

function decodeWave(blob) {
  return new Promise(function (resolve, reject) {
    var t = setTimeout(function () { reject(new Error("decode timed out")); }, 5000);
    blob.arrayBuffer().then(function (buf) {
      var Ctx = window.OfflineAudioContext || window.AudioContext;
      var ctx = new Ctx(1, 1, 44100);
      return ctx.decodeAudioData(buf);
    }).then(function (audio) {
      clearTimeout(t);
      var d = audio.getChannelData(0);
      var step = Math.max(1, Math.floor(d.length / WAVE_MAX));
      var peaks = [];
      for (var i = 0; i < d.length; i += step) {
        var m = 0;
        for (var k = i; k < i + step && k < d.length; k++) m = Math.max(m, Math.abs(d[k]));
        peaks.push(m);
      }
      resolve(foldWave(peaks));
    }, function (e) {
      clearTimeout(t);
      reject(e);
    });
  });
}

function jpegFrom(source, w, h) {
  var side = Math.min(w, h);
  if (!side) return Promise.resolve(null);
  var c = document.createElement("canvas");
  c.width = c.height = 240;
  c.getContext("2d").drawImage(source, (w - side) / 2, (h - side) / 2, side, side, 0, 0, 240, 240);
  var qualities = [0.7, 0.55, 0.4, 0.3];
  return (async function () {
    for (var i = 0; i < qualities.length; i++) {
      var url = c.toDataURL("image/jpeg", qualities[i]);
      var b64 = url.slice(url.indexOf(",") + 1);
      if (b64.length * 3 / 4 <= 20 * 1024) return b64;
    }
    return null;
  })();
}

function frameThumb(jpeg) {
  return new Promise(function (resolve) {
    var img = new Image();
    img.onload = function () { jpegFrom(img, img.naturalWidth, img.naturalHeight).then(resolve, function () { resolve(null); }); };
    img.onerror = function () { resolve(null); };
    img.src = "data:image/jpeg;base64," + jpeg;
  });
}

function videoThumb(video) {
  if (!video || !video.videoWidth) return Promise.resolve(null);
  return jpegFrom(video, video.videoWidth, video.videoHeight).catch(function () { return null; });
}

async function noteFinish(send) {
  var n = noteRec;
  if (!n) return;
  if (n.starting) {
    if (!send) {
      noteRec = null;
      noteCloseBar();
    } else {
      n.pendingFinish = true;
    }
    return;
  }
  if (n.review) {
    noteRec = null;
    noteCloseBar();
    if (n.url) URL.revokeObjectURL(n.url);
    if (send) sendNote(n, n.result);
    else if (n.result && n.result.info) invoke("attachment_unstage", { token: n.result.info.token }).catch(function () {});
    return;
  }
  if (n.finishing) return;
  n.finishing = true;
  noteRec = null;
  noteCloseBar();
  try {
    var result = await noteStopCapture(n, send);
    if (send && result) await sendNote(n, result);
  } catch (e) {
    toast("Recording failed: " + errText(e));
  }
}

async function noteStopForReview() {
  var n = noteRec;
  if (!n || n.review) return;
  if (n.starting) {
    n.pendingReview = true;
    return;
  }
  var result;
  try {
    result = await noteStopCapture(n, true);
  } catch (e) {
    if (noteRec === n) {
      noteRec = null;
      noteCloseBar();
    }
    toast("Recording failed: " + errText(e));
    return;
  }
  if (noteRec !== n) return;
  if (!result) {
    noteRec = null;
    noteCloseBar();
    return;
  }
  n.review = true;
  n.result = result;
  noteBarMode("review");
  show("vnote-pop", false);
  var src = result.blob ? Promise.resolve(result.blob) : noteReadStaged(result.info);
  var self = { att: { note: n.video ? "video" : "voice", mime: result.mime || result.info.mime,
                      dur: result.dur, wave: result.wave, thumb: result.thumb, size: 0 } };
  var box = $("note-review");
  box.textContent = "";
  var url = src.then(function (blob) {
    n.url = URL.createObjectURL(blob);
    return n.url;
  });
  box.appendChild(n.video ? videoNoteEl(self, null, false, url) : voiceEl(self, null, false, url));
}

async function noteReadStaged(info) {
  var parts = [], offset = 0;
  while (offset < info.size) {
    var piece = await invoke("attachment_staged_read", { token: info.token, offset: offset, len: READ_WINDOW });
    if (!piece || !piece.byteLength) break;
    parts.push(piece);
    offset += piece.byteLength;
  }
  return new Blob(parts, { type: info.mime });
}

async function sendNote(n, result) {
  var info = result.info;
  var noteName = n.video ? "video" : "voice";
  if (!info) {
    var blob = result.blob;
    if (blob.size > NOTE_WEB_MAX) return toast("That recording is too long to send.");
    if (!blob.size) return toast("Nothing was recorded.");
    var ext = result.mime.indexOf("ogg") >= 0 ? "ogg" : result.mime.indexOf("mp4") >= 0 ? (n.video ? "mp4" : "m4a")
      : "webm";
    try {
      info = await invoke("attachment_stage_bytes", { name: noteName + "-message." + ext, mime: result.mime,
                                                      data: await blobBase64(blob) });
    } catch (e) {
      return toast("Not sent: " + errText(e));
    }
  }
  var unstage = function () { invoke("attachment_unstage", { token: info.token }).catch(function () {}); };
  if (result.dur < NOTE_SHORTEST_MS) {
    unstage();
    return toast(n.video ? "Hold longer to record a video message." : "Hold to record, release to send.");
  }
  if (current !== n.conv) return unstage();
  var reply = n.reply;
  // The bar may quote another message by now; that one stays.
  if (reply && replyTo && replyTo.id === reply.id) setReply(null);
  var max = n.video ? NOTE_VIDEO_MAX : NOTE_VOICE_MAX;
  sendStaged(Object.assign({}, info, { note: noteName, dur: Math.min(result.dur, max), wave: result.wave || null,
                                       thumb: result.thumb || null, w: n.video ? 480 : null,
                                       h: n.video ? 480 : null }), null, reply);
}

// ---- Native events -------------------------------------------------------------------------

function noteListen() {
  var api = window.__WEXA__;
  if (!api || !api.event) return;
  var T = api;
  T.event.listen("wexa://note-level", function (ev) {
    var n = noteRec;
    if (!n || !n.native || n.stopped || !ev.payload) return;
    n.levels.push(Number(ev.payload.level) || 0);
    noteMeterDraw(n);
  });
  T.event.listen("wexa://note-frame", function (ev) {
    var n = noteRec;
    if (!n || !n.native || !n.video || !ev.payload) return;
    n.frame = ev.payload.jpeg;
    var img = $("vnote-frame");
    if (img) img.src = "data:image/jpeg;base64," + n.frame;
  });
  T.event.listen("wexa://note-limit", function () {
    var n = noteRec;
    if (n && n.native && !n.stopped) noteFinish(true);
  });
  T.event.listen("wexa://note-error", function (ev) {
    var n = noteRec;
    if (!n || !n.native) return;
    toast("Recording failed: " + ((ev.payload && ev.payload.message) || ""));
    noteFinish(false);
  });
}

// ---- Bubbles -------------------------------------------------------------------------------

function waveBars(a) {
  if (a && a.wave) {
    try {
      var s = atob(a.wave), out = [];
      for (var i = 0; i < s.length; i++) out.push(s.charCodeAt(i) / 255);
      if (out.length) return out;
    } catch (e) {
      // An unreadable wave draws flat.
    }
  }
  var flat = [];
  for (var k = 0; k < 40; k++) flat.push(0.18);
  return flat;
}

function unplayable(box, m, conv, saved) {
  if (box.querySelector(".note-unplayable")) return;
  var ua = navigator.userAgent;
  var linux = /Linux/.test(ua) && !/Android/.test(ua);
  var p = el("div", "note-unplayable small dim", linux
    ? "This format does not play here. Installing gstreamer1.0-libav (Debian, Ubuntu) or gstreamer1-libav (Fedora) adds it. "
    : "This format does not play on this device. ");
  if (conv || saved) {
    var save = el("button", "ghost small", "Save");
    save.type = "button";
    save.addEventListener("click", function () { saveAttachment(conv, m, saved); });
    p.appendChild(save);
  }
  box.appendChild(p);
}

var NOTE_SPEEDS = [1, 1.5, 2];

// Loads a bubble's media once, on first need; a failure shows the load error and allows another try.
function noteLoader(box, m, conv, saved, source, media) {
  var loading = null;
  return function () {
    if (!loading) {
      loading = Promise.resolve(source || loadMedia(conv, m, saved)).then(function (url) {
        media.src = url;
        return url;
      }, function (e) {
        loading = null;
        addLoadError(box, m, saved);
        throw e;
      });
    }
    return loading;
  };
}

function voiceEl(m, conv, saved, source) {
  var a = m.att || {};
  var box = el("div", "vnote-voice");
  var play = el("button", "ghost icon note-play", "▶");
  play.type = "button";
  play.title = "Play";
  var canvas = document.createElement("canvas");
  canvas.className = "note-wave";
  canvas.width = 200;
  canvas.height = 34;
  var time = el("span", "note-dur mono small", a.dur ? fmtDur(a.dur) : "");
  var speed = el("button", "ghost small note-speed", "1×");
  speed.type = "button";
  speed.title = "Playback speed";
  [play, canvas, time, speed].forEach(function (n) { box.appendChild(n); });
  if (a.note !== "voice" && a.name) box.appendChild(el("span", "note-name small dim", a.name));
  var bars = waveBars(a);
  box.bars = bars;
  var audio = new Audio();
  audio.preload = "none";
  var rate = 0;
  // The length drawn is the one the recorder measured: a recorded file's own header may be missing
  // or say something else, and the element's timeline may run past the recorded end.
  function length() {
    return a.dur ? a.dur / 1000 : isFinite(audio.duration) ? audio.duration : 0;
  }
  function showTime() {
    var at = audio.currentTime || 0;
    var all = length();
    if (audio.paused && !at) time.textContent = all ? fmtDur(all * 1000) : "";
    else time.textContent = fmtDur((a.dur ? Math.min(at, all) : at) * 1000);
  }
  function draw() {
    var g = canvas.getContext && canvas.getContext("2d");
    if (!g) return;
    var played = length() ? audio.currentTime / length() : 0;
    g.clearRect(0, 0, canvas.width, canvas.height);
    var slot = canvas.width / bars.length;
    bars.forEach(function (v, i) {
      var h = Math.max(2, v * (canvas.height - 4));
      g.fillStyle = (i + 0.5) / bars.length <= played ? "#e8edf2" : "rgba(232,237,242,.35)";
      g.fillRect(i * slot + slot * 0.2, (canvas.height - h) / 2, slot * 0.6, h);
    });
  }
  var load = noteLoader(box, m, conv, saved, source, audio);
  play.addEventListener("click", function () {
    if (!audio.paused) {
      audio.pause();
      return;
    }
    load().then(function () {
      if (notePlaying && notePlaying !== audio) notePlaying.pause();
      notePlaying = audio;
      var p = audio.play();
      if (p && p.catch) p.catch(function () {});
    }, function () {});
  });
  function seek(ev) {
    var r = canvas.getBoundingClientRect();
    var f = r.width ? Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width)) : 0;
    load().then(function () { audio.currentTime = f * length(); draw(); }, function () {});
  }
  canvas.addEventListener("pointerdown", function (ev) {
    seek(ev);
    var move = function (e) { seek(e); };
    canvas.addEventListener("pointermove", move);
    canvas.addEventListener("pointerup", function () { canvas.removeEventListener("pointermove", move); }, { once: true });
  });
  speed.addEventListener("click", function () {
    rate = (rate + 1) % NOTE_SPEEDS.length;
    audio.playbackRate = NOTE_SPEEDS[rate];
    speed.textContent = NOTE_SPEEDS[rate] + "×";
  });
  audio.addEventListener("play", function () { play.textContent = "❚❚"; });
  audio.addEventListener("pause", function () {
    play.textContent = "▶";
    if (notePlaying === audio) notePlaying = null;
  });
  audio.addEventListener("timeupdate", function () {
    showTime();
    draw();
  });
  audio.addEventListener("ended", function () {
    audio.currentTime = 0;
    showTime();
    draw();
  });
  audio.addEventListener("error", function () {
    if (audio.getAttribute("src")) unplayable(box, m, conv, saved);
  });
  box.audio = audio;
  draw();
  return box;
}

function videoNoteEl(m, conv, saved, source) {
  var a = m.att || {};
  var box = el("div", "vnote-video");
  var video = document.createElement("video");
  video.muted = true;
  video.loop = true;
  video.playsInline = true;
  if (a.thumb) video.poster = thumbSrc(a);
  box.appendChild(video);
  box.appendChild(el("span", "note-dur mono small", a.dur ? fmtDur(a.dur) : ""));
  var badge = el("span", "note-muted", "🔇");
  box.appendChild(badge);
  var load = noteLoader(box, m, conv, saved, source, video);
  function quiet() {
    video.muted = true;
    video.loop = true;
    badge.classList.remove("hidden");
    var p = video.play();
    if (p && p.catch) p.catch(function () {});
  }
  if (source || (a.size || 0) <= AUTO_LOAD_IMAGE) load().then(quiet, function () {});
  box.addEventListener("click", function () {
    load().then(function () {
      if (video.muted) {
        video.muted = false;
        video.loop = false;
        video.currentTime = 0;
        badge.classList.add("hidden");
        var p = video.play();
        if (p && p.catch) p.catch(function () {});
      } else {
        quiet();
      }
    }, function () {});
  });
  video.addEventListener("ended", function () { if (!video.muted) quiet(); });
  video.addEventListener("error", function () {
    if (video.getAttribute("src")) unplayable(box, m, conv, saved);
  });
  return box;
}

var gifEnabled = null; // the cached gif_service answer; null until asked
var gifState = { q: "", next: null, loading: false, gen: 0, urls: [] };
var previewQueue = []; // [item, cell, generation]
var previewsInFlight = 0;
var previewObserver = null;
var gifPanel = null; // outlives the picker, so that its grid and query stay between openings
var gifTimer = null;

var GIF_TYPE_MS = 350;
var GIF_PAGE_SLACK = 160;
var GIF_PREVIEWS_AT_ONCE = 6;
var GIF_NEAR = "200px";

// ---- GIF tab --------------------------------------------------------------------------------

async function gifServiceOn() {
  if (gifEnabled !== null) return gifEnabled;
  try {
    var s = await invoke("gif_service");
    gifEnabled = !!(s && s.enabled === true);
    return gifEnabled;
  } catch (e) {
    // Not stored: the next opening asks again.
    return false;
  }
}

function gifReset() {
  gifEnabled = null;
}

function gifPanelEl() {
  if (gifPanel) return gifPanel;
  gifPanel = el("div", "gif-panel hidden");
  gifPanel.id = "gif-panel";
  var q = el("input");
  q.id = "gif-q";
  q.placeholder = "Search GIFs";
  q.spellcheck = false;
  q.maxLength = 100;
  var grid = el("div", "gif-grid");
  grid.id = "gif-grid";
  var foot = el("div", "gif-foot tiny dim");
  foot.id = "gif-foot";
  gifPanel.appendChild(q);
  gifPanel.appendChild(grid);
  gifPanel.appendChild(foot);
  q.addEventListener("input", function () {
    clearTimeout(gifTimer);
    gifTimer = setTimeout(function () {
      gifTimer = null;
      gifLoad(true);
    }, GIF_TYPE_MS);
  });
  grid.addEventListener("scroll", function () {
    if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - GIF_PAGE_SLACK) gifLoad(false);
  });
  return gifPanel;
}

// Each opening of the picker: the emoji tab chosen, the GIF tab only for the composer's picker, with
// a conversation selected and the service on. Answers the tab button for the picker's tab row.
function gifTabFor(arg) {
  var pop = arg instanceof Element ? arg : $("emoji-pop");
  var keep = arg instanceof Element ? true : !!arg;
  if (!pop) return null;
  var emojiTab = /** @type {HTMLButtonElement | null} */ (pop.querySelector("#tab-emoji"));
  if (emojiTab) {
    emojiTab.onclick = function (ev) {
      ev.stopPropagation();
      pickTab("emoji");
    };
  }
  var tab = el("button", "ghost small hidden", "GIF");
  tab.id = "tab-gif";
  tab.type = "button";
  tab.addEventListener("click", function (ev) {
    ev.stopPropagation();
    pickTab("gif");
  });
  var panel = gifPanelEl();
  show(panel, false);
  pop.appendChild(panel);
  pickTab("emoji", true);
  var conv = current;
  if (keep && conv) {
    gifServiceOn().then(function (on) {
      if (on && tab.isConnected && current === conv) show(tab, true);
    });
  }
  return tab;
}

function pickTab(which, quiet) {
  var gif = which === "gif";
  var et = $("tab-emoji");
  var gt = $("tab-gif");
  if (et) et.classList.toggle("on", !gif);
  if (gt) gt.classList.toggle("on", gif);
  show("emoji-q", !gif);
  show("emoji-grid", !gif);
  show(gifPanelEl(), gif);
  if (quiet) return;
  if (gif) {
    $("gif-q").focus();
    if (!$("gif-grid").children.length) gifLoad(true);
  } else if ($("emoji-q")) {
    $("emoji-q").focus();
  }
}

async function gifLoad(fresh) {
  var s = gifState;
  var panel = gifPanelEl();
  var grid = panel.querySelector("#gif-grid");
  var foot = panel.querySelector("#gif-foot");
  if (fresh) {
    s.gen++;
    s.next = null;
    s.q = panel.querySelector("#gif-q").value.trim();
    s.urls.forEach(function (u) {
      URL.revokeObjectURL(u);
    });
    s.urls = [];
    if (previewObserver) previewObserver.disconnect();
    grid.replaceChildren();
    foot.textContent = "";
  } else if (!s.next || s.loading) {
    return;
  }
  var gen = s.gen;
  s.loading = true;
  foot.textContent = "Loading…";
  try {
    var page = await invoke("gif_search", { q: s.q, pos: fresh ? null : s.next });
    if (gen !== s.gen) return;
    page = page && typeof page === "object" ? page : {};
    s.next = typeof page.next === "string" && page.next !== "" ? page.next : null;
    (Array.isArray(page.results) ? page.results : []).forEach(function (item) {
      if (item && typeof item === "object") grid.appendChild(gifCell(item, gen));
    });
    foot.textContent = grid.children.length ? "" : s.q ? "No GIFs found" : "Nothing trending right now";
  } catch (e) {
    if (gen === s.gen) foot.textContent = "GIF search failed: " + errText(e);
  } finally {
    if (gen === s.gen) s.loading = false;
  }
}

var cellItems = new WeakMap(); // cell -> [item, generation]

function queuePreview(cell) {
  var it = cellItems.get(cell);
  if (!it) return;
  cellItems.delete(cell);
  previewQueue.push([it[0], cell, it[1]]);
  previewPump();
}

function observer() {
  if (typeof window.IntersectionObserver !== "function") return null;
  if (!previewObserver) {
    previewObserver = new IntersectionObserver(function (entries) {
      entries.forEach(function (en) {
        if (!en.isIntersecting) return;
        previewObserver.unobserve(en.target);
        queuePreview(en.target);
      });
    }, { root: gifPanelEl().querySelector("#gif-grid"), rootMargin: GIF_NEAR });
  }
  return previewObserver;
}

function gifCell(item, gen) {
  var cell = el("button", "gif-cell");
  cell.type = "button";
  cell.title = item.title || "GIF";
  cell.dataset.id = String(item.id || "");
  if (Number(item.w) > 0 && Number(item.h) > 0) cell.style.aspectRatio = item.w + " / " + item.h;
  cell.addEventListener("click", function (ev) {
    ev.stopPropagation();
    closeEmoji();
    sendGif(item);
  });
  cellItems.set(cell, [item, gen]);
  var obs = observer();
  if (obs) obs.observe(cell);
  else queuePreview(cell);
  return cell;
}

function previewType(bytes) {
  if (bytes[0] === 0x47) return "image/gif";
  if (bytes[0] === 0x52) return "image/webp";
  return "video/mp4";
}

function loopingVideo(src) {
  var v = el("video");
  v.muted = true;
  v.loop = true;
  v.autoplay = true;
  v.playsInline = true;
  v.setAttribute("muted", "");
  v.setAttribute("playsinline", "");
  if (src) v.src = src;
  return v;
}

function previewPump() {
  while (previewsInFlight < GIF_PREVIEWS_AT_ONCE && previewQueue.length) {
    var next = previewQueue.shift();
    if (next[2] !== gifState.gen) continue;
    previewsInFlight++;
    fetchPreview(next[0], next[1], next[2]);
  }
}

async function fetchPreview(item, cell, gen) {
  try {
    var bytes = readBytes(await invoke("gif_media", { path: item.preview }));
    if (gen === gifState.gen) {
      var type = previewType(bytes);
      var url = URL.createObjectURL(new Blob([/** @type {BlobPart} */ (bytes)], { type: type }));
      gifState.urls.push(url);
      var media;
      if (type === "video/mp4") {
        media = loopingVideo(url);
      } else {
        media = el("img");
        media.alt = item.title || "GIF";
        media.src = url;
      }
      cell.replaceChildren(media);
    }
  } catch (e) {
    cell.classList.add("failed");
  } finally {
    previewsInFlight--;
    previewPump();
  }
}

// ---- Sending and bubbles --------------------------------------------------------------------

function sendGif(item) {
  var conv = current;
  if (!conv) return;
  var reply = replyTo ? replyTo.id : null;
  setReply(null);
  var tag = "up-gif-" + Date.now();
  return pendingSend(tag, "GIF", conv, function () {
    return invoke("gif_send", { conversation: conv, item: item, tag: tag, replyTo: reply });
  });
}

function gifEl(m, conv, saved) {
  var a = m.att;
  var frame = el("div", "att-frame gif");
  if (Number(a.w) > 0 && Number(a.h) > 0) frame.style.aspectRatio = a.w + " / " + a.h;
  var media;
  if (isVideo(a)) {
    media = loopingVideo(null);
    media.addEventListener("error", function () {
      hook("unplayable", frame.closest(".att") || frame, conv, m, saved);
    });
  } else {
    media = el("img");
    media.alt = "GIF";
  }
  frame.appendChild(media);
  frame.appendChild(el("span", "gif-badge", "GIF"));
  frame.addEventListener("click", function (ev) {
    ev.stopPropagation();
    openMedia(conv, m, saved);
  });
  loadMedia(conv, m, saved).then(function (url) {
    media.src = url;
  }, function () {
    addLoadError(frame.closest(".att") || frame, m, saved);
  });
  return frame;
}

(function () {
  function boot() {
    noteButtons();
    var box = $("msg");
    if (box) box.addEventListener("input", updateComposer);
    noteListen();
    updateComposer();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
  else boot();
})();
