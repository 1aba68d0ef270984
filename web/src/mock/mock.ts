// An in-memory stand-in for the core, used when the page is opened in an ordinary browser: the
// commands the main window calls, with downloads that make progress on a timer.
import type { DownloadInfo, IntegrationStatus, Queue, Settings, ToolStatus, ZipListing } from "../types";
import { untranslatedTexts } from "../lib/i18n";
import { countWork } from "../lib/counts";
import { viewWork } from "../lib/view";
import { store, type ModalSpec } from "../store";
import type { PendingLinks } from "../screens/links";
import { mediaRows, playerCommands } from "./mockPlayer";
import { pendingCommands } from "./mockPending";
import { grabberCommands } from "./mockGrabber";
import type { AnswerOf, ArgsOf, Command, EventName, Events } from "../backend/contract";
import { EventHub, type Transport } from "../backend/transport";
import contract from "../contract/records.json";

const CORE = contract.defaults;

// Each command the mock answers takes and answers what the contract says; it may read its
// arguments loosely, as the core does, to answer malformed calls with the core's refusal.
// A command that answers null may return nothing: `call` sends null for it, as the core does.
type Args = Record<string, unknown>;
type Answer<C extends Command> = AnswerOf<C> extends null ? AnswerOf<C> | void : AnswerOf<C>;
type MockCommands = {
  [C in Command]?: (a: Args & Partial<Exclude<ArgsOf<C>, Uint8Array>>) => Answer<C> | Promise<Answer<C>>;
};
const MOCK_DOWNLOADS = "/home/user/Downloads";

// A test can slow or speed the fake transfers before the page starts.
interface MockOptions {
  tickMs?: number;
  bytesPerTick?: number;
  fileSize?: number;
  media?: boolean;
  /** A list of this many made-up downloads instead of the three samples, a few of them running. */
  bulk?: number;
}

function options(): Required<MockOptions> {
  const given = (window as unknown as { __ZORV_MOCK__?: MockOptions }).__ZORV_MOCK__ ?? {};
  return { tickMs: 250, bytesPerTick: 1 << 20, fileSize: 400 << 20, media: false, bulk: 0, ...given };
}

export function row(id: number, url: string, patch: Partial<DownloadInfo> = {}): DownloadInfo {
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
    nextTryAt: null,
    errorCode: null,
    errorArgs: null,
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
    // As the core sends it: the English sentence with its code and arguments.
    error: "HTTP 404 Not Found",
    errorCode: "httpStatus",
    errorArgs: { status: "404", reason: "Not Found" },
    category: "documents",
    lastTryAt: Date.now() - 7_200_000,
  }),
];

// A long list of every kind: names of several types, sizes, categories, queues and states, with
// one row in 10,000 running so that progress keeps arriving while the list is scrolled.
function bulkRows(count: number, fileSize: number): DownloadInfo[] {
  const kinds = [
    ["zip", "compressed"],
    ["iso", "programs"],
    ["mp4", "video"],
    ["pdf", "documents"],
    ["flac", "music"],
    ["bin", "general"],
  ] as const;
  const states = ["completed", "completed", "completed", "stopped", "failed", "queued"] as const;
  const now = Date.now();
  const out: DownloadInfo[] = [];
  for (let i = 0; i < count; i += 1) {
    const [ext, category] = kinds[i % kinds.length]!;
    const running = i % 10_000 === 7;
    const status = running ? "connecting" : states[(i * 7) % states.length]!;
    const size = 1_000_000 + ((i * 7919) % 900_000_000);
    out.push(
      row(1000 + i, `https://example.com/set-${i % 97}/file-${String(i).padStart(6, "0")}.${ext}`, {
        status,
        size: running ? fileSize : size,
        downloaded: status === "completed" ? size : status === "stopped" ? Math.floor(size / 3) : 0,
        category,
        queueId: status === "queued" ? "main" : null,
        lastTryAt: now - i * 60_000,
        completedAt: status === "completed" ? now - i * 60_000 : null,
        ...(status === "failed"
          ? { error: "HTTP 404 Not Found", errorCode: "httpStatus", errorArgs: { status: "404", reason: "Not Found" } }
          : {}),
      }),
    );
  }
  return out;
}

export function queue(id: string, name: string, patch: Partial<Queue> = {}): Queue {
  return { ...(structuredClone(CORE.Queue) as Queue), id, name, ...patch };
}

function moveItems(items: number[], moving: number[], direction: string): number[] {
  const set = new Set(moving);
  const picked = items.filter((id) => set.has(id));
  const rest = items.filter((id) => !set.has(id));
  if (direction === "top") return [...picked, ...rest];
  if (direction === "bottom") return [...rest, ...picked];
  const out = [...items];
  const order = direction === "up" ? out.map((_, i) => i) : out.map((_, i) => out.length - 1 - i);
  const step = direction === "up" ? -1 : 1;
  for (const i of order) {
    const j = i + step;
    if (set.has(out[i]!) && j >= 0 && j < out.length && !set.has(out[j]!)) [out[i], out[j]] = [out[j]!, out[i]!];
  }
  return out;
}

/** The service's state while nothing locks it, as last checked at `checkedAt`. */
function unlockedService(checkedAt: number | null) {
  return {
    locked: false,
    reason: null,
    title: null,
    message: null,
    updateUrl: null,
    minVersion: null,
    appVersion: "0.1.0",
    checkedAt,
    enabled: true,
    lastError: null,
  };
}

function sampleListing(): ZipListing {
  const at = Date.UTC(2026, 10, 2, 9, 30);
  const entries = [
    { name: "project/", size: 0, compressedSize: 0, modified: at, isDir: true },
    { name: "project/README.md", size: 4200, compressedSize: 1900, modified: at, isDir: false },
    { name: "project/src/main.c", size: 52_000, compressedSize: 14_000, modified: at - 86_400_000, isDir: false },
    { name: "project/src/part10.c", size: 900, compressedSize: 500, modified: at, isDir: false },
    { name: "project/src/part9.c", size: 800, compressedSize: 480, modified: at, isDir: false },
    { name: "project/assets/logo.png", size: 120_000, compressedSize: 118_000, modified: at, isDir: false },
    { name: "project/empty.txt", size: 0, compressedSize: 0, modified: null, isDir: false },
  ];
  return { entries, totalSize: entries.reduce((n, e) => n + e.size, 0), comment: "" };
}

// The list a link-list window shows when a test gives none: several types, a link without an
// extension, one link text and the page it came from.
function sampleLinks(id: number): PendingLinks {
  const links = [
    "https://example.com/gallery/photo-01.jpg",
    "https://example.com/gallery/photo-02.jpg",
    "https://example.com/gallery/photo-03.jpg",
    "https://example.com/files/album.zip",
    "https://example.com/files/extras.zip",
    "https://example.com/docs/guide.pdf",
    "https://example.com/download?id=7",
    "https://cdn.example.net/video/trailer.mp4",
  ].map((url) => {
    const fileName = decodeURIComponent(url.split(/[?#]/)[0]!.split("/").pop() || "download");
    const ext = /\.([a-z0-9]+)$/i.exec(fileName)?.[1]?.toLowerCase() ?? "";
    // The size is known for some links only, as a grabber's list knows it.
    const size = url.endsWith(".zip") ? 48_213_442 : url.endsWith(".jpg") ? 734_003 : null;
    return { url, text: url.endsWith(".pdf") ? "The user guide" : "", fileName, ext, size };
  });
  return { id, source: "browser", pageUrl: "https://example.com/gallery/", referer: "https://example.com/", links };
}

// The core's own defaults, with its download folder under a made-up home.
export function defaultSettings(): Settings {
  const text = JSON.stringify(CORE.Settings).replaceAll('"<downloads>', `"${MOCK_DOWNLOADS}`);
  return {
    ...(JSON.parse(text) as Settings),
    // The page's texts are written in English; the core's "system" would follow the browser.
    language: "en",
    // Asked just now, so the feedback prompt does not come up by itself.
    ui: { feedbackPrompt: Date.now() },
  };
}

export function createMock(): Transport {
  const opt = options();
  const hub = new EventHub();
  // The core's side of an event, with the payload the contract gives it.
  const send = <E extends EventName>(event: E, payload: Events[E]) => hub.dispatch(event, payload);
  const first = opt.bulk > 0 ? bulkRows(opt.bulk, opt.fileSize) : SEED;
  const downloads = new Map<number, DownloadInfo>(
    [...first, ...(opt.media ? mediaRows(row) : [])].map((r) => [r.id, { ...r }]),
  );
  let nextId = opt.bulk > 0 ? 1000 + opt.bulk : 100;
  let nextQueue = 1;
  let nextLinkList = 1000;
  let updateCancelled = false;
  // Tests turn the extension prompt on with __ZORV_MOCK__.extensionMissing.
  const extensionInstalled = !(window as unknown as { __ZORV_MOCK__?: { extensionMissing?: boolean } }).__ZORV_MOCK__
    ?.extensionMissing;
  let orphans = ["/home/user/Downloads/old.iso.zorvpart", "/home/user/Downloads/Music/set.flac.zorvpart"];
  let queues: Queue[] = [
    queue("main", "Main download queue", { builtin: true, items: [2] }),
    queue("sync", "Synchronization queue", { builtin: true, syncEveryMinutes: 60 }),
  ];
  // A test may start the page with some settings already changed (`__ZORV_MOCK__.settings`).
  let settings: Settings = {
    ...defaultSettings(),
    ...((window as unknown as { __ZORV_MOCK__?: { settings?: Partial<Settings> } }).__ZORV_MOCK__?.settings ?? {}),
  };
  let tool: ToolStatus = {
    name: "yt-dlp",
    found: false,
    path: null,
    version: null,
    managed: false,
    installable: true,
    busy: false,
  };
  let integration: IntegrationStatus = {
    extensionId: "zorv@example.com",
    extensionFound: extensionInstalled,
    hostExists: true,
    hostPath: "/usr/lib/zorv/zorv-native-host",
    hostBuildCommand: "",
    chromiumExtensionDir: "/home/user/.local/share/zorv/extension/chromium",
    firefoxExtensionDir: "/home/user/.local/share/zorv/extension/firefox",
    firefoxXpiPath: "/home/user/.local/share/zorv/extension/zorv-firefox.xpi",
    fileManager: true,
    browsers: [
      {
        id: "chromium",
        name: "Chromium",
        detected: true,
        present: true,
        registered: true,
        extensionInstalled: extensionInstalled,
        extensionEnabled: extensionInstalled,
        manifestPath: "/home/user/.config/chromium/NativeMessagingHosts/zorv.json",
      },
      {
        id: "firefox",
        name: "Firefox",
        detected: false,
        present: true,
        registered: true,
        extensionInstalled: false,
        extensionEnabled: false,
        manifestPath: "/home/user/.mozilla/native-messaging-hosts/zorv.json",
      },
    ],
    connected: [],
  };
  // Every call the page makes, in order, for the browser tests to read back.
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  // Commands a test wants refused, with the error text to answer.
  const failing = new Map<string, string>(
    Object.entries(
      (window as unknown as { __ZORV_MOCK__?: { fail?: Record<string, string> } }).__ZORV_MOCK__?.fail ?? {},
    ),
  );
  const hooks = window as unknown as Record<string, unknown>;
  hooks.__zorvMockCalls = calls;
  hooks.__zorvMockFail = (command: string, error: string | null) => {
    if (error === null) failing.delete(command);
    else failing.set(command, error);
  };
  hooks.__zorvMockSettings = () => settings;
  hooks.__zorvMockQueues = () => queues;
  hooks.__zorvUntranslated = untranslatedTexts;
  // A test may hand over the archive listing zip_preview answers, or an error text.
  hooks.__zorvMockZip ??= null;

  const changed = (items: DownloadInfo[], removed: number[] = []) => {
    send("downloads-changed", { items: items.map((r) => ({ ...r })), removed });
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
  (window as unknown as { __zorvOpenModal?: (modal: ModalSpec) => void }).__zorvOpenModal = (modal) =>
    store.openModal(modal);
  // Browser tests play the core's side of events through this hook.
  (window as unknown as { __zorvMockEmit?: (event: string, payload: unknown) => void }).__zorvMockEmit = (
    event,
    payload,
  ) => hub.dispatch(event, payload);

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

  // Link lists by id, null once added or cancelled; a test may give lists in
  // __ZORV_MOCK__.pendingLinks, any other id shows the sample list.
  const linkLists = new Map<number, PendingLinks | null>(
    Object.entries(
      (window as unknown as { __ZORV_MOCK__?: { pendingLinks?: Record<string, PendingLinks> } }).__ZORV_MOCK__
        ?.pendingLinks ?? {},
    ).map(([id, list]) => [Number(id), list]),
  );
  const linkList = (id: number) => {
    if (!linkLists.has(id)) linkLists.set(id, sampleLinks(id));
    const list = linkLists.get(id);
    if (!list) throw "this link list has expired";
    return list;
  };

  const setQueues = (next: Queue[]) => {
    queues = next;
    send("queues-changed", queues);
  };

  const ids = (a: Args) => (Array.isArray(a.ids) ? (a.ids as number[]) : []);
  const commands: MockCommands = {
    get_settings: () => settings,
    patch_settings: (a) => {
      const patch = (a.patch ?? {}) as Settings;
      const ui = patch.ui ? { ...(settings.ui ?? {}), ...patch.ui } : settings.ui;
      settings = { ...settings, ...patch, ui };
      send("settings-changed", settings);
      return settings;
    },
    set_ui_language: () => null,
    list_downloads: () => [...downloads.values()].map((r) => ({ ...r })),
    list_queues: () => queues,
    new_pending_from_url: (a) => {
      if (typeof a.url !== "string") throw "url: expected a text";
      // The real program opens the file-information window here; the mock adds at once.
      return add(a.url);
    },
    new_pending_links: (a) => {
      for (const url of (a.urls as string[]) ?? []) add(url);
      return nextLinkList++;
    },
    get_pending_links: (a) => linkList(Number(a.id)),
    add_links: (a) => {
      const req = a.req as {
        pendingId: number;
        urls: string[];
        saveDir: string | null;
        category: string | null;
        queueId: string | null;
        startNow: boolean;
      };
      linkList(req.pendingId);
      linkLists.set(req.pendingId, null);
      const added = req.urls.map((url) => {
        const r = row(nextId++, url, {
          status: req.startNow && !req.queueId ? "connecting" : "queued",
          queueId: req.queueId,
          ...(req.saveDir ? { saveDir: req.saveDir } : {}),
          ...(req.category ? { category: req.category } : {}),
        });
        downloads.set(r.id, r);
        return r;
      });
      changed(added);
      if (req.queueId) {
        setQueues(
          queues.map((q) =>
            q.id === req.queueId
              ? { ...q, items: [...(q.items ?? []), ...added.map((r) => r.id)], running: q.running || req.startNow }
              : q,
          ),
        );
      }
      return added.map((r) => r.id);
    },
    // A clash is an address already in the list (or in `__ZORV_MOCK__.listed`, as download 99), or
    // a name in `__ZORV_MOCK__.filesOnDisk`.
    check_links: (a) => {
      const req = a.req as { pendingId: number; urls: string[] };
      const list = linkList(req.pendingId);
      const given = (window as unknown as { __ZORV_MOCK__?: { filesOnDisk?: string[]; listed?: string[] } })
        .__ZORV_MOCK__;
      const onDisk = new Set(given?.filesOnDisk ?? []);
      const listed = new Set(given?.listed ?? []);
      return req.urls.flatMap((url) => {
        const existing =
          [...downloads.values()].find((r) => r.url === url) ?? (listed.has(url) ? { id: 99 } : undefined);
        const name = list.links.find((l) => l.url === url)?.fileName ?? "";
        const fileExists = onDisk.has(name);
        return existing || fileExists ? [{ url, duplicateOf: existing?.id ?? null, fileExists }] : [];
      });
    },
    cancel_pending_links: (a) => {
      linkLists.set(Number(a.id), null);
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
      const moved = new Set(items.map((r) => r.id));
      setQueues(
        queues.map((q) => {
          const kept = (q.items ?? []).filter((id) => !moved.has(id));
          return { ...q, items: q.id === a.queueId ? [...kept, ...moved] : kept };
        }),
      );
      changed(items);
    },
    get_download: (a) => {
      const r = downloads.get(a.id as number);
      if (!r) throw "no such download";
      const segments =
        r.status === "downloading" && r.size
          ? [0, 1, 2, 3].map((index) => ({
              index,
              start: (index * r.size!) / 4,
              end: ((index + 1) * r.size!) / 4 - 1,
              downloaded: r.downloaded / 4,
              active: true,
              speed: r.speed / 4,
              state: "Receiving data...",
              stateCode: "receiving" as const,
              waitUntil: null,
            }))
          : [];
      return {
        ...r,
        segments,
        log: [],
        userAgent: null,
        hasCookies: false,
        hasPostData: false,
        user: null,
        completion: { action: "none", force: false, showCompleteDialog: true },
        mediaLabel: null,
      };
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
        for (let c = req.from.charCodeAt(0); c <= req.to.charCodeAt(0); c += 1)
          out.push(head + String.fromCharCode(c) + tail);
      } else {
        for (let n = Number(req.from); n <= Number(req.to); n += 1)
          out.push(head + String(n).padStart(req.width, "0") + tail);
      }
      return out;
    },
    integration_status: () => integration,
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
        send("update-progress", { downloaded: got, total: 8 << 20, installing: false });
        await new Promise((r) => setTimeout(r, 150));
      }
      throw "the package signature does not match";
    },
    cancel_update: () => {
      updateCancelled = true;
      return true;
    },
    cancel_when_done: () => null,
    wake_timer_state: () => ({ refused: (hooks.__zorvMockWakeRefusal as string | undefined) ?? null }),
    service_lock: () => unlockedService(null),
    check_service_status: () => unlockedService(Date.now()),
    read_clipboard_text: () => "",
    release_main_window: () => null,
    main_question: () => null,
    app_info: () => ({
      name: "Zorv",
      version: "0.1.0",
      os: "linux",
      dataDir: "/home/user/.local/share/zorv",
      dbPath: "/home/user/.local/share/zorv/zorv.db",
      ffmpegFound: true,
      ffmpegPath: "/usr/bin/ffmpeg",
      canUpdate: true,
      sendsUsageReports: true,
    }),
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
    save_settings: (a) => {
      if (typeof a.settings !== "object" || a.settings === null)
        throw "command save_settings missing required key settings";
      return storeSettings(a.settings as Settings);
    },
    export_settings: () => null,
    import_settings: () => storeSettings({ ...settings, theme: "nord", confirmDelete: false }),
    reset_settings: () => storeSettings(defaultSettings()),
    tool_status: () => tool,
    install_tool: async () => {
      for (let got = 0; got <= 3 << 20; got += 1 << 20) {
        send("tool-progress", { tool: "yt-dlp", downloaded: got, total: 3 << 20 });
        await new Promise((r) => setTimeout(r, 100));
      }
      tool = {
        name: "yt-dlp",
        found: true,
        path: "/home/user/.local/share/zorv/bin/yt-dlp",
        version: "2026.11.30",
        managed: true,
        installable: true,
        busy: false,
      };
      return tool;
    },
    update_tool: () => tool,
    play_sound: (a) => {
      if (!["complete", "failed", "queueStart", "queueStop"].includes(a.kind as string)) throw "unknown sound";
      return null;
    },
    install_in_firefox: () => null,
    open_extension_folder: () => null,
    install_integration: () => {
      integration = { ...integration, connected: [] };
      send("integration-changed", integration);
      return integration;
    },
    create_queue: (a) => {
      const q = queue(`q-${(nextQueue++).toString(16).padStart(8, "0")}`, String(a.name ?? ""));
      setQueues([...queues, q]);
      return q;
    },
    update_queue: (a) => {
      const q = a.queue as Queue;
      const have = queues.find((x) => x.id === q.id);
      if (!have) throw "no such queue";
      const next: Queue = {
        ...q,
        builtin: have.builtin,
        running: have.running,
        items: have.items,
        filesAtOnce: Math.min(32, Math.max(1, q.filesAtOnce ?? 4)),
        maxRetries: Math.min(1000, q.maxRetries ?? 10),
      };
      setQueues(queues.map((x) => (x.id === q.id ? next : x)));
      return next;
    },
    delete_queue: (a) => {
      const q = queues.find((x) => x.id === a.id);
      if (!q) throw "no such queue";
      if (q.builtin) throw "a built-in queue cannot be deleted";
      const items: DownloadInfo[] = [];
      for (const r of downloads.values()) {
        if (r.queueId === q.id) items.push(Object.assign(r, { queueId: null }));
      }
      setQueues(queues.filter((x) => x.id !== q.id));
      changed(items);
      return null;
    },
    move_in_queue: (a) => {
      const q = queues.find((x) => x.id === a.queueId);
      if (!q) throw "no such queue";
      setQueues(
        queues.map((x) =>
          x.id === q.id ? { ...x, items: moveItems(x.items ?? [], ids(a), a.direction as string) } : x,
        ),
      );
      return null;
    },
    ...pendingCommands(hooks, add),
    ...playerCommands(hooks, downloads),
    ...grabberCommands(hooks, (state) => send("grabber-changed", state)),
    zip_preview: (a) => {
      const r = downloads.get(a.id as number);
      if (!r) throw "no such download";
      const given = hooks.__zorvMockZip as ZipListing | string | null;
      if (typeof given === "string") throw given;
      return given ?? sampleListing();
    },
  };

  const storeSettings = (next: Settings) => {
    // Like the core: numbers brought into range, logins given ids, passwords never sent back.
    const retry = Number(next.retryDelaySecs ?? 5);
    const logins = (next.siteLogins ?? []).map((l) => ({
      ...l,
      id: l.id || Math.random().toString(16).slice(2, 14),
      password: "",
    }));
    settings = { ...next, retryDelaySecs: Math.min(600, Math.max(1, retry)), siteLogins: logins };
    send("settings-changed", settings);
    return settings;
  };

  const call = async (command: string, args: Args) => {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) as Args });
    const refused = failing.get(command);
    if (refused !== undefined) throw refused;
    const body = (commands as Record<string, ((a: Args) => unknown) | undefined>)[command];
    if (!body) throw `unknown command: ${command}`;
    return (await body(args)) ?? null;
  };

  return {
    label: "main",
    call,
    callBytes: async () => ({ count: 0, files: 0, filesWithLinks: 0, truncated: false, errors: [] }),
    listen: async (event, handler) => hub.add(event, handler),
    emit: async (event, payload) => hub.dispatch(event, payload),
    windowOp: async (op, args) => {
      calls.push({ command: `window:${op}`, args: JSON.parse(JSON.stringify(args ?? {})) as Args });
      return null;
    },
  };
}

let instance: Transport | null = null;
export function mockTransport(): Transport {
  // The browser checks count the list's work through these (web/e2e/biglist.mjs).
  (window as unknown as { __zorvWork?: object }).__zorvWork = { view: viewWork, counts: countWork };
  instance ??= createMock();
  return instance;
}
