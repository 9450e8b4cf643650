// What the page scripts use without defining: the window shell's native bridge, the globals the
// call window's host script and the vendored libraries put on the window, and typed lookups by id.

/** One event from the native side, as the shell delivers it to a listener; its payload is JSON of
 *  the event's own shape, checked by the listener where it reads it. */
interface WexaEvent<T = any> {
  payload: T;
}

interface WexaBridge {
  core: {
    /** Runs a native command; answers with its JSON result or fails with the command's error text.
     *  Results are JSON of many shapes, checked by the caller where it reads them. */
    invoke(cmd: string, args?: unknown, opts?: {headers?: Record<string, string>}): Promise<any>;
  };
  event: {
    /** Calls `cb` for every event of `name` ("wexa://events", "wexa://net", ...); answers the unlisten function. */
    listen(name: string, cb: (ev: WexaEvent) => void): Promise<() => void>;
  };
}

/** The livekit-client UMD bundle's global; the call page reads only what it checks itself. */
interface LivekitGlobal {
  [name: string]: any;
}

/** qrcode-generator's global: a matrix for `text` at the given type number (0 = smallest) and level. */
interface QrCode {
  addData(text: string, mode?: string): void;
  make(): void;
  getModuleCount(): number;
  isDark(row: number, col: number): boolean;
}
declare function qrcode(typeNumber: number, level: "L" | "M" | "Q" | "H"): QrCode;

interface Window {
  __WEXA__?: WexaBridge;
  /** The call id the external call window carries; set by call-host.js before the page runs. */
  __WEXA_CALL_WINDOW?: string;
  LivekitClient?: LivekitGlobal;
  /** Older WebKit builds name the audio context with a prefix. */
  webkitAudioContext?: typeof AudioContext;
  qrcode?: typeof qrcode;
  __wexaCalls?: Readonly<Record<string, Function>>;
  /** Workspace notices handed to the system, kept for the page cases. */
  __wsNotified: unknown[];
  wsMode?: () => boolean;

  // The page cases' own state (app/tests/web): helpers and stand-ins that only the cases use, each
  // with the shape its case gives it.
  __cases: Record<string, () => unknown>;
  __reloadCases: Record<string, () => unknown>;
  __caseHelpers: Record<string, any>;
  __fake: any;
  __lk: any;
  __hit?: number;
  __pwned?: number;
  __ran?: unknown;
}

interface Document {
  getElementById<K extends keyof PageIds>(id: K): PageIds[K];
}

/** Ids of elements the scripts build themselves. */
interface PageIds {
  "bk-enable": HTMLButtonElement;
  "bk-mail-to": HTMLInputElement;
  "bk-now": HTMLButtonElement;
  "call-mic": HTMLButtonElement;
  "dlg-call-rec": HTMLDialogElement;
  "dlg-call-verify": HTMLDialogElement;
  "note-meter": HTMLCanvasElement;
  "rs-go": HTMLButtonElement;
  "rs-text": HTMLTextAreaElement;
  "vnote-frame": HTMLImageElement;
  "vnote-live": HTMLVideoElement;
}

/** A voice note's bubble keeps its bars and its player, which the page cases read. */
interface HTMLDivElement {
  bars?: number[];
  audio?: HTMLAudioElement;
}
