// Small decisions the option panes make, apart from the components so they can be checked directly.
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


export type CardState = "connected" | "added" | "off" | "none";

/** The state of the Firefox card (firefox) or the Chrome card (every other browser). */
export function cardState(status: IntegrationStatus, firefox: boolean): CardState {
  const ours = (name: string) => name.toLowerCase().includes("firefox") === firefox;
  if ((status.connected ?? []).some((c) => ours(c.browser ?? ""))) return "connected";
  const found = (status.browsers ?? []).filter((b) => b.detected && (b.id === "firefox") === firefox);
  if (found.some((b) => b.extensionInstalled && b.extensionEnabled)) return "added";
  if (found.some((b) => b.extensionInstalled)) return "off";
  return "none";
}
