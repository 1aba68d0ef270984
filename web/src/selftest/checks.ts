// The self-test's checks. Each one drives the program through the same commands its windows use,
// against the companion test server at `base`, and answers a short text or throws.
import { invoke } from "../backend/backend";
import type { DownloadInfo, DownloadStatus, NewDownload, Settings } from "../types";
import { inFolder, testFileUrl } from "./query";
import { type Check, Skip, type Subsystem } from "./runner";

/** What this build does not have yet; a failed check that needs one of these counts as skipped. */
export const NOT_YET_BUILT: Partial<Record<Subsystem, string>> = {};

export interface CheckContext {
  base: string;
  dir: string;
  /** Every download a check added, deleted with its file at the end. */
  added: Set<number>;
  /** How many "downloads-changed" events arrived so far. */
  events: () => number;
  sleep?: (ms: number) => Promise<void>;
}

// The id every unpacked copy of the built extension has, which the program reports.
export const EXTENSION_ID = "cnmnjdpehlgjgdklkoiblcnckokbkffa";

/** What the probe says of a page whose formats name no codecs. */
const NO_QUALITY_TEXT = "no playable variant found";

/** The keys of the tool status, all of them always present, in this order. */
export const TOOL_STATUS_KEYS = ["name", "found", "path", "version", "managed", "installable", "busy"] as const;

function fail(message: string): never {
  throw new Error(message);
}

function expect(condition: unknown, message: string): asserts condition {
  if (!condition) fail(message);
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface AddOptions {
  startNow?: boolean;
  queueId?: string | null;
  bps?: number;
  fileName?: string;
  extra?: Partial<NewDownload>;
}

/** What the player checks read of `play_info`. */
interface PlayAddresses {
  mode: string;
  video: string[];
  external?: string | null;
}

/** One GET of a player address, with a Range header when given. */
async function readBytes(url: string, range?: string): Promise<{ status: number; bytes: Uint8Array }> {
  const answer = await fetch(url, range ? { headers: { Range: range } } : {});
  return { status: answer.status, bytes: new Uint8Array(await answer.arrayBuffer()) };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export function makeChecks(ctx: CheckContext): Check[] {
  const sleep = ctx.sleep ?? realSleep;
  const state: { basicId?: number; zipId?: number } = {};

  async function addUrl(url: string, options: AddOptions = {}): Promise<number> {
    const req: NewDownload = {
      url,
      saveDir: ctx.dir,
      startNow: options.startNow ?? true,
      queueId: options.queueId ?? null,
      duplicateAction: "rename",
      ...(options.fileName === undefined ? {} : { fileName: options.fileName }),
      ...options.extra,
    };
    const id = await invoke("add_download", { req });
    ctx.added.add(id);
    return id;
  }

  const addFile = (name: string, size: number, options: AddOptions = {}) =>
    addUrl(testFileUrl(ctx.base, name, size, options.bps), options);

  async function row(id: number): Promise<DownloadInfo | undefined> {
    const rows = await invoke("list_downloads");
    return rows.find((r) => r.id === id);
  }

  async function waitFor(id: number, wanted: DownloadStatus[], limitMs = 60_000): Promise<DownloadInfo> {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const current = await row(id);
      if (current && wanted.includes(current.status)) return current;
      if (Date.now() >= deadline) {
        fail(
          `timeout waiting for ${wanted.join("/")}: status ${current?.status ?? "gone"} ${current?.error ?? ""}`.trimEnd(),
        );
      }
      await sleep(150);
    }
  }

  async function withSettings<T>(change: (s: Settings) => Settings, body: () => Promise<T>): Promise<T> {
    const old = await invoke("get_settings");
    await invoke("save_settings", { settings: change(structuredClone(old)) });
    try {
      return await body();
    } finally {
      await invoke("save_settings", { settings: old });
    }
  }

  async function eventually(done: () => Promise<boolean>, limitMs: number): Promise<boolean> {
    const deadline = Date.now() + limitMs;
    for (;;) {
      if (await done()) return true;
      if (Date.now() >= deadline) return false;
      await sleep(100);
    }
  }

  const check = (name: string, run: () => Promise<string>, needs?: Subsystem): Check =>
    needs ? { name, run, needs } : { name, run };

  return [
    check("appInfo", async () => {
      const info = await invoke("app_info");
      expect(info.version, "no version");
      expect(info.dataDir, "no data folder");
      return `v${info.version} ${info.os} ffmpeg=${info.ffmpegFound}`;
    }),

    check(
      "integrationStatus",
      async () => {
        const s = await invoke("integration_status");
        expect(s.extensionId === EXTENSION_ID, `extension id ${s.extensionId}`);
        expect(s.hostExists, `no host program at ${s.hostPath}`);
        const browsers = s.browsers ?? [];
        return `${browsers.filter((b) => b.registered).length}/${browsers.length} browsers registered`;
      },
      "browserHost",
    ),

    check("settings: patch ui", async () => {
      const stamp = Date.now();
      const current = await invoke("get_settings");
      const answer = await invoke("patch_settings", { patch: { ui: { ...current.ui, selftest: stamp } } });
      expect(answer.ui?.selftest === stamp, "the ui value did not come back");
      return "ui merged";
    }),

    check("settings: save + read back", async () => {
      const old = await invoke("get_settings");
      try {
        const saved = await invoke("save_settings", {
          settings: { ...old, maxConnections: 6, timeoutSecs: 25 },
        });
        expect(saved.maxConnections === 6 && saved.timeoutSecs === 25, "the answer lost the new values");
        const read = await invoke("get_settings");
        expect(read.maxConnections === 6 && read.timeoutSecs === 25, "get_settings lost the new values");
      } finally {
        await invoke("save_settings", { settings: old });
      }
      return "round-trip ok";
    }),

    check("settings: export + import", async () => {
      const path = inFolder(ctx.dir, "settings-export.json");
      const current = await invoke("get_settings");
      await invoke("export_settings", { path });
      const imported = await invoke("import_settings", { path });
      expect(imported.maxConnections === current.maxConnections, "maxConnections changed on the way");
      return `maxConnections ${imported.maxConnections}`;
    }),

    check("queues: create/update/delete", async () => {
      const made = await invoke("create_queue", { name: "Selftest queue" });
      try {
        const schedule = { ...made.schedule!, startEnabled: true, startTime: "03:15", days: [1, 3] };
        const stored = await invoke("update_queue", {
          queue: { ...made, filesAtOnce: 2, maxRetries: 3, schedule },
        });
        expect(stored.filesAtOnce === 2 && stored.maxRetries === 3, "the queue's limits were not stored");
        const listed = (await invoke("list_queues")).find((q) => q.id === made.id);
        expect(listed, "the new queue is not listed");
        const s = listed.schedule;
        expect(
          s?.startEnabled && s.startTime === "03:15" && s.days.join() === "1,3",
          `schedule not stored: ${JSON.stringify(s)}`,
        );
      } finally {
        await invoke("delete_queue", { id: made.id });
      }
      const left = (await invoke("list_queues")).some((q) => q.id === made.id);
      expect(!left, "the queue is still listed after delete_queue");
      return `queue ${made.id}`;
    }),

    check("probeUrl", async () => {
      const p = await invoke("probe_url", { req: { url: testFileUrl(ctx.base, "probe.zip", 1_048_576) } });
      expect(p.fileName === "probe.zip", `file name ${p.fileName}`);
      expect(p.size === 1_048_576, `size ${p.size}`);
      expect(p.resumable, "not resumable");
      expect(p.category === "compressed", `category ${p.category}`);
      return `${p.fileName} ${p.size} bytes, ${p.category}`;
    }),

    check("download: add + complete", async () => {
      const size = 3_145_728;
      const id = await addFile("st-basic.bin", size);
      await waitFor(id, ["completed"]);
      const detail = await invoke("get_download", { id });
      expect(detail.downloaded === size, `downloaded ${detail.downloaded} of ${size}`);
      const log = detail.log;
      expect(Array.isArray(log) ? log.length > 0 : !!log, "the download's log is empty");
      state.basicId = id;
      return detail.savePath;
    }),

    check("download: pause + resume", async () => {
      const size = 6_291_456;
      const id = await addFile("st-slow.bin", size, { bps: 150_000 });
      await waitFor(id, ["downloading"], 15_000);
      await sleep(1500);
      await invoke("pause_downloads", { ids: [id] });
      const stopped = await waitFor(id, ["stopped"], 15_000);
      expect(stopped.downloaded > 0 && stopped.downloaded < size, `paused with ${stopped.downloaded} bytes`);
      await invoke("update_download", { id, patch: { maxConnections: 8 } });
      await invoke("start_downloads", { ids: [id] });
      await waitFor(id, ["completed"], 90_000);
      return `paused at ${stopped.downloaded} bytes`;
    }),

    check("download: stopAll / resumeAll", async () => {
      const id = await addFile("st-stopall.bin", 6_291_456, { bps: 150_000 });
      await waitFor(id, ["connecting", "downloading"], 15_000);
      await invoke("stop_all");
      await waitFor(id, ["stopped"], 15_000);
      await invoke("resume_all");
      const resumed = await waitFor(id, ["connecting", "downloading", "completed"], 15_000);
      await invoke("pause_downloads", { ids: [id] });
      return `resumed to ${resumed.status}`;
    }),

    check("download: update (rename, limit, completion)", async () => {
      const id = await addFile("st-edit.bin", 1_048_576, { startNow: false });
      const completion = { showCompleteDialog: false, action: "none", force: false } as const;
      const patch = {
        fileName: "st-renamed.bin",
        description: "selftest",
        speedLimit: 100,
        maxConnections: 3,
        completion,
      };
      const answer = await invoke("update_download", { id, patch });
      const same = (d: DownloadInfo) =>
        d.fileName === "st-renamed.bin" &&
        d.description === "selftest" &&
        d.speedLimit === 100 &&
        d.maxConnections === 3;
      expect(same(answer), `the answer holds ${JSON.stringify(answer)}`);
      const stored = await invoke("get_download", { id });
      expect(same(stored), "the stored download lost a field");
      expect(stored.completion?.showCompleteDialog === false, "the completion options were not stored");
      return stored.savePath;
    }),

    check("download: move completed file", async () => {
      expect(state.basicId !== undefined, "no completed download to move");
      const newPath = inFolder(ctx.dir, "moved", "st-moved.bin");
      const moved = await invoke("move_download", { id: state.basicId, newPath });
      expect(moved.savePath === newPath, `saved at ${moved.savePath}`);
      return newPath;
    }),

    check("download: redownload", async () => {
      expect(state.basicId !== undefined, "no completed download to fetch again");
      await invoke("redownload", { id: state.basicId });
      const done = await waitFor(state.basicId, ["completed"]);
      return `${done.downloaded} bytes`;
    }),

    check("download: open progress window", async () => {
      expect(state.basicId !== undefined, "no download to show");
      await invoke("open_window", { kind: "progress", id: state.basicId });
      await sleep(800);
      await invoke("close_window", { label: `progress-${state.basicId}` });
      return `progress-${state.basicId}`;
    }),

    check("queue: order + run", async () => {
      const first = await addFile("st-q1.bin", 1_048_576, { startNow: false });
      const second = await addFile("st-q2.bin", 1_048_576, { startNow: false });
      const ids = [first, second];
      await invoke("set_queue", { ids, queueId: "main" });
      try {
        await invoke("move_in_queue", { queueId: "main", ids: [second], direction: "top" });
        const main = (await invoke("list_queues")).find((q) => q.id === "main");
        expect(main?.items?.[0] === second, `queue order ${JSON.stringify(main?.items)}`);
        await invoke("start_queue", { id: "main" });
        await waitFor(first, ["completed"]);
        await waitFor(second, ["completed"]);
        await sleep(2500);
        const after = (await invoke("list_queues")).find((q) => q.id === "main");
        expect(after && !after.running, "the queue still runs after its work is done");
      } finally {
        await invoke("set_queue", { ids, queueId: null });
      }
      return "both completed in queue order";
    }),

    check("batchExpand", async () => {
      const urls = await invoke("batch_expand", {
        req: { pattern: `${ctx.base}/file/b*.bin?size=1024`, mode: "numbers", from: "1", to: "3", width: 2 },
      });
      expect(urls.length === 3, `${urls.length} addresses`);
      expect(urls[0]!.includes("/b01.bin"), `first address ${urls[0]}`);
      return urls.map((u) => u.slice(u.lastIndexOf("/") + 1)).join(", ");
    }),

    check("pending links: create + add", async () => {
      const urls = ["st-l1.bin", "st-l2.bin", "st-l3.bin"].map((n) => testFileUrl(ctx.base, n, 1024));
      const listId = await invoke("new_pending_links", { urls, source: "batch" });
      const list = await invoke("get_pending_links", { id: listId });
      expect(list.links.length === 3, `${list.links.length} links listed`);
      const ids = await invoke("add_links", {
        req: { pendingId: listId, urls: urls.slice(0, 2), saveDir: ctx.dir, startNow: false },
      });
      ids.forEach((id) => ctx.added.add(id));
      expect(ids.length === 2, `${ids.length} downloads added`);
      const other = await invoke("new_pending_links", { urls, source: "clipboard" });
      await invoke("cancel_pending_links", { id: other });
      return `added ${ids.join(", ")}`;
    }),

    check("pending add: url → probe → confirm", async () => {
      const url = testFileUrl(ctx.base, "st-pending.zip", 4096);
      const pendingId = await invoke("new_pending_from_url", { url });
      const pending = await invoke("get_pending", { id: pendingId });
      expect(pending.url === url, `pending address ${pending.url}`);
      const probe = await invoke("probe_pending", { id: pendingId });
      expect(probe.size === 4096, `probed size ${probe.size}`);
      const id = await invoke("confirm_pending", {
        id: pendingId,
        req: { url, saveDir: ctx.dir, startNow: true, duplicateAction: "rename" },
      });
      ctx.added.add(id);
      await waitFor(id, ["completed"], 30_000);
      const second = await invoke("new_pending_from_url", { url });
      await invoke("cancel_pending", { id: second });
      return `download #${id}`;
    }),

    check("export + import list", async () => {
      const ids = [...ctx.added];
      const counts: number[] = [];
      for (const format of ["txt", "ef2", "json"]) {
        counts.push(await invoke("export_list", { path: inFolder(ctx.dir, `list.${format}`), format, ids }));
      }
      expect(counts[0]! > 0 && counts.every((c) => c === counts[0]), `exported ${counts.join("/")}`);
      const imported = await invoke("import_list", {
        path: inFolder(ctx.dir, "list.ef2"),
      });
      if (imported.pendingLinksId !== null) await invoke("cancel_pending_links", { id: imported.pendingLinksId });
      expect(imported.count === counts[0], `imported ${imported.count} of ${counts[0]}`);
      return `${counts[0]} downloads`;
    }),

    check(
      "grabber: crawl test page",
      async () => {
        const project = {
          startUrl: `${ctx.base}/`,
          depth: 1,
          sameSiteOnly: true,
          fileTypes: ["zip", "pdf", "mp3", "exe", "iso"],
          maxPages: 20,
          concurrency: 2,
        };
        const id = await invoke("grabber_start", { project });
        const deadline = Date.now() + 30_000;
        for (;;) {
          const s = await invoke("grabber_state", { id });
          if (s.done) {
            expect(s.files.length >= 4, `${s.files.length} files found`);
            return `${s.files.length} files`;
          }
          expect(Date.now() < deadline, "the crawl did not finish in 30 s");
          await sleep(200);
        }
      },
      "grabber",
    ),

    check(
      "media: probe + download HLS",
      async () => {
        const url = `${ctx.base}/media/hls/master.m3u8`;
        const p = await invoke("probe_url", {
          req: { url },
        });
        expect(p.kind === "hls", `probe kind ${p.kind}`);
        const variants = p.media?.variants ?? [];
        expect(variants.length === 2, `${variants.length} variants`);
        const id = await addUrl(url, {
          fileName: "st-movie.mp4",
          extra: { kind: "hls", mediaVariant: variants[variants.length - 1]?.id ?? null },
        });
        const done = await waitFor(id, ["completed"], 90_000);
        expect(done.size, "no size");
        return `${done.size} bytes`;
      },
      "streams",
    ),

    check("zip preview: remote (not downloaded)", async () => {
      const id = await addUrl(`${ctx.base}/media/test.zip`, { startNow: false });
      state.zipId = id;
      const listing = await invoke("zip_preview", { id });
      const files = listing.entries.filter((e) => !e.isDir).map((e) => e.name);
      for (const name of ["alpha.bin", "docs/beta.dat", "readme.txt"]) {
        expect(files.includes(name), `no ${name} in ${files.join(", ")}`);
      }
      return `${listing.entries.length} entries`;
    }),

    check("zip preview: completed file", async () => {
      expect(state.zipId !== undefined, "no ZIP download");
      await invoke("start_downloads", { ids: [state.zipId] });
      await waitFor(state.zipId, ["completed"], 30_000);
      const listing = await invoke("zip_preview", { id: state.zipId });
      const readme = listing.entries.find((e) => e.name === "readme.txt");
      expect(readme?.size === 11, `readme.txt ${readme ? `of ${readme.size} bytes` : "missing"}`);
      return "readme.txt 11 bytes";
    }),

    check("leftover partial files: find + delete", async () => {
      await invoke("selftest_plant_orphan", { name: "orphan-test.bin" });
      return withSettings(
        (s) => ({ ...s, defaultSaveDir: ctx.dir }),
        async () => {
          const isPlanted = (p: { path: string }) => {
            const name = p.path.slice(p.path.lastIndexOf("/") + 1);
            return name.startsWith("orphan-test") && name.endsWith(".zorvpart");
          };
          const found = (await invoke("find_orphan_parts")).find(isPlanted);
          expect(found, "the planted file is not listed");
          const deleted = await invoke("delete_orphan_parts", { paths: [found.path] });
          expect(deleted === 1, `${deleted} files deleted`);
          const again = await invoke("find_orphan_parts");
          expect(!again.some((p) => p.path === found.path), "still listed after deleting it");
          return found.path;
        },
      );
    }),

    check("category site filter", async () => {
      const category = {
        id: "st-sitecat",
        name: "SiteCat",
        extensions: ["bin"],
        saveDir: inFolder(ctx.dir, "sitecat"),
        builtin: false,
        sites: ["127.0.0.1"],
      };
      return withSettings(
        (s) => ({ ...s, categories: [category, ...(s.categories ?? []).filter((c) => c.id !== category.id)] }),
        async () => {
          const probe = (url: string) => invoke("probe_url", { req: { url } });
          const url = testFileUrl(ctx.base, "st-site.bin", 1024);
          const direct = await probe(url);
          expect(direct.category === category.id, `through 127.0.0.1: ${direct.category}`);
          const other = await probe(url.replace("//127.0.0.1", "//localhost"));
          expect(other.category !== category.id, "through localhost the site category still applies");
          return `127.0.0.1 → ${direct.category}, localhost → ${other.category}`;
        },
      );
    }),

    check("queue: start on launch + wake flags stored", async () => {
      const made = await invoke("create_queue", { name: "Selftest launch" });
      try {
        const stored = await invoke("update_queue", {
          queue: { ...made, startOnLaunch: true, schedule: { ...made.schedule!, wakeToStart: true } },
        });
        expect(stored.startOnLaunch && stored.schedule?.wakeToStart, "a flag was not stored");
        const listed = (await invoke("list_queues")).find((q) => q.id === made.id);
        expect(listed?.startOnLaunch && listed.schedule?.wakeToStart, "a flag was lost in the list");
      } finally {
        await invoke("delete_queue", { id: made.id });
      }
      return "both kept";
    }),

    check(
      "grabber project save + load",
      async () => {
        const project = {
          startUrl: `${ctx.base}/`,
          depth: 2,
          includePatterns: ["*.zip"],
          user: "selftest",
          password: "secret-selftest",
        };
        const path = await invoke("grabber_save_project", {
          path: inFolder(ctx.dir, "project.zorvgrab"),
          project,
        });
        const loaded = await invoke("grabber_load_project", { path });
        expect(loaded.startUrl === project.startUrl, `start address ${loaded.startUrl}`);
        expect(loaded.depth === 2, `depth ${loaded.depth}`);
        expect(loaded.includePatterns?.join() === "*.zip", `patterns ${JSON.stringify(loaded.includePatterns)}`);
        expect(!loaded.password, "password was written to the project file");
        return path;
      },
      "grabber",
    ),

    check(
      "media: audio only",
      async () => {
        // The rendition is audio in MPEG-TS, which only ffmpeg turns into the .m4a file.
        const info = await invoke("app_info");
        if (!info.ffmpegFound) throw new Skip("ffmpeg was not found, and an MPEG-TS audio track needs it");
        const url = `${ctx.base}/media/hls2/master.m3u8`;
        const p = await invoke("probe_url", { req: { url } });
        const audio = p.media?.audio ?? [];
        expect(audio.length > 0, "no audio rendition");
        const id = await addUrl(url, {
          fileName: "st-audio.mp4",
          extra: { kind: "hls", mediaAudio: audio[0]?.id ?? null, mediaAudioOnly: true },
        });
        const done = await waitFor(id, ["completed"], 90_000);
        expect(done.fileName.endsWith(".m4a"), `saved as ${done.fileName}`);
        return done.fileName;
      },
      "streams",
    ),

    check("tools: yt-dlp status", async () => {
      const status = await invoke("tool_status");
      const keys = Object.keys(status).join(",");
      expect(keys === TOOL_STATUS_KEYS.join(","), `the answer's keys are ${keys}`);
      expect(status.name === "yt-dlp", `tool ${status.name}`);
      expect(status.installable === true, "the tool is said not to be installable");
      expect(status.busy === false, "an install or update is said to run");
      if (!status.found) {
        expect(
          status.path === null && status.version === null && !status.managed,
          `not found, yet ${JSON.stringify(status)}`,
        );
        return "not found";
      }
      expect(typeof status.path === "string" && /^(\/|[A-Za-z]:\\)/.test(status.path), `path ${status.path}`);
      return `${status.version ?? "no version"} at ${status.path}${status.managed ? ", Zorv's copy" : ""}`;
    }),

    check("media: site page through yt-dlp", async () => {
      const status = await invoke("tool_status");
      if (!status.found) throw new Skip("yt-dlp was not found");
      const url = `${ctx.base}/site/clip.html`;
      const p = await invoke("probe_url", { req: { url, kind: "site" } });
      expect(p.kind === "site" && !p.needsTool, `probe kind ${p.kind}, needs ${String(p.needsTool)}`);
      // The page's only video is a plain MP4 file, and yt-dlp names no codecs for such a file, so
      // the probe may offer no quality; then it must say exactly that and nothing else went wrong.
      const variants = p.media?.variants ?? [];
      expect(p.media || p.warning === NO_QUALITY_TEXT, `the probe found ${p.media ? "media" : String(p.warning)}`);
      const id = await addUrl(url, {
        fileName: "st-clip.mp4",
        extra: { kind: "site", mediaVariant: variants[0]?.id ?? null },
      });
      const done = await waitFor(id, ["completed", "failed"], 120_000);
      expect(done.status === "completed", `the download failed: ${done.error ?? "no error given"}`);
      expect(done.fileName.endsWith(".mp4") && (done.size ?? 0) > 0, `saved ${done.fileName} of ${done.size} bytes`);
      return `${done.fileName} ${done.size} bytes, ${variants.length} qualities offered`;
    }),

    check(
      "player: serve a completed file",
      async () => {
        const id = await addFile("st-play.bin", 65_536);
        await waitFor(id, ["completed"]);
        await invoke("play_download", { id });
        const label = `player-${id}`;
        try {
          const info = (await invoke("play_info", { id })) as PlayAddresses;
          expect(info.mode === "file", `mode ${info.mode}`);
          const [scheme, loopback] = info.video;
          expect(
            scheme !== undefined &&
              scheme.startsWith("zazidode://localhost/") &&
              loopback !== undefined &&
              loopback === info.external,
            `addresses ${JSON.stringify(info)}`,
          );
          // The page's own door reads a range; the loopback door, which outside players use, the whole file.
          const piece = await readBytes(scheme, "bytes=100-199");
          expect(
            piece.status === 206 && piece.bytes.length === 100,
            `scheme answered ${piece.status} with ${piece.bytes.length} bytes`,
          );
          const whole = await readBytes(loopback);
          expect(
            whole.status === 200 && whole.bytes.length === 65_536,
            `loopback answered ${whole.status} with ${whole.bytes.length} bytes`,
          );
          expect(sameBytes(piece.bytes, whole.bytes.subarray(100, 200)), "the two doors serve different bytes");
          await invoke("close_window", { label });
          // The page's door closes with its window; the loopback door serves outside players on.
          const closed = await eventually(async () => (await readBytes(scheme, "bytes=0-99")).status === 404, 5_000);
          expect(closed, "the scheme still serves after the window closed");
          expect((await readBytes(loopback)).bytes.length === 65_536, "the loopback door stopped serving");
          return `${scheme.split("/").slice(0, 4).join("/")}/…, then 404 after closing`;
        } finally {
          await invoke("close_window", { label });
        }
      },
      "player",
    ),

    check(
      "player: read ahead of the download",
      async () => {
        // 8 MiB over two connections of 64 KiB/s: the whole file takes a minute, and the second
        // connection reaches three quarters only after half a minute. Read where the player
        // asks, the piece there comes within a few seconds.
        const size = 8 * 1_048_576;
        const id = await addFile("st-play-ahead.bin", size, { bps: 65_536, extra: { maxConnections: 2 } });
        const label = `player-${id}`;
        try {
          await waitFor(id, ["downloading"]);
          await invoke("play_download", { id });
          const info = (await invoke("play_info", { id })) as PlayAddresses;
          const [scheme] = info.video;
          expect(scheme !== undefined, `addresses ${JSON.stringify(info)}`);
          const at = Math.floor(size * 0.75);
          const started = Date.now();
          const piece = await readBytes(scheme, `bytes=${at}-${at + 65_535}`);
          const took = Date.now() - started;
          expect(
            piece.status === 206 && piece.bytes.length > 0,
            `answered ${piece.status} with ${piece.bytes.length} bytes`,
          );
          expect(took < 8_000, `the piece at 75 % took ${took} ms`);
          const now = await row(id);
          expect(now?.status !== "completed", "the whole file arrived first");
          return `${piece.bytes.length} bytes at 75 % after ${took} ms, ${now?.downloaded ?? 0} of ${size} bytes on disk`;
        } finally {
          await invoke("close_window", { label });
          await invoke("pause_downloads", { ids: [id] }).catch(() => undefined);
        }
      },
      "player",
    ),

    check("play sound", async () => {
      await invoke("play_sound", { kind: "complete" });
      return "complete";
    }),

    check("when-done cancel (no-op)", async () => {
      await invoke("cancel_when_done");
      return "ok";
    }),

    check("events", async () => {
      const count = ctx.events();
      expect(count > 0, "no downloads-changed events received");
      return `${count} downloads-changed events`;
    }),

    check("delete with files", async () => {
      const ids = [...ctx.added];
      await invoke("delete_downloads", { ids, deleteFiles: true });
      await sleep(500);
      const left = (await invoke("list_downloads")).filter((r) => ctx.added.has(r.id));
      expect(left.length === 0, `still listed: ${left.map((r) => r.id).join(", ")}`);
      return `${ids.length} deleted`;
    }),
  ];
}
