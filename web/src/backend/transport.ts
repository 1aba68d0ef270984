// The one channel between the page and whatever answers its commands: the program's shell, or the
// in-memory mock when the page is opened in an ordinary browser.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  /** The label of the window that shows this page ("main", "progress-7", ...). */
  readonly label: string;
  /** Runs a command; rejects with the core's error value (as a rule one English sentence). */
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Sends a raw byte body to a command that takes one instead of a JSON object. */
  callBytes(command: string, body: Uint8Array): Promise<unknown>;
  /** Hears an event from the core or from any window; resolves to the unsubscribe function. */
  listen(event: string, handler: EventHandler): Promise<() => void>;
  /** Sends an event to the core and every window, or to one window when `target` is given. */
  emit(event: string, payload: unknown, target?: string): Promise<void>;
  /** Acts on this page's own window (theme, title, size, minimise, drag); see WindowOp. */
  windowOp(op: WindowOp, args?: Record<string, unknown>): Promise<unknown>;
}

// Operations on the page's own window that are the shell's business, not the core's commands:
//   setTheme {theme: "light" | "dark" | null}, setTitle {title}, minimize, toggleMaximize,
//   isMaximized -> boolean, close (a close request), startDragging, innerSize -> {width, height},
//   setInnerHeight {height}, windowState -> {maximized, minimized, fullscreen},
//   chooseFolder {title, defaultPath} -> path | null, chooseFile / chooseSaveFile
//   {title, filters: [{name, extensions}], defaultPath} -> path | null, chooseFiles -> [paths],
//   openUrl {url} (the system's default handler)
export type WindowOp =
  | "openUrl"
  | "chooseFolder"
  | "chooseFile"
  | "chooseFiles"
  | "chooseSaveFile"
  | "setTheme"
  | "setTitle"
  | "minimize"
  | "toggleMaximize"
  | "isMaximized"
  | "close"
  | "startDragging"
  | "innerSize"
  | "setInnerHeight"
  | "windowState";

// What the shell puts into every page before its scripts run.
//   window.__ZORV__ = { label: "<window label>" }
//   window.webkit.messageHandlers.zorv.postMessage(message) -> Promise<reply>
// Messages the page posts (JSON objects):
//   { type: "invoke", command, args }          reply: the command's JSON answer; a failure rejects
//                                              with the error value
//   { type: "invokeBytes", command, body }     body: the bytes as a base64 text
//   { type: "emit", event, payload, target }   target: a window label or null for everyone
//   { type: "window", op, args }               an operation on the sender's own window
// Events reach the page by the shell evaluating  window.__zorvDispatch(event, payload).
interface ShellHost {
  webkit?: { messageHandlers?: { zorv?: { postMessage(message: unknown): Promise<unknown> } } };
  __ZORV__?: { label?: string };
  __zorvDispatch?: (event: string, payload: unknown) => void;
}

function host(): ShellHost {
  return window as unknown as ShellHost;
}

export function shellAvailable(): boolean {
  return typeof window !== "undefined" && host().webkit?.messageHandlers?.zorv !== undefined;
}

/** A registry of handlers per event name, shared by the shell transport and the mock. */
export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      set?.delete(handler);
    };
  }

  dispatch(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error("event handler failed", event, error);
      }
    }
  }
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    text += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(text);
}

export function createShellTransport(): Transport {
  const h = host();
  const channel = h.webkit?.messageHandlers?.zorv;
  if (!channel) throw new Error("not inside the program's window");
  const hub = new EventHub();
  h.__zorvDispatch = (event, payload) => hub.dispatch(event, payload);
  return {
    label: h.__ZORV__?.label ?? "main",
    call: (command, args) => channel.postMessage({ type: "invoke", command, args }),
    callBytes: (command, body) =>
      channel.postMessage({ type: "invokeBytes", command, body: toBase64(body) }),
    listen: (event, handler) => Promise.resolve(hub.add(event, handler)),
    emit: async (event, payload, target) => {
      await channel.postMessage({ type: "emit", event, payload, target: target ?? null });
    },
    windowOp: (op, args) => channel.postMessage({ type: "window", op, args: args ?? {} }),
  };
}
