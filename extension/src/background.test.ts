import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  browserIdentity,
  captures,
  type CaptureRule,
  cookieHeader,
  decide,
  keysHeld,
  MostCookieBytes,
  NamingWaitMs,
  LinksMenuId,
  PingEveryMs,
  PortWaitMs,
  readConfig,
  readRule,
  RetryFirstMs,
  startExtension,
  VerdictWaitMs,
  type Config,
  type Decision,
  type DownloadFacts,
  type Extension,
  type HeldKeys,
} from "./background";

// ---- A fake browser: one native port per connect, and a log of what the script asked of the
// browser's downloads.

class FakeEvent<Listener extends (...args: never[]) => unknown> {
  listeners: Listener[] = [];
  addListener(listener: Listener) {
    this.listeners.push(listener);
  }
  fire(...args: Parameters<Listener>) {
    return this.listeners.map((l) => l(...args));
  }
}

class FakePort implements NativePort {
  sent: Record<string, unknown>[] = [];
  onMessage = new FakeEvent<(message: unknown) => void>();
  onDisconnect = new FakeEvent<(port: NativePort) => void>();
  postMessage(message: unknown) {
    // What the browser does: the message crosses as JSON.
    this.sent.push(JSON.parse(JSON.stringify(message)));
  }
  disconnect() {}
  /** A message from Zorv. */
  answer(message: unknown) {
    this.onMessage.fire(message);
  }
  drop() {
    this.onDisconnect.fire(this);
  }
  ofType(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

function fakeBrowser(options: { chromium?: boolean; cookies?: (q: CookieQuery) => BrowserCookie[] } = {}) {
  const ports: FakePort[] = [];
  const calls: string[] = [];
  const menuTitles: string[] = [];
  const stored: Record<string, unknown> = {};
  const failing = { resume: false, pause: false };
  let linksReply: unknown = null;
  const onCreated = new FakeEvent<(item: DownloadItem) => void>();
  const onDetermining = new FakeEvent<(item: DownloadItem, suggest: () => void) => boolean | undefined | void>();
  const cookieQueries: CookieQuery[] = [];
  const onMessage = new FakeEvent<
    (message: unknown, sender: MessageSender, sendResponse: (response: unknown) => void) => boolean | undefined | void
  >();
  const onMenuClicked = new FakeEvent<(info: ContextMenuClick, tab?: BrowserTab) => void>();
  const onAction = new FakeEvent<(tab: BrowserTab) => void>();
  const api: BrowserApi = {
    runtime: {
      id: "test",
      lastError: null,
      connectNative: (name) => {
        expect(name).toBe("com.zorv.host");
        const port = new FakePort();
        ports.push(port);
        return port;
      },
      getManifest: () => ({ version: "1.2.3" }),
      getBrowserInfo: async () => ({ name: "Firefox", version: "128.0" }),
      sendMessage: async () => undefined,
      onMessage,
    },
    downloads: {
      onCreated,
      ...(options.chromium ? { onDeterminingFilename: onDetermining } : {}),
      pause: async (id) => {
        if (failing.pause) throw new Error("the download is not in progress");
        calls.push(`pause ${id}`);
      },
      resume: async (id) => {
        if (failing.resume) throw new Error("cannot resume");
        calls.push(`resume ${id}`);
      },
      cancel: async (id) => void calls.push(`cancel ${id}`),
      erase: async ({ id }) => void calls.push(`erase ${id}`),
      download: async ({ url }) => {
        calls.push(`download ${url}`);
        return 100;
      },
    },
    contextMenus: {
      create: (properties, done) => {
        menuTitles.push(properties.title);
        done?.();
        return properties.id;
      },
      update: async (_id, properties) => void menuTitles.push(properties.title),
      onClicked: onMenuClicked,
    },
    action: { onClicked: onAction },
    tabs: { sendMessage: async () => linksReply },
    ...(options.cookies
      ? {
          cookies: {
            getAll: async (q: CookieQuery) => {
              cookieQueries.push(q);
              return options.cookies!(q);
            },
          },
        }
      : {}),
    storage: {
      local: {
        get: async (key) => (key in stored ? { [key]: stored[key] } : {}),
        set: async (items) => void Object.assign(stored, items),
      },
    },
  };
  return {
    api,
    ports,
    calls,
    menuTitles,
    stored,
    failing,
    port: () => ports[ports.length - 1]!,
    cookieQueries,
    startDownload: (item: Partial<DownloadItem> & { id: number; url: string }) =>
      onCreated.fire({ filename: "", totalBytes: -1, ...item }),
    /**
     * Chromium, once the answer has named the download: gives how often `suggest` has been called
     * so far, and what the listener returned (true: it calls `suggest` later).
     */
    nameDownload: (item: Partial<DownloadItem> & { id: number; url: string }) => {
      let suggested = 0;
      const [returned] = onDetermining.fire({ filename: "", totalBytes: -1, ...item }, () => void suggested++);
      return { suggested: () => suggested, returned };
    },
    listens: () => ({ created: onCreated.listeners.length, determining: onDetermining.listeners.length }),
    pageSays: (
      message: unknown,
      sendResponse: (r: unknown) => void = () => {},
      sender: MessageSender = { tab: { id: 1, url: "https://videos.test/watch" } },
    ) => onMessage.fire(message, sender, sendResponse),
    clickMenu: (links: unknown) => {
      linksReply = links;
      onMenuClicked.fire({ menuItemId: LinksMenuId, frameId: 0 }, { id: 1 });
    },
    clickToolbar: () => onAction.fire({ id: 1 }),
  };
}

const config: Config = {
  captureEnabled: true,
  captureExtensions: ["zip", "iso"],
  excludedSites: ["localhost:*", "*.intranet.test"],
  captureMinSizeKb: 100,
  skipKey: "alt",
  forceKey: "ctrl+alt",
  showVideoButton: true,
  mediaMinSizeKb: 300,
  videoButtonExcludedSites: ["quiet.test"],
  language: "",
  servicePaused: false,
};

/** The tables Zorv sends with its hello (the core's capture rule). */
const rule: CaptureRule = {
  schemes: ["ftp", "http", "https"],
  streamManifests: ["m3u8", "mpd"],
  webPageType: "text/html",
  scriptExtensions: ["pl", "do", "php", "asp", "jsp", "cgi", "aspx", "action"],
};

/** Lets the script's promises and the due timers run. */
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

let running: Extension | null = null;
async function started(browser = fakeBrowser(), greet = true) {
  running = startExtension(browser.api);
  await settle();
  if (greet) {
    browser.port().answer({ type: "hello", appVersion: "0.1.0", config, captureRule: rule });
    await settle();
  }
  return browser;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  running?.stop();
  running = null;
  vi.useRealTimers();
});

// ---- The channel

describe("the port to Zorv", () => {
  it("says hello before anything else on every port, and pings while it is open", async () => {
    const browser = fakeBrowser();
    browser.stored.config = config; // the configuration and rule of an earlier session
    browser.stored.captureRule = rule;
    await started(browser, false);
    // A download before Zorv answered is held, and nothing goes out before the hello.
    browser.startDownload({ id: 1, url: "https://files.test/a.zip" });
    await settle();
    expect(browser.port().sent).toEqual([
      { type: "hello", browser: "firefox", browserVersion: "128.0", extVersion: "1.2.3" },
    ]);
    expect(browser.calls).toEqual(["pause 1"]);

    await settle(PingEveryMs);
    expect(browser.port().sent.map((m) => m.type)).toEqual(["hello", "ping"]);

    browser.port().drop();
    await settle(RetryFirstMs);
    expect(browser.ports).toHaveLength(2);
    expect(browser.port().sent[0]?.type).toBe("hello");
  });

  it("connects again after a drop, waiting longer each time until Zorv answers", async () => {
    const browser = await started(fakeBrowser(), false);
    const waits: number[] = [];
    for (let drop = 0; drop < 4; drop++) {
      const before = browser.ports.length;
      browser.port().drop();
      let waited = 0;
      while (browser.ports.length === before) {
        await settle(100);
        waited += 100;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1_000, 2_000, 4_000, 8_000]);

    // Once Zorv has answered on a port, the next drop starts from the first delay again.
    browser.port().answer({ type: "hello", config, captureRule: rule });
    browser.port().drop();
    await settle(RetryFirstMs - 1);
    expect(browser.ports).toHaveLength(5);
    await settle(1);
    expect(browser.ports).toHaveLength(6);
  });

  it("asks Zorv to show itself from the toolbar button, connecting first when the port is down", async () => {
    const browser = await started();
    browser.clickToolbar();
    expect(browser.port().ofType("show")).toHaveLength(1);

    browser.port().drop();
    browser.clickToolbar(); // does not wait for the retry delay
    await settle();
    expect(browser.ports).toHaveLength(2);
    expect(browser.port().ofType("show")).toHaveLength(0);
    browser.port().answer({ type: "hello", config, captureRule: rule });
    expect(browser.port().sent.map((m) => m.type)).toEqual(["hello", "show"]);
  });
});

// ---- Captured downloads and verdicts

describe("downloads handed to Zorv", () => {
  it("holds each download until its own verdict, whatever order the verdicts come in", async () => {
    const browser = await started();
    browser.startDownload({
      id: 7,
      url: "https://files.test/a.zip",
      referrer: "https://files.test/",
      mime: "application/zip",
      totalBytes: 500_000,
    });
    browser.startDownload({
      id: 8,
      url: "https://files.test/r",
      finalUrl: "https://cdn.test/b.iso",
      filename: "/home/u/Downloads/b.iso",
    });
    browser.clickMenu({ links: [{ url: "https://files.test/c.zip", text: "c" }], pageUrl: "https://files.test/" });
    await settle();

    expect(browser.calls).toEqual(["pause 7", "pause 8"]);
    const [first, second] = browser.port().ofType("download");
    expect(first).toEqual({
      type: "download",
      id: first!.id,
      url: "https://files.test/a.zip",
      source: "capture",
      userAgent: expect.any(String),
      referrer: "https://files.test/",
      fileSize: 500_000,
      mime: "application/zip",
    });
    expect(second).toMatchObject({ url: "https://cdn.test/b.iso", fileName: "b.iso" });
    const [links] = browser.port().ofType("links");
    expect(links).toMatchObject({
      links: [{ url: "https://files.test/c.zip", text: "c" }],
      pageUrl: "https://files.test/",
    });
    expect(new Set([first!.id, second!.id, links!.id]).size).toBe(3);

    // The later download is answered first, the links between, then the first; a verdict for an
    // id nobody asked with changes nothing.
    browser.port().answer({ type: "verdict", id: 12345, accepted: true });
    browser.port().answer({
      type: "verdict",
      id: second!.id,
      accepted: false,
      reason: "the server sent Zorv a web page instead of the file",
    });
    browser.port().answer({ type: "verdict", id: links!.id, accepted: true });
    await settle();
    expect(browser.calls).toEqual(["pause 7", "pause 8", "resume 8"]);
    browser.port().answer({ type: "verdict", id: first!.id, accepted: true });
    await settle();
    expect(browser.calls).toEqual(["pause 7", "pause 8", "resume 8", "cancel 7", "erase 7"]);
  });

  it("gives a refused download back as a new download when it cannot resume, and lets that one be", async () => {
    const browser = await started();
    browser.failing.resume = true;
    browser.startDownload({ id: 7, url: "https://files.test/a.zip" });
    await settle();
    const [request] = browser.port().ofType("download");
    browser.port().answer({ type: "verdict", id: request!.id, accepted: false, reason: "no" });
    await settle();
    expect(browser.calls).toEqual(["pause 7", "cancel 7", "download https://files.test/a.zip"]);

    browser.startDownload({ id: 100, url: "https://files.test/a.zip" });
    await settle();
    expect(browser.port().ofType("download")).toHaveLength(1);
    expect(browser.calls).toHaveLength(3);
  });

  it("gives waiting downloads back when the port drops or no verdict comes in time", async () => {
    const browser = await started();
    browser.startDownload({ id: 7, url: "https://files.test/a.zip" });
    await settle();
    const [late] = browser.port().ofType("download");
    await settle(VerdictWaitMs);
    expect(browser.calls).toEqual(["pause 7", "resume 7"]);
    // The verdict after the limit is not acted on: the browser has the download.
    browser.port().answer({ type: "verdict", id: late!.id, accepted: true });
    await settle();
    expect(browser.calls).toEqual(["pause 7", "resume 7"]);

    browser.startDownload({ id: 8, url: "https://files.test/b.zip" });
    await settle();
    browser.port().drop();
    await settle();
    expect(browser.calls).toEqual(["pause 7", "resume 7", "pause 8", "resume 8"]);
  });

  it("applies each configuration Zorv pushes, and the pause keeps capture off", async () => {
    const browser = await started();
    const capturedAfter = async (pushed: Partial<Config>, id: number) => {
      browser.port().answer({ type: "config", config: { ...config, ...pushed } });
      browser.startDownload({ id, url: `https://files.test/${id}.zip` });
      await settle();
      return browser.calls.includes(`pause ${id}`);
    };
    expect(await capturedAfter({ captureEnabled: false }, 1)).toBe(false);
    expect(await capturedAfter({ captureEnabled: true, servicePaused: true }, 2)).toBe(false);
    expect(await capturedAfter({ captureExtensions: ["iso"] }, 3)).toBe(false);
    expect(await capturedAfter({}, 4)).toBe(true);
    expect(browser.stored.config).toEqual(config);
    expect(browser.stored.captureRule).toEqual(rule);

    // The language names the menu entry and the video button.
    browser.port().answer({ type: "config", config: { ...config, language: "de" } });
    await settle();
    expect(browser.menuTitles.at(-1)).toBe("Alle Links mit Zorv herunterladen");
    let answer: unknown;
    browser.pageSays({ type: "zorv-video", pageUrl: "https://videos.test/watch" }, (r) => (answer = r));
    expect(answer).toEqual({ show: true, minSizeKb: 300, title: "Dieses Video mit Zorv herunterladen" });
  });

  it("uses the keys held at the click that started the download, once, and only for that tab's page", async () => {
    const browser = await started();
    const page = "https://videos.test/watch";
    const alt = { type: "zorv-gesture", alt: true, ctrl: false, shift: false, insert: false };
    const force = { type: "zorv-gesture", alt: true, ctrl: true, shift: false, insert: false };
    browser.pageSays(alt);
    browser.startDownload({ id: 1, url: "https://files.test/a.zip", referrer: page }); // skipped
    browser.startDownload({ id: 2, url: "https://files.test/b.zip", referrer: page }); // the gesture is used up
    browser.pageSays(force);
    browser.startDownload({ id: 3, url: "https://files.test/page.html", referrer: `${page}#top` }); // forced
    // A gesture in one tab does nothing for a download from another page, or from none.
    browser.pageSays(force, undefined, { tab: { id: 2, url: "https://other.test/" } });
    browser.startDownload({ id: 4, url: "https://files.test/page.html", referrer: page });
    browser.startDownload({ id: 5, url: "https://files.test/page.html" });
    // A frame's gesture counts for a download from that frame's page.
    browser.pageSays(alt, undefined, { tab: { id: 3, url: "https://top.test/" }, url: "https://frame.test/f" });
    browser.startDownload({ id: 6, url: "https://files.test/c.zip", referrer: "https://frame.test/f" });
    // Too old: left unused.
    browser.pageSays(alt);
    await settle(11_000);
    browser.startDownload({ id: 7, url: "https://files.test/d.zip", referrer: page });
    await settle();
    expect(browser.calls).toEqual(["pause 2", "pause 3", "pause 7"]);
  });
});

describe("downloads that come before Zorv has answered", () => {
  // The browser has just started, or started the worker for this very download: the port is
  // being opened when the download comes.
  it("holds them until Zorv answers, then decides them by Zorv's configuration", async () => {
    const browser = fakeBrowser({ chromium: true });
    browser.stored.config = config;
    browser.stored.captureRule = rule;
    await started(browser, false);
    const first = browser.nameDownload({ id: 1, url: "https://files.test/a.zip", filename: "/tmp/a.zip" });
    browser.nameDownload({ id: 2, url: "https://files.test/b.iso", filename: "/tmp/b.iso" });
    // What the last session's configuration leaves is not held at all.
    const notes = browser.nameDownload({ id: 3, url: "https://files.test/notes.txt", filename: "/tmp/notes.txt" });
    await settle();
    expect(browser.calls).toEqual(["pause 1", "pause 2"]);
    expect([first.suggested(), notes.suggested()]).toEqual([0, 1]);
    expect(browser.port().ofType("download")).toEqual([]);

    // Zorv's own configuration decides: it takes zip files only now.
    browser.port().answer({ type: "hello", config: { ...config, captureExtensions: ["zip"] }, captureRule: rule });
    await settle();
    expect(browser.port().ofType("download")).toEqual([expect.objectContaining({ url: "https://files.test/a.zip" })]);
    expect(browser.calls).toEqual(["pause 1", "pause 2", "resume 2"]);
  });

  it("gives them back when Zorv cannot be reached in time, connecting at once for them", async () => {
    const browser = await started(fakeBrowser(), false);
    // Zorv is not running: the port drops, and the next try would wait a second.
    browser.port().drop();
    browser.startDownload({ id: 1, url: "https://files.test/a.zip" });
    await settle();
    expect(browser.ports).toHaveLength(2); // without the retry's delay
    expect(browser.calls).toEqual(["pause 1"]);
    browser.port().drop();
    await settle();
    expect(browser.calls).toEqual(["pause 1", "resume 1"]);

    // A host that neither answers nor fails.
    await settle(RetryFirstMs * 2);
    browser.startDownload({ id: 2, url: "https://files.test/b.zip" });
    await settle(PortWaitMs - 1);
    expect(browser.calls).toEqual(["pause 1", "resume 1", "pause 2"]);
    await settle(1);
    expect(browser.calls).toEqual(["pause 1", "resume 1", "pause 2", "resume 2"]);
    // Zorv answers late: the download stays with the browser.
    browser.port().answer({ type: "hello", config, captureRule: rule });
    await settle();
    expect(browser.port().ofType("download")).toEqual([]);
  });
});

describe("downloads the browser is not starting now", () => {
  it("leaves finished ones, ones from its history and ones that could not be held to the browser", async () => {
    const browser = await started(fakeBrowser({ chromium: true }));
    const hourAgo = new Date(Date.now() - 3_600_000).toISOString();
    browser.startDownload({ id: 1, url: "https://files.test/a.zip", state: "complete" });
    browser.startDownload({ id: 2, url: "https://files.test/b.zip", state: "interrupted" });
    browser.startDownload({ id: 3, url: "https://files.test/c.zip", state: "in_progress", startTime: hourAgo });
    await settle(NamingWaitMs);
    // Finished between the event and the pause.
    browser.failing.pause = true;
    const late = browser.nameDownload({
      id: 4,
      url: "https://files.test/d.zip",
      filename: "/tmp/d.zip",
      state: "in_progress",
    });
    await settle();
    expect(browser.port().ofType("download")).toEqual([]);
    expect(browser.calls).toEqual([]);
    expect(late.suggested()).toBe(1);

    browser.failing.pause = false;
    browser.startDownload({
      id: 5,
      url: "https://files.test/e.zip",
      state: "in_progress",
      startTime: new Date().toISOString(),
    });
    await settle(NamingWaitMs);
    expect(browser.port().ofType("download")).toEqual([expect.objectContaining({ url: "https://files.test/e.zip" })]);
  });
});

describe("what the server's answer says", () => {
  it("decides where the browser knows the answer, and has Zorv check where it does not", () => {
    const facts = (url: string, more: Partial<DownloadFacts> = {}) => ({
      url,
      fileName: "",
      size: 0,
      referrer: "",
      ...more,
    });
    const rows: [string, DownloadFacts, boolean, Decision][] = [
      [
        "a name from Content-Disposition",
        facts("https://f.test/get", { fileName: "Report Q3.zip", mime: "application/zip" }),
        false,
        "take",
      ],
      [
        "a page, whatever its name",
        facts("https://f.test/a.zip", { fileName: "a.zip", mime: "text/html" }),
        false,
        "leave",
      ],
      ["an unlisted name", facts("https://f.test/get", { fileName: "notes.txt" }), true, "leave"],
      ["no name, no extension: Firefox asks", facts("https://f.test/get"), true, "check"],
      ["no name, a server script: Firefox asks", facts("https://f.test/download.php?id=3"), true, "check"],
      ["no name, a page's address", facts("https://f.test/index.html"), true, "leave"],
      ["no name, a listed extension", facts("https://f.test/x.iso"), true, "take"],
      ["no name where nothing is asked", facts("https://f.test/get"), false, "leave"],
      ["too small even unnamed", facts("https://f.test/get", { size: 10 }), true, "leave"],
      ["a stream manifest, not listed", facts("https://f.test/live/index.m3u8"), true, "take"],
    ];
    for (const [what, download, canCheck, decision] of rows)
      expect([what, decide(config, rule, download, null, canCheck)]).toEqual([what, decision]);
    const force = { alt: true, ctrl: true, shift: false, insert: false };
    expect(decide(config, rule, facts("https://f.test/p.html", { mime: "text/html" }), force, false)).toBe("take");
  });

  it("in Chromium decides once the download is named, and lets it go on", async () => {
    const browser = await started(fakeBrowser({ chromium: true }));
    expect(browser.listens()).toEqual({ created: 1, determining: 1 });
    const taken = browser.nameDownload({
      id: 1,
      url: "https://f.test/get",
      filename: "/tmp/Report Q3.zip",
      mime: "application/zip",
      totalBytes: 3_000_000,
    });
    const page = browser.nameDownload({
      id: 2,
      url: "https://f.test/page",
      filename: "/tmp/page.html",
      mime: "text/html",
    });
    expect([taken.returned, page.returned]).toEqual([true, true]);
    await settle();
    // The page goes on at once; the file's name waits for the verdict, so that a fast server
    // cannot have it finished in the browser meanwhile.
    expect([taken.suggested(), page.suggested()]).toEqual([0, 1]);
    expect(browser.calls).toEqual(["pause 1"]);
    expect(browser.port().ofType("download")).toEqual([
      expect.objectContaining({
        url: "https://f.test/get",
        fileName: "Report Q3.zip",
        fileSize: 3_000_000,
        mime: "application/zip",
      }),
    ]);
    expect(browser.port().ofType("download")[0]).not.toHaveProperty("check");
    browser
      .port()
      .answer({ type: "verdict", id: browser.port().ofType("download")[0]!.id, accepted: false, reason: "no" });
    await settle();
    expect(browser.calls).toEqual(["pause 1", "resume 1"]);
    expect(taken.suggested()).toBe(1);

    // Created and named: decided once. Created and never named: decided as Firefox does, with
    // Zorv's check, once the wait for the name is over.
    browser.startDownload({ id: 5, url: "https://f.test/x.zip" });
    browser.nameDownload({ id: 5, url: "https://f.test/x.zip", filename: "/tmp/x.zip" });
    browser.startDownload({ id: 6, url: "https://f.test/get" });
    await settle(NamingWaitMs);
    expect(browser.calls).toEqual(["pause 1", "resume 1", "pause 5", "pause 6"]);
    expect(browser.port().ofType("download").slice(1)).toEqual([
      expect.objectContaining({ url: "https://f.test/x.zip", fileName: "x.zip" }),
      expect.objectContaining({ url: "https://f.test/get", check: true }),
    ]);
  });

  it("in Firefox has Zorv check an unnamed download", async () => {
    const browser = await started();
    expect(browser.listens()).toEqual({ created: 1, determining: 0 });
    browser.startDownload({ id: 3, url: "https://f.test/get" });
    await settle();
    expect(browser.calls).toEqual(["pause 3"]);
    expect(browser.port().ofType("download")[0]).toMatchObject({ url: "https://f.test/get", check: true });
  });
});

describe("the browser's session", () => {
  it("sends the cookies the browser would send, from the download's store and its page's partition", async () => {
    const browser = await started(
      fakeBrowser({
        cookies: (q) =>
          q.partitionKey
            ? [
                { name: "embedded", value: "2" },
                { name: "session", value: "other" },
              ]
            : [
                { name: "session", value: "abc" },
                { name: "bad", value: "a\nb" },
              ],
      }),
    );
    browser.startDownload({
      id: 4,
      url: "https://f.test/a.zip",
      referrer: "https://page.test/list?x=1",
      cookieStoreId: "firefox-container-2",
    });
    await settle();
    expect(browser.cookieQueries).toEqual([
      { url: "https://f.test/a.zip", storeId: "firefox-container-2" },
      {
        url: "https://f.test/a.zip",
        storeId: "firefox-container-2",
        partitionKey: { topLevelSite: "https://page.test" },
      },
    ]);
    // Each name once, the first seen winning; a value that could end a header line is left out.
    expect(browser.port().ofType("download")[0]).toMatchObject({
      cookies: "session=abc; embedded=2",
      referrer: "https://page.test/list?x=1",
    });

    // A private window's download reads the private store.
    browser.startDownload({ id: 5, url: "https://f.test/b.zip", incognito: true });
    await settle();
    expect(browser.cookieQueries.at(-1)).toEqual({ url: "https://f.test/b.zip", storeId: "1" });
  });

  it("keeps the cookie header within its bound", () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ name: `c${i}`, value: "v".repeat(40) }));
    const header = cookieHeader(many);
    expect(header.length).toBeLessThanOrEqual(MostCookieBytes);
    expect(header.startsWith("c0=")).toBe(true);
    expect(cookieHeader([])).toBe("");
  });
});

describe("videos", () => {
  it("sends the video the page offers, and answers whether a page gets the button", async () => {
    const browser = await started();
    browser.pageSays({
      type: "zorv-media",
      url: "https://cdn.test/v/master.m3u8",
      kind: "hls",
      pageUrl: "https://videos.test/watch",
      pageTitle: "A film",
    });
    browser.pageSays({ type: "zorv-media", url: "blob:https://videos.test/1" }); // nothing Zorv can fetch
    const [media] = browser.port().ofType("media");
    expect(browser.port().ofType("media")).toHaveLength(1);
    expect(media).toMatchObject({
      url: "https://cdn.test/v/master.m3u8",
      kind: "hls",
      pageTitle: "A film",
      pageUrl: "https://videos.test/watch",
      referrer: "https://videos.test/watch",
    });
    expect(media!.id).toEqual(expect.any(Number));

    const answers: unknown[] = [];
    browser.pageSays({ type: "zorv-video", pageUrl: "https://quiet.test/" }, (r) => answers.push(r));
    browser.port().answer({ type: "config", config: { ...config, showVideoButton: false } });
    browser.pageSays({ type: "zorv-video", pageUrl: "https://videos.test/" }, (r) => answers.push(r));
    expect(answers).toMatchObject([{ show: true }, { show: false }]);
  });
});

// ---- The rules alone

describe("the capture rules", () => {
  const none: HeldKeys = { alt: false, ctrl: false, shift: false, insert: false };
  const download = { url: "https://files.test/dir/a.zip", fileName: "", size: 0, referrer: "" };
  it.each([
    ["a listed extension", {}, {}, null, true],
    [
      "the file name's extension counts before the address's",
      { fileName: "a.ISO", url: "https://files.test/get?id=1" },
      {},
      null,
      true,
    ],
    ["an extension that is not listed", { url: "https://files.test/a.html" }, {}, null, false],
    ["no extension at all", { url: "https://files.test/download" }, {}, null, false],
    ["a size below the minimum", { size: 100 * 1024 - 1 }, {}, null, false],
    ["a size at the minimum", { size: 100 * 1024 }, {}, null, true],
    ["an excluded site, any port", { url: "http://localhost:8080/a.zip" }, {}, null, false],
    ["an excluded site without a port written", { url: "http://localhost/a.zip" }, {}, null, false],
    ["a wildcard site", { url: "https://files.intranet.test/a.zip" }, {}, null, false],
    ["a page on an excluded site", { referrer: "https://wiki.intranet.test/page" }, {}, null, false],
    ["an address Zorv cannot fetch", { url: "blob:https://files.test/1234" }, {}, null, false],
    ["an ftp address", { url: "ftp://files.test/a.zip" }, {}, null, true],
    ["the skip key", {}, {}, { ...none, alt: true }, false],
    [
      "the force key over the type and the site",
      { url: "http://localhost/page" },
      {},
      { ...none, alt: true, ctrl: true },
      true,
    ],
    ["the force key does not lift the pause", {}, { servicePaused: true }, { ...none, alt: true, ctrl: true }, false],
    ["capture switched off", {}, { captureEnabled: false }, null, false],
    ["a skip key of none", {}, { skipKey: "none" }, { ...none, alt: true }, true],
  ] as const)("%s", (_name, facts, changes, keys, expected) => {
    expect(captures({ ...config, ...changes }, rule, { ...download, ...facts }, keys)).toBe(expected);
  });

  it("reads nothing as capture when Zorv has sent no configuration or a broken one", () => {
    expect(captures(null, rule, download, null)).toBe(false);
    // Without Zorv's rule nothing is taken either, nor with one whose tables are missing.
    expect(captures(config, null, download, null)).toBe(false);
    expect(captures(config, readRule({}), download, null)).toBe(false);
    expect(readRule({ schemes: ["HTTPS", 1], webPageType: 2 })).toEqual({
      schemes: ["https"],
      streamManifests: [],
      webPageType: "",
      scriptExtensions: [],
    });
    const broken = readConfig({ captureEnabled: "yes", captureExtensions: ["ZIP", 3, ".iso"] });
    expect(broken).toMatchObject({ captureEnabled: false, captureExtensions: ["zip", "iso"], skipKey: "" });
    expect(readConfig([config])).toBeNull();
  });

  it.each([
    ["insert", { ...none, insert: true }, true],
    ["ctrl+alt", { ...none, ctrl: true }, false],
    ["Ctrl + Alt", { ...none, ctrl: true, alt: true }, true],
    ["none", { alt: true, ctrl: true, shift: true, insert: true }, false],
    ["", { alt: true, ctrl: true, shift: true, insert: true }, false],
    ["meta", { alt: true, ctrl: true, shift: true, insert: true }, false],
  ] as const)("key %j", (combo, keys, expected) => {
    expect(keysHeld(combo, keys)).toBe(expected);
  });
});

describe("the browser's name in hello", () => {
  const chromium: BrowserApi = {
    ...fakeBrowser().api,
    runtime: { ...fakeBrowser().api.runtime, getBrowserInfo: undefined },
  };
  const chromeAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
  it.each([
    [
      [
        { brand: "Google Chrome", version: "131" },
        { brand: "Chromium", version: "131" },
      ],
      chromeAgent,
      "chrome",
      "131",
    ],
    [
      [
        { brand: "Microsoft Edge", version: "130" },
        { brand: "Chromium", version: "130" },
      ],
      `${chromeAgent} Edg/130.0.1`,
      "edge",
      "130",
    ],
    [
      [
        { brand: "Not A(Brand", version: "8" },
        { brand: "Chromium", version: "131" },
      ],
      chromeAgent,
      "chromium",
      "131",
    ],
    [[], `${chromeAgent} OPR/115.0.2`, "opera", "115.0.2"],
    [[], chromeAgent, "chrome", "131.0.0.0"],
    [[], "curl/8", "browser", ""],
  ] as const)("%j / %s", async (brands, agent, browser, version) => {
    expect(await browserIdentity(chromium, agent, brands)).toEqual({ browser, version });
  });
});
