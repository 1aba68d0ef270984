// The page's only way to reach the core: typed command calls and event subscriptions over one
// Transport. Inside the program's window that is the shell; in a browser, the mock back end.
import type { DownloadInfo, DownloadsChanged, IntegrationStatus, Queue, Settings, ToolStatus, ZipListing } from "../types";
import { createShellTransport, shellAvailable, type Transport, type WindowOp } from "./transport";

let transport: Promise<Transport> | null = null;

export function inShell(): boolean {
  return shellAvailable();
}

function current(): Promise<Transport> {
  if (!transport) {
    transport = shellAvailable()
      ? Promise.resolve(createShellTransport())
      : import("./mock").then((m) => m.mockTransport());
  }
  return transport;
}

/** Replaces the transport (tests and the mock's own start-up). */
export function useTransport(next: Transport): void {
  transport = Promise.resolve(next);
}

export async function windowOp(op: WindowOp, args?: Record<string, unknown>): Promise<unknown> {
  return (await current()).windowOp(op, args);
}

export async function windowLabel(): Promise<string> {
  return (await current()).label;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await (await current()).call(command, args)) as T;
}

export async function onEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return (await current()).listen(event, handler as (payload: unknown) => void);
}

export async function emit(event: string, payload: unknown): Promise<void> {
  await (await current()).emit(event, payload);
}

export async function emitTo(label: string, event: string, payload: unknown): Promise<void> {
  await (await current()).emit(event, payload, label);
}

export interface ImportResult {
  count: number;
  files: number;
  filesWithLinks?: number;
  truncated: boolean;
  errors: { name: string; kind?: string; error: string }[];
}

export interface AppInfo {
  version: string;
  os: string;
  canUpdate?: boolean;
  sendsUsageReports?: boolean;
  [key: string]: unknown;
}

type Ids = { ids: number[] };

// One function per command the pages call, named after it in camelCase.
export const backend = {
  getSettings: () => invoke<Settings>("get_settings"),
  patchSettings: (patch: Partial<Settings>) => invoke<Settings>("patch_settings", { patch }),
  setUiLanguage: (code: string) => invoke<null>("set_ui_language", { code }),
  listDownloads: () => invoke<DownloadInfo[]>("list_downloads"),
  listQueues: () => invoke<Queue[]>("list_queues"),
  wakeTimerState: () => invoke<{ refused: string | null }>("wake_timer_state"),
  newPendingFromUrl: (url: string, extra: unknown = null) =>
    invoke<unknown>("new_pending_from_url", { url, extra }),
  newPendingLinks: (urls: string[], source: string) => invoke<unknown>("new_pending_links", { urls, source }),
  importLinkFiles: (paths: string[]) => invoke<ImportResult>("import_link_files", { paths }),
  importDroppedFiles: async (body: Uint8Array) =>
    (await (await current()).callBytes("import_dropped_files", body)) as ImportResult,
  startDownloads: (a: Ids) => invoke<null>("start_downloads", { ...a }),
  pauseDownloads: (a: Ids) => invoke<null>("pause_downloads", { ...a }),
  deleteDownloads: (ids: number[], deleteFiles: boolean) => invoke<null>("delete_downloads", { ids, deleteFiles }),
  deleteCompleted: () => invoke<number>("delete_completed"),
  stopAll: () => invoke<null>("stop_all"),
  resumeAll: () => invoke<null>("resume_all"),
  startQueue: (id: string) => invoke<null>("start_queue", { id }),
  stopQueue: (id: string) => invoke<null>("stop_queue", { id }),
  setQueue: (ids: number[], queueId: string | null) => invoke<null>("set_queue", { ids, queueId }),
  openFile: (id: number) => invoke<null>("open_file", { id }),
  openWith: (id: number, appPath: string) => invoke<null>("open_with", { id, appPath }),
  openFolder: (id: number) => invoke<null>("open_folder", { id }),
  playDownload: (id: number) => invoke<null>("play_download", { id }),
  moveDownload: (id: number, newPath: string) => invoke<DownloadInfo>("move_download", { id, newPath }),
  redownload: (id: number) => invoke<null>("redownload", { id }),
  refreshAddress: (id: number) => invoke<null>("refresh_address", { id }),
  openWindow: (kind: string, id: number | null) => invoke<null>("open_window", { kind, id }),
  closeWindow: (label: string) => invoke<null>("close_window", { label }),
  readClipboardText: () => invoke<string>("read_clipboard_text"),
  releaseMainWindow: () => invoke<null>("release_main_window"),
  appInfo: () => invoke<AppInfo>("app_info"),
  quitApp: (confirmed?: boolean) => invoke<null>("quit_app", confirmed ? { confirmed } : undefined),
  saveSettings: (settings: Settings) => invoke<Settings>("save_settings", { settings }),
  exportSettings: (path: string) => invoke<null>("export_settings", { path }),
  importSettings: (path: string) => invoke<Settings>("import_settings", { path }),
  resetSettings: () => invoke<Settings>("reset_settings"),
  toolStatus: () => invoke<ToolStatus>("tool_status"),
  installTool: () => invoke<ToolStatus>("install_tool"),
  updateTool: () => invoke<ToolStatus>("update_tool"),
  playSound: (kind: string, file: string) => invoke<null>("play_sound", { kind, file }),
  integrationStatus: () => invoke<IntegrationStatus>("integration_status"),
  installIntegration: () => invoke<IntegrationStatus>("install_integration"),
  createQueue: (name: string) => invoke<Queue>("create_queue", { name }),
  updateQueue: (queue: Queue) => invoke<Queue>("update_queue", { queue }),
  deleteQueue: (id: string) => invoke<null>("delete_queue", { id }),
  moveInQueue: (queueId: string, ids: number[], direction: "top" | "up" | "down" | "bottom") =>
    invoke<null>("move_in_queue", { queueId, ids, direction }),
  zipPreview: (id: number) => invoke<ZipListing>("zip_preview", { id }),
};

export type { DownloadsChanged };
