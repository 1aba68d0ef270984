// Every user action of the main window, shared by the toolbar, menus, keys and the core's
// "menu-action" event.
import { backend } from "../backend/backend";
import { extractUrls } from "../lib/files";
import { chooseFile, chooseFiles, chooseSaveFile } from "../lib/choosers";
import { joinPath } from "../lib/files";
import { showImportReport } from "./importReport";
import { isActive } from "../lib/format";
import { t, tn } from "../lib/i18n";
import { runCommand } from "../lib/errors";
import { patchSettings } from "../lib/settings";
import { flushHeld, getState, store, type ModalSpec } from "../store";
import type { DownloadInfo } from "../types";

const LINK_FILE_EXTENSIONS =
  "txt csv tsv md html htm xhtml xml rss json m3u m3u8 log rtf ini url webloc docx xlsx pptx odt ods odp pdf ef2".split(
    " ",
  );

let viewIds: number[] = [];
/** The list publishes its current order here for "Select all". */
export function publishView(ids: number[]): void {
  viewIds = ids;
}

let focusSearch: () => void = () => undefined;
export function registerSearchFocus(fn: () => void): void {
  focusSearch = fn;
}

export const isResumable = (r: DownloadInfo) =>
  r.status === "stopped" || r.status === "failed" || r.status === "queued";
export const isStoppable = (r: DownloadInfo) => isActive(r) || r.status === "queued";

function rows(ids?: number[]): DownloadInfo[] {
  flushHeld();
  const s = getState();
  return (ids ?? s.selected).map((id) => s.downloads[id]).filter((r): r is DownloadInfo => r !== undefined);
}

function openOnce(modal: ModalSpec): void {
  if (getState().modals.some((m) => m.kind === modal.kind)) return;
  store.openModal(modal);
}

const TAB_ALIASES: Record<string, string> = {
  general: "general",
  filetypes: "filetypes",
  "file-types": "filetypes",
  saveto: "saveto",
  "save-to": "saveto",
  categories: "saveto",
  downloads: "downloads",
  connection: "connection",
  proxy: "connection",
  speed: "speed",
  limiter: "speed",
  logins: "logins",
  "site-logins": "logins",
  sounds: "sounds",
  antivirus: "antivirus",
  browser: "browser",
  integration: "browser",
  "browser-integration": "browser",
};

export function optionsTab(arg: string | undefined): string | undefined {
  if (arg === undefined) return undefined;
  return TAB_ALIASES[arg] ?? "general";
}

export const actions = {
  addUrl: () => openOnce({ kind: "addUrl" }),
  addBatch: () => openOnce({ kind: "batch" }),
  async addBatchClipboard() {
    const text = await backend.readClipboardText().catch(() => "");
    const urls = extractUrls(text);
    if (urls.length === 0) return void store.toast(t("The clipboard does not contain any links."), "warn");
    await runCommand(backend.newPendingLinks(urls, "clipboard"), "Could not add links");
  },
  async import() {
    const paths = await chooseFiles({
      title: t("Import links from files"),
      filters: [
        { name: t("Files with links"), extensions: LINK_FILE_EXTENSIONS },
        { name: t("All files"), extensions: ["*"] },
      ],
    });
    if (paths.length === 0) return;
    const result = await runCommand(backend.importLinkFiles(paths), "Import failed");
    if (result) showImportReport(paths.length, result);
  },
  export: () => openOnce({ kind: "export", ids: rows().map((r) => r.id) }),
  grabber: () => openOnce({ kind: "grabber" }),
  options: (tab?: string) => openOnce({ kind: "options", tab }),
  browser: () => openOnce({ kind: "options", tab: "browser" }),
  scheduler: (queueId?: string) => openOnce({ kind: "scheduler", queueId }),
  about: () => openOnce({ kind: "about" }),
  orphans: () => openOnce({ kind: "orphans" }),
  feedback: () => openOnce({ kind: "feedbackPrompt" }),
  checkUpdates: () => openOnce({ kind: "update", info: null }),
  async resume(ids?: number[]) {
    const list = rows(ids)
      .filter(isResumable)
      .map((r) => r.id);
    if (list.length) await runCommand(backend.startDownloads({ ids: list }), "Could not resume");
  },
  async stop(ids?: number[]) {
    const list = rows(ids)
      .filter(isStoppable)
      .map((r) => r.id);
    if (list.length) await runCommand(backend.pauseDownloads({ ids: list }), "Could not stop");
  },
  stopAll: () => runCommand(backend.stopAll()),
  resumeAll: () => runCommand(backend.resumeAll()),
  async delete(ids?: number[], withFiles = false) {
    const list = rows(ids).map((r) => r.id);
    if (list.length === 0) return;
    if (getState().settings?.confirmDelete !== false) {
      store.openModal({ kind: "delete", ids: list, withFiles });
      return;
    }
    await runCommand(backend.deleteDownloads(list, withFiles), "Delete failed");
  },
  deleteCompleted() {
    flushHeld();
    const n = Object.values(getState().downloads).filter((r) => r.status === "completed").length;
    if (n === 0) return void store.toast(t("There are no completed downloads in the list."), "info");
    const run = async () => {
      const removed = await runCommand(backend.deleteCompleted());
      if (removed === undefined) return;
      store.toast(
        tn(removed, {
          one: "Removed {n} completed download from the list.",
          other: "Removed {n} completed downloads from the list.",
        }),
      );
    };
    if (getState().settings?.confirmDelete === false) return void run();
    store.openModal({
      kind: "confirm",
      title: t("Delete completed"),
      message: tn(n, {
        one: "Remove {n} completed download from the list? The files stay on disk.",
        other: "Remove {n} completed downloads from the list? The files stay on disk.",
      }),
      okLabel: t("Remove"),
      onOk: run,
    });
  },
  startQueue: (id: string) => runCommand(backend.startQueue(id), "Could not start the queue"),
  stopQueue: (id: string) => runCommand(backend.stopQueue(id), "Could not stop the queue"),
  addToQueue: (queueId: string, ids?: number[]) =>
    runCommand(
      backend.setQueue(
        rows(ids).map((r) => r.id),
        queueId,
      ),
    ),
  removeFromQueue: (ids?: number[]) =>
    runCommand(
      backend.setQueue(
        rows(ids).map((r) => r.id),
        null,
      ),
    ),
  find: () => focusSearch(),
  async speedLimiterToggle() {
    const s = getState().settings;
    if (!s) return;
    const wasOn = s.speedLimitEnabled === true;
    if (await patchSettings({ speedLimitEnabled: !wasOn })) {
      store.toast(wasOn ? t("Speed limiter turned off") : t("Speed limiter on: {n} KB/s", { n: s.speedLimit ?? 0 }));
    }
  },
  open: (id: number) => runCommand(backend.openFile(id), "Could not open the file"),
  play: (id: number) => runCommand(backend.playDownload(id), "Could not play the file"),
  async openWith(id: number) {
    const appPath = await chooseFile({ title: t("Choose an application") });
    if (appPath) await runCommand(backend.openWith(id, appPath), "Could not open the file");
  },
  async moveRename(id: number) {
    const r = rows([id])[0];
    if (!r) return;
    const newPath = await chooseSaveFile({ title: t("Move / rename"), defaultPath: joinPath(r.saveDir, r.fileName) });
    if (newPath) await runCommand(backend.moveDownload(id, newPath), "Move failed");
  },
  openFolder: (id: number) => runCommand(backend.openFolder(id), "Could not open the folder"),
  redownload: (id: number) => runCommand(backend.redownload(id), "Could not restart the download"),
  refreshAddress: (id: number) => runCommand(backend.refreshAddress(id), "Could not refresh the address"),
  async copyUrl(ids?: number[]) {
    const list = rows(ids);
    if (list.length === 0) return;
    if (await writeClipboard(list.map((r) => r.url).join("\n"))) {
      store.toast(
        list.length === 1
          ? t("Address copied")
          : tn(list.length, { one: "{n} address copied", other: "{n} addresses copied" }),
      );
    }
  },
  properties: (id: number) => store.openModal({ kind: "properties", id }),
  progress: (id: number) => runCommand(backend.openWindow("progress", id)),
  activate(id: number) {
    const r = rows([id])[0];
    if (!r) return;
    if (r.status !== "completed") return void actions.progress(id);
    if (getState().settings?.doubleClickAction === "properties") actions.properties(id);
    else void actions.open(id);
  },
  selectAll: () => store.select([...viewIds]),
  quit: () => runCommand(backend.quitApp()),
  /** Without a tray, quitting stops the running downloads: the back end asks through here first. */
  confirmQuit(count: number) {
    if (getState().modals.some((m) => m.kind === "confirm" && m.quitQuestion === true)) return;
    store.openModal({
      kind: "confirm",
      quitQuestion: true,
      title: t("Quit Zorv"),
      message: tn(count, {
        one: "{n} download is running. Quit Zorv and stop it? It can be resumed later.",
        other: "{n} downloads are running. Quit Zorv and stop them? They can be resumed later.",
      }),
      okLabel: t("Quit"),
      onOk: () => runCommand(backend.quitApp(true)),
    });
  },
};

export async function writeClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

/** Runs a "menu-action" event: a text "name" or "name:argument", or an object with `action`. */
export function runMenuAction(payload: unknown): void {
  const text =
    typeof payload === "string"
      ? payload
      : typeof payload === "object" && payload !== null && typeof (payload as { action?: unknown }).action === "string"
        ? (payload as { action: string }).action
        : "";
  const at = text.indexOf(":");
  const name = at < 0 ? text : text.slice(0, at);
  const arg = at < 0 ? undefined : text.slice(at + 1);
  const table: Record<string, () => unknown> = {
    "add-url": actions.addUrl,
    "add-batch": actions.addBatch,
    "add-batch-clipboard": actions.addBatchClipboard,
    import: actions.import,
    "add-from-files": actions.import,
    export: actions.export,
    grabber: actions.grabber,
    options: () => actions.options(optionsTab(arg)),
    scheduler: () => actions.scheduler(arg),
    about: actions.about,
    feedback: actions.feedback,
    "check-updates": actions.checkUpdates,
    resume: () => actions.resume(),
    stop: () => actions.stop(),
    "stop-all": actions.stopAll,
    delete: () => actions.delete(),
    "delete-completed": actions.deleteCompleted,
    "start-queue": () => actions.startQueue(arg ?? "main"),
    "stop-queue": () => actions.stopQueue(arg ?? "main"),
    "speed-limiter-toggle": actions.speedLimiterToggle,
    find: actions.find,
    quit: actions.quit,
    "confirm-quit": () => actions.confirmQuit(Number(arg ?? 0)),
  };
  const run = table[name];
  if (!run) return void console.warn("unknown menu action", text);
  void run();
}
