// A stand-in for the LiveKit client in the call window's page test: no server, no media. It records
// the order of the page's calls in __lk.order and behaves as the page's fragment asks: "window_full"
// and "window_closed_port" fail the connect, "window_no_e2ee" never turns encryption on,
// "window_no_mic" has no microphone and "window_mic_refused" refuses it.
"use strict";
(function () {
  var mode = location.hash.replace(/^#/, "");
  var lk = { order: [], rooms: [], providers: [], cryptor: [], subscribed: [] };
  window.__lk = lk;

  function Emitter() {
    this.handlers = {};
  }
  Emitter.prototype.on = function (ev, fn) {
    (this.handlers[ev] = this.handlers[ev] || []).push(fn);
    return this;
  };
  Emitter.prototype.emit = function (ev) {
    var args = Array.prototype.slice.call(arguments, 1);
    (this.handlers[ev] || []).forEach(function (fn) {
      fn.apply(null, args);
    });
  };

  class BaseKeyProvider extends Emitter {
    constructor(options) {
      super();
      this.options = options;
      lk.providers.push(this);
    }
    onSetEncryptionKey(material, pid, index) {
      lk.order.push("key " + pid + " " + index + (material && material.type === "secret" ? "" : " (not a key)"));
    }
  }

  function track(kind) {
    return { kind: kind, attach: function () {}, detach: function () {} };
  }

  function publication(source, kind, muted) {
    return {
      source: source, isMuted: !!muted, isSubscribed: false, track: track(kind),
      setSubscribed: function (on) {
        this.isSubscribed = on;
        lk.subscribed.push([this.owner, source, on]);
      },
    };
  }

  function error(name, message) {
    var e = new Error(message);
    e.name = name;
    return e;
  }

  class Room extends Emitter {
    constructor(options) {
      super();
      this.options = options;
      this.state = "disconnected";
      this.name = "room";
      this.remoteParticipants = new Map();
      var room = this;
      this.e2eeManager = {
        setParticipantCryptorEnabled: function (on, identity) {
          lk.cryptor.push([on, identity]);
        },
      };
      this.localParticipant = {
        isLocal: true, isE2EEEnabled: false, trackPublications: new Map(),
        setMicrophoneEnabled: async function (on) {
          lk.order.push("setMicrophoneEnabled " + on);
          if (mode === "window_no_mic") throw error("NotFoundError", "Requested device not found");
          if (mode === "window_mic_refused") throw error("NotAllowedError", "Permission denied");
        },
        setCameraEnabled: async function (on, request) {
          lk.order.push("setCameraEnabled " + on);
          lk.camera = request;
        },
        setScreenShareEnabled: async function (on) {
          lk.order.push("setScreenShareEnabled " + on);
          return on ? {} : null;
        },
        getTrackPublication: function () {
          return { track: { restartTrack: async function (r) { lk.restarted = r; } } };
        },
      };
      lk.rooms.push(this);
      room.addRemote = function (identity, pubs) {
        var p = { identity: identity, isLocal: false, trackPublications: new Map() };
        pubs.forEach(function (pub, i) {
          pub.owner = identity;
          p.trackPublications.set("t" + i, pub);
        });
        room.remoteParticipants.set(identity, p);
        room.emit("participantConnected", p);
        return p;
      };
    }
    async setE2EEEnabled(on) {
      lk.order.push("setE2EEEnabled " + on);
      if (mode !== "window_no_e2ee") this.localParticipant.isE2EEEnabled = on;
    }
    async connect(url, token, options) {
      lk.order.push("connect");
      lk.connected = { url: url, token: token, options: options };
      // The library's error: its words, and its reason code, which alone tells what happened.
      var failed = function (text, reason) {
        return Object.assign(new Error(text), { name: "ConnectionError", reason: reason });
      };
      if (mode === "window_full") throw failed("Room is full: max participants reached", 0);
      if (mode === "window_full_words_only") throw failed("websocket closed: buffer full", 2);
      if (mode === "window_closed_port") throw failed("could not establish signal connection: Failed to fetch", 1);
      if (mode === "window_server_refuses") throw failed("could not establish signal connection: network refused", 0);
      this.state = "connected";
    }
    async disconnect() {
      lk.order.push("disconnect");
      this.state = "disconnected";
    }
  }

  window.LivekitClient = {
    BaseKeyProvider: BaseKeyProvider,
    Room: Room,
    isE2EESupported: function () { return true; },
    Track: { Source: { Camera: "camera", Microphone: "microphone", ScreenShare: "screen_share" } },
    DisconnectReason: { ROOM_DELETED: 5 },
    ConnectionErrorReason: { NotAllowed: 0, ServerUnreachable: 1, InternalError: 2, Cancelled: 3, LeaveRequest: 4,
                             Timeout: 5, WebSocket: 6, ServiceNotFound: 7 },
    RoomEvent: {
      EncryptionError: "encryptionError", ConnectionStateChanged: "connectionStateChanged", Disconnected: "disconnected",
      MediaDevicesError: "mediaDevicesError", TrackSubscribed: "trackSubscribed", TrackUnsubscribed: "trackUnsubscribed",
      TrackMuted: "trackMuted", TrackUnmuted: "trackUnmuted", TrackPublished: "trackPublished",
      ParticipantConnected: "participantConnected", ParticipantDisconnected: "participantDisconnected",
      LocalTrackPublished: "localTrackPublished", LocalTrackUnpublished: "localTrackUnpublished",
      ConnectionQualityChanged: "connectionQualityChanged", Reconnecting: "reconnecting", Reconnected: "reconnected",
    },
  };
  lk.publication = publication;
})();
