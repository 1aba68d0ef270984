// What the self-test window reads from its own address: "#/selftest?dir=…&base=…&only=…".
import type { DownloadKind } from "../types";

export const DEFAULT_FOLDER = "/tmp/zorv-selftest";
export const DEFAULT_BASE = "http://127.0.0.1:8765";

export type Scenario = "all" | "whendone" | "play" | "play-later";

const KINDS: readonly DownloadKind[] = ["http", "ftp", "hls", "dash", "site"];

export interface SelfTestQuery {
  dir: string;
  base: string;
  scenario: Scenario;
  url: string;
  kind: DownloadKind | null;
  name: string | null;
  variant: string | null;
  /** Scripts for the player window, each after its delay in milliseconds. */
  scripts: { delayMs: number; js: string }[];
}

/** Reads the query part of the window's hash; values are decoded like a form's ("+" is a space). */
export function readSelfTestQuery(hash: string): SelfTestQuery {
  const mark = hash.indexOf("?");
  const params = new URLSearchParams(mark < 0 ? "" : hash.slice(mark + 1));
  // The scenario is found in the raw address, so "only=play-later" is also a "only=play" run.
  const scenario: Scenario = hash.includes("only=whendone")
    ? "whendone"
    : hash.includes("only=play-later")
      ? "play-later"
      : hash.includes("only=play")
        ? "play"
        : "all";
  const scripts = params.getAll("js").flatMap((value) => {
    const bar = value.indexOf("|");
    if (bar < 0) return [];
    const delayMs = Number(value.slice(0, bar));
    return [{ delayMs: Number.isFinite(delayMs) && delayMs > 0 ? delayMs : 0, js: value.slice(bar + 1) }];
  });
  return {
    dir: params.get("dir") ?? DEFAULT_FOLDER,
    base: (params.get("base") ?? DEFAULT_BASE).replace(/\/+$/, ""),
    scenario,
    url: params.get("url") ?? "",
    kind: KINDS.find((kind) => kind === params.get("kind")) ?? null,
    name: params.get("name"),
    variant: params.get("variant"),
    scripts,
  };
}

/** A test-server file of `size` bytes, throttled to `bps` bytes per second when given. */
export function testFileUrl(base: string, name: string, size: number, bps?: number): string {
  const throttle = bps === undefined ? "" : `&bps=${bps}`;
  return `${base}/file/${encodeURIComponent(name)}?size=${size}${throttle}`;
}

/** A path inside the self-test folder. */
export function inFolder(dir: string, ...parts: string[]): string {
  return [dir.replace(/\/+$/, ""), ...parts].join("/");
}
