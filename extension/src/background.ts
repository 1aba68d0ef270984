// The extension's background script, the same for Chromium-family browsers and Firefox.
//
// It keeps one native-messaging port to the host program `zorv-host`, which relays each message
// as one line to the running Zorv and each of Zorv's lines back as one message. On every new port
// the first message is `hello`; Zorv answers it with the capture configuration and pushes a
// `config` whenever that changes. The port drops when Zorv is not running or quits: the script
// then tries again after a delay that doubles up to a minute.
//
// What goes to Zorv:
// - `download`: a download the browser starts and the configuration says Zorv takes, with the
//   cookies the browser would send for it (the download's cookie store, and the cookies
//   partitioned under the page it came from), so that a download behind a login works; `check`
//   asks Zorv to decide by the server's answer where the browser could not tell what it is. The
//   browser's own download is paused until Zorv's verdict: taken over, it is cancelled and erased
//   from the browser's list; refused (or no verdict in time, or the port gone), it is resumed,
//   or, when it cannot resume, started again and left to the browser.
//   A download that comes before Zorv has answered the port's hello (the browser or this worker
//   has just started; Chromium wakes a stopped worker for the download itself) is held for that
//   answer, a few seconds at most. Chromium's naming of a held download is answered only once it
//   is held or left, so that the browser cannot finish it meanwhile; a download the browser has
//   finished, or announces again from its history, is never sent.
// - `links`: the links of the page (or of the selection), from the context-menu entry; the
//   content script collects them.
// - `media`: the video under the pointer, from the content script's button.
// - `show`: the toolbar button. `ping`: every 20 s, so the port is known to be alive and
//   Chromium keeps this worker running while Zorv is.
// Every request that expects a verdict carries an `id` of its own; verdicts are matched by it,
// whatever their order, since a download's verdict waits for Zorv's check of the server.
//
// The module exports its parts for the tests; it starts itself only where a browser's extension
// API is present.

import { Catalogues } from "./catalogues.js";

export const HostName = "com.zorv.host";

/** The first delay before connecting again, and the most it grows to. */
export const RetryFirstMs = 1_000;
export const RetryMostMs = 60_000;
export const PingEveryMs = 20_000;
/** How long a download stays paused waiting for its verdict; Zorv's check takes at most 3.5 s. */
export const VerdictWaitMs = 30_000;
/** How long Chromium may take to name a created download before it is decided without the name. */
export const NamingWaitMs = 500;
/**
 * How long a download that comes before Zorv has answered the port's hello (the browser or its
 * worker has just started, or woke for this very download) is held for that answer; then it
 * stays with the browser. A host that reaches Zorv answers within a second.
 */
export const PortWaitMs = 5_000;
/** A download that began this long ago is one the browser replays from its history. */
export const ReplayedAfterMs = 5 * 60_000;
/** How long after a click or Enter in a page its keys count for the next download. */
export const GestureMs = 10_000;

export const LinksMenuId = "zorv-links";

/** The capture configuration Zorv sends; members of the wrong type count as off or empty. */
export interface Config {
  captureEnabled: boolean;
  captureExtensions: string[];
  excludedSites: string[];
  captureMinSizeKb: number;
  skipKey: string;
  forceKey: string;
  showVideoButton: boolean;
  mediaMinSizeKb: number;
  videoButtonExcludedSites: string[];
  language: string;
  servicePaused: boolean;
}

/**
 * The fixed part of Zorv's capture rule, sent with the answer to every hello (the user's list and
 * minimum come with the configuration): the schemes Zorv fetches, the stream manifests it takes
 * whatever the list says, the type that marks a web page and the extensions of server scripts,
 * whose names tell nothing of what they send. Without it nothing is taken.
 */
export interface CaptureRule {
  schemes: string[];
  streamManifests: string[];
  webPageType: string;
  scriptExtensions: string[];
}

export interface HeldKeys {
  alt: boolean;
  ctrl: boolean;
  shift: boolean;
  insert: boolean;
}

/** What the capture rules look at in a browser download. */
export interface DownloadFacts {
  url: string;
  fileName: string;
  /** Bytes; 0 when unknown. */
  size: number;
  referrer: string;
  /** The type the server's answer gave, when the browser says; "" when unknown. */
  mime?: string;
}

/** The longest cookie header sent with a download; Zorv refuses a longer one. */
export const MostCookieBytes = 65_536;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

export function readConfig(value: unknown): Config | null {
  if (!isObject(value)) return null;
  const text = (name: string) => (typeof value[name] === "string" ? (value[name] as string) : "");
  return {
    captureEnabled: value.captureEnabled === true,
    captureExtensions: texts(value.captureExtensions).map((e) => e.trim().replace(/^\.+/, "").toLowerCase()),
    excludedSites: texts(value.excludedSites),
    captureMinSizeKb: count(value.captureMinSizeKb),
    skipKey: text("skipKey"),
    forceKey: text("forceKey"),
    showVideoButton: value.showVideoButton === true,
    mediaMinSizeKb: count(value.mediaMinSizeKb),
    videoButtonExcludedSites: texts(value.videoButtonExcludedSites),
    language: text("language"),
    servicePaused: value.servicePaused === true,
  };
}

export function readRule(value: unknown): CaptureRule | null {
  if (!isObject(value)) return null;
  const lower = (name: string) => texts(value[name]).map((e) => e.toLowerCase());
  return {
    schemes: lower("schemes"),
    streamManifests: lower("streamManifests"),
    webPageType: typeof value.webPageType === "string" ? value.webPageType : "",
    scriptExtensions: lower("scriptExtensions"),
  };
}

/** Whether Zorv fetches the address's scheme. */
export function fetchable(rule: CaptureRule, address: string): boolean {
  const colon = address.indexOf(":");
  return colon > 0 && rule.schemes.includes(address.slice(0, colon).toLowerCase());
}

/** Whether every key named in `combo` ("alt", "ctrl+alt", "insert"…) is held; "none" never is. */
export function keysHeld(combo: string, keys: HeldKeys): boolean {
  const names = combo
    .toLowerCase()
    .split("+")
    .map((n) => n.trim());
  if (names.some((n) => n === "" || n === "none")) return false;
  return names.every((n) => {
    switch (n) {
      case "alt":
        return keys.alt;
      case "ctrl":
      case "control":
        return keys.ctrl;
      case "shift":
        return keys.shift;
      case "insert":
        return keys.insert;
      default:
        return false;
    }
  });
}

const DefaultPorts: Record<string, string> = { "http:": "80", "https:": "443", "ftp:": "21" };

/**
 * Whether the address's site is one of the patterns: `*` stands for any run of characters, a
 * pattern with a colon is held against "host:port" (the scheme's port when none is written), any
 * other against the host alone; letter case does not count.
 */
export function siteListed(patterns: readonly string[], address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  const host = url.hostname.toLowerCase();
  const hostPort = `${host}:${url.port || DefaultPorts[url.protocol] || ""}`;
  return patterns.some((pattern) => {
    const p = pattern.trim().toLowerCase();
    if (p === "") return false;
    const source = p
      .split("*")
      .map((part) => part.replace(/[.+?^${}()|[\]\\]/g, "\\$&"))
      .join(".*");
    return new RegExp(`^${source}$`).test(p.includes(":") ? hostPort : host);
  });
}

/** The lower-case extension of a file name or of an address's last path segment ("" for none). */
export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? "";
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

/** The address without its fragment, which the browser leaves out of a referrer. */
function withoutFragment(address: string): string {
  const hash = address.indexOf("#");
  return hash < 0 ? address : address.slice(0, hash);
}

function urlOf(item: DownloadItem): string {
  return item.finalUrl || item.url;
}

function factsOf(item: DownloadItem): DownloadFacts {
  return {
    url: urlOf(item),
    fileName: (item.filename ?? "").split(/[\\/]/).pop() ?? "",
    size: count(item.totalBytes) || count(item.fileSize),
    referrer: item.referrer ?? "",
    mime: item.mime ?? "",
  };
}

function lastSegment(address: string): string {
  try {
    const path = new URL(address).pathname;
    return decodeURIComponent(path.slice(path.lastIndexOf("/") + 1));
  } catch {
    return "";
  }
}

/**
 * Whether Zorv is asked to take a browser download. Nothing is taken while capture is off or the
 * service is paused, nor an address Zorv cannot fetch (blob:, data:, file:). The skip key leaves
 * it to the browser; the force key takes it whatever its type, size and site. Otherwise it is
 * taken when its extension is listed (or names a stream manifest), neither it nor the page it
 * came from is on an excluded site, and its size, when known, is at least the minimum: the rule
 * Zorv itself judges by, with the tables it sends.
 */
export function captures(
  config: Config | null,
  rule: CaptureRule | null,
  download: DownloadFacts,
  keys: HeldKeys | null,
): boolean {
  return decide(config, rule, download, keys, false) === "take";
}

/**
 * What to do with a browser download: "take" it, "leave" it to the browser, or, where the browser
 * cannot tell yet what it is (`canCheck`: Firefox, which may name it only later), have Zorv
 * "check" the server's answer by the same rules. A page (text/html) is never taken unless forced.
 */
export type Decision = "take" | "check" | "leave";
export function decide(
  config: Config | null,
  rule: CaptureRule | null,
  download: DownloadFacts,
  keys: HeldKeys | null,
  canCheck: boolean,
): Decision {
  if (!config || !rule || !config.captureEnabled || config.servicePaused) return "leave";
  if (!fetchable(rule, download.url)) return "leave";
  if (keys && keysHeld(config.forceKey, keys)) return "take";
  if (keys && keysHeld(config.skipKey, keys)) return "leave";
  if (siteListed(config.excludedSites, download.url)) return "leave";
  if (download.referrer && siteListed(config.excludedSites, download.referrer)) return "leave";
  if (rule.webPageType !== "" && (download.mime ?? "").startsWith(rule.webPageType)) return "leave";
  if (download.size > 0 && download.size < config.captureMinSizeKb * 1024) return "leave";
  const named = extensionOf(download.fileName);
  const ext = named || extensionOf(lastSegment(download.url));
  if (ext !== "" && (config.captureExtensions.includes(ext) || rule.streamManifests.includes(ext))) return "take";
  // A name the browser knows says enough; so does an address ending in a file's extension. An
  // address without one, or naming a server script ("download.php?id=…"), tells nothing.
  return canCheck && named === "" && (ext === "" || rule.scriptExtensions.includes(ext)) ? "check" : "leave";
}

/** The cookie header the browser would send: `name=value` pairs, each once, within the bound. */
export function cookieHeader(cookies: readonly BrowserCookie[]): string {
  const seen = new Set<string>();
  let header = "";
  for (const c of cookies) {
    if (typeof c.name !== "string" || typeof c.value !== "string" || seen.has(c.name)) continue;
    const pair = c.name === "" ? c.value : `${c.name}=${c.value}`;
    if (/[\u0000-\u001f\u007f]/.test(pair)) continue;
    const next = header === "" ? pair : `${header}; ${pair}`;
    if (next.length > MostCookieBytes) break;
    seen.add(c.name);
    header = next;
  }
  return header;
}

/** The browser's name as Zorv's rows know it ("chrome", "edge", "firefox"…) and its version. */
export async function browserIdentity(
  api: BrowserApi,
  userAgent: string,
  brands: readonly { brand: string; version: string }[],
): Promise<{ browser: string; version: string }> {
  if (api.runtime.getBrowserInfo) {
    try {
      const info = await api.runtime.getBrowserInfo();
      return { browser: info.name.toLowerCase(), version: info.version };
    } catch {
      // fall through to the user-agent text
    }
  }
  const known: [RegExp, string][] = [
    [/edge/i, "edge"],
    [/opera/i, "opera"],
    [/brave/i, "brave"],
    [/vivaldi/i, "vivaldi"],
    [/yandex|yabrowser/i, "yandex"],
    [/thorium/i, "thorium"],
    [/google chrome/i, "chrome"],
    [/^chromium$/i, "chromium"], // every browser of the family lists it: the last to try
  ];
  for (const [pattern, name] of known) {
    const brand = brands.find((b) => pattern.test(b.brand));
    if (brand) return { browser: name, version: brand.version };
  }
  const agents: [RegExp, string][] = [
    [/Edg\/([\d.]+)/, "edge"],
    [/OPR\/([\d.]+)/, "opera"],
    [/YaBrowser\/([\d.]+)/, "yandex"],
    [/Vivaldi\/([\d.]+)/, "vivaldi"],
    [/Firefox\/([\d.]+)/, "firefox"],
    [/Chrome\/([\d.]+)/, "chrome"],
  ];
  for (const [pattern, name] of agents) {
    const found = pattern.exec(userAgent);
    if (found) return { browser: name, version: found[1] ?? "" };
  }
  return { browser: "browser", version: "" };
}

// The two texts the extension shows, in Zorv's interface languages (the `language` of the
// configuration; English otherwise).
/** Marks an English text as one the catalogues translate (web/scripts/texts.mjs finds it). */
function mark(text: string): string {
  return text;
}

const Words = {
  links: mark("Download all links with Zorv"),
  video: mark("Download this video with Zorv"),
};

/** The extension's words in the language (its code, or a tag such as "pt-BR"); English for any other. */
export function textsFor(language: string): { links: string; video: string } {
  const code = language.toLowerCase().split(/[-_]/)[0] ?? "";
  const catalogue = Catalogues[code] ?? {};
  return { links: catalogue[Words.links] || Words.links, video: catalogue[Words.video] || Words.video };
}

/** A download that came before Zorv answered the port's hello, paused until it does. */
interface EarlyDownload {
  item: DownloadItem;
  canCheck: boolean;
  keys: HeldKeys | null;
  paused: Promise<boolean>;
  timer: ReturnType<typeof setTimeout>;
  letGo: () => void;
}

/** What gives a held download back to the browser. */
type GivenBack = Pick<HeldDownload, "downloadId" | "url" | "paused" | "letGo">;

/**
 * Whether the browser reports a download it is not starting now: one that has finished or
 * stopped, or one from an earlier session (Chromium announces the items of its download history
 * as created when it loads them, some seconds after it starts).
 */
export function notStartingNow(item: DownloadItem, now: number): boolean {
  if (item.state !== undefined && item.state !== "in_progress") return true;
  const began = item.startTime ? Date.parse(item.startTime) : NaN;
  return Number.isFinite(began) && now - began > ReplayedAfterMs;
}

/** A download of the browser's, paused while Zorv decides. */
interface HeldDownload {
  kind: "download";
  downloadId: number;
  url: string;
  /** Settles with whether the pause took hold. */
  paused: Promise<boolean>;
  timer: ReturnType<typeof setTimeout>;
  /** Lets the browser settle the download's name (Chromium), which it cannot finish without. */
  letGo: () => void;
}

interface OtherRequest {
  kind: "links" | "media";
}

type Request = HeldDownload | OtherRequest;

/** What the content script reports; bounded there, checked again here. */
const MostLinks = 20_000;
const MostLinkText = 500;
const MostUrl = 65_536;

export interface Extension {
  /** Stops the timers and the port; the tests end with it. */
  stop(): void;
}

/** What the script reads of the browser's navigator: its user agent, and its brands where it has them. */
type Navigator = { userAgent?: string; userAgentData?: NavigatorUAData };

/**
 * The background script's state for the life of its worker, and a handler for each thing that
 * happens to it: the port's messages and its end, the browser's downloads, the pages' reports, the
 * links menu and the toolbar button. `startExtension` makes one and hands it the browser's events.
 */
class Background {
  private readonly userAgent: string;
  private readonly extVersion: string;
  private identity: { browser: string; version: string } | null = null;
  private port: NativePort | null = null;
  private ready = false; // Zorv answered this port's hello
  private heardFromPort = false;
  private retryMs = RetryFirstMs;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private showWanted = false;
  private stopped = false;
  private nextId = 1;
  private config: Config | null = null;
  private rule: CaptureRule | null = null;
  // The keys of each tab's last click or Enter, with the addresses of the page and frame it was
  // in: a gesture counts only for a download that came from that page.
  private readonly gestures = new Map<number, { keys: HeldKeys; at: number; pages: string[] }>();
  private readonly requests = new Map<number, Request>();
  // Addresses this script handed back to the browser as new downloads: not captured again.
  private readonly givenBack = new Set<string>();
  // Downloads held until Zorv answers this port's hello, by the browser's id.
  private readonly early = new Map<number, EarlyDownload>();
  // The configuration and rule of an earlier session, read from storage once.
  private storedRead: Promise<void> = Promise.resolve();

  constructor(
    private readonly api: BrowserApi,
    private readonly nav: Navigator | undefined,
  ) {
    this.userAgent = nav?.userAgent ?? "";
    this.extVersion = api.runtime.getManifest().version;
  }

  /** Listens to the browser's events; the script's first turn does it, before anything is read. */
  listen(): void {
    // Chromium names a download from the answer's headers (Content-Disposition, type, size) before
    // it asks where to save it: the decision waits for that. Firefox has no such event; there the
    // download is decided when it is created, with Zorv's check of the server for what its name does
    // not tell.
    const determining = this.api.downloads.onDeterminingFilename;
    if (determining) {
      // Some downloads are never named through the event (one that a debugging client steers, one
      // that another extension names first): those are decided when created, a moment later.
      const waiting = new Map<number, ReturnType<typeof setTimeout>>();
      const decided = new Set<number>();
      const once = (item: DownloadItem, canCheck: boolean, letGo: () => void = () => {}) => {
        clearTimeout(waiting.get(item.id));
        waiting.delete(item.id);
        if (decided.has(item.id)) return letGo();
        if (decided.size >= 1000) decided.clear();
        decided.add(item.id);
        this.downloadStarted(item, canCheck, letGo);
      };
      determining.addListener((item, suggest) => {
        // The name is settled (with the browser's own choice) only once the download is held or
        // left: until then the browser cannot finish it, however fast its server.
        let named = false;
        once(item, false, () => {
          if (named) return;
          named = true;
          try {
            suggest();
          } catch {
            // the browser has given up on the download
          }
        });
        return true; // suggest() comes later
      });
      this.api.downloads.onCreated.addListener((item) => {
        waiting.set(
          item.id,
          setTimeout(() => once(item, true), NamingWaitMs),
        );
      });
    } else {
      this.api.downloads.onCreated.addListener((item) => this.downloadStarted(item, true));
    }

    // Chromium starts a worker with the browser only when it listens for the start: then it is
    // connected before the first click, instead of being woken by that click's download.
    this.api.runtime.onStartup?.addListener(() => {});

    this.api.runtime.onMessage.addListener((message, sender, sendResponse) => {
      if (!isObject(message)) return undefined;
      switch (message.type) {
        case "zorv-gesture":
          this.gestureMade(message, sender);
          break;
        case "zorv-video":
          sendResponse(this.videoButton(sender.tab?.url ?? message.pageUrl));
          break;
        case "zorv-media":
          this.mediaWanted(message);
          break;
        default:
          break;
      }
      return undefined;
    });

    this.api.contextMenus.create(
      { id: LinksMenuId, title: textsFor("").links, contexts: ["page", "frame", "link", "selection"] },
      // Chromium keeps menu entries across restarts of this worker: the second create fails, harmlessly.
      () => void this.api.runtime.lastError,
    );
    this.api.contextMenus.onClicked.addListener((info, tab) => {
      if (info.menuItemId !== LinksMenuId || tab?.id === undefined) return;
      this.api.tabs.sendMessage(tab.id, { type: "zorv-links" }, { frameId: info.frameId ?? 0 }).then(
        (reply) => this.linksCollected(reply),
        () => {},
      ); // no content script there (a browser page, or loaded before the extension)
    });

    this.api.action.onClicked.addListener(() => {
      if (this.ready) {
        this.post({ type: "show" });
        return;
      }
      this.showWanted = true;
      if (!this.port && this.retryTimer !== null) {
        clearTimeout(this.retryTimer);
        this.connect();
      }
    });
  }

  /** Reads what the last session kept, then connects once the browser has said what it is. */
  start(): void {
    // The last configuration and capture rule Zorv sent, until it sends them again: the video
    // button, the menu's language and the downloads that come before Zorv answers need them.
    const storedRuleRead = this.api.storage.local
      .get("captureRule")
      .then((stored) => {
        if (this.rule === null && stored.captureRule !== undefined) this.rule = readRule(stored.captureRule);
      })
      .catch(() => {});
    const storedSettingsRead = this.api.storage.local
      .get("config")
      .then((stored) => {
        if (this.config === null && stored.config !== undefined) {
          this.config = readConfig(stored.config);
          if (this.config?.language) this.retitle();
        }
      })
      .catch(() => {});
    this.storedRead = Promise.all([storedRuleRead, storedSettingsRead]).then(() => {});

    void browserIdentity(this.api, this.userAgent, this.nav?.userAgentData?.brands ?? []).then((found) => {
      this.identity = found;
      this.connect();
    });
  }

  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    for (const request of this.requests.values()) if (request.kind === "download") clearTimeout(request.timer);
    for (const held of this.early.values()) clearTimeout(held.timer);
    const p = this.port;
    this.port = null;
    p?.disconnect();
  }

  private post(message: Record<string, unknown>): void {
    try {
      this.port?.postMessage(message);
    } catch {
      // The port is closing; its disconnect handler follows.
    }
  }

  private connect(): void {
    this.retryTimer = null;
    if (this.stopped || this.port || !this.identity) return;
    let p: NativePort;
    try {
      p = this.api.runtime.connectNative(HostName);
    } catch {
      this.retryLater();
      return;
    }
    this.port = p;
    this.ready = false;
    this.heardFromPort = false;
    p.onMessage.addListener((message) => {
      if (p === this.port) this.received(message);
    });
    p.onDisconnect.addListener(() => {
      void this.api.runtime.lastError; // read, so that Chromium does not report it as unchecked
      if (p === this.port) this.dropped();
    });
    this.post({
      type: "hello",
      browser: this.identity.browser,
      browserVersion: this.identity.version,
      extVersion: this.extVersion,
    });
    this.pingTimer = setInterval(() => this.post({ type: "ping", id: this.nextId++ }), PingEveryMs);
  }

  private dropped(): void {
    this.port = null;
    this.ready = false;
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.pingTimer = null;
    // No verdict can come over a new port: each waiting download goes back to the browser.
    for (const request of this.requests.values()) {
      if (request.kind === "download") {
        clearTimeout(request.timer);
        void this.giveBack(request);
      }
    }
    this.requests.clear();
    this.releaseEarly();
    this.retryLater();
  }

  /** The downloads held for the port's answer go on in the browser. */
  private releaseEarly(): void {
    for (const [downloadId, held] of this.early) {
      clearTimeout(held.timer);
      this.early.delete(downloadId);
      void this.giveBack({ downloadId, url: urlOf(held.item), paused: held.paused, letGo: held.letGo });
    }
  }

  private retryLater(): void {
    if (this.stopped) return;
    this.retryTimer = setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RetryMostMs);
  }

  private received(message: unknown): void {
    if (!this.heardFromPort) {
      // Zorv is there: the next drop starts the delays from the beginning.
      this.heardFromPort = true;
      this.retryMs = RetryFirstMs;
    }
    if (!isObject(message)) return;
    switch (message.type) {
      case "hello":
        this.ready = true;
        this.learnRule(message.captureRule);
        this.apply(message.config);
        for (const [downloadId, held] of this.early) {
          clearTimeout(held.timer);
          this.early.delete(downloadId);
          this.offer(held.item, held.canCheck, held.keys, held.letGo, held.paused);
        }
        if (this.showWanted) {
          this.showWanted = false;
          this.post({ type: "show" });
        }
        break;
      case "config":
        this.apply(message.config);
        break;
      case "verdict":
        this.settle(message);
        break;
      default:
        break;
    }
  }

  private apply(value: unknown): void {
    const next = readConfig(value);
    if (!next) return;
    const languageChanged = next.language !== (this.config?.language ?? "");
    this.config = next;
    void this.api.storage.local.set({ config: value }).catch(() => {});
    if (languageChanged) this.retitle();
  }

  private learnRule(value: unknown): void {
    const next = readRule(value);
    if (!next) return;
    this.rule = next;
    void this.api.storage.local.set({ captureRule: value }).catch(() => {});
  }

  private retitle(): void {
    try {
      void Promise.resolve(
        this.api.contextMenus.update(LinksMenuId, { title: textsFor(this.config?.language ?? "").links }),
      ).catch(() => {});
    } catch {
      // the menu entry is not there (yet)
    }
  }

  private settle(verdict: Record<string, unknown>): void {
    const id = verdict.id;
    if (typeof id !== "number") return;
    const request = this.requests.get(id);
    if (!request) return; // a late verdict of a request given up on
    this.requests.delete(id);
    const accepted = verdict.accepted === true;
    if (request.kind === "download") {
      clearTimeout(request.timer);
      void (accepted ? this.takeOver(request) : this.giveBack(request));
    } else if (!accepted && typeof verdict.reason === "string") {
      console.info(`Zorv did not take the ${request.kind}: ${verdict.reason}`);
    }
  }

  private async takeOver(held: HeldDownload): Promise<void> {
    await held.paused;
    try {
      await this.api.downloads.cancel(held.downloadId);
      await this.api.downloads.erase({ id: held.downloadId });
    } catch {
      // It finished before the verdict: the browser keeps its file.
    }
    held.letGo();
  }

  private async giveBack(held: GivenBack): Promise<void> {
    const paused = await held.paused;
    held.letGo();
    if (!paused) return; // it never stopped
    try {
      await this.api.downloads.resume(held.downloadId);
    } catch {
      // A download the server cannot resume starts over, as a download of the browser's own.
      this.givenBack.add(held.url);
      try {
        await this.api.downloads.cancel(held.downloadId);
      } catch {
        // already gone
      }
      try {
        await this.api.downloads.download({ url: held.url });
      } catch {
        this.givenBack.delete(held.url);
      }
    }
  }

  /** The cookies the browser would send to `url` from the download's cookie store. */
  private async cookiesFor(item: DownloadItem, url: string, referrer: string): Promise<string> {
    const cookies = this.api.cookies;
    if (!cookies) return "";
    const storeId = item.cookieStoreId ?? (item.incognito ? "1" : undefined);
    const query: CookieQuery = storeId === undefined ? { url } : { url, storeId };
    const found: BrowserCookie[] = [];
    try {
      found.push(...(await cookies.getAll(query)));
    } catch {
      return "";
    }
    // Cookies the site set while embedded in the page the download came from.
    try {
      const top = new URL(referrer);
      if (/^https?:$/.test(top.protocol)) {
        found.push(
          ...(await cookies.getAll({ ...query, partitionKey: { topLevelSite: `${top.protocol}//${top.hostname}` } })),
        );
      }
    } catch {
      // no referrer, or a browser without partitioned cookies
    }
    return cookieHeader(found);
  }

  /**
   * A download the browser has begun. `letGo` lets the browser settle its name, which Chromium
   * waits for before it finishes a download: it is called once this script is done holding it, so
   * that a download from a fast server cannot finish in the browser while it is held.
   */
  private downloadStarted(item: DownloadItem, canCheck: boolean, letGo: () => void = () => {}): void {
    // A finished download, or one replayed from the browser's history, is the browser's.
    if (notStartingNow(item, Date.now())) return letGo();
    const url = urlOf(item);
    if (this.givenBack.delete(item.url) || this.givenBack.delete(url)) return letGo();
    const keys = this.gestureFor(item.referrer ?? "");
    if (this.ready) this.offer(item, canCheck, keys, letGo, null);
    else void this.holdForPort(item, canCheck, keys, letGo);
  }

  /**
   * A download that came before Zorv answered: the browser has just started, or started this
   * worker for the download itself. It is paused and decided once Zorv answers, or resumed when
   * Zorv cannot be reached in time. The configuration of the last session, when there is one,
   * leaves to the browser at once what Zorv would not take anyway.
   */
  private async holdForPort(
    item: DownloadItem,
    canCheck: boolean,
    keys: HeldKeys | null,
    letGo: () => void,
  ): Promise<void> {
    await this.storedRead;
    if (this.ready) return this.offer(item, canCheck, keys, letGo, null);
    if (this.stopped || this.early.has(item.id)) return letGo();
    // Without the rule of an earlier session nothing can be judged yet: the download is held.
    const last = this.config === null ? null : { ...this.config, servicePaused: false };
    if (last !== null && this.rule !== null && decide(last, this.rule, factsOf(item), keys, canCheck) === "leave")
      return letGo();
    if (this.rule !== null && !fetchable(this.rule, urlOf(item))) return letGo();
    const paused = this.api.downloads.pause(item.id).then(
      () => true,
      () => false,
    );
    const timer = setTimeout(() => {
      if (!this.early.delete(item.id)) return;
      void this.giveBack({ downloadId: item.id, url: urlOf(item), paused, letGo });
    }, PortWaitMs);
    this.early.set(item.id, { item, canCheck, keys, paused, timer, letGo });
    // Without waiting for a retry's delay: the download is waiting.
    if (!this.port && this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.connect();
    }
  }

  /** Asks Zorv to take the download when the rules say so; `heldAlready` when it is paused already. */
  private offer(
    item: DownloadItem,
    canCheck: boolean,
    keys: HeldKeys | null,
    letGo: () => void,
    heldAlready: Promise<boolean> | null,
  ): void {
    const facts = factsOf(item);
    const decision = decide(this.config, this.rule, facts, keys, canCheck);
    if (decision === "leave") {
      if (heldAlready) void this.giveBack({ downloadId: item.id, url: facts.url, paused: heldAlready, letGo });
      else letGo();
      return;
    }

    const id = this.nextId++;
    const paused =
      heldAlready ??
      this.api.downloads.pause(item.id).then(
        () => true,
        () => false,
      );
    const timer = setTimeout(() => {
      const request = this.requests.get(id);
      if (request?.kind !== "download") return;
      this.requests.delete(id);
      void this.giveBack(request);
    }, VerdictWaitMs);
    this.requests.set(id, { kind: "download", downloadId: item.id, url: facts.url, paused, timer, letGo });
    const { url, fileName, size, referrer } = facts;
    const message: Record<string, unknown> = {
      type: "download",
      id,
      url,
      source: "capture",
      userAgent: this.userAgent,
    };
    if (fileName) message.fileName = fileName;
    if (referrer) message.referrer = referrer;
    if (size > 0) message.fileSize = size;
    if (item.mime) message.mime = item.mime;
    if (decision === "check") message.check = true;
    void paused.then(async (held) => {
      // A download that could not be paused has finished or failed: it is the browser's.
      if (!held) {
        clearTimeout(timer);
        if (this.requests.delete(id)) letGo();
        return;
      }
      // The session goes with it, so that a download behind a login works in Zorv too.
      const cookies = await this.cookiesFor(item, url, referrer);
      if (!this.requests.has(id)) return; // given back meanwhile
      if (cookies !== "") message.cookies = cookies;
      this.post(message);
    });
  }

  /** The keys of the fresh gesture in the tab whose page or frame `referrer` is, used up. */
  private gestureFor(referrer: string): HeldKeys | null {
    const page = withoutFragment(referrer);
    if (page === "") return null;
    const now = Date.now();
    for (const [tab, gesture] of this.gestures) {
      if (now - gesture.at > GestureMs) {
        this.gestures.delete(tab);
      } else if (gesture.pages.includes(page)) {
        this.gestures.delete(tab);
        return gesture.keys;
      }
    }
    return null;
  }

  private gestureMade(message: Record<string, unknown>, sender: MessageSender): void {
    const tab = sender.tab?.id;
    if (tab === undefined) return;
    const pages = [sender.tab?.url, sender.url]
      .filter((u): u is string => typeof u === "string" && u !== "" && u.length <= MostUrl)
      .map(withoutFragment);
    this.gestures.set(tab, {
      keys: {
        alt: message.alt === true,
        ctrl: message.ctrl === true,
        shift: message.shift === true,
        insert: message.insert === true,
      },
      at: Date.now(),
      pages,
    });
  }

  private linksCollected(reply: unknown): void {
    if (!this.ready || !isObject(reply) || !Array.isArray(reply.links)) return;
    const links = reply.links
      .slice(0, MostLinks)
      .filter(
        (l): l is { url: string; text?: unknown } =>
          isObject(l) && typeof l.url === "string" && l.url.length <= MostUrl,
      )
      .map((l) => ({ url: l.url, text: typeof l.text === "string" ? l.text.slice(0, MostLinkText) : "" }));
    if (links.length === 0) return;
    const id = this.nextId++;
    this.requests.set(id, { kind: "links" });
    const message: Record<string, unknown> = { type: "links", id, links, userAgent: this.userAgent };
    if (typeof reply.pageUrl === "string") message.pageUrl = reply.pageUrl;
    this.post(message);
  }

  private mediaWanted(report: Record<string, unknown>): void {
    if (!this.ready || typeof report.url !== "string" || !/^https?:/i.test(report.url) || report.url.length > MostUrl)
      return;
    const id = this.nextId++;
    this.requests.set(id, { kind: "media" });
    const message: Record<string, unknown> = { type: "media", id, url: report.url, userAgent: this.userAgent };
    for (const name of ["kind", "pageTitle", "pageUrl"]) {
      if (typeof report[name] === "string" && report[name] !== "") message[name] = report[name];
    }
    if (typeof report.pageUrl === "string" && report.pageUrl !== "") message.referrer = report.pageUrl;
    if (typeof report.fileSize === "number" && Number.isSafeInteger(report.fileSize) && report.fileSize > 0) {
      message.fileSize = report.fileSize;
    }
    this.post(message);
  }

  /** The content script's question: a video button on this page, and for which sizes. */
  private videoButton(pageUrl: unknown): { show: boolean; minSizeKb: number; title: string } {
    const c = this.config;
    const show =
      c !== null &&
      c.showVideoButton &&
      !c.servicePaused &&
      typeof pageUrl === "string" &&
      !siteListed(c.videoButtonExcludedSites, pageUrl);
    return { show, minSizeKb: c?.mediaMinSizeKb ?? 0, title: textsFor(c?.language ?? "").video };
  }
}

export function startExtension(api: BrowserApi): Extension {
  const background = new Background(api, (globalThis as { navigator?: Navigator }).navigator);
  background.listen();
  background.start();
  return { stop: () => background.stop() };
}

const found = (globalThis as { browser?: BrowserApi }).browser ?? (globalThis as { chrome?: BrowserApi }).chrome;
if (found?.runtime?.connectNative) startExtension(found);
