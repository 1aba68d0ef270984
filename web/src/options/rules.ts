// Small decisions the option panes make, apart from the components so they can be checked directly.
import { mark } from "../lib/i18n";
import type { IntegrationStatus } from "../types";

export type { IntegrationStatus };

/** The sound settings when the settings lack them, as the core starts them out. */
export const SOUND_DEFAULTS = {
  enabled: true,
  complete: true,
  failed: true,
  queueStart: false,
  queueStop: true,
  completeFile: "",
  failedFile: "",
  queueStartFile: "",
  queueStopFile: "",
};

export const PANES = [
  "general",
  "themes",
  "filetypes",
  "saveto",
  "downloads",
  "connection",
  "speed",
  "logins",
  "sounds",
  "antivirus",
  "browser",
] as const;
export type PaneId = (typeof PANES)[number];

export const PANE_STORAGE_KEY = "zorv.options.pane";

export function isPane(id: unknown): id is PaneId {
  return typeof id === "string" && (PANES as readonly string[]).includes(id);
}

/** The pane to open: the one asked for, else the one last picked, else General. */
export function firstPane(asked: unknown, stored: string | null): PaneId {
  if (asked !== undefined && asked !== null) return isPane(asked) ? asked : "general";
  return isPane(stored) ? stored : "general";
}

// Theme cards sit three to a row; arrow keys move through them and choose at once.
export const THEME_COLUMNS = 3;

export function themeMove(index: number, key: string, count: number): number | null {
  const clamp = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case "ArrowRight":
      return clamp(index + 1);
    case "ArrowLeft":
      return clamp(index - 1);
    case "ArrowDown":
      return clamp(index + THEME_COLUMNS);
    case "ArrowUp":
      return clamp(index - THEME_COLUMNS);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export interface AvPreset {
  id: string;
  label: string;
  program: string;
  args: string;
}

export const AV_PRESETS: readonly AvPreset[] = [
  { id: "clamav", label: "ClamAV", program: "/usr/bin/clamscan", args: '--no-summary "[File]"' },
];

/** The preset the scanner fields match, or "custom". Program case and surrounding spaces do not count. */
export function presetOf(program: string, args: string): string {
  const p = program.trim().toLowerCase();
  const a = args.trim();
  return AV_PRESETS.find((x) => x.program.toLowerCase() === p && x.args === a)?.id ?? "custom";
}

/** A new category's folder: under the default folder, in the slash style that folder uses. */
export function categoryFolder(defaultDir: string, name: string): string {
  if (defaultDir === "") return name;
  const sep = defaultDir.includes("\\") && !defaultDir.includes("/") ? "\\" : "/";
  return defaultDir.endsWith(sep) ? defaultDir + name : defaultDir + sep + name;
}

/** The category to select after deleting the one at `index`. */
export function afterDelete(index: number): number {
  return Math.max(0, index - 1);
}

export type BrowserState = "connected" | "added" | "off" | "none" | "unregistered";

export interface SetupRow {
  id: string;
  name: string;
  firefox: boolean;
}

/** The browsers the set-up offers: those installed, in the status's order. */
export function setupRows(status: IntegrationStatus): SetupRow[] {
  return (status.browsers ?? [])
    .filter((b) => b.present || b.detected)
    .map((b) => ({ id: b.id, name: b.name ?? b.id, firefox: b.id === "firefox" }));
}

/**
 * One browser's state: connected while its extension talks to Zorv; otherwise "unregistered"
 * when its host manifest is missing or names another program (the extension could not reach
 * Zorv), else what its profiles say.
 */
export function browserState(status: IntegrationStatus, row: SetupRow): BrowserState {
  if ((status.connected ?? []).some((c) => (c.browser ?? "").toLowerCase() === row.id)) return "connected";
  const browser = (status.browsers ?? []).find((b) => b.id === row.id);
  if (!browser?.registered) return "unregistered";
  if (browser.extensionInstalled) return browser.extensionEnabled ? "added" : "off";
  return "none";
}

/**
 * What the pane says while the host program is missing, to be translated with its arguments: a
 * program run from its build folder builds the host there (the core names the command), any
 * other copy is installed again. Null while the host is there.
 */
export function missingHost(status: IntegrationStatus): { text: string; args: Record<string, string> } | null {
  if (status.hostExists !== false) return null;
  const path = status.hostPath ?? "";
  if (status.hostBuildCommand) {
    return {
      text: mark(
        "The helper program ({path}) has not been built. Build it with `{command}`, then open this pane again.",
      ),
      args: { path, command: status.hostBuildCommand },
    };
  }
  return { text: mark("The helper program ({path}) is missing. Reinstall Zorv."), args: { path } };
}

/**
 * The way to a folder whose path has a hidden part (a name that begins with a dot, as the data
 * folder's ".local" has), which folder pickers leave out of their lists: the folder the picker
 * does show, and the names to open from there. Null for a path without hidden parts.
 */
export function hiddenRoad(folder: string): { from: string; steps: string[] } | null {
  const parts = folder.split("/");
  const hidden = parts.findIndex((p) => p.startsWith(".") && p !== "." && p !== "..");
  if (hidden < 0) return null;
  return { from: parts.slice(0, hidden).join("/") || "/", steps: parts.slice(hidden).filter((p) => p !== "") };
}
