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
  const names = combo.toLowerCase().split("+").map((n) => n.trim());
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
    const source = p.split("*").map((part) => part.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join(".*");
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
export function captures(config: Config | null, rule: CaptureRule | null, download: DownloadFacts, keys: HeldKeys | null): boolean {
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
const Texts: Record<string, { links: string; video: string }> = {
  en: { links: "Download all links with Zorv", video: "Download this video with Zorv" },
  hi: { links: "Zorv से सभी लिंक डाउनलोड करें", video: "Zorv से यह वीडियो डाउनलोड करें" },
  ne: { links: "Zorv बाट सबै लिङ्कहरू डाउनलोड गर्नुहोस्", video: "Zorv बाट यो भिडियो डाउनलोड गर्नुहोस्" },
  es: { links: "Descargar todos los enlaces con Zorv", video: "Descargar este vídeo con Zorv" },
  fr: { links: "Télécharger tous les liens avec Zorv", video: "Télécharger cette vidéo avec Zorv" },
  de: { links: "Alle Links mit Zorv herunterladen", video: "Dieses Video mit Zorv herunterladen" },
  pt: { links: "Baixar todos os links com o Zorv", video: "Baixar este vídeo com o Zorv" },
  ru: { links: "Скачать все ссылки с помощью Zorv", video: "Скачать это видео с помощью Zorv" },
  zh: { links: "使用 Zorv 下载所有链接", video: "使用 Zorv 下载此视频" },
  ja: { links: "すべてのリンクを Zorv でダウンロード", video: "この動画を Zorv でダウンロード" },
};

export function textsFor(language: string): { links: string; video: string } {
  const code = language.toLowerCase().split(/[-_]/)[0] ?? "";
  return Texts[code] ?? Texts.en!;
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

export function startExtension(api: BrowserApi): Extension {
  const nav = (globalThis as { navigator?: { userAgent?: string; userAgentData?: NavigatorUAData } }).navigator;
  const userAgent = nav?.userAgent ?? "";
  const extVersion = api.runtime.getManifest().version;

  let identity: { browser: string; version: string } | null = null;
  let port: NativePort | null = null;
  let ready = false; // Zorv answered this port's hello
  let heardFromPort = false;
  let retryMs = RetryFirstMs;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let pingTimer: ReturnType<typeof setInterval> | null = null;
  let showWanted = false;
  let stopped = false;
  let nextId = 1;
  let config: Config | null = null;
  let rule: CaptureRule | null = null;
  // The keys of each tab's last click or Enter, with the addresses of the page and frame it was
  // in: a gesture counts only for a download that came from that page.
  const gestures = new Map<number, { keys: HeldKeys; at: number; pages: string[] }>();
  const requests = new Map<number, Request>();
  // Addresses this script handed back to the browser as new downloads: not captured again.
  const givenBack = new Set<string>();
  // Downloads held until Zorv answers this port's hello, by the browser's id.
  const early = new Map<number, EarlyDownload>();
  // The configuration of an earlier session, read from storage once.
  let storedConfigRead: Promise<void> = Promise.resolve();

  function post(message: Record<string, unknown>): void {
    try {
      port?.postMessage(message);
    } catch {
      // The port is closing; its disconnect handler follows.
    }
  }

  function connect(): void {
    retryTimer = null;
    if (stopped || port || !identity) return;
    let p: NativePort;
    try {
      p = api.runtime.connectNative(HostName);
    } catch {
      retryLater();
      return;
    }
    port = p;
    ready = false;
    heardFromPort = false;
    p.onMessage.addListener((message) => {
      if (p === port) received(message);
    });
    p.onDisconnect.addListener(() => {
      void api.runtime.lastError; // read, so that Chromium does not report it as unchecked
      if (p === port) dropped();
    });
    post({ type: "hello", browser: identity.browser, browserVersion: identity.version, extVersion });
    pingTimer = setInterval(() => post({ type: "ping", id: nextId++ }), PingEveryMs);
  }

  function dropped(): void {
    port = null;
    ready = false;
    if (pingTimer !== null) clearInterval(pingTimer);
    pingTimer = null;
    // No verdict can come over a new port: each waiting download goes back to the browser.
    for (const request of requests.values()) {
      if (request.kind === "download") {
        clearTimeout(request.timer);
        void giveBack(request);
      }
    }
    requests.clear();
    releaseEarly();
    retryLater();
  }

  /** The downloads held for the port's answer go on in the browser. */
  function releaseEarly(): void {
    for (const [downloadId, held] of early) {
      clearTimeout(held.timer);
      early.delete(downloadId);
      void giveBack({ downloadId, url: urlOf(held.item), paused: held.paused, letGo: held.letGo });
    }
  }

  function retryLater(): void {
    if (stopped) return;
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RetryMostMs);
  }

  function received(message: unknown): void {
    if (!heardFromPort) {
      // Zorv is there: the next drop starts the delays from the beginning.
      heardFromPort = true;
      retryMs = RetryFirstMs;
    }
    if (!isObject(message)) return;
    switch (message.type) {
      case "hello":
        ready = true;
        learnRule(message.captureRule);
        apply(message.config);
        for (const [downloadId, held] of early) {
          clearTimeout(held.timer);
          early.delete(downloadId);
          offer(held.item, held.canCheck, held.keys, held.letGo, held.paused);
        }
        if (showWanted) {
          showWanted = false;
          post({ type: "show" });
        }
        break;
      case "config":
        apply(message.config);
        break;
      case "verdict":
        settle(message);
        break;
      default:
        break;
    }
  }

  function apply(value: unknown): void {
    const next = readConfig(value);
    if (!next) return;
    const languageChanged = next.language !== (config?.language ?? "");
    config = next;
    void api.storage.local.set({ config: value }).catch(() => {});
    if (languageChanged) retitle();
  }

  function learnRule(value: unknown): void {
    const next = readRule(value);
    if (!next) return;
    rule = next;
    void api.storage.local.set({ captureRule: value }).catch(() => {});
  }

  function retitle(): void {
    try {
      void Promise.resolve(api.contextMenus.update(LinksMenuId, { title: textsFor(config?.language ?? "").links })).catch(
        () => {},
      );
    } catch {
      // the menu entry is not there (yet)
    }
  }

  function settle(verdict: Record<string, unknown>): void {
    const id = verdict.id;
    if (typeof id !== "number") return;
    const request = requests.get(id);
    if (!request) return; // a late verdict of a request given up on
    requests.delete(id);
    const accepted = verdict.accepted === true;
    if (request.kind === "download") {
      clearTimeout(request.timer);
      void (accepted ? takeOver(request) : giveBack(request));
    } else if (!accepted && typeof verdict.reason === "string") {
      console.info(`Zorv did not take the ${request.kind}: ${verdict.reason}`);
    }
  }

  async function takeOver(held: HeldDownload): Promise<void> {
    await held.paused;
    try {
      await api.downloads.cancel(held.downloadId);
      await api.downloads.erase({ id: held.downloadId });
    } catch {
      // It finished before the verdict: the browser keeps its file.
    }
    held.letGo();
  }

  async function giveBack(held: GivenBack): Promise<void> {
    const paused = await held.paused;
    held.letGo();
    if (!paused) return; // it never stopped
    try {
      await api.downloads.resume(held.downloadId);
    } catch {
      // A download the server cannot resume starts over, as a download of the browser's own.
      givenBack.add(held.url);
      try {
        await api.downloads.cancel(held.downloadId);
      } catch {
        // already gone
      }
      try {
        await api.downloads.download({ url: held.url });
      } catch {
        givenBack.delete(held.url);
      }
    }
  }

  /** The cookies the browser would send to `url` from the download's cookie store. */
  async function cookiesFor(item: DownloadItem, url: string, referrer: string): Promise<string> {
    const cookies = api.cookies;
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
        found.push(...(await cookies.getAll({ ...query, partitionKey: { topLevelSite: `${top.protocol}//${top.hostname}` } })));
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
  function downloadStarted(item: DownloadItem, canCheck: boolean, letGo: () => void = () => {}): void {
    // A finished download, or one replayed from the browser's history, is the browser's.
    if (notStartingNow(item, Date.now())) return letGo();
    const url = urlOf(item);
    if (givenBack.delete(item.url) || givenBack.delete(url)) return letGo();
    const keys = gestureFor(item.referrer ?? "");
    if (ready) offer(item, canCheck, keys, letGo, null);
    else void holdForPort(item, canCheck, keys, letGo);
  }

  /**
   * A download that came before Zorv answered: the browser has just started, or started this
   * worker for the download itself. It is paused and decided once Zorv answers, or resumed when
   * Zorv cannot be reached in time. The configuration of the last session, when there is one,
   * leaves to the browser at once what Zorv would not take anyway.
   */
  async function holdForPort(item: DownloadItem, canCheck: boolean, keys: HeldKeys | null, letGo: () => void): Promise<void> {
    await storedConfigRead;
    if (ready) return offer(item, canCheck, keys, letGo, null);
    if (stopped || early.has(item.id)) return letGo();
    // Without the rule of an earlier session nothing can be judged yet: the download is held.
    const last = config === null ? null : { ...config, servicePaused: false };
    if (last !== null && rule !== null && decide(last, rule, factsOf(item), keys, canCheck) === "leave") return letGo();
    if (rule !== null && !fetchable(rule, urlOf(item))) return letGo();
    const paused = api.downloads.pause(item.id).then(
      () => true,
      () => false,
    );
    const timer = setTimeout(() => {
      if (!early.delete(item.id)) return;
      void giveBack({ downloadId: item.id, url: urlOf(item), paused, letGo });
    }, PortWaitMs);
    early.set(item.id, { item, canCheck, keys, paused, timer, letGo });
    // Without waiting for a retry's delay: the download is waiting.
    if (!port && retryTimer !== null) {
      clearTimeout(retryTimer);
      connect();
    }
  }

  /** Asks Zorv to take the download when the rules say so; `heldAlready` when it is paused already. */
  function offer(
    item: DownloadItem,
    canCheck: boolean,
    keys: HeldKeys | null,
    letGo: () => void,
    heldAlready: Promise<boolean> | null,
  ): void {
    const facts = factsOf(item);
    const decision = decide(config, rule, facts, keys, canCheck);
    if (decision === "leave") {
      if (heldAlready) void giveBack({ downloadId: item.id, url: facts.url, paused: heldAlready, letGo });
      else letGo();
      return;
    }

    const id = nextId++;
    const paused =
      heldAlready ??
      api.downloads.pause(item.id).then(
        () => true,
        () => false,
      );
    const timer = setTimeout(() => {
      const request = requests.get(id);
      if (request?.kind !== "download") return;
      requests.delete(id);
      void giveBack(request);
    }, VerdictWaitMs);
    requests.set(id, { kind: "download", downloadId: item.id, url: facts.url, paused, timer, letGo });
    const { url, fileName, size, referrer } = facts;
    const message: Record<string, unknown> = { type: "download", id, url, source: "capture", userAgent };
    if (fileName) message.fileName = fileName;
    if (referrer) message.referrer = referrer;
    if (size > 0) message.fileSize = size;
    if (item.mime) message.mime = item.mime;
    if (decision === "check") message.check = true;
    void paused.then(async (held) => {
      // A download that could not be paused has finished or failed: it is the browser's.
      if (!held) {
        clearTimeout(timer);
        if (requests.delete(id)) letGo();
        return;
      }
      // The session goes with it, so that a download behind a login works in Zorv too.
      const cookies = await cookiesFor(item, url, referrer);
      if (!requests.has(id)) return; // given back meanwhile
      if (cookies !== "") message.cookies = cookies;
      post(message);
    });
  }

  /** The keys of the fresh gesture in the tab whose page or frame `referrer` is, used up. */
  function gestureFor(referrer: string): HeldKeys | null {
    const page = withoutFragment(referrer);
    if (page === "") return null;
    const now = Date.now();
    for (const [tab, gesture] of gestures) {
      if (now - gesture.at > GestureMs) {
        gestures.delete(tab);
      } else if (gesture.pages.includes(page)) {
        gestures.delete(tab);
        return gesture.keys;
      }
    }
    return null;
  }

  function gestureMade(message: Record<string, unknown>, sender: MessageSender): void {
    const tab = sender.tab?.id;
    if (tab === undefined) return;
    const pages = [sender.tab?.url, sender.url]
      .filter((u): u is string => typeof u === "string" && u !== "" && u.length <= MostUrl)
      .map(withoutFragment);
    gestures.set(tab, {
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

  function linksCollected(reply: unknown): void {
    if (!ready || !isObject(reply) || !Array.isArray(reply.links)) return;
    const links = reply.links
      .slice(0, MostLinks)
      .filter((l): l is { url: string; text?: unknown } => isObject(l) && typeof l.url === "string" && l.url.length <= MostUrl)
      .map((l) => ({ url: l.url, text: typeof l.text === "string" ? l.text.slice(0, MostLinkText) : "" }));
    if (links.length === 0) return;
    const id = nextId++;
    requests.set(id, { kind: "links" });
    const message: Record<string, unknown> = { type: "links", id, links, userAgent };
    if (typeof reply.pageUrl === "string") message.pageUrl = reply.pageUrl;
    post(message);
  }

  function mediaWanted(report: Record<string, unknown>): void {
    if (!ready || typeof report.url !== "string" || !/^https?:/i.test(report.url) || report.url.length > MostUrl) return;
    const id = nextId++;
    requests.set(id, { kind: "media" });
    const message: Record<string, unknown> = { type: "media", id, url: report.url, userAgent };
    for (const name of ["kind", "pageTitle", "pageUrl"]) {
      if (typeof report[name] === "string" && report[name] !== "") message[name] = report[name];
    }
    if (typeof report.pageUrl === "string" && report.pageUrl !== "") message.referrer = report.pageUrl;
    if (typeof report.fileSize === "number" && Number.isSafeInteger(report.fileSize) && report.fileSize > 0) {
      message.fileSize = report.fileSize;
    }
    post(message);
  }

  /** The content script's question: a video button on this page, and for which sizes. */
  function videoButton(pageUrl: unknown): { show: boolean; minSizeKb: number; title: string } {
    const c = config;
    const show =
      c !== null &&
      c.showVideoButton &&
      !c.servicePaused &&
      typeof pageUrl === "string" &&
      !siteListed(c.videoButtonExcludedSites, pageUrl);
    return { show, minSizeKb: c?.mediaMinSizeKb ?? 0, title: textsFor(c?.language ?? "").video };
  }

  // Chromium names a download from the answer's headers (Content-Disposition, type, size) before
  // it asks where to save it: the decision waits for that. Firefox has no such event; there the
  // download is decided when it is created, with Zorv's check of the server for what its name does
  // not tell.
  const determining = api.downloads.onDeterminingFilename;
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
      downloadStarted(item, canCheck, letGo);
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
    api.downloads.onCreated.addListener((item) => {
      waiting.set(item.id, setTimeout(() => once(item, true), NamingWaitMs));
    });
  } else {
    api.downloads.onCreated.addListener((item) => downloadStarted(item, true));
  }

  // Chromium starts a worker with the browser only when it listens for the start: then it is
  // connected before the first click, instead of being woken by that click's download.
  api.runtime.onStartup?.addListener(() => {});

  api.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (!isObject(message)) return undefined;
    switch (message.type) {
      case "zorv-gesture":
        gestureMade(message, sender);
        break;
      case "zorv-video":
        sendResponse(videoButton(sender.tab?.url ?? message.pageUrl));
        break;
      case "zorv-media":
        mediaWanted(message);
        break;
      default:
        break;
    }
    return undefined;
  });

  api.contextMenus.create(
    { id: LinksMenuId, title: textsFor("").links, contexts: ["page", "frame", "link", "selection"] },
    // Chromium keeps menu entries across restarts of this worker: the second create fails, harmlessly.
    () => void api.runtime.lastError,
  );
  api.contextMenus.onClicked.addListener((info, tab) => {
    if (info.menuItemId !== LinksMenuId || tab?.id === undefined) return;
    api.tabs
      .sendMessage(tab.id, { type: "zorv-links" }, { frameId: info.frameId ?? 0 })
      .then(linksCollected, () => {}); // no content script there (a browser page, or loaded before the extension)
  });

  api.action.onClicked.addListener(() => {
    if (ready) {
      post({ type: "show" });
      return;
    }
    showWanted = true;
    if (!port && retryTimer !== null) {
      clearTimeout(retryTimer);
      connect();
    }
  });

  // The last configuration and capture rule Zorv sent, until it sends them again: the video
  // button, the menu's language and the downloads that come before Zorv answers need them.
  const storedRuleRead = api.storage.local
    .get("captureRule")
    .then((stored) => {
      if (rule === null && stored.captureRule !== undefined) rule = readRule(stored.captureRule);
    })
    .catch(() => {});
  const storedSettingsRead = api.storage.local
    .get("config")
    .then((stored) => {
      if (config === null && stored.config !== undefined) {
        config = readConfig(stored.config);
        if (config?.language) retitle();
      }
    })
    .catch(() => {});
  storedConfigRead = Promise.all([storedRuleRead, storedSettingsRead]).then(() => {});

  void browserIdentity(api, userAgent, nav?.userAgentData?.brands ?? []).then((found) => {
    identity = found;
    connect();
  });

  return {
    stop() {
      stopped = true;
      if (retryTimer !== null) clearTimeout(retryTimer);
      if (pingTimer !== null) clearInterval(pingTimer);
      for (const request of requests.values()) if (request.kind === "download") clearTimeout(request.timer);
      for (const held of early.values()) clearTimeout(held.timer);
      const p = port;
      port = null;
      p?.disconnect();
    },
  };
}

const found = (globalThis as { browser?: BrowserApi }).browser ?? (globalThis as { chrome?: BrowserApi }).chrome;
if (found?.runtime?.connectNative) startExtension(found);
