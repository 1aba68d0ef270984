// The page's only way to reach the core: typed command calls and event subscriptions over one
// Transport. Inside the program's window that is the shell; in an ordinary browser, the in-memory
// stand-in for the core (mock/), which the page's start installs, since nothing here may depend
// on the page it serves.
import type { DownloadsChanged, GrabberProject, Queue, Settings } from "../contract/records";
import type { AnswerOf, AppInfo, CallArgs, Command, EventName, Events, ImportResult } from "./contract";
import type { RemuxRequest } from "./records";
import { createShellTransport, shellAvailable, type Transport, type WindowOp } from "./transport";

let transport: Promise<Transport> | null = null;
// Outside the shell, the calls made before a transport is handed over wait for it here.
let handOver: ((next: Transport) => void) | null = null;

export function inShell(): boolean {
  return shellAvailable();
}

function current(): Promise<Transport> {
  if (!transport) {
    transport = shellAvailable()
      ? Promise.resolve(createShellTransport())
      : new Promise<Transport>((resolve) => (handOver = resolve));
  }
  return transport;
}

/** Sets the transport outside the shell: the stand-in core of an ordinary browser, or a test's. */
export function replaceTransport(next: Transport): void {
  handOver?.(next);
  handOver = null;
  transport = Promise.resolve(next);
}

export async function windowOp(op: WindowOp, args?: Record<string, unknown>): Promise<unknown> {
  return (await current()).windowOp(op, args);
}

export async function windowLabel(): Promise<string> {
  return (await current()).label;
}

/** Sends one command of the contract's table; its arguments and answer are the table's. */
export async function invoke<C extends Command>(command: C, ...args: CallArgs<C>): Promise<AnswerOf<C>> {
  const t = await current();
  const body = args[0] ?? {};
  const answer =
    body instanceof Uint8Array
      ? await t.callBytes(command, body)
      : await t.call(command, body as Record<string, unknown>);
  return answer as AnswerOf<C>;
}

export async function onEvent<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<() => void> {
  return (await current()).listen(event, handler as (payload: unknown) => void);
}

export async function emit<E extends EventName>(event: E, payload: Events[E]): Promise<void> {
  await (await current()).emit(event, payload);
}

export async function emitTo<E extends EventName>(label: string, event: E, payload: Events[E]): Promise<void> {
  await (await current()).emit(event, payload, label);
}

export type { AppInfo, ImportResult };

type Ids = { ids: number[] };

// One function per command the pages call, named after it in camelCase.
export const backend = {
  getSettings: () => invoke("get_settings"),
  patchSettings: (patch: Partial<Settings>) => invoke("patch_settings", { patch }),
  setUiLanguage: (code: string) => invoke("set_ui_language", { code }),
  listDownloads: () => invoke("list_downloads"),
  listQueues: () => invoke("list_queues"),
  wakeTimerState: () => invoke("wake_timer_state"),
  newPendingFromUrl: (url: string, extra: unknown = null) => invoke("new_pending_from_url", { url, extra }),
  newPendingLinks: (urls: string[], source: string, sizes?: (number | null)[]) =>
    invoke("new_pending_links", sizes ? { urls, source, sizes } : { urls, source }),
  importLinkFiles: (paths: string[]) => invoke("import_link_files", { paths }),
  importDroppedFiles: (body: Uint8Array) => invoke("import_dropped_files", body),
  startDownloads: (a: Ids) => invoke("start_downloads", { ...a }),
  pauseDownloads: (a: Ids) => invoke("pause_downloads", { ...a }),
  deleteDownloads: (ids: number[], deleteFiles: boolean) => invoke("delete_downloads", { ids, deleteFiles }),
  deleteCompleted: () => invoke("delete_completed"),
  stopAll: () => invoke("stop_all"),
  resumeAll: () => invoke("resume_all"),
  startQueue: (id: string) => invoke("start_queue", { id }),
  stopQueue: (id: string) => invoke("stop_queue", { id }),
  setQueue: (ids: number[], queueId: string | null) => invoke("set_queue", { ids, queueId }),
  openFile: (id: number) => invoke("open_file", { id }),
  openWith: (id: number, appPath: string) => invoke("open_with", { id, appPath }),
  openFolder: (id: number) => invoke("open_folder", { id }),
  playDownload: (id: number) => invoke("play_download", { id }),
  playInfo: (id: number) => invoke("play_info", { id }),
  playStatus: (id: number) => invoke("play_status", { id }),
  playProbe: (id: number) => invoke("play_probe", { id }),
  playRemux: (id: number, request: Partial<RemuxRequest>) => invoke("play_remux", { id, request }),
  playSubtitles: (id: number, run: number, stream: number, from: number) =>
    invoke("play_subtitles", { id, run, stream, from }),
  playWith: (id: number, appPath: string) => invoke("play_with", { id, appPath }),
  mediaPlayers: () => invoke("media_players"),
  moveDownload: (id: number, newPath: string) => invoke("move_download", { id, newPath }),
  redownload: (id: number) => invoke("redownload", { id }),
  refreshAddress: (id: number) => invoke("refresh_address", { id }),
  openWindow: (kind: string, id: number | null) => invoke("open_window", { kind, id }),
  closeWindow: (label: string) => invoke("close_window", { label }),
  readClipboardText: () => invoke("read_clipboard_text"),
  releaseMainWindow: () => invoke("release_main_window"),
  mainQuestion: (open: boolean) => invoke("main_question", { open }),
  appInfo: () => invoke("app_info"),
  quitApp: (confirmed?: boolean) => invoke("quit_app", confirmed ? { confirmed } : {}),
  saveSettings: (settings: Settings) => invoke("save_settings", { settings }),
  exportSettings: (path: string) => invoke("export_settings", { path }),
  importSettings: (path: string) => invoke("import_settings", { path }),
  resetSettings: () => invoke("reset_settings"),
  toolStatus: () => invoke("tool_status"),
  installTool: () => invoke("install_tool"),
  updateTool: () => invoke("update_tool"),
  playSound: (kind: string, file: string) => invoke("play_sound", { kind, file }),
  integrationStatus: () => invoke("integration_status"),
  installIntegration: () => invoke("install_integration"),
  installInFirefox: () => invoke("install_in_firefox"),
  openExtensionFolder: () => invoke("open_extension_folder"),
  createQueue: (name: string) => invoke("create_queue", { name }),
  updateQueue: (queue: Queue) => invoke("update_queue", { queue }),
  deleteQueue: (id: string) => invoke("delete_queue", { id }),
  moveInQueue: (queueId: string, ids: number[], direction: "top" | "up" | "down" | "bottom") =>
    invoke("move_in_queue", { queueId, ids, direction }),
  zipPreview: (id: number) => invoke("zip_preview", { id }),
  grabberStart: (project: GrabberProject) => invoke("grabber_start", { project }),
  grabberStop: (id: number) => invoke("grabber_stop", { id }),
  grabberState: (id: number) => invoke("grabber_state", { id }),
  grabberSaveProject: (path: string, project: GrabberProject) => invoke("grabber_save_project", { path, project }),
  grabberLoadProject: (path: string) => invoke("grabber_load_project", { path }),
};

export type { DownloadsChanged };
