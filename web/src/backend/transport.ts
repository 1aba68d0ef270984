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
//   openUrl {url} (the system's default handler), setFullscreen {fullscreen}, isFullscreen -> boolean,
//   setAlwaysOnTop {alwaysOnTop}, setSize {width, height} (logical pixels), center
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
  | "windowState"
  | "setFullscreen"
  | "isFullscreen"
  | "setAlwaysOnTop"
  | "setSize"
  | "center";

// What the shell puts into every page before its scripts run: one frozen bridge.
//   window.__zorv.label                 the window's label ("main", "progress-7", ...)
//   window.__zorv.invoke(name, args)    -> Promise of the command's JSON answer; a failure rejects
//                                          with the error value. `args` is one object, or a
//                                          Uint8Array for a command that takes a byte body.
//   window.__zorv.listen(name, fn)      -> unsubscribe; the shell delivers events by calling
//   window.__zorv.dispatch(name, payload) in the page.
// The shell's own operations are commands named "plugin:<component>|<command>"; the permission
// table decides per window which of them a page may call.
interface ShellBridge {
  readonly label: string;
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(name: string, fn: EventHandler): () => void;
}

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : (window as unknown as { __zorv?: ShellBridge }).__zorv;
}

export function shellAvailable(): boolean {
  return bridge() !== undefined;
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

/** One window operation as the shell command it becomes: its name and arguments. */
export interface ShellCall {
  command: string;
  args: Record<string, unknown>;
}

/**
 * The shell commands behind a window operation, in order; the answer of the operation is built
 * from their answers by `windowAnswer`. Several for `windowState`, which asks three questions.
 */
export function windowCalls(op: WindowOp, args: Record<string, unknown> = {}): ShellCall[] {
  const window = (command: string, a: Record<string, unknown> = {}) => ({
    command: `plugin:window|${command}`,
    args: a,
  });
  const dialog = (command: string, a: Record<string, unknown>) => ({ command: `plugin:dialog|${command}`, args: a });
  const query = {
    title: args.title ?? "",
    defaultPath: args.defaultPath ?? null,
    filters: args.filters ?? [],
  };
  switch (op) {
    case "setTheme":
      return [window("set_theme", { theme: args.theme ?? null })];
    case "setTitle":
      return [window("set_title", { title: args.title ?? "" })];
    case "minimize":
      return [window("minimize")];
    case "toggleMaximize":
      return [window("toggle_maximize")];
    case "isMaximized":
      return [window("is_maximized")];
    case "close":
      return [window("close")];
    case "startDragging":
      return [window("start_dragging")];
    case "innerSize":
      return [window("inner_size")];
    case "setInnerHeight":
      return [window("set_size", { height: args.height })];
    case "windowState":
      return [window("is_maximized"), window("is_minimized"), window("is_fullscreen")];
    case "chooseFolder":
      return [dialog("open", { title: query.title, defaultPath: query.defaultPath, directory: true, multiple: false })];
    case "chooseFile":
      return [dialog("open", { ...query, directory: false, multiple: false })];
    case "chooseFiles":
      return [dialog("open", { ...query, directory: false, multiple: true })];
    case "chooseSaveFile":
      return [dialog("save", query)];
    case "setFullscreen":
      return [window("set_fullscreen", { fullscreen: args.fullscreen === true })];
    case "isFullscreen":
      return [window("is_fullscreen")];
    case "setAlwaysOnTop":
      return [window("set_always_on_top", { alwaysOnTop: args.alwaysOnTop === true })];
    case "setSize":
      return [window("set_size", { width: args.width, height: args.height })];
    case "center":
      return [window("center")];
    case "openUrl":
      return [{ command: "plugin:opener|open_url", args: { url: args.url } }];
  }
}

export function windowAnswer(op: WindowOp, answers: unknown[]): unknown {
  if (op === "windowState") {
    const [maximized, minimized, fullscreen] = answers;
    return { maximized: maximized === true, minimized: minimized === true, fullscreen: fullscreen === true };
  }
  return answers[0] ?? null;
}

export function createShellTransport(): Transport {
  const shell = bridge();
  if (!shell) throw new Error("not inside the program's window");
  return {
    label: shell.label,
    call: (command, args) => shell.invoke(command, args),
    callBytes: (command, body) => shell.invoke(command, body),
    listen: (event, handler) => Promise.resolve(shell.listen(event, handler)),
    emit: async (event, payload, target) => {
      if (target === undefined) {
        await shell.invoke("plugin:event|emit", { event, payload });
      } else {
        await shell.invoke("plugin:event|emit_to", { target, event, payload });
      }
    },
    windowOp: async (op, args) => {
      const answers = await Promise.all(windowCalls(op, args).map((c) => shell.invoke(c.command, c.args)));
      return windowAnswer(op, answers);
    },
  };
}
