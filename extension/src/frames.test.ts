// What Zorv sends the extension, as random frames: any JSON value a native port can carry, most of
// them shaped like Zorv's own messages with members of every type. Whatever comes, the script
// neither throws nor settles a held download twice, reads a configuration of the declared types
// or none, and still works with the next well-formed message.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readConfig, startExtension, type CaptureRule, type Config, type Extension } from "./background";

/** A small seeded generator (mulberry32), so that every run meets the same frames. */
function generator(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[below(items.length)]!;
  return { next, below, pick };
}
type Random = ReturnType<typeof generator>;

const Names = [
  "type",
  "id",
  "accepted",
  "reason",
  "config",
  "appVersion",
  "captureEnabled",
  "captureExtensions",
  "excludedSites",
  "captureMinSizeKb",
  "skipKey",
  "forceKey",
  "showVideoButton",
  "mediaMinSizeKb",
  "videoButtonExcludedSites",
  "language",
  "servicePaused",
  "__proto__",
  "constructor",
  "toString",
  "",
  "captureRule",
  "schemes",
  "streamManifests",
  "webPageType",
  "scriptExtensions",
] as const;
const Types = ["hello", "config", "verdict", "pong", "auth", "ping", "", "HELLO"] as const;
const Texts = [
  "",
  "zip",
  ".ZIP",
  "https",
  "text/html",
  "php",
  " iso ",
  "ctrl+alt",
  "none",
  "de",
  "*.test",
  "\u0000",
  "\ud800",
  "a".repeat(300),
];
const Numbers = [0, 1, 2, -1, 0.5, 1e308, -0, Number.MAX_SAFE_INTEGER, 2 ** 53 + 1, 100, 1e-300];

function value(random: Random, depth: number): unknown {
  switch (random.below(depth > 2 ? 5 : 8)) {
    case 0:
      return null;
    case 1:
      return random.next() < 0.5;
    case 2:
      return random.pick(Numbers);
    case 3:
      return random.pick(Texts);
    case 4:
      return random.below(6);
    case 5:
      return Array.from({ length: random.below(5) }, () => value(random, depth + 1));
    case 6:
      return record(random, depth + 1);
    default:
      return config(random, depth + 1);
  }
}

function record(random: Random, depth: number): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (let i = random.below(6); i > 0; i--) out[random.pick(Names)] = value(random, depth);
  return out;
}

/** A configuration with each member present or not, of its own type or another. */
function config(random: Random, depth: number): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const name of Names.slice(6, 17)) if (random.next() < 0.7) out[name] = value(random, depth + 1);
  return out;
}

/** A capture rule with each table present or not, of its own type or another. */
function captureRule(random: Random, depth: number): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const name of Names.slice(-4)) if (random.next() < 0.7) out[name] = value(random, depth + 1);
  return out;
}

/** One frame: mostly one of Zorv's message types, sometimes anything at all. */
function frame(random: Random, ids: readonly number[]): unknown {
  if (random.next() < 0.15) return value(random, 0);
  const message = record(random, 1);
  message.type = random.pick(Types);
  if (random.next() < 0.7) message.id = random.next() < 0.8 ? random.pick(ids) : value(random, 2);
  if (random.next() < 0.5) message.accepted = random.next() < 0.8 ? random.next() < 0.5 : value(random, 2);
  if (random.next() < 0.5) message.config = random.next() < 0.8 ? config(random, 1) : value(random, 2);
  if (random.next() < 0.3) message.captureRule = random.next() < 0.8 ? captureRule(random, 1) : value(random, 2);
  return JSON.parse(JSON.stringify(message)) as unknown;
}

function checkConfig(read: Config) {
  for (const name of ["captureEnabled", "showVideoButton", "servicePaused"] as const)
    expect(typeof read[name]).toBe("boolean");
  for (const name of ["skipKey", "forceKey", "language"] as const) expect(typeof read[name]).toBe("string");
  for (const name of ["captureMinSizeKb", "mediaMinSizeKb"] as const) {
    expect(Number.isFinite(read[name]) && read[name] >= 0).toBe(true);
  }
  for (const name of ["captureExtensions", "excludedSites", "videoButtonExcludedSites"] as const) {
    expect(Array.isArray(read[name]) && read[name].every((e) => typeof e === "string")).toBe(true);
  }
}

// A browser with one native port per connect and a log of the download calls.
interface Port extends NativePort {
  listeners: ((message: unknown) => void)[];
  sent: Record<string, unknown>[];
}

function fakeBrowser() {
  const ports: Port[] = [];
  const calls: string[] = [];
  const created: ((item: DownloadItem) => void)[] = [];
  const stored: Record<string, unknown> = {};
  const event = <L>(into?: L[]) => ({ addListener: (l: L) => void into?.push(l) });
  const api: BrowserApi = {
    runtime: {
      connectNative: () => {
        const port: Port = {
          listeners: [],
          sent: [],
          postMessage(message) {
            this.sent.push(JSON.parse(JSON.stringify(message)) as Record<string, unknown>);
          },
          disconnect() {},
          onMessage: { addListener: (l) => void port.listeners.push(l) },
          onDisconnect: event(),
        };
        ports.push(port);
        return port;
      },
      getManifest: () => ({ version: "1.2.3" }),
      getBrowserInfo: async () => ({ name: "Firefox", version: "128.0" }),
      sendMessage: async () => undefined,
      onMessage: event(),
    },
    downloads: {
      onCreated: event(created),
      pause: async (id) => void calls.push(`pause ${id}`),
      resume: async (id) => void calls.push(`resume ${id}`),
      cancel: async (id) => void calls.push(`cancel ${id}`),
      erase: async ({ id }) => void calls.push(`erase ${id}`),
      download: async ({ url }) => {
        calls.push(`download ${url}`);
        return 100;
      },
    },
    contextMenus: { create: (p, done) => (done?.(), p.id), update: async () => {}, onClicked: event() },
    action: { onClicked: event() },
    tabs: { sendMessage: async () => null },
    storage: {
      local: {
        get: async (key) => (key in stored ? { [key]: stored[key] } : {}),
        set: async (items) => void Object.assign(stored, items),
      },
    },
  };
  const port = () => ports[ports.length - 1]!;
  return {
    api,
    calls,
    stored,
    port,
    say: (message: unknown) => port().listeners.forEach((l) => l(message)),
    startDownload: (id: number) =>
      created.forEach((l) => l({ id, url: `https://files.test/${id}.zip`, filename: "", totalBytes: 10_000_000 })),
  };
}

const rule: CaptureRule = { schemes: ["https"], streamManifests: [], webPageType: "text/html", scriptExtensions: [] };
const capturing: Config = {
  captureEnabled: true,
  captureExtensions: ["zip"],
  excludedSites: [],
  captureMinSizeKb: 0,
  skipKey: "none",
  forceKey: "none",
  showVideoButton: false,
  mediaMinSizeKb: 0,
  videoButtonExcludedSites: [],
  language: "",
  servicePaused: false,
};

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
let running: Extension | null = null;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  running?.stop();
  running = null;
  vi.useRealTimers();
});

describe("random frames from Zorv", () => {
  it("read as a configuration of the declared types, or as none", () => {
    const random = generator(1);
    for (let i = 0; i < 2000; i++) {
      const given = random.next() < 0.7 ? config(random, 0) : value(random, 0);
      const read = readConfig(given);
      const object = typeof given === "object" && given !== null && !Array.isArray(given);
      expect(read !== null).toBe(object);
      if (read) checkConfig(read);
    }
  });

  it("never break the script nor settle a held download twice", async () => {
    for (let seed = 1; seed <= 40; seed++) {
      const random = generator(seed);
      const browser = fakeBrowser();
      running = startExtension(browser.api);
      await settle();
      browser.say({ type: "hello", config: capturing, captureRule: rule });
      browser.startDownload(7);
      await settle();
      const held = browser.port().sent.find((m) => m.type === "download");
      expect(held).toBeDefined();
      const id = held!.id as number;

      for (let i = 0; i < 30; i++) browser.say(frame(random, [id, id + 1, 0, -1]));
      await settle();
      // At most one outcome: still held, given back, or taken over.
      const outcome = browser.calls.filter((c) => c !== "pause 7");
      expect([[], ["resume 7"], ["cancel 7", "erase 7"]]).toContainEqual(outcome);

      // The script still answers a well-formed exchange.
      browser.say({ type: "hello", config: capturing, captureRule: rule });
      browser.say({ type: "verdict", id, accepted: true });
      browser.startDownload(8);
      await settle();
      const next = browser.port().sent.filter((m) => m.type === "download");
      expect(next.map((m) => m.url)).toContain("https://files.test/8.zip");
      const stillOne = browser.calls.filter((c) => c.endsWith(" 7") && c !== "pause 7");
      expect(stillOne).toEqual(outcome.length > 0 ? outcome : ["cancel 7", "erase 7"]);
      running.stop();
      running = null;
    }
  });
});
