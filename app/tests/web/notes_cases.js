// Page cases of voice and video notes: the record button's gestures against the native recorder's
// commands and events, the refusals of sending, and the voice bubble.
"use strict";
(function () {
  var cases = window.__cases;
  var H = window.__caseHelpers;
  var F = H.F, q = H.q, qa = H.qa, eq = H.eq, ok = H.ok, until = H.until, visible = H.visible, conv = H.conv;

  function $(id) { return document.getElementById(id); }
  function toasted(text) {
    return qa("#msgs li.sys").some(function (l) { return l.textContent === text; });
  }
  function stops() {
    return F().named("note_rec_stop").map(function (c) { return c.args.send; });
  }
  async function nativeChat() {
    var f = F();
    f.on("note_capture", { engine: "native", voice: true, video: true, why: null });
    f.on("note_rec_start", null);
    f.on("note_rec_stop", function (a) {
      return a.send ? { token: "tok-" + stops().length, name: "voice-message.webm", mime: "audio/webm", size: 900,
                        dur: 2000, wave: "AP8=" } : null;
    });
    f.on("attachment_unstage", null);
    f.on("attachment_send", function (a) {
      return { id: "n1", from: "alice@wexa.test/laptop", body: "", ts: Date.now(), mine: true,
               att: { name: "voice-message.webm", mime: "audio/webm", size: 900, note: a.note, dur: a.dur,
                      wave: a.wave } };
    });
    await H.signedIn([conv("c1")]);
    await H.openFirst();
  }
  async function press(x, y) {
    H.pointer($("note-rec"), "pointerdown", x, y);
    await until(function () { return F().named("note_rec_start").length > 0 || visible("notebar"); }, "bar up");
    await F().settle(3);
  }

  cases.notes_durations_and_composer_buttons = async function () {
    eq([window.fmtDur(0), window.fmtDur(65000), window.fmtDur(1800000), window.fmtDur(-5)],
       ["0:00", "1:05", "30:00", "0:00"], "fmtDur");
    await nativeChat();
    ok(visible("note-rec") && visible("note-cam") && !visible("send"), "record buttons on an empty composer");
    eq($("note-rec").title, "Hold to record a voice message (tap for hands-free)", "voice title");
    $("note-cam").click();
    eq($("note-rec").title, "Hold to record a video message (tap for hands-free)", "video title");
    eq($("note-cam").title, "Switch to voice messages", "cam title");
    $("msg").value = "hi";
    $("msg").dispatchEvent(new Event("input", { bubbles: true }));
    ok(visible("send") && !visible("note-rec"), "send once there is text");
  };

  // No audio source at all: the start says so plainly, and the next press tries again.
  cases.notes_no_microphone_found = async function () {
    await nativeChat();
    F().fail("note_rec_start", "No microphone could be opened (no microphone found).");
    await press(100, 100);
    await until(function () { return toasted("No microphone found."); }, "told");
    ok(!visible("notebar"), "no bar left");
    F().fail("note_rec_start", "No microphone could be opened (Device 'hw:0' is busy).");
    await press(100, 100);
    await until(function () { return toasted("Could not start the microphone: No microphone could be opened (Device 'hw:0' is busy)."); },
                "another fault named");
  };

  cases.notes_tap_hold_slide_and_lock = async function () {
    await nativeChat();
    // A tap: hands-free, nothing sent yet.
    await press(100, 100);
    await F().tick(200);
    H.pointer($("note-rec"), "pointerup", 100, 100);
    await F().settle(3);
    eq($("notebar").dataset.mode, "locked", "tap goes hands-free");
    eq(stops(), [], "nothing stopped");
    $("note-send").click();
    await until(function () { return F().named("attachment_send").length === 1; }, "sent");
    var sent = F().named("attachment_send")[0].args;
    eq([sent.note, sent.dur, sent.wave, sent.token], ["voice", 2000, "AP8=", "tok-1"], "staged note sent");
    ok(!visible("notebar") && visible("composer"), "bar closed");

    // Held past the tap: the release sends.
    await press(100, 100);
    await F().tick(1000);
    H.pointer($("note-rec"), "pointerup", 100, 100);
    await until(function () { return F().named("attachment_send").length === 2; }, "sent on release");
    eq(stops(), [true, true], "stopped to send");

    // Left over 90 px cancels.
    await press(100, 100);
    await F().tick(500);
    H.pointer($("note-rec"), "pointermove", 5, 100);
    await F().settle(3);
    eq(stops(), [true, true, false], "discarded");
    ok(!visible("notebar"), "bar closed after cancel");

    // Up over 70 px locks; Escape then discards.
    await press(100, 100);
    await F().tick(500);
    H.pointer($("note-rec"), "pointermove", 100, 20);
    await F().settle(3);
    eq($("notebar").dataset.mode, "locked", "locked by the slide");
    H.pointer($("note-rec"), "pointerup", 100, 20);
    await F().settle(3);
    eq(stops(), [true, true, false], "release after locking sends nothing");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await F().settle(3);
    eq(stops(), [true, true, false, false], "escape discards");
    eq(F().named("attachment_send").length, 2, "two sent in all");
  };

  cases.notes_native_error_and_limit = async function () {
    await nativeChat();
    await press(100, 100);
    await F().tick(200);
    H.pointer($("note-rec"), "pointerup", 100, 100);
    await F().settle(3);
    F().emit("wexa://note-level", { level: 0.5, ms: 100 });
    F().emit("wexa://note-error", { message: "the microphone went away" });
    await until(function () { return toasted("Recording failed: the microphone went away"); }, "error toast");
    eq(stops(), [false], "discarded after the error");
    ok(!visible("notebar"), "bar closed");

    // The native limit finishes and sends.
    await press(100, 100);
    await F().tick(200);
    H.pointer($("note-rec"), "pointerup", 100, 100);
    await F().settle(3);
    F().emit("wexa://note-limit", 1800000);
    await until(function () { return F().named("attachment_send").length === 1; }, "sent at the limit");
  };

  cases.notes_sending_refusals = async function () {
    await nativeChat();
    var n = { video: false, conv: "c1", reply: null };
    await window.sendNote(n, { blob: new Blob([new Uint8Array(30 * 1048576 + 1)]), mime: "audio/webm", dur: 5000 });
    ok(toasted("That recording is too long to send."), "too long");
    await window.sendNote(n, { blob: new Blob([]), mime: "audio/webm", dur: 5000 });
    ok(toasted("Nothing was recorded."), "empty");
    await window.sendNote(n, { info: { token: "s1", name: "voice-message.webm", mime: "audio/webm", size: 9 },
                               dur: 399 });
    ok(toasted("Hold to record, release to send."), "short voice");
    await window.sendNote({ video: true, conv: "c1", reply: null },
                          { info: { token: "s2", name: "video-message.webm", mime: "video/webm", size: 9 }, dur: 10 });
    ok(toasted("Hold longer to record a video message."), "short video");
    // Another conversation open by now: dropped without a word.
    await window.sendNote({ video: false, conv: "other", reply: null },
                          { info: { token: "s3", name: "voice-message.webm", mime: "audio/webm", size: 9 },
                            dur: 5000 });
    eq(F().named("attachment_unstage").map(function (c) { return c.args.token; }), ["s1", "s2", "s3"], "unstaged");
    eq(F().named("attachment_send").length, 0, "nothing sent");
  };

  // The page's own recorder: no native one, a media recorder that hands over three bytes on stop.
  async function webChat() {
    var f = F();
    f.fail("note_capture", "unknown command: note_capture");
    f.on("attachment_stage_bytes", function (a) {
      return { token: "web-1", name: a.name, mime: a.mime, size: 3 };
    });
    f.on("attachment_send", function (a) {
      return { id: "n1", from: "alice@wexa.test/laptop", body: "", ts: Date.now(), mine: true,
               att: { name: "voice-message.webm", mime: "audio/webm", size: 3, note: a.note, dur: a.dur } };
    });
    var track = { stop: function () {} };
    var stream = { getTracks: function () { return [track]; }, getAudioTracks: function () { return [track]; } };
    Object.defineProperty(navigator, "mediaDevices", { configurable: true,
      value: { getUserMedia: function () { return Promise.resolve(stream); } } });
    /** @constructor @param {unknown} s @param {MediaRecorderOptions} opts */
    function Recorder(s, opts) {
      this.state = "inactive";
      this.mimeType = opts.mimeType;
      /** @type {((e: {data: Blob}) => void) | null} */
      this.ondataavailable = null;
      /** @type {(() => void) | null} */
      this.onstop = null;
    }
    Recorder.isTypeSupported = function (t) { return t.indexOf("audio/webm") === 0; };
    Recorder.prototype.start = function () { this.state = "recording"; };
    Recorder.prototype.stop = function () {
      this.state = "inactive";
      this.ondataavailable({ data: new Blob([new Uint8Array([1, 2, 3])]) });
      this.onstop();
    };
    window.MediaRecorder = /** @type {any} */ (Recorder); // what the note recorder uses of it
    // No audio graph: the meter and the decoded wave are left out, the bars come from the levels.
    window.AudioContext = window.OfflineAudioContext = undefined;
    await H.signedIn([conv("c1")]);
    await H.openFirst();
  }
  async function tapRecordSend() {
    await press(100, 100);
    await F().tick(200);
    H.pointer($("note-rec"), "pointerup", 100, 100);
    await F().settle(3);
    await F().tick(1000);
    $("note-send").click();
    await until(function () { return F().named("attachment_send").length === 1; }, "sent");
  }

  cases.notes_page_recorder_sends = async function () {
    await webChat();
    await tapRecordSend();
    var staged = F().named("attachment_stage_bytes").map(function (c) { return [c.args.name, c.args.mime, c.args.data]; });
    eq(staged, [["voice-message.webm", "audio/webm", "AQID"]], "the recording staged as base64");
    var sent = F().named("attachment_send")[0].args;
    eq([sent.token, sent.note, sent.replyTo], ["web-1", "voice", null], "the staged note sent");
    ok(!toasted("Recording failed: blobToB64 is not defined"), "no failure");
  };

  cases.notes_reply_with_note = async function () {
    await nativeChat();
    window.setReply({ id: "m7", from: "bob@wexa.test/phone", body: "where?" });
    ok(visible("reply-bar"), "quoting");
    await tapRecordSend();
    eq(F().named("attachment_send")[0].args.replyTo, "m7", "sent as the reply");
    await until(function () { return !visible("reply-bar"); }, "the reply bar closed");
    eq(window.replyTo, null, "nothing quoted any more");
  };

  cases.notes_video_bubble_thumbnail = async function () {
    await nativeChat();
    var box = window.videoNoteEl({ id: "v3", att: { note: "video", mime: "video/webm", size: 10, dur: 4000,
                                                   thumb: "/9j/AA==" } }, "c1", false, "blob:nothing");
    eq(box.querySelector("video").poster, "data:image/jpeg;base64,/9j/AA==", "the thumbnail as the poster");
    eq(box.querySelector(".note-dur").textContent, "0:04", "duration");
  };

  // The bubble draws the length the recorder measured, whatever the file's own timeline says: before,
  // while and after it plays.
  cases.notes_voice_length_as_recorded = async function () {
    await nativeChat();
    function bubble(att, fileSeconds) {
      var box = window.voiceEl({ id: "v" + Math.random(), att: att }, "c1", false, "blob:nothing");
      var audio = box.audio;
      var state = { at: 0, paused: true };
      Object.defineProperty(audio, "duration", { configurable: true, get: function () { return fileSeconds; } });
      Object.defineProperty(audio, "paused", { configurable: true, get: function () { return state.paused; } });
      // As the engine does: a seek reports its time in a later task.
      Object.defineProperty(audio, "currentTime", { configurable: true, get: function () { return state.at; },
                                                    set: function (v) {
                                                      state.at = v;
                                                      Promise.resolve().then(function () {
                                                        audio.dispatchEvent(new Event("timeupdate"));
                                                      });
                                                    } });
      var label = box.querySelector(".note-dur");
      return {
        label: function () { return label.textContent; },
        at: async function (t, paused) {
          state.at = t;
          state.paused = paused;
          audio.dispatchEvent(new Event("timeupdate"));
          await F().settle(1);
          return label.textContent;
        },
        end: async function () {
          state.paused = true;
          audio.dispatchEvent(new Event("ended"));
          await F().settle(2);
          return label.textContent;
        },
      };
    }
    // A 4 s note in a file whose header says 11 s.
    var note = bubble({ note: "voice", mime: "audio/webm", size: 10, dur: 4000 }, 11);
    var seen = [note.label(), await note.at(0, false), await note.at(2.4, false), await note.at(2.4, true),
                await note.at(9, false), await note.end()];
    eq(seen, ["0:04", "0:00", "0:02", "0:02", "0:04", "0:04"], "the recorded length, the place within it, and again the length");
    // An audio file carries no recorded length: the file's own, when it has one.
    var file = bubble({ mime: "audio/ogg", size: 10, name: "song.ogg" }, 75);
    eq([file.label(), await file.at(30, false), await file.end()], ["", "0:30", "1:15"], "a file's own length");
    var live = bubble({ mime: "audio/webm", size: 10, name: "stream.webm" }, Infinity);
    eq([await live.at(3, false), await live.end()], ["0:03", ""], "no length known");
  };

  cases.notes_voice_bubble = async function () {
    await nativeChat();
    var m = { id: "v1", att: { note: "voice", mime: "audio/webm", size: 10, dur: 65000 } };
    var box = window.voiceEl(m, "c1", false, "blob:nothing");
    eq(box.bars.length, 40, "flat bars");
    ok(box.bars.every(function (v) { return v === 0.18; }), "all 0.18");
    eq(box.querySelector(".note-dur").textContent, "1:05", "duration");
    var speed = /** @type {HTMLButtonElement} */ (box.querySelector(".note-speed"));
    var seen = [speed.textContent];
    for (var i = 0; i < 3; i++) {
      speed.click();
      seen.push(speed.textContent);
    }
    eq(seen, ["1×", "1.5×", "2×", "1×"], "speeds");
    var waved = window.voiceEl({ id: "v2", att: { note: "voice", mime: "audio/webm", size: 10, wave: "AP8=" } }, "c1",
                               false, "blob:nothing");
    eq(waved.bars, [0, 1], "bars from the wave");
    // An unplayable note says so once, with a save button.
    box.audio.setAttribute("src", "blob:nothing");
    box.audio.dispatchEvent(new Event("error"));
    box.audio.dispatchEvent(new Event("error"));
    var notes = box.querySelectorAll(".note-unplayable");
    eq(notes.length, 1, "once");
    eq(notes[0].firstChild.textContent, "This format does not play here. Installing gstreamer1.0-libav (Debian, Ubuntu) " +
       "or gstreamer1-libav (Fedora) adds it. ", "notice");
    eq(notes[0].querySelector("button").textContent, "Save", "save");
  };
})();
