// An in-memory stand-in for the core, used when the page is opened in an ordinary browser: the
// commands the main window calls, with downloads that make progress on a timer.
import type { DownloadInfo, Queue, Settings } from "../types";
import { store } from "../store";
import { EventHub, type Transport } from "./transport";

// A test can slow or speed the fake transfers before the page starts.
interface MockOptions {
  tickMs?: number;
  bytesPerTick?: number;
  fileSize?: number;
}

function options(): Required<MockOptions> {
  const given = (window as unknown as { __ZORV_MOCK__?: MockOptions }).__ZORV_MOCK__ ?? {};
  return { tickMs: 250, bytesPerTick: 1 << 20, fileSize: 400 << 20, ...given };
}

function row(id: number, url: string, patch: Partial<DownloadInfo> = {}): DownloadInfo {
  const fileName = decodeURIComponent(url.split(/[?#]/)[0]!.split("/").pop() || "download");
  return {
    id,
    url,
    finalUrl: null,
    fileName,
    saveDir: "/home/user/Downloads",
    savePath: `/home/user/Downloads/${fileName}`,
    size: null,
    downloaded: 0,
    status: "queued",
    error: null,
    speed: 0,
    eta: null,
    resumable: true,
    connections: 0,
    maxConnections: 8,
    category: "general",
    queueId: null,
    description: "",
    referer: null,
    kind: "http",
    mime: null,
    addedAt: Date.now(),
    lastTryAt: null,
    completedAt: null,
    speedLimit: null,
    stage: null,
    ...patch,
  };
}

const SEED: DownloadInfo[] = [
  row(1, "https://example.com/files/ubuntu-24.04-desktop-amd64.iso", {
    status: "completed",
    size: 6_114_656_256,
    downloaded: 6_114_656_256,
    category: "programs",
    lastTryAt: Date.now() - 86_400_000,
    completedAt: Date.now() - 86_000_000,
  }),
  row(2, "https://example.com/music/concert.flac", {
    status: "stopped",
    size: 52_428_800,
    downloaded: 20_971_520,
    category: "music",
    queueId: "main",
    lastTryAt: Date.now() - 3_600_000,
  }),
  row(3, "https://example.com/docs/manual.pdf", {
    status: "failed",
    error: "the server answered 404 Not Found",
    category: "documents",
    lastTryAt: Date.now() - 7_200_000,
  }),
];

export function createMock(): Transport {
  const opt = options();
  const hub = new EventHub();
  const downloads = new Map<number, DownloadInfo>(SEED.map((r) => [r.id, { ...r }]));
  let nextId = 100;
  let updateCancelled = false;
  // Tests turn the extension prompt on with __ZORV_MOCK__.extensionMissing.
  const extensionInstalled = !(window as unknown as { __ZORV_MOCK__?: { extensionMissing?: boolean } }).__ZORV_MOCK__?.extensionMissing;
  let orphans = ["/home/user/Downloads/old.iso.zorvpart", "/home/user/Downloads/Music/set.flac.zorvpart"];
  let queues: Queue[] = [
    { id: "main", name: "Main download queue", running: false },
    { id: "sync", name: "Synchronization queue", running: false },
  ];
  let settings: Settings = {
    language: "en",
    theme: "system",
    confirmDelete: true,
    doubleClickAction: "open",
    toolbarStyle: "large",
    speedLimitEnabled: false,
    speedLimit: 512,
    monitorClipboard: true,
    showCompleteDialog: true,
    usageStats: true,
    categories: [
      { id: "general", name: "General" },
      { id: "compressed", name: "Compressed" },
      { id: "documents", name: "Documents" },
      { id: "music", name: "Music" },
      { id: "programs", name: "Programs" },
      { id: "video", name: "Video" },
    ],
    // Asked just now, so the feedback prompt does not come up by itself.
    ui: { feedbackPrompt: Date.now() },
  };

  const changed = (items: DownloadInfo[], removed: number[] = []) => {
    hub.dispatch("downloads-changed", { items: items.map((r) => ({ ...r })), removed });
  };

  const tick = () => {
    const moved: DownloadInfo[] = [];
    for (const r of downloads.values()) {
      if (r.status === "connecting") {
        Object.assign(r, { status: "downloading", size: opt.fileSize, connections: 4 });
        moved.push(r);
      } else if (r.status === "downloading") {
        const size = r.size ?? opt.fileSize;
        r.downloaded = Math.min(size, r.downloaded + opt.bytesPerTick);
        r.speed = Math.round((opt.bytesPerTick * 1000) / opt.tickMs);
        r.eta = Math.round((size - r.downloaded) / r.speed);
        if (r.downloaded >= size) {
          Object.assign(r, { status: "completed", speed: 0, eta: null, connections: 0, completedAt: Date.now() });
        }
        moved.push(r);
      }
    }
    if (moved.length) changed(moved);
  };
  setInterval(tick, opt.tickMs);
  // Browser tests open dialogs whose openers come later through this hook.
  (window as unknown as { __zorvOpenModal?: (modal: { kind: string }) => void }).__zorvOpenModal = (modal) =>
    store.openModal(modal);
  // Browser tests play the core's side of events through this hook.
  (window as unknown as { __zorvMockEmit?: (event: string, payload: unknown) => void }).__zorvMockEmit = (event, payload) =>
    hub.dispatch(event, payload);

  const start = (ids: number[]) => {
    const items: DownloadInfo[] = [];
    for (const id of ids) {
      const r = downloads.get(id);
      if (r && (r.status === "stopped" || r.status === "failed" || r.status === "queued")) {
        Object.assign(r, { status: "connecting", error: null, lastTryAt: Date.now() });
        items.push(r);
      }
    }
    changed(items);
  };

  const pause = (ids: number[]) => {
    const items: DownloadInfo[] = [];
    for (const id of ids) {
      const r = downloads.get(id);
      if (r && r.status !== "completed" && r.status !== "failed" && r.status !== "stopped") {
        Object.assign(r, { status: "stopped", speed: 0, eta: null, connections: 0 });
        items.push(r);
      }
    }
    changed(items);
  };

  const remove = (ids: number[]) => {
    const gone = ids.filter((id) => downloads.delete(id));
    changed([], gone);
  };

  const add = (url: string) => {
    const r = row(nextId++, url, { status: "connecting", lastTryAt: Date.now() });
    downloads.set(r.id, r);
    changed([r]);
    return r.id;
  };

  const setQueues = (next: Queue[]) => {
    queues = next;
    hub.dispatch("queues-changed", queues);
  };

  type Args = Record<string, unknown>;
  const ids = (a: Args) => (Array.isArray(a.ids) ? (a.ids as number[]) : []);
  const commands: Record<string, (a: Args) => unknown> = {
    get_settings: () => settings,
    patch_settings: (a) => {
      const patch = (a.patch ?? {}) as Settings;
      const ui = patch.ui ? { ...(settings.ui ?? {}), ...patch.ui } : settings.ui;
      settings = { ...settings, ...patch, ui };
      hub.dispatch("settings-changed", settings);
      return settings;
    },
    set_ui_language: () => null,
    list_downloads: () => [...downloads.values()].map((r) => ({ ...r })),
    list_queues: () => queues,
    new_pending_from_url: (a) => {
      if (typeof a.url !== "string") throw "url: expected a text";
      // The real program opens the file-information window here; the mock adds at once.
      add(a.url);
      return null;
    },
    new_pending_links: (a) => {
      for (const url of (a.urls as string[]) ?? []) add(url);
      return null;
    },
    start_downloads: (a) => start(ids(a)),
    pause_downloads: (a) => pause(ids(a)),
    delete_downloads: (a) => remove(ids(a)),
    delete_completed: () => {
      const done = [...downloads.values()].filter((r) => r.status === "completed").map((r) => r.id);
      remove(done);
      return done.length;
    },
    stop_all: () => pause([...downloads.keys()]),
    resume_all: () => start([...downloads.keys()]),
    start_queue: (a) => setQueues(queues.map((q) => (q.id === a.id ? { ...q, running: true } : q))),
    stop_queue: (a) => setQueues(queues.map((q) => (q.id === a.id ? { ...q, running: false } : q))),
    set_queue: (a) => {
      const items = ids(a).flatMap((id) => {
        const r = downloads.get(id);
        if (!r) return [];
        r.queueId = (a.queueId as string | null) ?? null;
        return [r];
      });
      changed(items);
    },
    get_download: (a) => {
      const r = downloads.get(a.id as number);
      if (!r) throw "no such download";
      const segments = r.status === "downloading" && r.size
        ? [0, 1, 2, 3].map((index) => ({
            index,
            start: (index * r.size!) / 4,
            end: ((index + 1) * r.size!) / 4 - 1,
            downloaded: r.downloaded / 4,
            active: true,
            speed: r.speed / 4,
            state: "Receiving data...",
          }))
        : [];
      return { ...r, segments, log: [], completion: { action: "none", force: false, showCompleteDialog: true } };
    },
    update_download: (a) => {
      const r = downloads.get(a.id as number);
      if (!r) throw "no such download";
      const patch = (a.patch ?? {}) as Partial<DownloadInfo>;
      if ("speedLimit" in patch) r.speedLimit = patch.speedLimit ?? null;
      changed([r]);
      return { ...r };
    },
    batch_expand: (a) => {
      const req = a.req as { pattern: string; mode: string; from: string; to: string; width: number };
      const [head, tail] = req.pattern.split("*") as [string, string];
      const out: string[] = [];
      if (req.mode === "letters") {
        for (let c = req.from.charCodeAt(0); c <= req.to.charCodeAt(0); c += 1) out.push(head + String.fromCharCode(c) + tail);
      } else {
        for (let n = Number(req.from); n <= Number(req.to); n += 1) out.push(head + String(n).padStart(req.width, "0") + tail);
      }
      return out;
    },
    integration_status: () => ({ extensionFound: extensionInstalled, browsers: [{ id: "chromium", detected: true }], connected: [] }),
    find_orphan_parts: () =>
      orphans.map((path, i) => ({ path, size: (i + 1) * 3 * 1048576, modified: Date.now() - i * 86_400_000 })),
    delete_orphan_parts: (a) => {
      const gone = new Set(a.paths as string[]);
      const before = orphans.length;
      orphans = orphans.filter((p) => !gone.has(p));
      return before - orphans.length;
    },
    export_list: (a) => ((a.ids as number[]) ?? []).length || downloads.size,
    pending_update: () => null,
    check_for_update: () => null,
    install_update: async () => {
      // A fake package download: progress, then the cancel wins or the install fails.
      for (let got = 0; got <= 8 << 20; got += 1 << 20) {
        if (updateCancelled) {
          updateCancelled = false;
          throw "cancelled";
        }
        hub.dispatch("update-progress", { downloaded: got, total: 8 << 20, installing: false });
        await new Promise((r) => setTimeout(r, 150));
      }
      throw "the package signature does not match";
    },
    cancel_update: () => {
      updateCancelled = true;
      return true;
    },
    cancel_when_done: () => null,
    service_lock: () => ({ locked: false, reason: null, title: null, message: null, updateUrl: null, minVersion: null, appVersion: "0.1.0", checkedAt: null }),
    check_service_status: () => ({ locked: false, reason: null, title: null, message: null, updateUrl: null, minVersion: null, appVersion: "0.1.0", checkedAt: Date.now() }),
    read_clipboard_text: () => "",
    release_main_window: () => null,
    app_info: () => ({ version: "0.1.0", os: "linux" }),
    open_file: () => null,
    open_with: () => null,
    open_folder: () => null,
    play_download: () => null,
    open_window: () => null,
    close_window: () => null,
    redownload: (a) => {
      const r = downloads.get(a.id as number);
      if (r) Object.assign(r, { status: "connecting", downloaded: 0, completedAt: null });
      if (r) changed([r]);
    },
    refresh_address: () => null,
    quit_app: () => null,
  };

  const call = async (command: string, args: Args) => {
    const body = commands[command];
    if (!body) throw `unknown command: ${command}`;
    return body(args);
  };

  return {
    label: "main",
    call,
    callBytes: async () => ({ count: 0, files: 0, filesWithLinks: 0, truncated: false, errors: [] }),
    listen: async (event, handler) => hub.add(event, handler),
    emit: async (event, payload) => hub.dispatch(event, payload),
    windowOp: async () => null,
  };
}

let instance: Transport | null = null;
export function mockTransport(): Transport {
  instance ??= createMock();
  return instance;
}
